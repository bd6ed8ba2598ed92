#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace isp {

struct HidDeviceInfo {
  std::string path; // system identity of the device
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string product;
  std::string serialNumber;
  std::string manufacturer;
};

// One opened USB HID device. Input reports reach the handler from EventLoop::processPending,
// never from another thread.
class HidDevice {
public:
  virtual ~HidDevice() = default;
  virtual const HidDeviceInfo& info() const = 0;
  virtual std::size_t outputReportLength() const = 0;
  virtual bool writeReport(const std::vector<std::uint8_t>& report) = 0;
  // Why the last write failed: the system's text and error code.
  virtual std::string writeErrorText() const { return "the device took no report"; }
  virtual int writeErrorCode() const { return 0; }
  virtual void setInputHandler(std::function<void(const std::vector<std::uint8_t>&)> h) = 0;
};

class HidSystem {
public:
  virtual ~HidSystem() = default;
  virtual std::vector<HidDeviceInfo> enumerate() = 0;
  virtual std::unique_ptr<HidDevice> open(const HidDeviceInfo& info) = 0;
  // Called (from processPending) when devices arrive or leave.
  virtual void setChangeHandler(std::function<void()> h) = 0;
};

} // namespace isp
