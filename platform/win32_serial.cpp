#include "platform/win32_serial.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "platform/system.h"
#include "platform/win32_text.h"

namespace isp {

namespace {

// Within 3 %: what a UART's clock divider can reach for any rate the devices use.
bool RateClose(std::uint32_t asked, std::uint32_t got) {
  const std::uint32_t diff = asked > got ? asked - got : got - asked;
  return static_cast<std::uint64_t>(diff) * 100u <= static_cast<std::uint64_t>(asked) * 3u;
}

BYTE ParityByte(Parity p) {
  switch (p) {
  case Parity::Even: return EVENPARITY;
  case Parity::Odd: return ODDPARITY;
  case Parity::None: break;
  }
  return NOPARITY;
}

// A port read without a thread of its own: one overlapped read of a single byte stays pending
// while the line is idle, and its event is what the event loop sleeps on. Once it completes,
// whatever else the driver holds is read at once, and the next single-byte read goes out.
class Win32SerialLine final : public SerialLine {
public:
  explicit Win32SerialLine(HANDLE h) : h_(h) {
    read_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    write_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    drain_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (read_.hEvent == nullptr || write_.hEvent == nullptr || drain_.hEvent == nullptr)
      failed_ = true;
  }
  ~Win32SerialLine() override {
    if (armed_) {
      // The read must be over before its buffer and event go.
      CancelIoEx(h_, &read_);
      DWORD n = 0;
      if (WaitForSingleObject(read_.hEvent, 1000) == WAIT_OBJECT_0)
        GetOverlappedResult(h_, &read_, &n, FALSE);
    }
    CloseHandle(h_);
    for (HANDLE e : {read_.hEvent, write_.hEvent, drain_.hEvent})
      if (e != nullptr) CloseHandle(e);
  }
  Win32SerialLine(const Win32SerialLine&) = delete;
  Win32SerialLine& operator=(const Win32SerialLine&) = delete;

  // Raw 8 data bits, 1 stop bit, no flow control; the modem lines are set by hand.
  bool configure(std::uint32_t baud, Parity parity) override {
    if (failed_ || baud == 0) return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h_, &dcb)) return false;
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.StopBits = ONESTOPBIT;
    dcb.Parity = ParityByte(parity);
    dcb.fBinary = TRUE;
    dcb.fParity = parity != Parity::None;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fDtrControl = dtr_ ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fRtsControl = rts_ ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    if (!SetCommState(h_, &dcb)) return false;
    baud_ = baud;
    // What the driver made of it: a rate it cannot reach, or parity it dropped, is no setting
    // for a device that needs it.
    DCB got{};
    got.DCBlength = sizeof got;
    if (!GetCommState(h_, &got)) return false;
    return RateClose(baud, got.BaudRate) && got.Parity == dcb.Parity;
  }

  std::size_t write(const std::uint8_t* data, std::size_t size) override {
    if (failed_) return 0;
    // Generous bound: twice the time on the wire plus a second for a busy driver.
    const std::uint64_t wireMs = static_cast<std::uint64_t>(size) * 10000u / (baud_ ? baud_ : 9600);
    const auto budget = static_cast<DWORD>(std::min<std::uint64_t>(1000u + 2u * wireMs, 60000u));
    std::size_t done = 0;
    while (done < size) {
      const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 20));
      DWORD n = 0;
      if (!WriteFile(h_, data + done, chunk, &n, &write_)) {
        if (GetLastError() != ERROR_IO_PENDING) {
          fail();
          break;
        }
        if (WaitForSingleObject(write_.hEvent, budget) != WAIT_OBJECT_0) {
          // The driver did not take it in time: what it took counts, the rest is lost.
          CancelIoEx(h_, &write_);
          GetOverlappedResult(h_, &write_, &n, TRUE);
          done += n;
          break;
        }
        if (!GetOverlappedResult(h_, &write_, &n, FALSE)) {
          fail();
          break;
        }
      }
      if (n == 0) break;
      done += n;
    }
    return done;
  }

  bool readByte(std::uint8_t& byte) override {
    if (pos_ == len_ && !fill()) return false;
    byte = buf_[pos_++];
    return true;
  }

  void setDtr(bool on) override {
    dtr_ = on;
    // Pseudo-terminals under emulation have no modem lines; failing there is expected.
    if (!failed_) EscapeCommFunction(h_, on ? SETDTR : CLRDTR);
  }
  void setRts(bool on) override {
    rts_ = on;
    if (!failed_) EscapeCommFunction(h_, on ? SETRTS : CLRRTS);
  }
  bool cts() override {
    DWORD status = 0;
    if (failed_ || !GetModemStatus(status)) return false;
    return (status & MS_CTS_ON) != 0;
  }

  // None once the device has gone, so that nobody waits on it.
  WaitHandle waitHandle() const override {
    return failed_ ? WaitHandle{}
                   : WaitHandle::fromNative(reinterpret_cast<std::intptr_t>(read_.hEvent));
  }
  bool hungUp() const override { return failed_; }

  // Sends out the first single-byte read; false when the port refuses reads at all.
  bool start() {
    PurgeComm(h_, PURGE_RXCLEAR | PURGE_RXABORT);
    arm();
    return !failed_;
  }

private:
  bool GetModemStatus(DWORD& status) { return GetCommModemStatus(h_, &status) != 0; }

  void arm() {
    if (failed_ || armed_) return;
    DWORD n = 0;
    if (ReadFile(h_, &first_, 1, &n, &read_) || GetLastError() == ERROR_IO_PENDING)
      armed_ = true;
    else
      fail(); // a device that went away refuses reads (broken pipe, access denied)
  }

  // The byte of the completed read and what else is waiting; false when nothing has come.
  bool fill() {
    pos_ = len_ = 0;
    if (failed_ || !armed_ || !HasOverlappedIoCompleted(&read_)) return false;
    armed_ = false;
    DWORD n = 0;
    if (!GetOverlappedResult(h_, &read_, &n, FALSE)) {
      fail(); // the read ended with an error: the device or its adapter has gone
      return false;
    }
    if (n == 1) buf_[len_++] = first_;
    COMSTAT stat{};
    DWORD errors = 0;
    if (!ClearCommError(h_, &errors, &stat)) {
      fail();
      return false;
    }
    if (stat.cbInQue > 0) {
      // Exactly what the driver holds, so this read returns at once.
      const auto want = static_cast<DWORD>(std::min<std::size_t>(stat.cbInQue, sizeof buf_ - len_));
      DWORD got = 0;
      if (!ReadFile(h_, buf_ + len_, want, &got, &drain_)) {
        if (GetLastError() != ERROR_IO_PENDING) {
          fail();
          return false;
        }
        if (WaitForSingleObject(drain_.hEvent, 100) != WAIT_OBJECT_0) CancelIoEx(h_, &drain_);
        if (!GetOverlappedResult(h_, &drain_, &got, TRUE) &&
            GetLastError() != ERROR_OPERATION_ABORTED) {
          fail();
          return false;
        }
      }
      len_ += got;
    }
    arm();
    return len_ > 0;
  }

  void fail() { failed_ = true; }

  HANDLE h_;
  OVERLAPPED read_{}, write_{}, drain_{};
  bool armed_ = false;
  bool failed_ = false;
  bool dtr_ = false, rts_ = false;
  std::uint32_t baud_ = 0;
  std::uint8_t first_ = 0;
  std::uint8_t buf_[4096] = {};
  std::size_t pos_ = 0, len_ = 0;
};

// The serial device map: port name to the system's device (COM5 -> \Device\Serial4).
std::map<std::string, std::string> SerialDeviceMap() {
  std::map<std::string, std::string> ports;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return ports;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    wchar_t data[256];
    DWORD nameLength = 256, dataBytes = sizeof data, type = 0;
    if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(data),
                      &dataBytes) != ERROR_SUCCESS)
      break;
    if (type != REG_SZ || dataBytes < sizeof(wchar_t)) continue;
    std::wstring port(data, dataBytes / sizeof(wchar_t));
    while (!port.empty() && port.back() == L'\0')
      port.pop_back();
    if (!port.empty()) ports[win32::Utf8(port)] = win32::Utf8(std::wstring(name, nameLength));
  }
  RegCloseKey(key);
  return ports;
}

} // namespace

std::string win32_serial_detail::DevicePath(const std::string& name) {
  if (name.empty() || name.size() > 64) return {};
  for (const char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return {};
  return "\\\\.\\" + name;
}

std::string win32_serial_detail::OpenFailureText(unsigned long error, const std::string& name) {
  switch (error) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
    return "there is no port " + name +
           " (is the adapter plugged in? it may have another number); isp --ports lists the ports";
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_BUSY:
    // A serial driver answers a second open with one of these.
    return name + " is in use by another program; end that program or choose another port";
  case ERROR_GEN_FAILURE:
  case ERROR_NOT_READY:
  case ERROR_DEVICE_NOT_CONNECTED:
  case ERROR_DEV_NOT_EXIST: return name + " has no device behind it; is the adapter plugged in?";
  case ERROR_INVALID_NAME:
  case ERROR_BAD_PATHNAME: return "\"" + name + "\" is no port name; isp --ports lists the ports";
  default: return name + " did not open: " + win32::ErrorText(error);
  }
}

std::vector<std::string> Win32SerialSystem::listPorts() {
  std::vector<std::string> names;
  for (const auto& [port, device] : SerialDeviceMap())
    names.push_back(port);
  return names;
}

std::vector<SerialSystem::Surveyed> Win32SerialSystem::survey(std::string& problem) {
  problem.clear();
  const auto devices = SerialDeviceMap();
  std::vector<Surveyed> all;
  for (const auto& n : listPorts()) {
    const auto it = devices.find(n);
    all.push_back({n, it != devices.end() ? it->second : n});
  }
  return all;
}

std::unique_ptr<SerialLine> Win32SerialSystem::open(const std::string& name, std::uint32_t baud,
                                                    Parity parity) {
  return openLine(name, baud, parity, lastFailure_);
}

std::string Win32SerialSystem::probe(const std::string& name) {
  std::string why;
  openLine(name, 9600, Parity::None, why);
  return why;
}

std::unique_ptr<SerialLine> Win32SerialSystem::openLine(const std::string& name, std::uint32_t baud,
                                                        Parity parity, std::string& why) {
  why.clear();
  const std::string path = win32_serial_detail::DevicePath(name);
  if (path.empty()) {
    why = "\"" + name + "\" is no port name; isp --ports lists the ports";
    return nullptr;
  }
  // No sharing: a second program (or a second instance) must not use the line too.
  const HANDLE h = CreateFileW(win32::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    why = win32_serial_detail::OpenFailureText(GetLastError(), name);
    return nullptr;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  COMMTIMEOUTS none{}; // reads wait for their bytes; the waits themselves are bounded by us
  if (GetFileType(h) != FILE_TYPE_CHAR || !GetCommState(h, &dcb) || !SetCommTimeouts(h, &none)) {
    CloseHandle(h);
    why = name + " is not a serial port";
    return nullptr;
  }
  // No events are waited for; driver queues of 16 KiB hold more than a second of input at
  // 115200 bit/s, should the process be kept from reading for a while.
  SetCommMask(h, 0);
  SetupComm(h, 16384, 16384);
  auto line = std::make_unique<Win32SerialLine>(h);
  line->setDtr(false);
  line->setRts(false);
  if (!line->configure(baud, parity)) {
    why = name + " refused the line setting (" + std::to_string(baud) + " bit/s" +
          (parity == Parity::None ? "" : ", parity") + "); its driver cannot run at that speed";
    return nullptr;
  }
  // Whatever waited in the driver from before this open was meant for nobody.
  if (!line->start()) {
    why = name + " did not take a read: " + win32::ErrorText(GetLastError());
    return nullptr;
  }
  return line;
}

std::unique_ptr<SerialSystem> MakeSystemSerial(const std::string&) {
  return std::make_unique<Win32SerialSystem>();
}

} // namespace isp
