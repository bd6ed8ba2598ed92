#include "link/usb_controller.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "package/classes.h"
#include "package/image.h"
#include "ui/status_panel.h"

namespace isp {

std::string DeviceName(const HidDeviceInfo& info) {
  std::string key = "V/I";
  char ids[16];
  std::snprintf(ids, sizeof ids, "%.4X %.4X", info.vendorId, info.productId);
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

std::string OpenFailureText(const HidOpenFailure& f) {
  const std::string node = f.path.empty() ? std::string("the USB device") : f.path;
  switch (f.error) {
  case HidOpenError::None: return {};
  case HidOpenError::NoAccess: return "Cannot open " + node + ": permission denied";
  case HidOpenError::Busy: return "Cannot open " + node + ": in use";
  case HidOpenError::Gone: return "Cannot open " + node + ": the device is gone";
  case HidOpenError::Other: break;
  }
  return "Cannot open " + node + (f.code != 0 ? ": " + std::string(std::strerror(f.code)) : "");
}

std::string OpenFailureRemedy(const HidOpenFailure& f) {
  switch (f.error) {
  case HidOpenError::NoAccess:
    return std::string("Join the group ") + kUsbAccessGroup +
           " (udev rule 60-isp.rules): " + "sudo usermod -aG " + kUsbAccessGroup +
           " USER, log in again";
  case HidOpenError::Busy: return "Another program holds it: end that program and try again";
  case HidOpenError::Gone: return "The device has gone: plug it in again";
  case HidOpenError::None:
  case HidOpenError::Other: break;
  }
  return {};
}

UsbController::UsbController(HidSystem& hid, EventLoop& events, Clock& clock, Link& link,
                             const LinkTarget& target, StatusPanel& panel, std::uint16_t vendorId)
    : hid_(hid), events_(events), clock_(clock), link_(link), target_(target), panel_(panel),
      vendorId_(vendorId) {
  link_.setHidTransport(this);
}

UsbController::~UsbController() {
  retryLater(false);
  if (listening_) hid_.setChangeHandler(nullptr);
  link_.setHidTransport(nullptr);
}

void UsbController::setListening(bool on) {
  if (on == listening_) return;
  hid_.setChangeHandler(
      on ? std::function<void(const HidChange&)>([this](const HidChange& c) { changed(c); })
         : std::function<void(const HidChange&)>());
  listening_ = on;
  if (on) HIDChange();
}

void UsbController::setNamedDevice(std::string pathOrSerial) { named_ = std::move(pathOrSerial); }

bool UsbController::accepts(const HidDeviceInfo& info) const {
  if (info.vendorId != vendorId_) return false;
  if (!named_.empty() && info.path != named_ && info.serialNumber != named_) return false;
  const std::uint16_t type = target_.deviceType;
  const PresentFlags* present = target_.present;
  if (present != nullptr && present->any(sets::kB)) {
    return std::any_of(std::begin(sets::kB), std::end(sets::kB),
                       [&](std::uint16_t c) { return info.productId == c && present->test(c); });
  }
  return info.productId == (type == 100 ? 105 : type);
}

void UsbController::HIDChange() {
  if (!UsbDevice(target_.deviceType)) return;
  entries_.clear();
  for (auto& info : hid_.enumerate()) {
    // One entry a device, however many collections the system lists it with.
    const bool listed = std::any_of(entries_.begin(), entries_.end(),
                                    [&](const Entry& e) { return e.info.path == info.path; });
    if (!listed && accepts(info)) entries_.push_back({DeviceName(info), std::move(info)});
  }
  if (onList_) onList_();
}

void UsbController::changed(const HidChange& c) {
  if (!UsbDevice(target_.deviceType)) return;
  if (c.kind == HidChange::Kind::Left) {
    arrivedAt_.erase(c.path);
    const bool ours = device_ != nullptr && c.path == attachedPath_;
    const bool named = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.info.path == c.path && !attachedName_.empty() && e.name == attachedName_;
    });
    if (ours || named) ++departures_;
    if (ours) lose();
  } else {
    arrivedAt_[c.path] = clock_.nowMs();
  }
  HIDChange();
  if (reArrivalWait_) reattach();
}

void UsbController::lose() {
  if (device_ != nullptr) device_->setInputHandler(nullptr);
  device_.reset();
  attachedPath_.clear();
  if (removalExpected_) {
    reArrivalWait_ = true; // it comes back under its name
    return;
  }
  if (onRemoval_) onRemoval_();
}

bool UsbController::openSettling() const {
  if (openFailure_.error != HidOpenError::NoAccess && openFailure_.error != HidOpenError::Gone)
    return false;
  const auto it = arrivedAt_.find(openFailure_.path);
  return it != arrivedAt_.end() && clock_.nowMs() - it->second < kOpenSettleMs;
}

bool UsbController::open(const HidDeviceInfo& info, const std::string& name) {
  auto d = hid_.open(info);
  if (d == nullptr) {
    openFailure_ = hid_.lastOpenFailure();
    if (openFailure_.error == HidOpenError::None) openFailure_.error = HidOpenError::Other;
    if (openFailure_.path.empty()) openFailure_.path = info.path;
    return false;
  }
  openFailure_ = {};
  take(std::move(d), info.path, name);
  return true;
}

void UsbController::reattach() {
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.name == attachedName_; });
  if (it == entries_.end()) return;
  const Entry e = *it; // the open may rebuild the list
  if (open(e.info, e.name)) {
    reArrivalWait_ = false;
    retryLater(false);
    return;
  }
  retryLater(openSettling());
}

void UsbController::retryLater(bool on) {
  if (on && retryTimer_ == 0) {
    retryTimer_ = events_.addTimer(kOpenRetryEveryMs, [this] {
      if (reArrivalWait_)
        reattach();
      else
        retryLater(false);
    });
  } else if (!on && retryTimer_ != 0) {
    events_.removeTimer(retryTimer_);
    retryTimer_ = 0;
  }
}

bool UsbController::attach(std::size_t i) {
  if (!UsbDevice(target_.deviceType) || i >= entries_.size()) return false;
  detach();
  const Entry e = entries_[i];
  return open(e.info, e.name);
}

void UsbController::detach() {
  removalExpected_ = false;
  if (device_ != nullptr) device_->setInputHandler(nullptr);
  device_.reset();
  attachedPath_.clear();
}

void UsbController::take(std::unique_ptr<HidDevice> device, std::string path, std::string name) {
  removalExpected_ = false;
  if (device_ != nullptr) device_->setInputHandler(nullptr);
  device_ = std::move(device);
  attachedPath_ = std::move(path);
  attachedName_ = std::move(name);
  const bool numbered = device_->numberedReports();
  device_->setInputHandler([this, numbered](const std::vector<std::uint8_t>& r) {
    // Without numbered reports the first byte is data, not an ID.
    if (!numbered)
      HIDData(0, r.data(), r.size());
    else if (!r.empty())
      HIDData(r[0], r.data() + 1, r.size() - 1);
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

void UsbController::write(const std::vector<std::uint8_t>& report) {
  if (device_ == nullptr || device_->writeReport(report)) return;
  char line[300];
  std::snprintf(line, sizeof line, "WRITE ERROR: %s (%x)", device_->writeErrorText().c_str(),
                static_cast<unsigned>(device_->writeErrorCode()));
  panel_.LXadd(Text(line));
  // A device that has gone takes nothing more: said once, and it is unplugged.
  if (device_->gone()) {
    ++departures_;
    lose();
  }
}

void UsbController::sendFrame(const Text& m) {
  if (device_ == nullptr) return;
  const std::uint16_t type = target_.deviceType;
  const std::size_t n = m.size();
  if (!UsbSegmentedReports(type)) {
    // Each report at its own length: every byte written reaches the device.
    const std::uint8_t id = n <= 32 ? 1 : 2;
    std::vector<std::uint8_t> r(std::max(device_->outputReportLength(id), n + 1), 0);
    r[0] = id;
    for (std::size_t i = 0; i < n; ++i)
      r[1 + i] = m.at(i);
    write(r);
    return;
  }
  std::vector<std::uint8_t> content;
  if (framed_) {
    auto put = [&](std::uint8_t b) {
      content.push_back(b);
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
    const bool last = 62 * q + 60 >= length;
    r[1] = static_cast<std::uint8_t>(q | (last ? 0x80u : 0u));
    for (std::size_t i = 0; i < 62 && 62 * q + i < buffer.size(); ++i)
      r[2 + i] = buffer[62 * q + i];
    write(r);
    if (last || device_ == nullptr) break;
  }
}

} // namespace isp
