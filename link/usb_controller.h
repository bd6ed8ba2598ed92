#pragma once
// The USB side of the link: the list of our HID devices, the one attached to the run, its input
// reports into the link's HID input buffer, and command frames out as output reports.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/link.h"
#include "platform/hid.h"

namespace isp {

class StatusPanel;

// "V/I/N/S/M = 3a5c 0069 product serial maker": the IDs, then whichever strings the device has.
std::string DeviceName(const HidDeviceInfo& info);

class UsbController final : public HidTransport {
public:
  UsbController(HidSystem& hid, Link& link, const LinkTarget& target, StatusPanel& panel,
                std::uint16_t vendorId);
  ~UsbController() override;
  UsbController(const UsbController&) = delete;
  UsbController& operator=(const UsbController&) = delete;

  // The devices a run may take, as the device list shows them.
  struct Entry {
    std::string name; // DeviceName
    HidDeviceInfo info;
  };
  const std::vector<Entry>& entries() const { return entries_; }
  // Follows arrivals and removals (and rebuilds the list now) only while a USB type is loaded:
  // looking for them costs a serial run its idle time.
  void setListening(bool on);
  // Rebuilds the list from the devices present now (the device-change event).
  void HIDChange();
  // Attaches entry i (a double click or Enter in the list); false when there is none such or it
  // does not open.
  bool attach(std::size_t i);
  bool attached() const { return device_ != nullptr; }
  const std::string& attachedName() const { return attachedName_; }
  // Drops the attached device without a Stop (the run lets it go before it re-enumerates).
  void detach();

  // The device restarts as another USB device: once one of the attached name is back, it is
  // attached again. Cleared when it is.
  void awaitReArrival() { reArrivalWait_ = true; }
  bool awaitingReArrival() const { return reArrivalWait_; }

  // An input report of the attached device: report ID, then its bytes.
  void HIDData(std::uint8_t reportId, const std::uint8_t* data, std::size_t size);
  // Command frames: framed HID mode wraps them as the serial line does, and the length marker
  // request makes the next frame's length bytes 0xFF 0xFF.
  void setFramed(bool on) { framed_ = on; }
  bool framed() const { return framed_; }
  void requestLengthMarker() { lengthMarker_ = true; }
  void sendFrame(const Text& message) override;

  // The attached device is about to restart as another one: its leaving is no Stop.
  void expectRemoval() { removalExpected_ = true; }

  // Called when the attached device is unplugged: the run ends as on Stop.
  void setRemovalHandler(std::function<void()> f) { onRemoval_ = std::move(f); }
  // Called after every rebuild of the list (the window shows it).
  void setListHandler(std::function<void()> f) { onList_ = std::move(f); }

private:
  void changed();
  bool accepts(const HidDeviceInfo& info) const;
  void take(std::unique_ptr<HidDevice> device, std::string name);
  void write(const std::vector<std::uint8_t>& report);

  HidSystem& hid_;
  Link& link_;
  const LinkTarget& target_;
  StatusPanel& panel_;
  std::uint16_t vendorId_;
  std::vector<Entry> entries_;
  std::unique_ptr<HidDevice> device_;
  std::string attachedPath_;
  std::string attachedName_;
  bool reArrivalWait_ = false;
  bool removalExpected_ = false;
  bool framed_ = false;
  bool lengthMarker_ = false;
  bool listening_ = false;
  std::function<void()> onRemoval_;
  std::function<void()> onList_;
};

} // namespace isp
