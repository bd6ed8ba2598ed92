// hidapi's Windows backend, the report lengths from the device's capabilities, and the system's
// device notifications for arrivals and removals.
#include <windows.h>
// windows.h first: the others need its types.
#include <cfgmgr32.h>
// The system's HID headers declare C functions without saying so to C++; hidsdi.h brings the
// usage types that hidpi.h needs.
extern "C" {
#include <hidsdi.h>
//
#include <hidpi.h>
}
#include <initguid.h>
// initguid.h before hidclass.h: the interface class GUID is defined here.
#include <hidclass.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>

#include "platform/hidapi_library.h"
#include "platform/socket_hid.h"
#include "platform/win32_text.h"

namespace isp {

namespace {

std::string Utf8(const wchar_t* w) { return w != nullptr ? win32::Utf8(w) : std::string(); }

// Device paths are case-blind, and the system spells one device's path in both cases; one
// spelling lets an arrival or removal name the device the enumeration listed.
std::string Canonical(std::string path) {
  std::transform(path.begin(), path.end(), path.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return path;
}

HANDLE OpenForQuery(const std::string& path, DWORD access) {
  return CreateFileW(win32::Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

// Windows writes an output report at the length the device's capabilities give for every
// report, its ID byte included; the report IDs come from the output items.
std::optional<ReportLayout> CapabilitiesLayout(const std::string& path) {
  const HANDLE h = OpenForQuery(path, 0);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  PHIDP_PREPARSED_DATA data = nullptr;
  std::optional<ReportLayout> layout;
  HIDP_CAPS caps{};
  if (HidD_GetPreparsedData(h, &data) && HidP_GetCaps(data, &caps) == HIDP_STATUS_SUCCESS &&
      caps.OutputReportByteLength > 0) {
    ReportLayout l;
    std::vector<std::uint8_t> ids;
    std::vector<HIDP_BUTTON_CAPS> buttons(caps.NumberOutputButtonCaps);
    USHORT n = caps.NumberOutputButtonCaps;
    if (n > 0 && HidP_GetButtonCaps(HidP_Output, buttons.data(), &n, data) == HIDP_STATUS_SUCCESS)
      for (USHORT i = 0; i < n; ++i)
        ids.push_back(buttons[i].ReportID);
    std::vector<HIDP_VALUE_CAPS> values(caps.NumberOutputValueCaps);
    n = caps.NumberOutputValueCaps;
    if (n > 0 && HidP_GetValueCaps(HidP_Output, values.data(), &n, data) == HIDP_STATUS_SUCCESS)
      for (USHORT i = 0; i < n; ++i)
        ids.push_back(values[i].ReportID);
    if (ids.empty()) ids.push_back(0);
    for (const std::uint8_t id : ids) {
      l.output[id] = caps.OutputReportByteLength;
      if (id != 0) l.numbered = true;
    }
    layout = l;
  }
  if (data != nullptr) HidD_FreePreparsedData(data);
  CloseHandle(h);
  return layout;
}

// hidapi keeps no error code: opening the device the way it does tells why it does not open.
HidOpenFailure WhyNotOpened(const std::string& path) {
  const HANDLE h = OpenForQuery(path, GENERIC_READ | GENERIC_WRITE);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return {HidOpenError::Other, 0, path};
  }
  const DWORD e = GetLastError();
  const int code = static_cast<int>(e);
  switch (e) {
  case ERROR_ACCESS_DENIED: return {HidOpenError::NoAccess, code, path};
  case ERROR_SHARING_VIOLATION:
  case ERROR_BUSY: return {HidOpenError::Busy, code, path};
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_DEVICE_NOT_CONNECTED:
  case ERROR_DEV_NOT_EXIST: return {HidOpenError::Gone, code, path};
  default: return {HidOpenError::Other, code, path};
  }
}

// The system's notifications of HID interfaces arriving and leaving. They come on a system
// thread and wait in a queue for the event loop. The registration is looked up at run time:
// without it (an older system) the enumerations are compared instead.
class DeviceNotifications {
public:
  ~DeviceNotifications() { stop(); }
  bool start() {
    if (notification_ != nullptr) return true;
    using Register =
        CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER, PVOID, PCM_NOTIFY_CALLBACK, PHCMNOTIFICATION);
    using Unregister = CONFIGRET(WINAPI*)(HCMNOTIFICATION);
    const HMODULE lib = LoadLibraryW(L"cfgmgr32.dll");
    if (lib == nullptr) return false;
    const auto reg = reinterpret_cast<Register>(
        reinterpret_cast<void*>(GetProcAddress(lib, "CM_Register_Notification")));
    unregister_ = reinterpret_cast<Unregister>(
        reinterpret_cast<void*>(GetProcAddress(lib, "CM_Unregister_Notification")));
    if (reg == nullptr || unregister_ == nullptr) return false;
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    filter.u.DeviceInterface.ClassGuid = GUID_DEVINTERFACE_HID;
    return reg(&filter, this, &DeviceNotifications::Callback, &notification_) == CR_SUCCESS;
  }
  void stop() {
    // Unregistering waits for a callback under way, so none runs after this.
    if (notification_ != nullptr && unregister_ != nullptr) unregister_(notification_);
    notification_ = nullptr;
  }
  std::vector<HidChange> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<HidChange> out(queue_.begin(), queue_.end());
    queue_.clear();
    return out;
  }

private:
  static DWORD CALLBACK Callback(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action,
                                 PCM_NOTIFY_EVENT_DATA data, DWORD) {
    auto* self = static_cast<DeviceNotifications*>(context);
    if (data == nullptr || data->FilterType != CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE) return 0;
    const std::string path = Canonical(Utf8(data->u.DeviceInterface.SymbolicLink));
    std::lock_guard<std::mutex> lock(self->mutex_);
    // A burst is bounded: the oldest give way, and the enumeration settles what was missed.
    if (self->queue_.size() >= 256) self->queue_.pop_front();
    if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL)
      self->queue_.push_back({HidChange::Kind::Arrived, path});
    else if (action == CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL)
      self->queue_.push_back({HidChange::Kind::Left, path});
    return 0;
  }

  HCMNOTIFICATION notification_ = nullptr;
  CONFIGRET(WINAPI* unregister_)(HCMNOTIFICATION) = nullptr;
  std::mutex mutex_;
  std::deque<HidChange> queue_;
};

} // namespace

HidApiCalls RealHidApi() {
  HidApiCalls c = HidLibraryCalls({Utf8, [](const char* p) { return Canonical(p); }, WhyNotOpened});
  c.reportLayout = CapabilitiesLayout;
  auto notes = std::make_shared<DeviceNotifications>();
  c.watch = [notes] { return notes->start(); };
  c.changes = [notes] { return notes->take(); };
  c.unwatch = [notes] { notes->stop(); };
  return c;
}

// The stand-in devices of ISP_HID_SOCKET are served over a Unix-domain socket, a testing aid of
// the Linux build: Windows always takes the system's devices.
std::unique_ptr<HidSystem> FrontEndHidSystem(EventLoop& events, const char*) {
  return std::make_unique<HidapiSystem>(events);
}

} // namespace isp
