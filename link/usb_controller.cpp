/*
 * Connects one HID device to the link in both directions. A device is listed by HIDChange, opened
 * by attach and installed by take, whose input handler passes reports to HIDData; frames from the
 * link arrive in sendFrame and leave through write. Device-change events enter at changed, which
 * settles removal and re-arrival before it rebuilds the list. The loaded type is read from target_
 * on each call, and it decides which devices are accepted and whether reports are segmented or
 * plain.
 */
#include "link/usb_controller.h"

#include <algorithm>
#include <cstdio>

#include "package/classes.h"
#include "package/image.h"
#include "ui/status_panel.h"

namespace isp {

// key and text grow in step, so the letters tell which strings follow: a device with only a serial
// number gives "V/I/S = 3a5c 008a S7". changed() recognises a returning device by this text, so
// altering the format alters what counts as the same device.
std::string DeviceName(const HidDeviceInfo& info) {
  std::string key = "V/I";
  char ids[16];
  std::snprintf(ids, sizeof ids, "%.4x %.4x", info.vendorId, info.productId);
  std::string text = ids;
  if (!info.product.empty()) {
    key += "/N";
    text += " " + info.product;
  }
  if (!info.serialNumber.empty()) {
    key += "/S";
    text += " " + info.serialNumber;
  }
  if (!info.manufacturer.empty()) {
    key += "/M";
    text += " " + info.manufacturer;
  }
  std::string name = key + " = " + text;
  if (name.size() > 255) name.resize(255);
  return name;
}

UsbController::UsbController(HidSystem& hid, Link& link, const LinkTarget& target,
                             StatusPanel& panel, std::uint16_t vendorId)
    : hid_(hid), link_(link), target_(target), panel_(panel), vendorId_(vendorId) {
  link_.setHidTransport(this);
}

UsbController::~UsbController() {
  if (listening_) hid_.setChangeHandler(nullptr);
  link_.setHidTransport(nullptr);
}

void UsbController::setListening(bool on) {
  // The handler is swapped only when the state really changes, but every call with true refreshes
  // the list.
  if (on != listening_)
    hid_.setChangeHandler(on ? std::function<void()>([this] { changed(); })
                             : std::function<void()>());
  listening_ = on;
  if (on) HIDChange();
}

bool UsbController::accepts(const HidDeviceInfo& info) const {
  if (info.vendorId != vendorId_) return false;
  const std::uint16_t type = target_.deviceType;
  const PresentFlags* present = target_.present;
  // Once a product of set B is flagged as present, the flags decide and the loaded type no longer
  // counts: with type 131 loaded and only 154 flagged, 154 is accepted and 131 is not.
  if (present != nullptr && present->any(sets::kB)) {
    return std::any_of(std::begin(sets::kB), std::end(sets::kB),
                       [&](std::uint16_t c) { return info.productId == c && present->test(c); });
  }
  return info.productId == (type == 100 ? 105 : type);
}

void UsbController::HIDChange() {
  if (!UsbDevice(target_.deviceType)) return;
  entries_.clear();
  // Braced initialisers are evaluated from left to right, so the name is built before info is
  // moved from.
  for (auto& info : hid_.enumerate())
    if (accepts(info)) entries_.push_back({DeviceName(info), std::move(info)});
  if (onList_) onList_();
}

void UsbController::changed() {
  if (!UsbDevice(target_.deviceType)) return;
  const auto present = hid_.enumerate();
  if (device_ != nullptr &&
      std::none_of(present.begin(), present.end(),
                   [&](const HidDeviceInfo& i) { return i.path == attachedPath_; })) {
    // Unplugged: the run ends as on Stop.
    device_.reset();
    // attachedName_ is kept on purpose, as the re-arrival check below compares with it. The device
    // is already gone when onRemoval_ runs, so attached() is false there.
    attachedPath_.clear();
    if (onRemoval_ && !removalExpected_) onRemoval_();
    removalExpected_ = false;
  }
  if (reArrivalWait_) {
    for (const auto& info : present)
      if (DeviceName(info) == attachedName_) {
        // When the open fails, reArrivalWait_ stays set and the next change event tries again.
        if (auto d = hid_.open(info)) {
          reArrivalWait_ = false;
          attachedPath_ = info.path;
          take(std::move(d), attachedName_);
        }
        break;
      }
  }
  HIDChange();
}

bool UsbController::attach(std::size_t i) {
  if (!UsbDevice(target_.deviceType) || i >= entries_.size()) return false;
  // The old device goes before the new one is opened, so a failed open leaves nothing attached.
  detach();
  auto d = hid_.open(entries_[i].info);
  if (d == nullptr) return false;
  attachedPath_ = entries_[i].info.path;
  take(std::move(d), entries_[i].name);
  return true;
}

void UsbController::detach() {
  removalExpected_ = false;
  if (device_ != nullptr) device_->setInputHandler(nullptr);
  device_.reset();
  attachedPath_.clear();
}

void UsbController::take(std::unique_ptr<HidDevice> device, std::string name) {
  removalExpected_ = false;
  if (device_ != nullptr) device_->setInputHandler(nullptr);
  device_ = std::move(device);
  attachedName_ = std::move(name);
  device_->setInputHandler([this](const std::vector<std::uint8_t>& r) {
    if (!r.empty()) HIDData(r[0], r.data() + 1, r.size() - 1);
  });
}

void UsbController::HIDData(std::uint8_t reportId, const std::uint8_t* data, std::size_t size) {
  const std::uint16_t type = target_.deviceType;
  if (!UsbDevice(type)) return;
  HidInput& in = link_.hidInput();
  // The link hears of the report before its form is checked, so reports ignored below count as
  // arrivals too.
  link_.hidInputArrived();
  if (UsbSegmentedReports(type)) {
    if (size != 63 || reportId != 1) return;
    const std::int32_t s = data[0] & 0x7F;
    // Segment 0 restarts the assembly at any point, and other segments count only in sequence.
    // Numbers 0 to 2 are taken, which limits an answer to 3 * 62 - 2 = 184 bytes.
    if (in.segmentCounter > 2 || s == 0) in.segmentCounter = 0;
    if (s != in.segmentCounter) return;
    std::copy(data + 1, data + 63, in.data.begin() + 62 * in.segmentCounter);
    if ((data[0] & 0x80) == 0) {
      ++in.segmentCounter;
      return;
    }
    // A length beyond what the segments carried would hand out stale bytes as the answer.
    const std::int32_t carried = 62 * (in.segmentCounter + 1) - 2;
    in.segmentCounter = 0;
    const std::int32_t length = in.data[0] * 256 + in.data[1];
    std::copy(in.data.begin() + 2, in.data.end(), in.data.begin());
    in.readPos = 0;
    in.remaining = std::min(length, carried);
    return;
  }
  const std::size_t n = std::min(size, HidInput::kSize);
  std::copy(data, data + n, in.data.begin());
  in.readPos = 0;
  // Report 1 yields at most 32 bytes and report 2 at most 132, so padding is not read as data; the
  // minimum with n keeps a short report from exposing older bytes.
  const std::int32_t expected = reportId == 1   ? 32
                                : reportId == 2 ? 132
                                                : static_cast<std::int32_t>(n);
  in.remaining = std::min(expected, static_cast<std::int32_t>(n));
}

// A failure only shows on the panel: sendFrame is not told and goes on with its remaining reports.
void UsbController::write(const std::vector<std::uint8_t>& report) {
  if (device_ == nullptr || device_->writeReport(report)) return;
  char line[300];
  std::snprintf(line, sizeof line, "WRITE ERROR: %s (%x)", device_->writeErrorText().c_str(),
                static_cast<unsigned>(device_->writeErrorCode()));
  panel_.LXadd(Text(line));
}

void UsbController::sendFrame(const Text& m) {
  if (device_ == nullptr) return;
  const std::uint16_t type = target_.deviceType;
  const std::size_t n = m.size();
  if (!UsbSegmentedReports(type)) {
    std::vector<std::uint8_t> r(std::max(device_->outputReportLength(), n + 1), 0);
    r[0] = n <= 32 ? 1 : 2;
    for (std::size_t i = 0; i < n; ++i)
      r[1 + i] = m.at(i);
    write(r);
    return;
  }
  std::vector<std::uint8_t> content;
  if (framed_) {
    auto put = [&](std::uint8_t b) {
      content.push_back(b);
      // The stuffed 0x55 marks a zero as data, so the bare zeros at the start and before the
      // closing 'i' stay distinct. The length and checksum cover the bytes before stuffing.
      if (b == 0) content.push_back(0x55);
    };
    if (type == 100) content.push_back(0xE1);
    content.insert(content.end(), 3, 0x00);
    PairChecksum ck;
    put(static_cast<std::uint8_t>(n));
    ck.step(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      put(m.at(i));
      ck.step(m.at(i));
    }
    put(ck.first);
    put(ck.second);
    content.push_back(0x00);
    content.push_back('i');
  } else {
    for (std::size_t i = 0; i < n; ++i)
      content.push_back(m.at(i));
  }
  std::vector<std::uint8_t> buffer(1024, 0);
  const std::size_t length = std::min<std::size_t>(content.size(), 1022);
  std::copy_n(content.begin(), length, buffer.begin() + 2);
  buffer[0] = static_cast<std::uint8_t>(length >> 8);
  buffer[1] = static_cast<std::uint8_t>(length & 0xFF);
  if (lengthMarker_) {
    lengthMarker_ = false;
    buffer[0] = buffer[1] = 0xFF;
  }
  for (std::size_t q = 0; 62 * q < buffer.size(); ++q) {
    std::vector<std::uint8_t> r(64, 0);
    r[0] = 1;
    // The two length bytes leave 60 content bytes in report 0 and 62 in each later one. For 130
    // bytes the sums are 60, 122 and 184, so q = 2 is the last and carries 0x82.
    const bool last = 62 * q + 60 >= length;
    r[1] = static_cast<std::uint8_t>(q | (last ? 0x80u : 0u));
    for (std::size_t i = 0; i < 62 && 62 * q + i < buffer.size(); ++i)
      r[2 + i] = buffer[62 * q + i];
    write(r);
    if (last) break;
  }
}

} // namespace isp
