#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace isp {

struct HidDeviceInfo {
  std::string path; // system identity of the device (its node: /dev/hidraw3)
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string product;
  std::string serialNumber;
  std::string manufacturer;
};

// Why a device did not open.
enum class HidOpenError : std::uint8_t {
  None,
  NoAccess, // the node is not readable and writable by this user
  Busy,     // another program holds it
  Gone,     // the node is no longer there
  Other,
};

struct HidOpenFailure {
  HidOpenError error = HidOpenError::None;
  int code = 0;     // the system's error number; 0 when none
  std::string path; // the node that did not open
};

// A device node arrived or left, as the system saw it.
struct HidChange {
  enum class Kind : std::uint8_t { Arrived, Left };
  Kind kind = Kind::Arrived;
  std::string path;
};

// One opened USB HID device. Input reports reach the handler from EventLoop::processPending,
// never from another thread.
class HidDevice {
public:
  virtual ~HidDevice() = default;
  virtual const HidDeviceInfo& info() const = 0;
  // Bytes of the output report with this ID as it is written, the ID byte included; 0 when the
  // device declares no such report.
  virtual std::size_t outputReportLength(std::uint8_t reportId) const = 0;
  // Whether the device numbers its reports: only then does an input report begin with its ID.
  virtual bool numberedReports() const { return true; }
  virtual bool writeReport(const std::vector<std::uint8_t>& report) = 0;
  // Why the last write failed: the system's text and error code.
  virtual std::string writeErrorText() const { return "the device took no report"; }
  virtual int writeErrorCode() const { return 0; }
  // The device has gone (a read or a write said so): it takes nothing more.
  virtual bool gone() const { return false; }
  virtual void setInputHandler(std::function<void(const std::vector<std::uint8_t>&)> h) = 0;
};

class HidSystem {
public:
  virtual ~HidSystem() = default;
  // Each device once, however many collections it declares.
  virtual std::vector<HidDeviceInfo> enumerate() = 0;
  // nullptr when it does not open; lastOpenFailure() then says why.
  virtual std::unique_ptr<HidDevice> open(const HidDeviceInfo& info) = 0;
  virtual HidOpenFailure lastOpenFailure() const { return {HidOpenError::Other, 0, {}}; }
  // Called (from processPending) for every arrival and removal, in the order they happened;
  // an opened device that fails a read or a write as gone is told as a removal too.
  virtual void setChangeHandler(std::function<void(const HidChange&)> h) = 0;
};

} // namespace isp
