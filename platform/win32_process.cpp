#include "platform/win32_process.h"

#include <windows.h>

#include "platform/process.h"
#include "platform/win32_console.h"
#include "platform/win32_text.h"

namespace isp {

std::wstring win32::QuoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  // Backslashes are literal except before a quote, where each must be doubled; so too before
  // the closing quote.
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

namespace {

class Win32Child final : public ChildProcess {
public:
  Win32Child(PROCESS_INFORMATION pi, HANDLE output)
      : process_(pi.hProcess), pid_(pi.dwProcessId),
        output_(win32::MakeThreadedInput(output, true)) {}
  ~Win32Child() override {
    wait();
    output_.reset();
    if (stop_ != nullptr) CloseHandle(stop_);
    CloseHandle(process_);
  }
  InputStream& output() override { return *output_; }
  void requestStop() override {
    // The event the child listens for; made here when the child has not made it yet, and kept
    // open until the child has ended so that it finds it set.
    if (stop_ == nullptr)
      stop_ = CreateEventW(nullptr, TRUE, FALSE, win32::StopRequestName(pid_).c_str());
    if (stop_ != nullptr) SetEvent(stop_);
  }
  std::optional<int> wait() override {
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) return std::nullopt;
    return static_cast<int>(code);
  }

private:
  HANDLE process_;
  DWORD pid_;
  std::unique_ptr<InputStream> output_;
  HANDLE stop_ = nullptr;
};

} // namespace

std::unique_ptr<ChildProcess> StartChild(const std::string& program,
                                         const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return nullptr;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  const HANDLE nul =
      CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = writeEnd;
  si.hStdError = nul;
  const std::wstring path = win32::Wide(program);
  std::wstring line = win32::QuoteArgument(path);
  for (const auto& a : args)
    line += L" " + win32::QuoteArgument(win32::Wide(a));
  PROCESS_INFORMATION pi{};
  // In our console, so that Ctrl+C there reaches every port as on POSIX; without one, no
  // console window for each port.
  const DWORD flags = GetConsoleWindow() != nullptr ? 0 : CREATE_NO_WINDOW;
  const BOOL started = CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                      nullptr, nullptr, &si, &pi);
  CloseHandle(writeEnd);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    CloseHandle(readEnd);
    return nullptr;
  }
  CloseHandle(pi.hThread);
  return std::make_unique<Win32Child>(pi, readEnd);
}

} // namespace isp
