// The simulator's USB HID device on a socket, through the tool's own SocketHidSystem.
#include "tools/devsim/hid_socket_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "devices/test_rig.h"
#include "package/device_values.h"
#include "platform/system.h"

namespace isp::devsim {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The process number in the name keeps test processes running at the same time from using each
// other's files.
fs::path TempPath(const std::string& name) {
  return fs::temp_directory_path() / ("isp-hidsrv-" + std::to_string(::getpid()) + "-" + name);
}

TEST(HidSocketOptions, OnlyAUsbHidTypeOnAPathASocketHolds) {
  Options o;
  std::string error;
  ASSERT_TRUE(ParseOptions({"--type", "138", "--hid-socket", "/tmp/d.sock"}, o, error)) << error;
  EXPECT_EQ(o.hidSocket, "/tmp/d.sock");
  // Each row breaks one rule, and says is a piece of the message that rule gives. An empty path
  // and a missing one differ: the first is a value of length 0, the second ends the argument list.
  // The long path comes to 205 bytes, over the limit of 107.
  const struct {
    std::vector<std::string> args;
    const char* says;
  } bad[] = {
      {{"--type", "19", "--hid-socket", "/tmp/d.sock"}, "one of the types 100, 105, 131, 138"},
      {{"--expander", "0x012:196", "--hid-socket", "/tmp/d.sock"}, "not an expander bus"},
      {{"--type", "138", "--hid-socket", "/tmp/d.sock", "--com", "3"}, "leave out --com"},
      {{"--type", "138", "--hid-socket", ""}, "path must be 1 to"},
      {{"--type", "138", "--hid-socket", "/tmp/" + std::string(200, 'x')}, "path must be 1 to"},
      {{"--type", "138", "--hid-socket"}, "needs a value"},
  };
  for (const auto& b : bad) {
    // A fresh Options per row is essential: the expander kept from the second row would make the
    // third fail as an expander bus instead of over --com.
    Options bo;
    EXPECT_FALSE(ParseOptions(b.args, bo, error)) << b.says;
    EXPECT_NE(error.find(b.says), std::string::npos) << error;
  }
}

TEST(HidSocketServer, SocketIsTheUsersAloneAndNoOtherFileIsReplaced) {
  Engine engine{DeviceConfig{}};
  SystemClock clock;
  const fs::path file = TempPath("file");
  std::ofstream(file) << "keep";
  std::string error;
  {
    // The inner scope ends the server before the file is read back, so the check also covers what
    // its destructor does to a path it was refused.
    HidSocketServer server(engine, clock);
    EXPECT_FALSE(server.listen(file.string(), error));
    EXPECT_NE(error.find("is not a socket"), std::string::npos) << error;
    EXPECT_FALSE(server.listen("/nonexistent/dir/d.sock", error));
    EXPECT_NE(error.find("cannot create the socket"), std::string::npos) << error;
  }
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  fs::remove(file);

  const fs::path sock = TempPath("s.sock");
  for (int round = 0; round < 2; ++round) { // the second replaces a stale socket
    HidSocketServer server(engine, clock);
    ASSERT_TRUE(server.listen(sock.string(), error)) << error;
    struct stat st {};
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    // The mask picks the permission bits of group and others: mode 0600 passes, 0644 would leave
    // 044 and fail.
    EXPECT_EQ(st.st_mode & 077, 0u);
    // The server removes its path when it ends. A second hard link keeps the socket file in
    // existence, and the rename after the loop puts it back as a stale socket for the last server
    // to replace.
    if (round == 0) ::link(sock.c_str(), (sock.string() + ".stale").c_str());
  }
  EXPECT_FALSE(fs::exists(sock)); // removed when the server ends
  fs::rename(sock.string() + ".stale", sock);
  HidSocketServer again(engine, clock);
  EXPECT_TRUE(again.listen(sock.string(), error)) << error;
}

// The real server on its own thread, the tool's side on this one.
TEST(HidSocketServer, ReportsBothWaysAndTheRestartAsRemovalAndReturn) {
  DeviceConfig config;
  config.type = 105;
  config.memory = test::MakeImage(0x73C0); // its application runs
  Engine engine(config);
  SystemClock clock;
  const fs::path sock = TempPath("run.sock");
  HidSocketServer server(engine, clock);
  std::string error;
  ASSERT_TRUE(server.listen(sock.string(), error)) << error;
  std::atomic<bool> stop{false};
  std::thread serving([&] {
    while (!stop)
      server.step(5);
  });

  SystemEventLoop events(clock);
  SocketHidSystem hid(events, sock.string());
  int changes = 0;
  hid.setChangeHandler([&](const HidChange&) { ++changes; });
  const auto list = hid.enumerate();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].vendorId, values::kUsbVendorId);
  EXPECT_EQ(list[0].productId, 105);
  auto dev = hid.open(list[0]);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->outputReportLength(1), 64u);
  std::string answer;
  // An input report carries its ID in byte 0, the payload length in byte 3 and the payload from
  // byte 4 on. Appending lets an answer spread over several reports come together.
  dev->setInputHandler([&](const Bytes& r) {
    if (r.size() == 64 && r[0] == 1) answer.append(r.begin() + 4, r.begin() + 4 + r[3]);
  });
  // The switch frame in one segment: report ID, last-segment flag, length, the frame.
  const std::string frame(values::kSwitchFrame105);
  Bytes report(64, 0);
  report[0] = 1;
  report[1] = 0x80;
  report[3] = static_cast<std::uint8_t>(frame.size());
  std::copy(frame.begin(), frame.end(), report.begin() + 4);
  ASSERT_TRUE(dev->writeReport(report));
  // Keeps this thread's event loop turning until done() holds or the time is up. It returns
  // nothing, so the expectations after it decide whether the wait succeeded.
  const auto runFor = [&](std::uint32_t ms, auto done) {
    for (const std::uint32_t start = clock.nowMs(); clock.nowMs() - start < ms && !done();) {
      events.idle(5);
      events.processPending();
    }
  };
  runFor(3000, [&] { return changes >= 2; });
  EXPECT_EQ(answer, "ISP-Ready");
  EXPECT_GE(changes, 2); // away, and back as its boot loader
  // The handle opened before the restart stays dead although the device is back; opening the
  // earlier list entry again gives a working one.
  EXPECT_FALSE(dev->writeReport(report));
  ASSERT_EQ(hid.enumerate().size(), 1u);
  EXPECT_NE(hid.open(list[0]), nullptr);

  // The thread uses server by reference, so it has to be stopped and joined before the locals of
  // this test are destroyed.
  stop = true;
  serving.join();
}

} // namespace
} // namespace isp::devsim
