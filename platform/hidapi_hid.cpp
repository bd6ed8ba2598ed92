/*
 * Polls HID devices through a replaceable table of calls and turns what it finds into callbacks on
 * the event loop. The first open starts a read timer that hands waiting reports to each device's
 * handler, and closing the last device removes it. A second timer runs while a change handler is
 * set and compares the device paths with those seen before. The caller owns a device while the
 * system keeps a plain pointer to it, so shared flags tell each side whether the other still
 * exists.
 */
#include "platform/hidapi_hid.h"

#include <hidapi.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace isp {

namespace {

// Takes each wchar_t as one code point; surrogates and values above 0x10FFFF become U+FFFD, and a
// null pointer gives an empty string. U+20AC comes out as E2 82 AC.
std::string Utf8(const wchar_t* w) {
  std::string s;
  if (w == nullptr) return s;
  for (; *w != 0; ++w) {
    auto c = static_cast<std::uint32_t>(*w);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return s;
}

// hidraw's node /dev/hidrawN has its report descriptor at /sys/class/hidraw/hidrawN/device.
std::size_t SysfsOutputReportLength(const std::string& path) {
  // Another kind of path, or a descriptor that cannot be read, ends in 0, and open() then uses
  // kDefaultReportLength.
  const auto node = std::filesystem::path(path).filename().string();
  if (node.rfind("hidraw", 0) != 0) return 0;
  std::ifstream in("/sys/class/hidraw/" + node + "/device/report_descriptor", std::ios::binary);
  const std::vector<std::uint8_t> d((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
  return OutputReportLength(d);
}

} // namespace

// Walks the descriptor item by item, keeping the current size, count and report ID, and adds size
// x count bits to that ID at each Output item. Several Output items of one report therefore add
// up: 8 bits x 63 makes 504 bits, 63 bytes, and 64 with the ID.
std::size_t OutputReportLength(std::span<const std::uint8_t> d) {
  struct Globals {
    std::uint32_t size = 0, count = 0, id = 0;
  };
  Globals g;
  std::vector<Globals> stack;
  std::map<std::uint32_t, std::uint64_t> bits; // output bits per report ID
  for (std::size_t i = 0; i < d.size();) {
    const std::uint8_t prefix = d[i];
    if (prefix == 0xFE) { // a long item: its data size follows
      if (i + 1 >= d.size()) break;
      // Skips the prefix, the size byte, the tag byte and the data.
      i += 3u + d[i + 1];
      continue;
    }
    // The two size bits encode 0, 1, 2 or 4 data bytes; code 3 means 4.
    const std::size_t n = (prefix & 3u) == 3u ? 4u : (prefix & 3u);
    // A cut-off item ends the walk, and what was counted so far still stands.
    if (i + 1 + n > d.size()) break;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < n; ++k)
      v |= static_cast<std::uint32_t>(d[i + 1 + k]) << (8 * k);
    const unsigned type = (prefix >> 2) & 3u, tag = prefix >> 4;
    if (type == 1) { // global
      if (tag == 7) g.size = v;
      if (tag == 8) g.id = v;
      if (tag == 9) g.count = v;
      // The depth limit keeps a malformed descriptor from growing the stack without end.
      if (tag == 10 && stack.size() < 16) stack.push_back(g);
      if (tag == 11 && !stack.empty()) {
        g = stack.back();
        stack.pop_back();
      }
    } else if (type == 0 && tag == 9) { // main: Output
      // Widened first, since the product of two 32-bit values may need 64 bits.
      bits[g.id] += static_cast<std::uint64_t>(g.size) * g.count;
    }
    i += 1 + n;
  }
  std::uint64_t longest = 0;
  for (const auto& [id, b] : bits)
    longest = std::max(longest, (b + 7) / 8);
  // Unnumbered reports are written with a leading 0 all the same.
  return longest == 0 ? 0 : static_cast<std::size_t>(longest) + 1;
}

HidApiCalls RealHidApi() {
  HidApiCalls c;
  c.enumerate = [] {
    std::vector<HidDeviceInfo> found;
    if (hid_init() != 0) return found;
    hid_device_info* all = hid_enumerate(0, 0);
    for (const hid_device_info* d = all; d != nullptr; d = d->next) {
      HidDeviceInfo i;
      i.path = d->path != nullptr ? d->path : "";
      i.vendorId = d->vendor_id;
      i.productId = d->product_id;
      i.product = Utf8(d->product_string);
      i.serialNumber = Utf8(d->serial_number);
      i.manufacturer = Utf8(d->manufacturer_string);
      found.push_back(std::move(i));
    }
    // The list owns the strings, so it is freed after they have been copied.
    hid_free_enumeration(all);
    return found;
  };
  c.open = [](const std::string& path) -> void* {
    if (hid_init() != 0) return nullptr;
    hid_device* h = hid_open_path(path.c_str());
    // Reads must return 0 when nothing waits; a blocking read would stall the event loop's thread.
    if (h != nullptr) hid_set_nonblocking(h, 1);
    return h;
  };
  c.close = [](void* h) { hid_close(static_cast<hid_device*>(h)); };
  c.write = [](void* h, const std::uint8_t* data, std::size_t size) {
    return hid_write(static_cast<hid_device*>(h), data, size);
  };
  c.read = [](void* h, std::uint8_t* data, std::size_t size) {
    return hid_read(static_cast<hid_device*>(h), data, size);
  };
  c.outputReportLength = SysfsOutputReportLength;
  return c;
}

class HidapiSystem::Device final : public HidDevice {
public:
  Device(HidapiSystem& sys, HidDeviceInfo info, void* handle, std::size_t reportLength)
      : sys_(sys), systemAlive_(sys.alive_), close_(sys.calls_.close), info_(std::move(info)),
        handle_(handle), reportLength_(reportLength) {}
  ~Device() override {
    *alive_ = false;
    if (handle_ != nullptr) close_(handle_);
    if (!*systemAlive_) return; // closed after its system: nothing left to tell
    sys_.devices_.erase(this);
    // The timer serves all open devices, so it goes with the last one; 0 marks it as not running,
    // and the next open() starts it again.
    if (sys_.devices_.empty() && sys_.readTimer_ != 0) {
      sys_.events_.removeTimer(sys_.readTimer_);
      sys_.readTimer_ = 0;
    }
  }
  const HidDeviceInfo& info() const override { return info_; }
  std::size_t outputReportLength() const override { return reportLength_; }
  bool writeReport(const std::vector<std::uint8_t>& report) override {
    if (handle_ == nullptr || report.empty()) {
      errorCode_ = ENODEV;
      return false;
    }
    // Cleared so that an old error is not blamed on this write.
    errno = 0;
    const int n = sys_.calls_.write(handle_, report.data(), report.size());
    // A short write that sets no errno counts as EIO: 2 of 64 bytes written is a failure, yet the
    // handle stays open. A negative result also closes it.
    errorCode_ = n == static_cast<int>(report.size()) ? 0 : errno != 0 ? errno : EIO;
    if (n < 0) gone();
    return errorCode_ == 0;
  }
  std::string writeErrorText() const override { return std::strerror(errorCode_); }
  int writeErrorCode() const override { return errorCode_; }
  void setInputHandler(std::function<void(const std::vector<std::uint8_t>&)> h) override {
    handler_ = std::move(h);
  }
  // Every waiting report to the handler; a device that has gone reads nothing more.
  void readAll() {
    const std::shared_ptr<bool> alive = alive_; // a handler may close this device
    std::array<std::uint8_t, 1024> buf{};
    // At most 64 reports per call, so a busy device cannot hold up the loop; the rest wait for the
    // next tick. Without a handler, reports are read and dropped.
    for (int reports = 0; handle_ != nullptr && reports < 64; ++reports) {
      const int n = sys_.calls_.read(handle_, buf.data(), buf.size());
      if (n < 0) gone();
      if (n <= 0) return;
      if (handler_) handler_(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n));
      // Checked through the local copy, before the loop condition touches a member of a device
      // that may be destroyed.
      if (!*alive) return;
    }
  }

private:
  // Clearing the handle keeps later writes, reads and the destructor from using or closing it
  // again.
  void gone() {
    if (handle_ == nullptr) return;
    close_(handle_);
    handle_ = nullptr;
  }
  HidapiSystem& sys_;
  std::shared_ptr<bool> systemAlive_;
  std::function<void(void*)> close_;
  HidDeviceInfo info_;
  void* handle_;
  std::size_t reportLength_;
  std::function<void(const std::vector<std::uint8_t>&)> handler_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  int errorCode_ = 0;
};

HidapiSystem::HidapiSystem(EventLoop& events, HidApiCalls calls)
    : events_(events), calls_(std::move(calls)) {}

// Devices still open are not closed here; the flag keeps their destructors from reaching back into
// this object.
HidapiSystem::~HidapiSystem() {
  *alive_ = false;
  if (readTimer_ != 0) events_.removeTimer(readTimer_);
  if (lookTimer_ != 0) events_.removeTimer(lookTimer_);
}

std::vector<HidDeviceInfo> HidapiSystem::enumerate() { return calls_.enumerate(); }

std::unique_ptr<HidDevice> HidapiSystem::open(const HidDeviceInfo& info) {
  void* h = calls_.open(info.path);
  if (h == nullptr) return nullptr;
  std::size_t length = calls_.outputReportLength ? calls_.outputReportLength(info.path) : 0;
  if (length == 0) length = kDefaultReportLength;
  auto d = std::make_unique<Device>(*this, info, h, length);
  devices_.insert(d.get());
  if (readTimer_ == 0) readTimer_ = events_.addTimer(kReadEveryMs, [this] { readAll(); });
  return d;
}

void HidapiSystem::setChangeHandler(std::function<void()> h) {
  change_ = std::move(h);
  if (change_ && lookTimer_ == 0) {
    // The devices present now are the starting point, so they are not reported as arrivals.
    // Replacing one handler with another keeps the timer and the set; an empty handler stops the
    // looking.
    seen_.clear();
    for (const auto& i : calls_.enumerate())
      seen_.insert(i.path);
    lookTimer_ = events_.addTimer(kLookEveryMs, [this] { look(); });
  } else if (!change_ && lookTimer_ != 0) {
    events_.removeTimer(lookTimer_);
    lookTimer_ = 0;
  }
}

void HidapiSystem::readAll() {
  // A handler may close its device (a Stop); walk a copy.
  for (Device* d : std::vector<Device*>(devices_.begin(), devices_.end()))
    if (devices_.count(d) != 0) d->readAll();
}

void HidapiSystem::look() {
  std::set<std::string> now;
  for (const auto& i : calls_.enumerate())
    now.insert(i.path);
  if (now == seen_) return;
  // Stored before the callback, which runs once per changed look however many paths differ.
  seen_ = std::move(now);
  if (change_) change_();
}

} // namespace isp
