#pragma once
// USB HID devices through hidapi. hidapi reads without events: input reports are read by a
// timer of the event loop, so they reach their handlers on the user-interface thread from
// processPending(). Arrivals and removals come from the system's own events where the calls
// give them (the kernel's on Linux), else from comparing enumerations.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/events.h"
#include "platform/hid.h"

namespace isp {

// What a report descriptor says about the reports that are written.
struct ReportLayout {
  bool numbered = false; // reports carry a report ID byte
  // Bytes of each output report as it is written, its ID byte included (a device without
  // numbered reports is written with a leading 0, under ID 0).
  std::map<std::uint8_t, std::size_t> output;
};

ReportLayout ParseReportDescriptor(std::span<const std::uint8_t> descriptor);

// The calls the backend makes, so that tests can stand in for the system (a machine without
// /dev/uhid cannot make HID devices). Each operating system has its own (posix_hidapi.cpp).
struct HidApiCalls {
  // Every entry the library lists; a device with several top-level collections may appear
  // once for each.
  std::function<std::vector<HidDeviceInfo>()> enumerate;
  // An opaque handle; nullptr when the device does not open, with why filled in.
  std::function<void*(const std::string& path, HidOpenFailure& why)> open;
  std::function<void(void* handle)> close;
  // Bytes written, -1 on an error (errno tells which).
  std::function<int(void* handle, const std::uint8_t* data, std::size_t size)> write;
  // One input report without waiting: its size, 0 when none is waiting, -1 when the device
  // has gone.
  std::function<int(void* handle, std::uint8_t* data, std::size_t size)> read;
  // The device's report layout; nothing when its descriptor cannot be read.
  std::function<std::optional<ReportLayout>(const std::string& path)> reportLayout;
  // The system's arrival and removal events: watch() starts them (false when there are none),
  // changes() takes every event waiting, oldest first, without blocking; unwatch() ends them.
  std::function<bool()> watch;
  std::function<std::vector<HidChange>()> changes;
  std::function<void()> unwatch;
};

// The calls of this operating system.
HidApiCalls RealHidApi();

class HidapiSystem final : public HidSystem {
public:
  explicit HidapiSystem(EventLoop& events, HidApiCalls calls = RealHidApi());
  ~HidapiSystem() override;
  HidapiSystem(const HidapiSystem&) = delete;
  HidapiSystem& operator=(const HidapiSystem&) = delete;

  std::vector<HidDeviceInfo> enumerate() override;
  std::unique_ptr<HidDevice> open(const HidDeviceInfo& info) override;
  HidOpenFailure lastOpenFailure() const override { return openFailure_; }
  void setChangeHandler(std::function<void(const HidChange&)> h) override;

  // How often open devices are read, the system's events taken, and (without events) the
  // enumerations compared.
  static constexpr std::uint32_t kReadEveryMs = 4;
  static constexpr std::uint32_t kWatchEveryMs = 20;
  static constexpr std::uint32_t kLookEveryMs = 500;
  // Used when a device's report descriptor cannot be read: a full-speed report and its ID.
  static constexpr std::size_t kDefaultReportLength = 65;

private:
  class Device;
  void readAll();
  void look();
  void takeChanges();
  // A device that failed as gone: told as a removal at the next look, and the system's own
  // removal of it is not told again.
  void deviceGone(const std::string& path);
  void tell(const HidChange& c);
  void tellPending();

  EventLoop& events_;
  HidApiCalls calls_;
  std::set<Device*> devices_;
  std::function<void(const HidChange&)> change_;
  std::set<std::string> seen_;     // paths of the last enumeration (without events)
  std::set<std::string> toldGone_; // removals told before the system's own
  std::deque<HidChange> pending_;
  HidOpenFailure openFailure_;
  bool watching_ = false;
  EventLoop::TimerId readTimer_ = 0;
  EventLoop::TimerId lookTimer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true); // devices may outlive us
};

} // namespace isp
