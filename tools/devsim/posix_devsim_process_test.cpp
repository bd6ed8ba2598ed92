// isp-devsim as a process on a pseudo-terminal: POSIX by nature.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "devices/family.h"
#include "devices/handshake.h"
#include "devices/test_rig.h"
#include "package/device_values.h"
#include "platform/posix_serial.h"
#include "platform/system.h"

namespace isp::test {
namespace {

// The simulator as a process on a pseudo-terminal, driven through the tool's own serial port
// and procedures in real time.
TEST(DevSimProcess, EntryOverThePseudoTerminalAndMemoryDumpAtExit) {
  // Built beside this test.
  const std::string exe =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "isp-devsim").string();
  ASSERT_TRUE(std::filesystem::exists(exe));
  const auto dir =
      std::filesystem::temp_directory_path() / ("isp-devsim-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string dump = (dir / "memory.bin").string();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execl(exe.c_str(), exe.c_str(), "--type", "17", "--format", "0x73C0", "--port-dir", dir.c_str(),
          "--com", "9", "--dump", dump.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 200 && !std::filesystem::exists(dir / "COM9"); ++i)
    usleep(10000);
  ASSERT_TRUE(std::filesystem::exists(dir / "COM9"));

  SystemClock clock;
  SystemEventLoop events(clock);
  PosixSerialSystem serial(dir.string());
  SerialPort port(serial, clock, events);
  LinkTarget target;
  target.deviceType = 17;
  Link link(port, clock, events, target);
  StatusPanel panel;
  ImageStore image;
  image.effectiveCode = 17;
  image.imageLength = 0x73C0;
  image.formats.set(*FormatByImageLength(0x73C0));
  RunState run;
  ScriptedUi ui;
  SeqRandom random;
  DeviceContext c{link, port, panel, ui, image, run, random, clock};
  port.setChosenPort("COM9");
  link.restartClock();
  // A blank device sits in its boot loader at 19200: the restart-mode entry finds it after a
  // power cycle.
  run.restartMode = true;
  kill(pid, SIGUSR1);
  EXPECT_EQ(EnterWithFixedWord(c, Text(values::entryString(17))), EntryResult::Prompt);
  EXPECT_EQ(ExchangeLinkKey(c), KeyResult::Accepted);
  const LoaderId id = QueryLoaderId(c, 3, 2);
  EXPECT_TRUE(id.accepted);
  EXPECT_EQ(id.code, 17);
  port.RSdone();

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "COM9"));
  EXPECT_EQ(std::filesystem::file_size(dump), 0x73C0u);
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace isp::test
