// The Windows layer's own rules, run under Wine in CI.
#include <windows.h>
//
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/console.h"
#include "platform/win32_console.h"
#include "platform/win32_process.h"
#include "platform/win32_serial.h"

namespace isp {
namespace {

// Each argument comes back unchanged from the command line as a started program takes it
// apart, whatever spaces, quotes and backslashes it holds.
TEST(Win32Process, ArgumentsSurviveTheCommandLine) {
  const std::wstring args[] = {L"plain",
                               L"",
                               L"two words",
                               L"say \"hi\"",
                               L"C:\\Program Files\\isp\\",
                               L"trailing\\\\",
                               L"\\\\server\\share\\a b\\",
                               L"REG=0100000000000000=",
                               L"back\\\\\"slash",
                               L"tab\there"};
  std::wstring line = L"isp.exe";
  for (const auto& a : args)
    line += L" " + win32::QuoteArgument(a);
  int n = 0;
  LPWSTR* parsed = CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(parsed, nullptr);
  ASSERT_EQ(n, static_cast<int>(std::size(args)) + 1);
  for (int i = 0; i < n - 1; ++i)
    EXPECT_EQ(std::wstring(parsed[i + 1]), args[i]) << i;
  LocalFree(parsed);
}

std::atomic<int> gTerminated{0};
void CountTerminate() { ++gTerminated; }

// A gang stops each port's process through the event named for it, as SIGTERM does on POSIX.
TEST(Win32Console, TheNamedStopRequestIsATermination) {
  InstallStopHandlers([] {}, CountTerminate);
  const HANDLE e =
      OpenEventW(EVENT_MODIFY_STATE, FALSE, win32::StopRequestName(GetCurrentProcessId()).c_str());
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(SetEvent(e));
  CloseHandle(e);
  for (int i = 0; i < 200 && gTerminated == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(gTerminated, 1);
}

TEST(Win32Serial, OpenFailuresSayWhatToDo) {
  using win32_serial_detail::OpenFailureText;
  EXPECT_NE(OpenFailureText(ERROR_FILE_NOT_FOUND, "COM7").find("there is no port COM7"),
            std::string::npos);
  // A serial driver refuses a second open with either of these.
  for (const DWORD e : {DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_SHARING_VIOLATION}})
    EXPECT_EQ(OpenFailureText(e, "COM5"),
              "COM5 is in use by another program; end that program or choose another port");
  EXPECT_NE(OpenFailureText(ERROR_GEN_FAILURE, "COM5").find("adapter plugged in"),
            std::string::npos);
  EXPECT_NE(OpenFailureText(ERROR_NOT_ENOUGH_MEMORY, "COM5").find("(error 8)"), std::string::npos);
  using win32_serial_detail::DevicePath;
  EXPECT_EQ(DevicePath("COM12"), "\\\\.\\COM12");
  for (const char* bad : {"", "..\\x", "C:\\file", "COM1:", "/dev/ttyS0", "a b"})
    EXPECT_EQ(DevicePath(bad), "") << bad;
}

// What --ports and the open say of a port that is not there.
TEST(Win32Serial, AMissingPortIsNamedWithTheReason) {
  Win32SerialSystem serial;
  EXPECT_EQ(serial.open("COM199", 9600, Parity::None), nullptr);
  EXPECT_NE(serial.lastOpenFailure().find("there is no port COM199"), std::string::npos)
      << serial.lastOpenFailure();
  EXPECT_EQ(serial.probe("not a port"),
            "\"not a port\" is no port name; isp --ports lists the ports");
}

} // namespace
} // namespace isp
