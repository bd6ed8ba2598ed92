// The serial port component over real pseudo-terminals offered through the alias folder, the
// way the simulator and production scripts reach a port by a COMn name.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "link/serial_port.h"
#include "platform/posix_serial.h"
#include "platform/system.h"

namespace isp {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "isp-link-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The other end of the line: a pseudo-terminal master.
struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = ptsname(master);
  }
  ~Pty() { close(); }
  void close() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  // What the far side sees of the line setting (the master reports its slave's).
  termios2 settings() const {
    termios2 t{};
    ioctl(master, TCGETS2, &t);
    return t;
  }
  std::string readFor(std::size_t n, int ms = 2000) const {
    std::string got;
    while (got.size() < n) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) break;
      char buf[256];
      const ssize_t r = ::read(master, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }
};

struct PtyPortTest : ::testing::Test {
  TempDir aliases;
  Pty pty;
  SystemClock clock;
  SystemEventLoop events{clock};
  PosixSerialSystem system{aliases.path.string()};
  SerialPort port{system, clock, events};

  void SetUp() override {
    ASSERT_GE(pty.master, 0);
    fs::create_symlink(pty.slave, aliases.path / "COM7");
  }
  std::string readPort(std::size_t n) {
    std::string got;
    const auto start = clock.nowMs();
    std::uint8_t b = 0;
    while (got.size() < n && clock.nowMs() - start < 2000) {
      if (port.RSread(b))
        got += static_cast<char>(b);
      else
        events.idle(10);
    }
    return got;
  }
};

TEST_F(PtyPortTest, AliasIsAPortAtEveryDivisorIncludingOddRates) {
  port.LXinit();
  ASSERT_TRUE(port.PortExists("COM7"));
  int entry = 0;
  for (int i = 1; i <= port.portCount(); ++i)
    if (port.portName(i) == "COM7") entry = i;
  ASSERT_GT(entry, 0);
  port.selectEntry(entry);
  ASSERT_EQ(port.chosenPort().str(), "COM7");

  for (const int d : {1, 4, 12, 18, 24}) {
    const auto divisor = static_cast<std::uint16_t>(d);
    SCOPED_TRACE(divisor);
    // Even parity asked for: a pseudo-terminal cannot carry it, which is no failure.
    ASSERT_TRUE(port.RSinit(divisor, 'E'));
    const termios2 t = pty.settings();
    EXPECT_EQ(t.c_ospeed, 115200u / divisor);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_lflag & ICANON, 0u);

    port.RSwrite(Text(std::string("\x00\xFFhello\r\n", 9)));
    EXPECT_EQ(pty.readFor(9), std::string("\x00\xFFhello\r\n", 9));
    const std::string back("\x11\x00\x13+\xFF", 5);
    ASSERT_EQ(::write(pty.master, back.data(), back.size()), 5);
    EXPECT_EQ(readPort(5), back);
  }
}

// Another program may have left the port with any flags: ignoring bytes with framing errors
// (the only trace of a collision on the bus), marking them, stripping the eighth bit, flow
// control, two stop bits. Every open sets each flag the link relies on.
TEST_F(PtyPortTest, OpenSetsEveryLineFlagWhateverThePortWasLeftWith) {
  termios2 left = pty.settings();
  left.c_iflag |= IGNPAR | INPCK | PARMRK | IGNBRK | BRKINT | ISTRIP | ICRNL | IXON | IXOFF;
  left.c_oflag |= OPOST | ONLCR;
  left.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  left.c_cflag |= CSTOPB | CRTSCTS | PARENB;
  left.c_cflag &= ~static_cast<tcflag_t>(CREAD | CLOCAL);
  ASSERT_EQ(ioctl(pty.master, TCSETS2, &left), 0);
  port.setChosenPort("COM7");
  ASSERT_TRUE(port.RSinit(3, 'N'));
  const termios2 t = pty.settings();
  EXPECT_EQ(t.c_iflag, 0u);
  EXPECT_EQ(t.c_oflag, 0u);
  EXPECT_EQ(t.c_lflag, 0u);
  EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | CRTSCTS | PARENB | CREAD | CLOCAL),
            static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
  EXPECT_EQ(t.c_ospeed, 38400u);
  // The bytes a collision leaves pass as they came, carriage returns and 0xFF included.
  const std::string noise("\xFF\x00\r\x8D\xFF\xFF", 6);
  ASSERT_EQ(::write(pty.master, noise.data(), noise.size()), 6);
  EXPECT_EQ(readPort(6), noise);
}

TEST_F(PtyPortTest, LongWriteReachesTheLineWhole) {
  port.setChosenPort("COM7");
  ASSERT_TRUE(port.RSinit(1, 'N'));
  // Far more than the terminal buffers hold: the writes come back partial and must be
  // completed while the far side reads at its own pace.
  std::string sent;
  for (int i = 0; i < 1200; ++i)
    for (int k = 0; k < 255; ++k)
      sent += static_cast<char>((i * 7 + k) & 0xFF);
  std::string got;
  std::thread reader([&] { got = pty.readFor(sent.size()); });
  for (std::size_t at = 0; at < sent.size(); at += 255)
    port.RSadd(Text(std::string_view(sent).substr(at, 255)));
  port.RSflush();
  reader.join();
  EXPECT_FALSE(port.lineFailed());
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

TEST_F(PtyPortTest, OpenIsExclusiveAndNamesArePortsNotPaths) {
  port.setChosenPort("COM7");
  ASSERT_TRUE(port.RSinit(1, 'N'));
  EXPECT_EQ(system.open("COM7", 115200, Parity::None), nullptr);
  EXPECT_EQ(system.devicePath("../etc/passwd"), "");
  EXPECT_EQ(system.open("..", 115200, Parity::None), nullptr);
  port.RSdone();
  // Closed, the port is no longer exclusive although the device still holds its side: a user
  // other than root could not open it again otherwise.
  const int again = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(again, 0);
  int exclusive = -1;
  ASSERT_EQ(ioctl(again, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  ::close(again);
  EXPECT_NE(system.open("COM7", 115200, Parity::None), nullptr);
}

// A technician may name the device itself; relative paths stay refused.
TEST_F(PtyPortTest, DevicePathIsAPortWithoutAnAlias) {
  port.setChosenPort(Text(pty.slave));
  ASSERT_TRUE(port.RSinit(1, 'N'));
  port.RSwrite("path");
  EXPECT_EQ(pty.readFor(4), "path");
  EXPECT_EQ(system.open(pty.slave, 115200, Parity::None), nullptr); // still exclusive
  EXPECT_TRUE(port.PortExists(Text(pty.slave)));
  EXPECT_TRUE(port.PortExists(Text((aliases.path / "COM7").string())));
  EXPECT_FALSE(port.PortExists(Text((aliases.path / "COM8").string())));
  EXPECT_EQ(system.devicePath("dev/ttyUSB0"), "");
  port.RSdone();
  EXPECT_NE(system.open((aliases.path / "COM7").string(), 115200, Parity::None), nullptr);
}

TEST_F(PtyPortTest, VanishedDeviceReadsNothingAndWritesFail) {
  port.setChosenPort("COM7");
  ASSERT_TRUE(port.RSinit(1, 'N'));
  pty.close();
  std::uint8_t b = 0;
  EXPECT_FALSE(port.RSread(b));
  port.RSwrite("after");
  EXPECT_TRUE(port.lineFailed());
  EXPECT_FALSE(port.RSread(b));
  // The hang-up is no longer waited on: idle sleeps its time instead of returning at once.
  const auto start = clock.nowMs();
  events.idle(30);
  EXPECT_GE(clock.nowMs() - start, 20u);
}

TEST(PosixSerialList, SystemPortsNeedADriverAliasesNeedATarget) {
  TempDir sys, aliases, dev;
  fs::create_directories(sys.path / "ttyUSB0" / "device" / "driver");
  fs::create_directories(sys.path / "ttyS0" / "device" / "driver");
  std::ofstream(sys.path / "ttyS0" / "type") << "4\n";
  fs::create_directories(sys.path / "ttyS1" / "device" / "driver");
  std::ofstream(sys.path / "ttyS1" / "type") << "0\n"; // a slot without hardware
  fs::create_directories(sys.path / "tty0");           // no device: a console
  fs::create_symlink(dev.path / "ttyUSB0", aliases.path / "COM3");
  std::ofstream(dev.path / "ttyUSB0") << "";
  fs::create_symlink(dev.path / "gone", aliases.path / "COM4");
  PosixSerialSystem s(aliases.path.string(), sys.path.string(), dev.path.string());
  auto names = s.listPorts();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"COM3", "ttyS0", "ttyUSB0"}));
  EXPECT_EQ(s.devicePath("COM3"), (aliases.path / "COM3").string());
  EXPECT_EQ(s.devicePath("ttyUSB0"), (dev.path / "ttyUSB0").string());
  EXPECT_EQ(s.open("COM3", 115200, Parity::None), nullptr); // a plain file is no terminal
}

} // namespace
} // namespace isp
