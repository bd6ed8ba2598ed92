#pragma once
// The simulated USB device, in-process: a HidSystem that lists it (our vendor ID, its type code
// as product ID), carries output reports to the Engine as whole messages and its answers back
// as input reports, and makes it leave and come back when it restarts as its boot loader.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/hid.h"
#include "tools/devsim/engine.h"

namespace isp::devsim {

class SimHidSystem final : public HidSystem {
public:
  SimHidSystem(Engine& engine, Clock& clock);
  ~SimHidSystem() override;

  // Runs the device up to now and delivers its answers (call from the virtual clock).
  void pump(std::uint32_t nowMs);

  std::vector<HidDeviceInfo> enumerate() override;
  std::unique_ptr<HidDevice> open(const HidDeviceInfo& info) override;
  void setChangeHandler(std::function<void()> h) override { change_ = std::move(h); }

  bool present() const { return present_; }
  // Reports the host wrote, in order (for tests that check the layout).
  const std::vector<std::vector<std::uint8_t>>& written() const { return written_; }

  // 100 is listed as 105; every other device by its type code.
  static std::uint16_t ProductId(std::uint16_t type) { return type == 100 ? 105 : type; }
  static bool Segmented(std::uint16_t type) { return type != 138 && type != 159; }

private:
  class Device;
  void write(const std::vector<std::uint8_t>& report);
  void deliver(const std::string& message);
  void changed();

  Engine& engine_;
  Clock& clock_;
  std::function<void()> change_;
  bool present_ = true;
  std::uint32_t backAt_ = 0;
  int seenReenumerations_ = 0;
  Device* device_ = nullptr; // the open device object, if any
  std::string inbound_;      // segments of the message being written
  std::string pending_;      // answer bytes not yet sent
  std::vector<std::vector<std::uint8_t>> written_;
  bool pumping_ = false;
};

} // namespace isp::devsim
