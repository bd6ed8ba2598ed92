#include "devices/handshake.h"

#include <gtest/gtest.h>

#include <deque>

#include "devices/test_rig.h"
#include "link/fake_serial.h"

namespace isp::test {
namespace {

TEST(FormatGroups, TimeLimitsFollowTheGroup) {
  EXPECT_EQ(GroupOf(0x73C0), FormatGroup::A);
  EXPECT_EQ(GroupOf(0x1354B0), FormatGroup::B);
  EXPECT_EQ(GroupOf(0x21887), FormatGroup::C);
  EXPECT_EQ(GroupOf(0x80000), FormatGroup::D);
  EXPECT_EQ(GroupOf(0x7000), FormatGroup::E);
  // A format outside the five groups maps to None, not to a default group.
  EXPECT_EQ(GroupOf(0x8000), FormatGroup::None);
  EXPECT_EQ(ConfirmLimitMs(0x73C0, true), 20000u);
  EXPECT_EQ(ConfirmLimitMs(0x20BE40, true), 30000u);
  EXPECT_EQ(ConfirmLimitMs(0x2147, true), 10000u);
  EXPECT_EQ(ConfirmLimitMs(0x80000, true), 60000u);
  EXPECT_EQ(ConfirmLimitMs(0xE000, false), 3000u);
  EXPECT_EQ(ConfirmLimitMs(0x10000, true), 1200u);
}

TEST(Handshake, KeyExchangeThenScrambledConfirmedCommands) {
  const auto img = MakeImage(0x73C0);
  Rig rig(BootDevice(12, 0x73C0, img), img);
  rig.openAtDevice();
  rig.link->setScramblerState(0x12345678);
  EXPECT_EQ(ExchangeLinkKey(rig.c()), KeyResult::Accepted);
  EXPECT_TRUE(rig.link->scrambling());
  EXPECT_TRUE(rig.engine->scrambling());
  EXPECT_EQ(rig.engine->scramblerState(), rig.link->scramblerState());
  // Several scrambled commands in a row keep both scramblers in step.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(SendConfirmed(rig.c(), Text(std::string("\x8A\xFB\xFF", 3))),
              Confirmed::Acknowledged);
  // The payload 0xFB 0xFF is a negated word, low byte first: 0xFFFB is -5, so the device ends up
  // with 5.
  EXPECT_EQ(rig.engine->timingWord(), 5);
  EXPECT_EQ(rig.engine->framesRejected(), 0);
  EXPECT_EQ(rig.ui.count("box"), 0u);
}

TEST(Handshake, NoKeyForUsbBusAndPatternDevices) {
  // For these types the exchange returns NoKey before it writes anything, so the port has seen no
  // bytes at all.
  for (int t : {100, 109, 193, 207}) {
    const auto img = MakeImage(0x73C0);
    Rig rig(BootDevice(static_cast<std::uint16_t>(t), 0x73C0, img), img);
    rig.openAtDevice();
    EXPECT_EQ(ExchangeLinkKey(rig.c()), KeyResult::NoKey) << t;
    EXPECT_FALSE(rig.link->scrambling());
    EXPECT_EQ(rig.serial->bytesFromHost(), 0u);
  }
}

TEST(Handshake, FourSendsWithoutAckExchangeKeysBeforeTheLastThreeThenAsk) {
  const auto img = MakeImage(0x73C0);
  auto cfg = BootDevice(12, 0x73C0, img);
  // Exactly one cycle of four sends goes unacknowledged. Key exchanges are not hit by this fault,
  // otherwise keyed() below would fail.
  cfg.faults.withheldAcks = 4;
  Rig rig(cfg, img);
  ASSERT_TRUE(rig.keyed());
  // Both counts are taken after keyed(), so that its own exchange stays out of the differences
  // below.
  const int keysBefore = rig.engine->keyExchanges();
  const int commandsBefore = rig.engine->commandsDone();
  const std::uint32_t start = rig.clock.nowMs();
  rig.ui.boxAnswers.push_back(Answer::No);
  EXPECT_EQ(SendConfirmed(rig.c(), Text("2")), Confirmed::Refused);
  // Four sends of the command, a key exchange before the second, third and fourth.
  EXPECT_EQ(rig.engine->keyExchanges() - keysBefore, 3);
  // The device carries out the command even when its acknowledgement is held back, and each key
  // exchange counts as a command as well.
  EXPECT_EQ(rig.engine->commandsDone() - commandsBefore, 4 + 3);
  EXPECT_GE(rig.clock.nowMs() - start, 4u * 1000u);
  ASSERT_EQ(rig.ui.count("box"), 1u);
  EXPECT_EQ(rig.ui.shown[0].text, "Error - try again ?");
  EXPECT_TRUE(rig.link->stopFlag());
  EXPECT_TRUE(rig.run.userStop);
  EXPECT_EQ(rig.link->countdown(), 0u);
}

TEST(Handshake, YesRetriesAndAnswersTheNextThreeFailuresItself) {
  const auto img = MakeImage(0x2147);
  auto cfg = BootDevice(30, 0x2147, img);
  cfg.faults.withheldAcks = 4 * 4; // four whole cycles fail
  Rig rig(cfg, img);
  ASSERT_TRUE(rig.keyed());
  rig.ui.boxAnswers.push_back(Answer::Yes);
  EXPECT_EQ(SendConfirmed(rig.c(), Text("2")), Confirmed::Acknowledged);
  EXPECT_EQ(rig.ui.count("box"), 1u); // the next three failures retried without asking
  EXPECT_EQ(rig.run.questionCounters[kAskRetry], 0);
  // Format group C shows what came back: here nothing.
  EXPECT_EQ(rig.ui.shown[0].text, "Error - try again ?\n\nErrors: no answer");
}

TEST(Handshake, GroupCPromptListsTheBytesReceived) {
  const auto img = MakeImage(0x2147);
  Rig rig(BootDevice(30, 0x2147, img), img);
  ASSERT_TRUE(rig.keyed());
  // The boot loader rejects a command it does not know with "-".
  EXPECT_EQ(SendConfirmed(rig.c(), Text("Q")), Confirmed::Refused);
  ASSERT_EQ(rig.ui.count("box"), 1u);
  // One 0x2D for each of the four sends, so the list covers the whole cycle and not just the last
  // answer.
  EXPECT_EQ(rig.ui.shown[0].text, "Error - try again ?\n\nErrors: 0x2D 0x2D 0x2D 0x2D");
}

TEST(Handshake, UserStopSuppressesTheRetryQuestion) {
  const auto img = MakeImage(0x73C0);
  auto cfg = BootDevice(12, 0x73C0, img);
  cfg.faults.silent = true;
  Rig rig(cfg, img);
  rig.openAtDevice();
  // The event fires from the virtual clock while SendConfirmed is still retrying, so the stop has
  // to be noticed inside the cycle.
  rig.events.at(rig.clock.nowMs() + 1500, [&] {
    rig.link->setStopFlag(true);
    rig.run.userStop = true;
  });
  EXPECT_EQ(SendConfirmed(rig.c(), Text("2")), Confirmed::Stopped);
  EXPECT_EQ(rig.ui.count("box"), 0u);
}

TEST(Handshake, TimingWordByGroupAndDoubling) {
  {
    const auto img = MakeImage(0x73C0);
    Rig rig(BootDevice(12, 0x73C0, img), img);
    rig.openAtDevice();
    // Acknowledged is also the result when nothing had to be sent, so a caller cannot tell the two
    // cases apart.
    EXPECT_EQ(SendTimingWord(rig.c(), 16000), Confirmed::Acknowledged);
    EXPECT_EQ(rig.serial->bytesFromHost(), 0u); // group A sends nothing
  }
  {
    const auto img = MakeImage(0x8000);
    Rig rig(BootDevice(12, 0x8000, img), img);
    rig.openAtDevice();
    rig.run.doubleTiming = true;
    // Empties the log so that the search below sees only what this call writes.
    rig.serial->clearHostLog();
    EXPECT_EQ(SendTimingWord(rig.c(), 16000), Confirmed::Acknowledged);
    // 0x8A 0x00 0x83 in a plain frame; the device reads 32000.
    EXPECT_NE(rig.serial->hostLog().find(std::string("\x03\x8A\x00\x55\x83", 5)),
              std::string::npos);
    EXPECT_EQ(rig.engine->timingWord(), 32000);
  }
}

struct IdCase {
  std::string bytes;
  IdState state;
};

TEST(LoaderAnswer, LayoutsAndTheirIntegrityTests) {
  // Appends the 8-bit sum of the text: "v5.00" adds up to 313, which wraps to 0x39.
  auto sum = [](std::string s) {
    std::uint8_t t = 0;
    for (char ch : s)
      t = static_cast<std::uint8_t>(t + static_cast<std::uint8_t>(ch));
    return s + static_cast<char>(t);
  };
  // Strings with a zero byte inside need an explicit length, or they would end at the zero. Layout
  // V closes with two bytes and their complements: 0x12 ^ 0xFF = 0xED and 0x34 ^ 0xFF = 0xCB. The
  // digits "103" close with their sum, 0x31 + 0x30 + 0x33 = 0x94.
  const IdCase cases[] = {
      {sum("v5.00"), IdState::Valid},
      {sum("W5.00\x0C"), IdState::Valid},
      {sum(std::string("Y5.00\x00\x0C", 7)), IdState::Valid},
      {std::string("V5.00\x00\x0C\x12\x34\xED\xCB", 11), IdState::Valid},
      {std::string("103\x94", 4), IdState::Valid},
      {"v5.00" + std::string(1, '\x01'), IdState::Invalid},                 // checksum
      {sum("W5-00\x0C"), IdState::Invalid},                                 // version text
      {sum("Wx.00\x0C"), IdState::Invalid},                                 // version text
      {std::string("V5.00\x00\x0C\x12\x34\xED\xCC", 11), IdState::Invalid}, // complement
      {"Y5.0", IdState::Incomplete},
      {"Q", IdState::Incomplete},
  };
  for (const auto& k : cases) {
    Text t(k.bytes);
    EXPECT_EQ(ClassifyLoaderAnswer(t, 12), k.state) << k.bytes;
  }
  // Classifying also rewrites the answer in place: here the first digit becomes '-', the mark by
  // which the query test below recognises this layout.
  Text old(std::string("103\x94", 4));
  ClassifyLoaderAnswer(old, 12);
  EXPECT_EQ(old, std::string_view("-03\x94", 4));
  Text v(std::string("V5.00\x00\x0C\x12\x34\xED\xCB", 11));
  ClassifyLoaderAnswer(v, 12);
  // The two bytes after the code are zeroed and their complements set to 0xFF, so the pairs still
  // agree.
  EXPECT_EQ(v, std::string_view("V5.00\x00\x0C\x00\x00\xFF\xFF", 11));
  Text usbW(sum("W5.00\x0C") + "junk");
  EXPECT_EQ(ClassifyLoaderAnswer(usbW, 138), IdState::Valid); // plain-report USB device
}

struct QueryCase {
  devsim::IdLayout layout;
  std::uint16_t code;   // reported by the device
  std::uint16_t expect; // code QueryLoaderId yields
  char first;
};

TEST(LoaderAnswer, QueryAcceptsEveryLayoutFromTheDevice) {
  // LowerV and Old carry no type code, so 0 comes back although the device is set to 12. W has a
  // single code byte, while Y and V have two, which 300 (0x012C) needs. A reported 156 comes back
  // as 131 and sets substitutedCode.
  const QueryCase cases[] = {
      {devsim::IdLayout::LowerV, 12, 0, 'v'}, {devsim::IdLayout::W, 12, 12, 'W'},
      {devsim::IdLayout::Y, 300, 300, 'Y'},   {devsim::IdLayout::V, 300, 300, 'V'},
      {devsim::IdLayout::Old, 12, 0, '-'},    {devsim::IdLayout::Y, 156, 131, 'Y'},
  };
  for (const auto& k : cases) {
    const auto img = MakeImage(0x73C0);
    auto cfg = BootDevice(12, 0x73C0, img);
    cfg.idLayout = k.layout;
    cfg.reportedCode = k.code;
    Rig rig(cfg, img);
    ASSERT_TRUE(rig.keyed());
    const LoaderId id = QueryLoaderId(rig.c());
    EXPECT_TRUE(id.accepted);
    EXPECT_EQ(id.code, k.expect);
    ASSERT_FALSE(id.answer.empty());
    EXPECT_EQ(id.answer[0], k.first);
    EXPECT_EQ(rig.run.substitutedCode, k.code == 156);
  }
}

TEST(LoaderAnswer, SilentDeviceGivesUpAfterTheAttemptLimit) {
  const auto img = MakeImage(0x73C0);
  auto cfg = BootDevice(12, 0x73C0, img);
  cfg.faults.silent = true;
  Rig rig(cfg, img);
  rig.openAtDevice();
  const std::uint32_t start = rig.clock.nowMs();
  // Two attempts, with one good answer enough. Silence ends in a plain refusal that leaves the
  // stop flag down.
  const LoaderId id = QueryLoaderId(rig.c(), 2, 1);
  EXPECT_FALSE(id.accepted);
  EXPECT_FALSE(rig.link->stopFlag());
  EXPECT_LT(rig.clock.nowMs() - start, 2000u);
}

TEST(LoaderAnswer, LostBytesStillReachAStreakOfThree) {
  const auto img = MakeImage(0x73C0);
  auto cfg = BootDevice(12, 0x73C0, img);
  cfg.faults.lossRate = 0.05;
  // A fixed seed loses the same bytes in each run, which keeps the test repeatable.
  cfg.faults.seed = 3;
  Rig rig(cfg, img);
  rig.openAtDevice();
  // No key has been exchanged here, so the frames must go out plain.
  rig.link->setScrambling(false);
  const LoaderId id = QueryLoaderId(rig.c(), 30, 3);
  EXPECT_TRUE(id.accepted);
  EXPECT_EQ(id.code, 12);
}

// A scripted device: each command frame written gets the next answer of the script.
struct ScriptedDevice {
  // Members are built in the order declared and later ones take references to earlier ones, as
  // port does to serial, clock and events, so the order must stay.
  VirtualClock clock{1000};
  VirtualEventLoop events{clock};
  SeqRandom random;
  ScriptedUi ui;
  FakeSerialSystem serial;
  SerialPort port{serial, clock, events};
  LinkTarget target;
  Link link{port, clock, events, target};
  StatusPanel panel;
  ImageStore image;
  RunState run;
  DeviceContext c{link, port, panel, ui, image, run, random, clock};
  std::deque<std::string> answers;
  int frames = 0;
  ScriptedDevice() {
    target.deviceType = 12;
    image.effectiveCode = 12;
    image.imageLength = 0x73C0;
    image.formats.set(*FormatByImageLength(0x73C0));
    port.setChosenPort("COM1");
    port.RSinit(1, 'N');
    serial.wire->onWrite = [this](const std::string& w) {
      // Only a write that ends in 0x00 'i' counts as a command frame. The size is tested first
      // because w.size() - 2 would wrap on a very short string.
      if (w.size() < 4 || w.compare(w.size() - 2, 2, std::string("\0i", 2)) != 0) return;
      ++frames;
      // Once the script is used up a frame is still counted but gets no answer, like one sent to a
      // silent device.
      if (answers.empty()) return;
      serial.wire->feed(answers.front());
      answers.pop_front();
    };
  }
};

// Builds a valid Y answer: the code with its high byte first, then the 8-bit sum. For code 12 the
// bytes add up to 296, so the last one is 0x28.
std::string yAnswer(std::uint16_t code) {
  std::string a = "Y5.00";
  a += static_cast<char>(code >> 8);
  a += static_cast<char>(code & 0xFF);
  std::uint8_t sum = 0;
  for (char ch : a)
    sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(ch));
  return a + static_cast<char>(sum);
}

TEST(LoaderAnswer, StreakRestartsWhenTheAnswerChanges) {
  ScriptedDevice d;
  // The 12 starts a streak of one, the first 13 starts over at one, and two more bring it to
  // three: four frames, well inside the limit of nine.
  d.answers = {yAnswer(12), yAnswer(13), yAnswer(13), yAnswer(13)};
  const LoaderId id = QueryLoaderId(d.c, 9, 3);
  EXPECT_TRUE(id.accepted);
  EXPECT_EQ(id.code, 13);
  EXPECT_EQ(d.frames, 4);
}

TEST(Handshake, QuestionMarkBeforeThePlusIsNoError) {
  ScriptedDevice d;
  // Both bytes answer a single frame; the '?' must cause neither a second send nor a dialog.
  d.answers = {"?+"};
  EXPECT_EQ(SendConfirmed(d.c, Text("2")), Confirmed::Acknowledged);
  EXPECT_EQ(d.ui.count("box"), 0u);
  EXPECT_EQ(d.frames, 1);
}

TEST(Drain, WaitsForQuietThenEmptiesTheReceiveState) {
  const auto img = MakeImage(0x73C0);
  Rig rig(BootDevice(12, 0x73C0, img), img);
  rig.openAtDevice();
  rig.link->SendFrame(Text("W")); // 65 bytes come back
  // Taken after the send, so the 800 ms below are the wait of DrainLine itself.
  const std::uint32_t start = rig.clock.nowMs();
  DrainLine(rig.c());
  EXPECT_GE(rig.clock.nowMs() - start, 800u);
  std::uint8_t b = 0;
  EXPECT_FALSE(rig.link->ReceiveByte(b));
}

} // namespace
} // namespace isp::test
