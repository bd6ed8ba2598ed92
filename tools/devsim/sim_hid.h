#pragma once
// The simulated USB devices, in-process: a HidSystem that lists them (our vendor ID, the type
// code as product ID), carries output reports to each Engine as whole messages and its answers
// back as input reports, and tells their leaving and return as the kernel does: by node, in
// order, the same node again however fast the device is back.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/hid.h"
#include "tools/devsim/engine.h"

namespace isp::devsim {

class SimHidSystem final : public HidSystem {
public:
  // One device, listed with the serial number "SIM" and its type code.
  SimHidSystem(Engine& engine, Clock& clock);
  ~SimHidSystem() override;
  SimHidSystem(const SimHidSystem&) = delete;
  SimHidSystem& operator=(const SimHidSystem&) = delete;

  // A further device with an engine of its own, listed beside the others under this serial
  // number; its index is the number of devices before it.
  void addDevice(Engine& engine, std::string serialNumber);
  // The node of device i does not open for this user: never (no access rights), or only from
  // afterArrivalMs after each return (udev applies the rights a little after the kernel's
  // event).
  void denyAccess(std::size_t i, bool never, std::uint32_t afterArrivalMs = 0);
  // The cable of device i is pulled (false) or plugged in again (true).
  void setPlugged(std::size_t i, bool plugged);
  // A device that restarts stays off the bus this long; 0: as long as its engine says.
  void setAwayMs(std::uint32_t ms) { awayMs_ = ms; }
  // A device whose engine hangs up (Faults::ending) has its cable pulled, unless the transport
  // plays the hang-up itself (the socket server drops its connection instead).
  void setHangUpPullsCable(bool on) { hangUpPulls_ = on; }

  // Runs the devices up to now and delivers their answers (call from the virtual clock).
  void pump(std::uint32_t nowMs);

  std::vector<HidDeviceInfo> enumerate() override;
  std::unique_ptr<HidDevice> open(const HidDeviceInfo& info) override;
  HidOpenFailure lastOpenFailure() const override { return openFailure_; }
  void setChangeHandler(std::function<void(const HidChange&)> h) override {
    change_ = std::move(h);
  }

  std::size_t devices() const { return nodes_.size(); }
  bool present(std::size_t i = 0) const { return nodes_.at(i)->present; }
  const std::string& path(std::size_t i = 0) const { return nodes_.at(i)->path; }
  // Reports the host wrote to device i, in order (for tests that check the layout).
  const std::vector<std::vector<std::uint8_t>>& written(std::size_t i = 0) const {
    return nodes_.at(i)->written;
  }

  // 100 is listed as 105; every other device by its type code.
  static std::uint16_t ProductId(std::uint16_t type) { return type == 100 ? 105 : type; }
  static bool Segmented(std::uint16_t type) { return type != 138 && type != 159; }
  // Bytes of the output report with this ID that the device takes, the ID included; 0 for
  // an ID it does not declare. Other lengths it ignores, as its firmware would.
  static std::size_t ReportLength(std::uint16_t type, std::uint8_t id);

private:
  class Device;
  struct Node {
    Engine* engine = nullptr;
    std::string path;
    std::string serial;
    bool present = true;
    bool pulled = false; // its cable is out
    std::uint32_t backAt = 0;
    std::uint32_t arrivedAt = 0;
    bool returned = false; // has come back at least once (arrivedAt holds)
    int seenReenumerations = 0;
    bool hangUpSeen = false;
    bool noAccess = false;
    std::uint32_t accessAfterMs = 0;
    Device* device = nullptr; // the open device object, if any
    std::string inbound;      // segments of the message being written
    std::string pending;      // answer bytes not yet sent
    std::vector<std::vector<std::uint8_t>> written;
  };
  void pull(Node& n, bool pulled); // its cable out (true) or in again
  void write(Node& n, const std::vector<std::uint8_t>& report);
  void deliver(Node& n, const std::string& message);
  void pumpNode(Node& n, std::uint32_t now);
  void tell(HidChange::Kind kind, const std::string& path);

  Clock& clock_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::function<void(const HidChange&)> change_;
  HidOpenFailure openFailure_;
  std::uint32_t awayMs_ = 0;
  bool pumping_ = false;
  bool hangUpPulls_ = true;
};

} // namespace isp::devsim
