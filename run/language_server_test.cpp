#include "run/language_server.h"

#include <gtest/gtest.h>

#include "platform/system.h"
#include "testsupport/loopback_server.h"
#include "testsupport/virtual.h"
#include "ui/status_panel.h"

namespace isp {
namespace {

const Settings kSettings;
const ServerSecrets kSecrets = ServerSecrets::From(kSettings);
const RunIdentifier kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(ServerText, ScrambleRoundTripAndChainsEveryByte) {
  std::string text;
  // As 37 is odd, the first 256 bytes take every value once; 300 bytes also make the length and
  // the position wrap past 255.
  for (int i = 0; i < 300; ++i)
    text += static_cast<char>(i * 37);
  std::string s = text;
  ScrambleServerText(s, kSettings.serverKeyTable);
  EXPECT_NE(s, text);
  std::string changed = text;
  // For a given input byte, different previous bytes give different results, so one flipped bit
  // must still show in the last byte.
  changed[0] = static_cast<char>(changed[0] ^ 1);
  ScrambleServerText(changed, kSettings.serverKeyTable);
  EXPECT_NE(changed.back(), s.back()); // a change early on reaches the end
  UnscrambleServerText(s, kSettings.serverKeyTable);
  EXPECT_EQ(s, text);
}

TEST(ServerText, CheckValueLeavesTheLastFourBytesOut) {
  const auto a = ServerCheckValue("ABCD0000", 0x1CEB00DAu);
  EXPECT_EQ(a, ServerCheckValue("ABCD9999", 0x1CEB00DAu));
  EXPECT_NE(a, ServerCheckValue("ABCE0000", 0x1CEB00DAu));
  // Start value, then per byte add and rotate left.
  std::uint32_t v = 0x1CEB00DAu + 'A';
  v = (v << 1) | (v >> 31);
  // Only the 'A' counts here; element 0 is the lowest byte of the rotated sum.
  EXPECT_EQ(ServerCheckValue("A....", 0x1CEB00DAu)[0], static_cast<std::uint8_t>(v));
}

TEST(ServerText, RequestAndAnswerLayout) {
  const std::string req = BuildServerRequest(kId, kPermissionPhrase, "IMAGE v1.00", kSecrets);
  ASSERT_EQ(req.size(), kServerRequestSize);
  const auto parsed = ParseServerRequest(req, kSecrets);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->id, kId);
  EXPECT_EQ(parsed->firstField.size(), 112u);
  EXPECT_EQ(parsed->firstField.rfind("Please let me go", 0), 0u);
  EXPECT_EQ(parsed->secondField.substr(0, 11), "IMAGE v1.00");
  std::string tampered = req;
  // Offset 40 lies in the first field. Unscrambling chains over scrambled bytes, so this change
  // disturbs plain bytes 40 and 41 and the check value no longer fits.
  tampered[40] = static_cast<char>(tampered[40] ^ 0x10);
  EXPECT_FALSE(ParseServerRequest(tampered, kSecrets));

  const std::string answer = BuildServerAnswer(kId, kSecrets, {9, 9, 9, 9});
  EXPECT_TRUE(ValidServerAnswer(answer, kId, kSecrets));
  RunIdentifier other = kId;
  other[11] = 0;
  EXPECT_FALSE(ValidServerAnswer(answer, other, kSecrets));
  EXPECT_FALSE(ValidServerAnswer(answer.substr(0, 31), kId, kSecrets));
  EXPECT_FALSE(ValidServerAnswer(answer + "x", kId, kSecrets));
  ServerSecrets wrongGrant = kSecrets;
  // Also 12 bytes long and sent with a matching check value, so only the grant text comparison can
  // refuse it.
  wrongGrant.grantText = "ISP-REFUSED!";
  EXPECT_FALSE(ValidServerAnswer(BuildServerAnswer(kId, wrongGrant), kId, kSecrets));
}

TEST(ServerAddress, FirstLineHostColonPort) {
  EXPECT_EQ(ParseAddressLine("srv.local:4000\r\nignored"), (ServerTarget{"srv.local", 4000}));
  EXPECT_EQ(ParseAddressLine("10.0.0.1:65535"), (ServerTarget{"10.0.0.1", 65535}));
  // The last entry has an empty first line; the valid address on the second line must not be used.
  for (const char* bad : {"host:0", "host:70000", "host", ":4000", "host:", "host:12x", "\nh:1"})
    EXPECT_FALSE(ParseAddressLine(bad)) << bad;
  EXPECT_EQ(AddressFromFile("/nonexistent/ISS.txt", kSettings), DefaultTarget(kSettings));
}

// A server on a loopback port answering with what answerFor returns.
struct TestServer : test::LoopbackServer {
  explicit TestServer(std::function<std::string(const std::string&)> answerFor)
      : LoopbackServer(kServerRequestSize, std::move(answerFor)) {}
};

struct Exchange : ::testing::Test {
  SystemClock clock;
  SystemEventLoop events{clock};
  std::unique_ptr<TcpSystem> system = MakeSystemTcp();
  TcpSystem& tcp = *system;
  test::SeqRandom random{7};
  StatusPanel panel;
  Settings settings;
  RunIdentifier id = kId;
  bool stop = false;
  ServerContext ctx{tcp, clock, events, [this] { return stop; }, panel, random, settings, id};

  ServerRequestPlan plan(std::uint16_t port) {
    ServerRequestPlan p;
    p.target = {"localhost", port};
    p.request = BuildServerRequest(id, kPermissionPhrase, "", kSecrets);
    p.attemptMs = 300;
    return p;
  }
};

TEST_F(Exchange, GrantedAnswerIsAccepted) {
  TestServer server([](const std::string& req) {
    const auto r = ParseServerRequest(req, kSecrets);
    return r ? BuildServerAnswer(r->id, kSecrets) : std::string();
  });
  int renewals = 0;
  EXPECT_TRUE(RunServerRequest(ctx, plan(server.port), [&] { ++renewals; }));
  EXPECT_EQ(server.connections, 1);
  // The callback runs once even though the first attempt succeeds.
  EXPECT_EQ(renewals, 1);
}

TEST_F(Exchange, ForeignIdentifierIsRefusedAfterFiveAttempts) {
  TestServer server([](const std::string&) {
    // The answer is otherwise well formed, with grant text and check value, so the zero identifier
    // alone causes the refusal.
    RunIdentifier other{};
    return BuildServerAnswer(other, kSecrets);
  });
  EXPECT_FALSE(RunServerRequest(ctx, plan(server.port)));
  EXPECT_EQ(server.connections, 5);
}

TEST_F(Exchange, AskRenewsTheRunIdentifierWhenGranted) {
  TestServer server([](const std::string& req) {
    const auto r = ParseServerRequest(req, kSecrets);
    return r && r->firstField.rfind(kAskPhrase, 0) == 0 ? BuildServerAnswer(r->id, kSecrets)
                                                        : std::string();
  });
  // AskLanguageServer takes its target from the settings, so they must point to the test server
  // first.
  settings.serverHost = "127.0.0.1";
  settings.serverPort = server.port;
  EXPECT_TRUE(AskLanguageServer(ctx));
  EXPECT_NE(id, kId);
}

TEST_F(Exchange, NoServerAndStopBothEndInRefusal) {
  // A closed port: every attempt fails at once.
  TestServer probe([](const std::string&) { return std::string(); });
  const std::uint16_t port = probe.port;
  EXPECT_FALSE(RunServerRequest(ctx, plan(static_cast<std::uint16_t>(port == 1 ? 2 : 1))));
  stop = true;
  EXPECT_FALSE(RunServerRequest(ctx, plan(port)));
  // The stop flag is tested only after connecting, so one connection may still reach the probe.
  EXPECT_LE(probe.connections, 1);
}

} // namespace
} // namespace isp
