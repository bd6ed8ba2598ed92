#pragma once
// The USB side of the link: the list of our HID devices, the one attached to the run, its input
// reports into the link's HID input buffer, and command frames out as output reports.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link/link.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/hid.h"

namespace isp {

class StatusPanel;

// "V/I/N/S/M = 3A5C 0069 product serial maker": the IDs, then whichever strings the device has.
std::string DeviceName(const HidDeviceInfo& info);

// Why a device did not open: the node and the cause; then what the user does about it (empty
// when there is nothing to say).
std::string OpenFailureText(const HidOpenFailure& f);
std::string OpenFailureRemedy(const HidOpenFailure& f);

// The group whose members may open our devices (packaging/60-isp.rules).
inline constexpr const char* kUsbAccessGroup = "plugdev";

class UsbController final : public HidTransport {
public:
  UsbController(HidSystem& hid, EventLoop& events, Clock& clock, Link& link,
                const LinkTarget& target, StatusPanel& panel, std::uint16_t vendorId);
  ~UsbController() override;
  UsbController(const UsbController&) = delete;
  UsbController& operator=(const UsbController&) = delete;

  // The devices a run may take, as the device list shows them.
  struct Entry {
    std::string name; // DeviceName
    HidDeviceInfo info;
  };
  const std::vector<Entry>& entries() const { return entries_; }
  // Only the device with this node path or serial number is listed (the command line named
  // it); empty lists every one.
  void setNamedDevice(std::string pathOrSerial);
  const std::string& namedDevice() const { return named_; }
  // Follows arrivals and removals (and rebuilds the list now) only while a USB type is loaded:
  // looking for them costs a serial run its idle time.
  void setListening(bool on);
  // Rebuilds the list from the devices present now (the device-change event).
  void HIDChange();
  // Attaches entry i (a double click or Enter in the list); false when there is none such or it
  // does not open (openFailure() says why).
  bool attach(std::size_t i);
  bool attached() const { return device_ != nullptr; }
  const std::string& attachedName() const { return attachedName_; }
  // Drops the attached device without a Stop (the run lets it go before it re-enumerates).
  void detach();

  // Why the last open failed; error None after an open that worked.
  const HidOpenFailure& openFailure() const { return openFailure_; }
  // The last open failed on a device that arrived moments ago: the system may not have given
  // it its access rights yet, so another try may work (bounded by kOpenSettleMs).
  bool openSettling() const;
  // How long after an arrival a refused open is tried again, and how often.
  static constexpr std::uint32_t kOpenSettleMs = 2000;
  static constexpr std::uint32_t kOpenRetryEveryMs = 100;

  // The device restarts as another USB device: once one of the attached name is back, it is
  // attached again. Cleared when it is.
  void awaitReArrival() { reArrivalWait_ = true; }
  bool awaitingReArrival() const { return reArrivalWait_; }

  // The attached device is about to restart: its leaving is no Stop, and its return (by name)
  // is attached whatever the run does meanwhile. Cleared once it is back, or by detach().
  void expectRemoval() { removalExpected_ = true; }
  bool removalExpected() const { return removalExpected_; }
  // The device did not restart after all (it answered): a later unplug ends the run again.
  void removalNoLongerExpected() { removalExpected_ = false; }
  // How often a device of the attached name has left the bus.
  int departures() const { return departures_; }

  // An input report of the attached device: report ID, then its bytes.
  void HIDData(std::uint8_t reportId, const std::uint8_t* data, std::size_t size);
  // Command frames: framed HID mode wraps them as the serial line does, and the length marker
  // request makes the next frame's length bytes 0xFF 0xFF.
  void setFramed(bool on) { framed_ = on; }
  bool framed() const { return framed_; }
  void requestLengthMarker() { lengthMarker_ = true; }
  void sendFrame(const Text& message) override;

  // Called when the attached device is unplugged (or fails as gone): the run ends as on Stop.
  void setRemovalHandler(std::function<void()> f) { onRemoval_ = std::move(f); }
  // Called after every rebuild of the list (the window shows it).
  void setListHandler(std::function<void()> f) { onList_ = std::move(f); }

private:
  void changed(const HidChange& c);
  bool accepts(const HidDeviceInfo& info) const;
  bool open(const HidDeviceInfo& info, const std::string& name);
  void take(std::unique_ptr<HidDevice> device, std::string path, std::string name);
  // The attached device has gone: a Stop unless its leaving was expected.
  void lose();
  // Attaches the device of the kept name if it is back; tries again while it settles.
  void reattach();
  void retryLater(bool on);
  void write(const std::vector<std::uint8_t>& report);

  HidSystem& hid_;
  EventLoop& events_;
  Clock& clock_;
  Link& link_;
  const LinkTarget& target_;
  StatusPanel& panel_;
  std::uint16_t vendorId_;
  std::vector<Entry> entries_;
  std::string named_;
  std::unique_ptr<HidDevice> device_;
  std::string attachedPath_;
  std::string attachedName_;
  std::map<std::string, std::uint32_t> arrivedAt_; // clock time of each node's last arrival
  HidOpenFailure openFailure_;
  EventLoop::TimerId retryTimer_ = 0;
  int departures_ = 0;
  bool reArrivalWait_ = false;
  bool removalExpected_ = false;
  bool framed_ = false;
  bool lengthMarker_ = false;
  bool listening_ = false;
  std::function<void()> onRemoval_;
  std::function<void()> onList_;
};

} // namespace isp
