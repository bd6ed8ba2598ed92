#include "platform/socket_hid.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/system.h"

namespace isp {
namespace {

using hidsock::Bytes;

// The server's end, scripted by the test: answers are queued before the request that takes
// them, so one thread plays both sides.
struct ScriptedServer {
  std::string path;
  int listener = -1;
  int conn = -1;

  ScriptedServer() {
    path = (std::filesystem::temp_directory_path() /
            ("isp-hidsock-" + std::to_string(::getpid()) + ".sock"))
               .string();
    ::unlink(path.c_str());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
  }
  ~ScriptedServer() {
    hangUp();
    ::close(listener);
    ::unlink(path.c_str());
  }
  void accept() { conn = ::accept(listener, nullptr, nullptr); }
  void hangUp() {
    if (conn >= 0) ::close(conn);
    conn = -1;
  }
  void raw(const Bytes& b) { ASSERT_EQ(::write(conn, b.data(), b.size()), ssize_t(b.size())); }
  void send(char kind, const Bytes& payload = {}) { raw(hidsock::Frame(kind, payload)); }
  // The next frame the tool sent; empty when none came within a second.
  Bytes receive() {
    hidsock::FrameReader reader;
    for (int i = 0; i < 100; ++i) {
      if (auto f = reader.next()) return *f;
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      std::uint8_t buf[256];
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) return {};
      reader.feed(buf, static_cast<std::size_t>(n));
    }
    return {};
  }
};

Bytes Of(char kind, Bytes rest = {}) {
  rest.insert(rest.begin(), static_cast<std::uint8_t>(kind));
  return rest;
}

struct SocketRig {
  SystemClock clock;
  SystemEventLoop events{clock};
  ScriptedServer server;
  SocketHidSystem hid{events, server.path};
  int changes = 0;
  std::vector<std::string> told;
  SocketRig() {
    server.accept();
    hid.setChangeHandler([this](const HidChange& c) {
      ++changes;
      told.push_back((c.kind == HidChange::Kind::Arrived ? "+" : "-") + c.path);
    });
  }
  // Runs the event loop until done() or a second has passed.
  template <typename F> void runUntil(F done) {
    for (int i = 0; i < 200 && !done(); ++i) {
      events.idle(5);
      events.processPending();
    }
  }
  std::unique_ptr<HidDevice> openFirst() {
    server.send('L', hidsock::EncodeList({{"sim:105", 0x3A5C, 105, "Module", "S1", "Maker"}}));
    const auto list = hid.enumerate();
    EXPECT_EQ(server.receive(), Of('E'));
    if (list.size() != 1) return nullptr;
    server.send('A', {1, 1, 0, 64});
    auto d = hid.open(list[0]);
    EXPECT_EQ(server.receive(), Of('O', {'s', 'i', 'm', ':', '1', '0', '5'}));
    return d;
  }
};

TEST(SocketHid, ListsOpensWritesAndHandsInputOnlyToProcessPending) {
  SocketRig r;
  r.server.send('L', hidsock::EncodeList({{"sim:105", 0x3A5C, 105, "Module", "S1", "Maker"},
                                          {"sim:7", 0x046D, 7, "", "", ""}}));
  const auto list = r.hid.enumerate();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, "sim:105");
  EXPECT_EQ(list[0].vendorId, 0x3A5C);
  EXPECT_EQ(list[0].productId, 105);
  EXPECT_EQ(list[0].serialNumber, "S1");
  EXPECT_EQ(list[0].manufacturer, "Maker");
  EXPECT_EQ(list[1].productId, 7);
  EXPECT_EQ(r.server.receive(), Of('E'));

  r.server.send('R', {static_cast<std::uint8_t>(HidOpenError::NoAccess)});
  EXPECT_EQ(r.hid.open(list[1]), nullptr);
  EXPECT_EQ(r.hid.lastOpenFailure().error, HidOpenError::NoAccess);
  EXPECT_EQ(r.hid.lastOpenFailure().path, "sim:7");
  r.server.receive();
  auto dev = r.openFirst();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->outputReportLength(1), 64u);
  EXPECT_EQ(dev->outputReportLength(2), 0u);
  EXPECT_TRUE(dev->numberedReports());
  EXPECT_TRUE(dev->writeReport({1, 0x80, 'W'}));
  EXPECT_EQ(r.server.receive(), Of('W', {1, 0x80, 'W'}));

  std::vector<Bytes> input;
  dev->setInputHandler([&](const Bytes& b) { input.push_back(b); });
  // An input report and a change that arrive while an enumeration waits for its answer wait
  // for processPending too.
  r.server.send('I', {1, 0x80, 'A'});
  r.server.send('-', {'s', 'i', 'm', ':', '7'});
  r.server.send('L', hidsock::EncodeList({}));
  EXPECT_TRUE(r.hid.enumerate().empty());
  EXPECT_TRUE(input.empty());
  EXPECT_EQ(r.changes, 0);
  r.runUntil([&] { return !input.empty(); });
  ASSERT_EQ(input.size(), 1u);
  EXPECT_EQ(input[0], (Bytes{1, 0x80, 'A'}));
  EXPECT_EQ(r.told, std::vector<std::string>{"-sim:7"});

  // It leaves the bus and is back on its node at once: the handle takes nothing more, and both
  // changes are told in order.
  r.server.send('X');
  r.server.send('-', {'s', 'i', 'm', ':', '1', '0', '5'});
  r.server.send('+', {'s', 'i', 'm', ':', '1', '0', '5'});
  r.runUntil([&] { return r.changes == 3; });
  EXPECT_EQ(r.told, (std::vector<std::string>{"-sim:7", "-sim:105", "+sim:105"}));
  EXPECT_FALSE(dev->writeReport({1, 0x80, 'W'}));
  EXPECT_EQ(dev->writeErrorCode(), ENODEV);
  auto again = r.openFirst();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->writeReport({1, 0x80}));
  EXPECT_EQ(r.server.receive(), Of('W', {1, 0x80}));
  again.reset();
  EXPECT_EQ(r.server.receive(), Of('C'));
}

TEST(SocketHid, MalformedFramesAndHangUpsAreTheDeviceGone) {
  const struct {
    const char* what;
    Bytes bytes; // sent by the server; empty: it hangs up
  } cases[] = {
      {"hang-up", {}},
      {"length out of range", {0x7F, 0xFF, 0xFF, 0xFF, 'I'}},
      {"zero length", {0, 0, 0, 0}},
      {"unknown kind", hidsock::Frame('Q')},
      {"an answer nobody asked for", hidsock::Frame('A', Bytes{1, 1, 0, 64})},
      {"a change without its node", hidsock::Frame('+')},
  };
  for (const auto& c : cases) {
    SocketRig r;
    auto dev = r.openFirst();
    ASSERT_NE(dev, nullptr) << c.what;
    if (c.bytes.empty())
      r.server.hangUp();
    else
      r.server.raw(c.bytes);
    r.runUntil([&] { return r.changes > 0; });
    // The device it listed has gone with the connection, told once.
    EXPECT_EQ(r.told, std::vector<std::string>{"-sim:105"}) << c.what;
    EXPECT_FALSE(r.hid.connected()) << c.what;
    EXPECT_FALSE(dev->writeReport({1, 0x80})) << c.what;
    dev.reset(); // closing a handle of a lost connection tells nobody
  }
  // A list that does not parse, and a server that never answers: nothing listed, and the
  // connection is given up.
  for (const bool answers : {true, false}) {
    SocketRig r;
    if (answers) r.server.send('L', {3, 0, 1});
    EXPECT_TRUE(r.hid.enumerate().empty());
    EXPECT_FALSE(r.hid.connected());
  }
}

TEST(SocketHid, NoServerListsNothing) {
  SystemClock clock;
  SystemEventLoop events(clock);
  SocketHidSystem hid(events, "/nonexistent/isp-hid.sock");
  EXPECT_FALSE(hid.connected());
  EXPECT_TRUE(hid.enumerate().empty());
  EXPECT_EQ(hid.open({"sim:105", 0x3A5C, 105, "", "", ""}), nullptr);
}

TEST(SocketHidFrames, ListSurvivesTheWireAndCutFramesWaitForTheirRest) {
  const std::vector<HidDeviceInfo> list{{"a", 1, 2, "p", "s", "m"}, {"", 0xFFFF, 0, "", "", ""}};
  const Bytes f = hidsock::Frame('L', hidsock::EncodeList(list));
  hidsock::FrameReader reader;
  reader.feed(f.data(), 3);
  EXPECT_FALSE(reader.next());
  reader.feed(f.data() + 3, f.size() - 3);
  const auto got = reader.next();
  ASSERT_TRUE(got);
  std::vector<HidDeviceInfo> back;
  ASSERT_TRUE(hidsock::DecodeList(std::span(*got).subspan(1), back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].product, "p");
  EXPECT_EQ(back[1].vendorId, 0xFFFF);
  // Cut short, or with bytes left over: no list.
  const Bytes payload = hidsock::EncodeList(list);
  EXPECT_FALSE(hidsock::DecodeList(std::span(payload).first(payload.size() - 1), back));
  Bytes longer = payload;
  longer.push_back(0);
  EXPECT_FALSE(hidsock::DecodeList(longer, back));
}

} // namespace
} // namespace isp
