// hidapi's hidraw backend, the report descriptors in sysfs, and the kernel's hidraw events
// through libudev's monitor.
#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/hidapi_library.h"

namespace isp {

namespace {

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
std::optional<ReportLayout> SysfsReportLayout(const std::string& path) {
  const auto node = std::filesystem::path(path).filename().string();
  if (node.rfind("hidraw", 0) != 0) return std::nullopt;
  std::ifstream in("/sys/class/hidraw/" + node + "/device/report_descriptor", std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<std::uint8_t> d((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
  if (d.empty()) return std::nullopt;
  return ParseReportDescriptor(d);
}

HidOpenError ErrorOf(int e) {
  switch (e) {
  case EACCES:
  case EPERM: return HidOpenError::NoAccess;
  case EBUSY: return HidOpenError::Busy;
  case ENOENT:
  case ENODEV:
  case ENXIO: return HidOpenError::Gone;
  default: return HidOpenError::Other;
  }
}

// hidapi keeps no error number: the node itself tells why it does not open.
HidOpenFailure WhyNotOpened(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return {HidOpenError::Other, EIO, path};
  }
  const int e = errno;
  return {ErrorOf(e), e, path};
}

// The kernel's hidraw events after udev has handled them (so access rights are in place).
struct UdevWatch {
  udev* u = nullptr;
  udev_monitor* m = nullptr;
  bool start() {
    u = udev_new();
    if (u == nullptr) return false;
    m = udev_monitor_new_from_netlink(u, "udev");
    if (m == nullptr || udev_monitor_filter_add_match_subsystem_devtype(m, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(m) < 0) {
      stop();
      return false;
    }
    const int fd = udev_monitor_get_fd(m);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return true;
  }
  void stop() {
    if (m != nullptr) udev_monitor_unref(m);
    if (u != nullptr) udev_unref(u);
    m = nullptr;
    u = nullptr;
  }
  std::vector<HidChange> take() {
    std::vector<HidChange> out;
    if (m == nullptr) return out;
    // A burst is bounded: the rest waits for the next look.
    for (int n = 0; n < 256; ++n) {
      udev_device* d = udev_monitor_receive_device(m);
      if (d == nullptr) break;
      const char* action = udev_device_get_action(d);
      const char* node = udev_device_get_devnode(d);
      if (action != nullptr && node != nullptr) {
        const std::string a = action;
        if (a == "add") out.push_back({HidChange::Kind::Arrived, node});
        if (a == "remove") out.push_back({HidChange::Kind::Left, node});
      }
      udev_device_unref(d);
    }
    return out;
  }
};

} // namespace

HidApiCalls RealHidApi() {
  HidApiCalls c =
      HidLibraryCalls({Utf8, [](const char* p) { return std::string(p); }, WhyNotOpened});
  c.reportLayout = SysfsReportLayout;
  auto watch = std::make_shared<UdevWatch>();
  c.watch = [watch] { return watch->start(); };
  c.changes = [watch] { return watch->take(); };
  c.unwatch = [watch] { watch->stop(); };
  return c;
}

} // namespace isp
