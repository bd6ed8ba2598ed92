// Why a port did not open, as the terminal says it: each cause named, with what to do.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/port_listing.h"
#include "platform/posix_serial.h"

namespace isp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Gives each test a private folder with "ports" for the COMn aliases and "dev" for device files,
// so that causes can be staged without real adapters. Tests that need a port which opens call
// LinkPty; the others leave master at -1.
class PortFailure : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id separates test programs running at once, the test name separates tests within
    // one program.
    dir = fs::temp_directory_path() /
          ("isp-portfail-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left, since create_symlink
    // fails on a name that exists.
    fs::remove_all(dir);
    fs::create_directories(dir / "ports");
    fs::create_directories(dir / "dev");
  }
  void TearDown() override {
    // The master is closed here and not in LinkPty, because the terminal behind COM5 lasts only as
    // long as its master is open. remove_all deletes links themselves, not what they point to.
    if (master >= 0) ::close(master);
    fs::remove_all(dir);
  }
  // A pseudo-terminal linked as ports/COM5.
  void LinkPty() {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test program's controlling terminal.
    // The other side can be opened only after grantpt and unlockpt.
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    fs::create_symlink(ptsname(master), dir / "ports" / "COM5");
  }
  // Expects the open to fail and returns the reason, read from the same object because that is
  // where it is kept.
  std::string Open(const std::string& aliasDir, const std::string& name) {
    PosixSerialSystem serial(aliasDir, (dir / "sys").string(), (dir / "dev").string());
    // EXPECT and not ASSERT, as ASSERT works only in functions returning void.
    EXPECT_EQ(serial.open(name, 9600, Parity::None), nullptr);
    return serial.lastOpenFailure();
  }

  fs::path dir;
  int master = -1;
};

// Stages one cause per row and requires each listed phrase in the reason. COM5 has no link here,
// COM6 points to a file that was not created, and COM7 to an ordinary file. The last rows reach
// the same causes by full path instead of by name.
TEST_F(PortFailure, EachCauseIsNamed) {
  std::ofstream(dir / "plain.txt") << "x";
  fs::create_symlink(dir / "gone", dir / "ports" / "COM6");
  fs::create_symlink(dir / "plain.txt", dir / "ports" / "COM7");
  const std::string ports = (dir / "ports").string();
  struct Case {
    std::string aliasDir, name;
    std::vector<std::string> says;
  } cases[] = {
      {(dir / "missing").string(), "COM5", {"alias folder", "does not exist", "ISP_PORTS_DIR"}},
      {ports, "COM5", {"no alias COM5 in " + ports, "ln -s"}},
      {ports, "COM6", {"points to " + (dir / "gone").string(), "does not exist", "plugged in"}},
      {ports, "COM7", {"not a serial device"}},
      {ports, "ttyUSB9", {"no device " + (dir / "dev" / "ttyUSB9").string(), "--ports"}},
      {ports, "../COM5", {"no port name"}},
      {ports,
       (dir / "dev" / "ttyUSB9").string(),
       {"no device " + (dir / "dev" / "ttyUSB9").string(), "--ports"}},
      {ports,
       (dir / "ports" / "COM6").string(),
       {"the link " + (dir / "ports" / "COM6").string() + " points to", "plugged in"}},
      {ports, (dir / "plain.txt").string(), {"not a serial device"}},
  };
  for (const auto& c : cases) {
    const std::string why = Open(c.aliasDir, c.name);
    for (const auto& s : c.says)
      EXPECT_THAT(why, HasSubstr(s)) << c.name << " in " << c.aliasDir;
  }
}

// Holds one open port while asking for it again through the same object, then lets it go and
// checks that it opens once more.
TEST_F(PortFailure, PortInUseNamesTheLockHolder) {
  LinkPty();
  PosixSerialSystem serial((dir / "ports").string());
  auto first = serial.open("COM5", 9600, Parity::None);
  // ASSERT, since the rest makes sense only while this first handle holds the port.
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(serial.lastOpenFailure(), "");
  EXPECT_EQ(serial.open("COM5", 9600, Parity::None), nullptr);
  EXPECT_THAT(serial.lastOpenFailure(), HasSubstr("in use"));
  // The holder is this very process, so its own id must appear.
  EXPECT_THAT(serial.lastOpenFailure(), HasSubstr("process " + std::to_string(::getpid())));
  // probe must give the cause as open does, since the port list relies on it.
  EXPECT_THAT(serial.probe("COM5"), HasSubstr("in use"));
  // Releases the port; the checks below would otherwise still find it in use.
  first.reset();
  EXPECT_EQ(serial.probe("COM5"), "");
  EXPECT_NE(serial.open("COM5", 9600, Parity::None), nullptr);
  EXPECT_EQ(serial.lastOpenFailure(), ""); // a success forgets the earlier failure
}

TEST_F(PortFailure, PermissionDeniedNamesTheGroup) {
  // Tests may run as root, where open(2) never says EACCES; the text is checked directly.
  std::ofstream(dir / "dev" / "ttyUSB0") << "";
  // The file's group depends on who runs the tests, so only the start of the suggested command is
  // checked.
  const std::string why = posix_serial_detail::OpenFailureText(
      EACCES, "ttyUSB0", (dir / "dev" / "ttyUSB0").string(), "");
  EXPECT_THAT(why, HasSubstr("permission denied on " + (dir / "dev" / "ttyUSB0").string()));
  EXPECT_THAT(why, HasSubstr("usermod -aG"));
  // A path that cannot be looked at still names the usual group.
  EXPECT_THAT(posix_serial_detail::OpenFailureText(EACCES, "ttyUSB0", "/nonexistent/tty", ""),
              HasSubstr("group dialout"));
}

TEST_F(PortFailure, PortListShowsTargetsAndWhichOpen) {
  LinkPty();
  std::ofstream(dir / "plain.txt") << "x";
  fs::create_symlink(dir / "gone", dir / "ports" / "COM10");
  fs::create_symlink(dir / "plain.txt", dir / "ports" / "COM7");
  // The folders all lie under dir, so the exact text below does not depend on the ports of the
  // host.
  PosixSerialSystem serial((dir / "ports").string(), (dir / "sys").string(),
                           (dir / "dev").string());
  std::ostringstream out, err;
  // Ports that do not open are part of the report, not a failure of the command, hence 0.
  EXPECT_EQ(cli::ListPorts(serial, out, err), 0);
  EXPECT_EQ(err.str(), "");
  // COM10 comes last because the order follows the number; sorted as plain text it would come
  // before COM5. It appears although its target is gone.
  EXPECT_EQ(out.str(), "COM5\t" + std::string(ptsname(master)) + "\topens\n" + "COM7\t" +
                           (dir / "plain.txt").string() +
                           "\tdoes not open: " + (dir / "ports" / "COM7").string() +
                           " is not a serial device\n" + "COM10\t" + (dir / "gone").string() +
                           "\tdoes not open: the alias " + (dir / "ports" / "COM10").string() +
                           " points to " + (dir / "gone").string() +
                           ", which does not exist; is the adapter plugged in?\n");

  PosixSerialSystem noFolder((dir / "missing").string(), (dir / "sys").string());
  std::ostringstream none, why;
  // A missing alias folder does not end the listing: the problem goes to err and the empty result
  // to out.
  cli::ListPorts(noFolder, none, why);
  EXPECT_EQ(none.str(), "No serial ports found.\n");
  EXPECT_THAT(why.str(),
              HasSubstr("alias folder " + (dir / "missing").string() + " does not exist"));
}

} // namespace
} // namespace isp
