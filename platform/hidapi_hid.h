#pragma once
// USB HID devices through hidapi (hidraw on Linux). hidapi has no events: input reports are
// read by a timer of the event loop, so they reach their handlers on the user-interface thread
// from processPending(), and arrival and removal are found by comparing enumerations.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/events.h"
#include "platform/hid.h"

namespace isp {

// The calls the backend makes, so that tests can stand in for hidapi (a machine without
// /dev/uhid cannot make HID devices).
struct HidApiCalls {
  std::function<std::vector<HidDeviceInfo>()> enumerate;
  // An opaque handle; nullptr when the device cannot be opened (gone, or no access).
  std::function<void*(const std::string& path)> open;
  std::function<void(void* handle)> close;
  // Bytes written, -1 on an error.
  std::function<int(void* handle, const std::uint8_t* data, std::size_t size)> write;
  // One input report without waiting: its size, 0 when none is waiting, -1 when the device
  // has gone.
  std::function<int(void* handle, std::uint8_t* data, std::size_t size)> read;
  // Bytes of the longest output report, report ID included; 0 when it cannot be told.
  std::function<std::size_t(const std::string& path)> outputReportLength;
};

// hidapi itself, and the report descriptor from sysfs for the output report length.
HidApiCalls RealHidApi();

// Bytes of the longest output report a HID report descriptor declares, with the report ID
// byte that every write starts with (0 for a device without numbered reports).
std::size_t OutputReportLength(std::span<const std::uint8_t> descriptor);

class HidapiSystem final : public HidSystem {
public:
  explicit HidapiSystem(EventLoop& events, HidApiCalls calls = RealHidApi());
  ~HidapiSystem() override;
  HidapiSystem(const HidapiSystem&) = delete;
  HidapiSystem& operator=(const HidapiSystem&) = delete;

  std::vector<HidDeviceInfo> enumerate() override;
  std::unique_ptr<HidDevice> open(const HidDeviceInfo& info) override;
  void setChangeHandler(std::function<void()> h) override;

  // How often open devices are read, and the system looked at for arrivals and removals.
  static constexpr std::uint32_t kReadEveryMs = 4;
  static constexpr std::uint32_t kLookEveryMs = 500;
  // Used when a device's report descriptor cannot be read: a full-speed report and its ID.
  static constexpr std::size_t kDefaultReportLength = 65;

private:
  class Device;
  void readAll();
  void look();

  EventLoop& events_;
  HidApiCalls calls_;
  std::set<Device*> devices_;
  std::function<void()> change_;
  std::set<std::string> seen_;
  EventLoop::TimerId readTimer_ = 0;
  EventLoop::TimerId lookTimer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true); // devices may outlive us
};

} // namespace isp
