/*
 * Checks how a link turns messages into bytes on a serial line or a HID transport and turns
 * answers back into data, all on a fake wire and a virtual clock. Tests change fields of the
 * shared target, and the next send follows them, so one link can switch format in mid-test. Sent
 * bytes are read from the wire's recorded writes, which add up until a test clears them; answers
 * are fed to the wire and pulled out with drain(). The later tests move the clock, or let waits
 * move it, then compare countdown, stop flag and elapsed time.
 */
#include "link/link.h"

#include <gtest/gtest.h>

#include "link/fake_serial.h"
#include "package/device_values.h"
#include "testsupport/virtual.h"

namespace isp {
namespace {

// Takes ints so that values such as 0xFF or sum >> 8 need no cast at the call, and keeps zero
// bytes, at which a string built from a plain literal would end.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (const int b : v)
    s += static_cast<char>(b);
  return s;
}

struct LinkTest : ::testing::Test {
  test::VirtualClock clock{5000};
  test::VirtualEventLoop events{clock};
  test::FakeSerialSystem system;
  // Members are built in this order and destroyed in reverse. The port keeps references to system,
  // clock and events, and the link is built on port and target, so each must stand after what it
  // uses.
  SerialPort port{system, clock, events};
  LinkTarget target;
  Link link{port, clock, events, target};

  void SetUp() override {
    // RSinit returns false while the chosen port is empty, so the name has to be set first.
    port.setChosenPort("COM1");
    ASSERT_TRUE(port.RSinit(1, 'N'));
  }
  // Goes on after a false, because a call can find no data to deliver while more is still to come.
  // The fixed count has to leave room for the longest input here, six frames of 519 bytes or 3114
  // in all.
  std::string drain() {
    std::string got;
    std::uint8_t b = 0;
    for (int i = 0; i < 8000; ++i)
      if (link.ReceiveByte(b)) got += static_cast<char>(b);
    return got;
  }
};

TEST_F(LinkTest, CommandFramesOnAPlainLine) {
  struct Case {
    std::string message, line;
  };
  // The layout is three zeros, the length, the data, two checksum bytes, then 0 and 0x69. A zero
  // in the body is followed by 0x55, so it cannot pass for the end mark; the empty message shows
  // that this covers the length byte too.
  const Case cases[] = {
      {Bytes({0x00}), Bytes({0, 0, 0, 1, 0, 0x55, 0xE1, 0x02, 0, 0x69})},
      {"", Bytes({0, 0, 0, 0, 0x55, 0x6B, 0xA4, 0, 0x69})},
      {"Y", Bytes({0, 0, 0, 1, 0x59, 0x3A, 0xB0, 0, 0x69})},
  };
  for (const auto& c : cases) {
    system.wire->writes.clear();
    link.SendFrame(c.message);
    EXPECT_EQ(system.wire->written(), c.line);
    ASSERT_EQ(system.wire->writes.size(), 1u); // one write call per frame
  }
}

TEST_F(LinkTest, LongCommandFrameLeavesInPiecesThatJoinUp) {
  // No data byte is zero, so none is stuffed and the offsets below are fixed: length at 3, data at
  // 4 to 258, checksum at 259.
  const std::string message(255, '\x01');
  link.SendFrame(message);
  ASSERT_EQ(system.wire->writes.size(), 2u);
  EXPECT_EQ(system.wire->writes[0].size(), 249u);
  const std::string all = system.wire->written();
  EXPECT_EQ(all.substr(0, 4), Bytes({0, 0, 0, 0xFF}));
  EXPECT_EQ(all.substr(4, 255), message);
  EXPECT_EQ(all.substr(all.size() - 2), Bytes({0, 0x69}));
  // The checksum takes the length byte first and then the data; the three leading zeros are not
  // part of it.
  PairChecksum p;
  p.step(0xFF);
  for (const char c : message)
    p.step(static_cast<std::uint8_t>(c));
  EXPECT_EQ(all.substr(259, 2), Bytes({p.first, p.second}));
}

// The device side: undoes ScrambleByte with the same state rule.
struct Unscrambler {
  std::uint32_t s;
  // Undoes the four steps in reverse order, each modulo 256. With state 0x12345678, 0x41 was sent
  // as 0xCD: minus 0x12 gives 0xBB, xor 0x34 gives 0x8F, minus 0x56 gives 0x39, xor 0x78 gives
  // 0x41.
  std::uint8_t operator()(std::uint8_t out) {
    auto b = static_cast<std::uint8_t>(out - (s >> 24u));
    b = static_cast<std::uint8_t>(b ^ (s >> 16u));
    b = static_cast<std::uint8_t>(b - (s >> 8u));
    b = static_cast<std::uint8_t>(b ^ s);
    // The state advances with the plain byte, not the received one. It must therefore come after
    // the decoding, or the next byte would be decoded with a wrong state.
    s = Rotl32(~s + values::kScramblerStep, 3) + b;
    return b;
  }
};

TEST_F(LinkTest, ScramblerChangesDataAndChecksumButNotLengthOrStuffing) {
  link.setScramblerState(0x12345678u);
  EXPECT_EQ(link.ScrambleByte(0x41), 0x41); // switch off: no change, state kept
  EXPECT_EQ(link.scramblerState(), 0x12345678u);
  link.setScrambling(true);
  const std::string message = "ABC\x00xyz";
  link.SendFrame(std::string_view(message.data(), 7));
  const std::string line = system.wire->written();
  // Unstuff the body between the start and the end marks, then unscramble as a device would.
  std::string body;
  // Starts behind the three zeros and stops before the closing 0 and 0x69, since that 0 has no
  // 0x55 after it.
  for (std::size_t i = 3; i + 2 < line.size(); ++i) {
    body += line[i];
    // Stuffing acts on the bytes as sent, so a byte that scrambling turned into zero is stuffed as
    // well.
    if (line[i] == 0) {
      ASSERT_EQ(line[i + 1], 0x55);
      ++i;
    }
  }
  ASSERT_EQ(body.size(), 1u + 7u + 2u);
  // The length travels unscrambled; the scrambler starts with the byte after it, which is why the
  // loop below begins at 1.
  EXPECT_EQ(body[0], 7);
  Unscrambler u{0x12345678u};
  std::string plain;
  for (std::size_t i = 1; i < body.size(); ++i)
    plain += static_cast<char>(u(static_cast<std::uint8_t>(body[i])));
  EXPECT_EQ(plain.substr(0, 7), std::string_view(message.data(), 7));
  // The checksum is formed from the plain bytes and then scrambled in turn, continuing with the
  // state the data left.
  PairChecksum p;
  p.step(7);
  for (std::size_t i = 0; i < 7; ++i)
    p.step(static_cast<std::uint8_t>(message[i]));
  EXPECT_EQ(plain.substr(7), Bytes({p.first, p.second}));
  EXPECT_EQ(link.scramblerState(), u.s); // both sides stay in step
}

TEST_F(LinkTest, AsciiHexLineFramesAndAnswers) {
  target.deviceType = 24;
  link.SendRaw(Bytes({0x41, 0x42}));
  // After the zero and FLW come the length in three hex digits (002), the data (4142), the
  // checksum (DF) and X.
  EXPECT_EQ(system.wire->written(), std::string(1, '\0') + "FLW0024142DFX");

  // A frame that is arriving is read without sleeping between its bytes.
  system.wire->feed(std::string(1, '\0') + "fl0012BBCX");
  const auto start = clock.nowMs();
  std::uint8_t b = 0;
  bool got = false;
  // The frame has 11 bytes, so 20 rounds leave some to spare. Its data is held back until the
  // checksum has been compared.
  for (int i = 0; i < 20 && !got; ++i) {
    link.Tick();
    got = link.ReceiveByte(b);
  }
  EXPECT_TRUE(got);
  EXPECT_EQ(b, '+');
  EXPECT_EQ(clock.nowMs(), start);
  // Rejections: lower-case checksum digits, a wrong length, a non-hex data digit.
  system.wire->feed(std::string(1, '\0') + "fl0012Bbcx");
  system.wire->feed(std::string(1, '\0') + "fl0022BBCX");
  system.wire->feed(std::string(1, '\0') + "fl0012GBCX");
  EXPECT_EQ(drain(), "");
  // A command frame goes inside one ASCII-hex frame.
  system.wire->writes.clear();
  link.SendFrame("Y");
  EXPECT_EQ(system.wire->writes.size(), 1u);
  EXPECT_EQ(system.wire->written(),
            Link::BuildAsciiHexFrame(Bytes({0, 0, 0, 1, 0x59, 0x3A, 0xB0, 0, 0x69})));
}

TEST_F(LinkTest, BusFramesAndAnswersWithResynchronisation) {
  target.deviceType = 200;
  link.setBusAddress(0x0102);
  link.SendRaw(Bytes({0x10}));
  // The length 2 counts 0xFF and 0x10. The checksum starts at 0x1357 and takes the bytes from the
  // address on, adding and then rotating left by one: 0x26B0, 0x4D64, 0x9ACC, 0x3797, 0x6F4E.
  EXPECT_EQ(system.wire->written(), Bytes({0xFF, 0xFF, 0x01, 0x02, 0x02, 0xFF, 0x10, 0x6F, 0x4E}));
  system.wire->writes.clear();
  link.SendFrame(Bytes({0x10})); // no command frame on the bus
  EXPECT_EQ(system.wire->written(), Bytes({0xFF, 0xFF, 0x01, 0x02, 0x02, 0xFF, 0x10, 0x6F, 0x4E}));

  // Length 3 covers 0xFF, 0x10 and 0x2B, and of these just 0x2B, a '+', is delivered.
  const std::string answer = Bytes({0xFF, 0xFF, 0x01, 0x02, 0x03, 0xFF, 0x10, 0x2B, 0xDF, 0x02});
  struct Case {
    std::string name, line, delivered;
  };
  std::string sixth = answer;
  sixth[5] = '\xFE';
  // Renews the checksum over bytes 2 to 7, so that the changed sixth byte is the one reason left
  // to refuse this frame.
  std::uint16_t sum = 0x1357;
  for (std::size_t i = 2; i < 8; ++i)
    AddRotate16(sum, static_cast<std::uint8_t>(sixth[i]));
  sixth[8] = static_cast<char>(sum >> 8u);
  sixth[9] = static_cast<char>(sum & 0xFFu);
  std::string badSum = answer;
  badSum[9] = '\x03';
  const Case cases[] = {
      {"plain", answer, "+"},
      {"lone noise byte", Bytes({0x12}) + answer, "+"},
      {"four 0xFF", Bytes({0xFF, 0xFF, 0xFF, 0xFF}) + answer, "+"},
      {"sixth byte not 0xFF", sixth + answer, "+"}, // nothing from the first, buffer emptied
      {"bad checksum", badSum, ""},
      {"impossible length", Bytes({0xFF, 0xFF, 0x01, 0x02, 0xFA}) + answer, "+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes left over from a refused frame would otherwise run into the next case.
    link.ResetReceiveState();
    system.wire->feed(c.line);
    EXPECT_EQ(drain(), c.delivered);
  }
  // The last case leaves a count behind, so the zero after the next send shows that sending resets
  // it.
  EXPECT_GT(link.busByteCount(), 0);
  link.SendRaw("x");
  EXPECT_EQ(link.busByteCount(), 0);
}

TEST_F(LinkTest, Lone199WithoutRs485IsNoBusDevice) {
  PresentFlags present;
  present.set(199);
  // With 199 as the one type present, the option decides: unticked sends the bare byte, ticked
  // sends a bus frame, recognised below by its two leading 0xFF.
  FixedRs485Option unticked(false), ticked(true);
  target.deviceType = 199;
  target.present = &present;
  target.rs485 = &unticked;
  link.SendRaw("A");
  EXPECT_EQ(system.wire->written(), "A");
  target.rs485 = &ticked;
  system.wire->writes.clear();
  link.SendRaw("A");
  EXPECT_EQ(system.wire->written().substr(0, 2), Bytes({0xFF, 0xFF}));
  present.set(193); // another bus image: 199 is a bus device whatever the option
  target.rs485 = &unticked;
  system.wire->writes.clear();
  link.SendRaw("A");
  EXPECT_EQ(system.wire->written().substr(0, 2), Bytes({0xFF, 0xFF}));
}

TEST_F(LinkTest, EnvelopeUnlessDirectConnection) {
  target.deviceType = 94;
  link.SendRaw("AB");
  // N = 5, prefix 1, checksum: AddRotate16 over 01 41 42 from 0, inverted.
  std::uint16_t sum = 0;
  // The sum goes 0x0002, 0x0086, 0x0190, and inverted it is 0xFE6F, sent high byte first.
  for (const int b : {0x01, 0x41, 0x42})
    AddRotate16(sum, static_cast<std::uint8_t>(b));
  sum = static_cast<std::uint16_t>(~sum);
  EXPECT_EQ(system.wire->written(), Bytes({'Z', 'Q', 0, 5, 1, 'A', 'B', sum >> 8, sum & 0xFF}));
  target.deviceType = 129;
  // N counts the prefix, the data and the two checksum bytes, so it is 3 for empty data. The
  // prefix depends on the device type: 3 here, 1 for type 94.
  EXPECT_EQ(Link::BuildEnvelope(129, "").substr(0, 5), Bytes({'Z', 'Q', 0, 3, 3}));
  target.directConnection = true;
  system.wire->writes.clear();
  link.SendRaw("AB");
  EXPECT_EQ(system.wire->written(), "AB");
}

TEST_F(LinkTest, RawPauseHoldsBackTheLastByte) {
  const auto before = clock.nowMs();
  system.wire->feed("noise");
  link.SendRaw("wake", 40);
  ASSERT_EQ(system.wire->writes.size(), 2u);
  EXPECT_EQ(system.wire->writes[0], "wak");
  EXPECT_EQ(system.wire->writes[1], "e");
  EXPECT_GE(clock.nowMs() - before, 40u);
  EXPECT_EQ(drain(), ""); // discarded during the pause, never framed
}

TEST_F(LinkTest, BackToBackFullAnswersArriveWholeAndInOrder) {
  target.deviceType = 24;
  std::string expected;
  // All six frames are on the wire before the first read. The f * 31 shifts the data of each
  // frame, so a swapped or repeated frame shows up in the comparison.
  for (int f = 0; f < 6; ++f) {
    std::string data;
    for (int i = 0; i < 255; ++i)
      data += static_cast<char>((f * 31 + i) & 0xFF);
    expected += data;
    // The device's answer has the tool's layout with "fl" in place of "FLW".
    std::string frame = Link::BuildAsciiHexFrame(data);
    // Cuts 4 bytes in front (zero and FLW) and 3 behind (checksum and X). Of 520 bytes 513 remain:
    // 3 length digits and 510 data digits.
    std::string body = frame.substr(4, frame.size() - 7);
    // The sum starts at 7 and runs over the digits as text. For the body 0012B it goes 0x6E, 0x3D,
    // 0xDC, 0x1C, 0xBC, which is the BC of the short answer frame tested earlier.
    std::uint8_t sum = 7;
    for (const char c : body)
      AddRotate8(sum, static_cast<std::uint8_t>(c));
    system.wire->feed(std::string(1, '\0') + "fl" + body + ByteToHex(sum).str() + "X");
  }
  const std::string got = drain();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

TEST_F(LinkTest, UsbDevicesUseTheHidPath) {
  struct Hook : HidTransport {
    std::vector<std::string> sent;
    void sendFrame(const Text& m) override { sent.push_back(m.str()); }
  } hook;
  target.deviceType = 100;
  link.setHidTransport(&hook);
  link.hidInput().remaining = 5;
  link.SendFrame("Y");
  EXPECT_EQ(hook.sent, std::vector<std::string>{"Y"});
  EXPECT_TRUE(system.wire->writes.empty());
  EXPECT_EQ(link.hidInput().remaining, 0); // an old answer is dropped
  // A reference into the link, so bytes stored here are the ones ReceiveByte hands out.
  auto& in = link.hidInput();
  in.data[0] = 'o';
  in.data[1] = 'k';
  in.readPos = 0;
  in.remaining = 2;
  system.wire->feed("serial bytes are not read");
  EXPECT_EQ(drain(), "ok");
  in.readPos = 1023; // past the buffer: counted down, nothing delivered
  in.remaining = 1;
  std::uint8_t b = 0;
  EXPECT_FALSE(link.ReceiveByte(b));
  EXPECT_EQ(in.remaining, 0);
}

TEST_F(LinkTest, HexHelpers) {
  // Starts at 99 so that the empty text is seen to write 0, not just to report success.
  std::uint16_t v = 99;
  EXPECT_TRUE(HexToNumber("", v));
  EXPECT_EQ(v, 0);
  EXPECT_TRUE(HexToNumber("FFFF", v));
  EXPECT_EQ(v, 0xFFFF);
  EXPECT_FALSE(HexToNumber("10000", v));
  EXPECT_FALSE(HexToNumber("ab", v));
  EXPECT_EQ(ByteToHex(0x0A).str(), "0A");
  std::uint8_t s8 = 0x80;
  // Add, then rotate left by one: the top bit of 0x80 comes back in as bit 0.
  AddRotate8(s8, 0x00);
  EXPECT_EQ(s8, 0x01);
  std::uint16_t s16 = 0xFFFF;
  AddRotate16(s16, 0x01);
  EXPECT_EQ(s16, 0x0000);
}

// --- run clock ---------------------------------------------------------------------------

TEST_F(LinkTest, TickCountsAtMost100MsAndStopsWhenTheCountdownRunsOut) {
  link.restartClock();
  link.setCountdown(1200);
  clock.advance(5000);
  link.Tick();
  EXPECT_EQ(link.countdown(), 1100u);
  EXPECT_FALSE(link.stopFlag());
  link.setCountdown(50);
  clock.advance(80);
  // 80 ms is more than the 50 left, so the countdown ends at 1. It must not reach 0, which stands
  // for no limit.
  link.Tick();
  EXPECT_EQ(link.countdown(), 1u);
  EXPECT_TRUE(link.stopFlag());
  link.setStopFlag(false);
  clock.advance(1);
  link.Tick(); // stays expired: the flag comes back at every tick
  EXPECT_TRUE(link.stopFlag());
  EXPECT_EQ(link.countdown(), 1u);

  link.setStopFlag(false);
  link.setCountdown(0); // no limit
  clock.advance(100000);
  link.Tick();
  EXPECT_FALSE(link.stopFlag());
  EXPECT_EQ(link.countdown(), 0u);
}

TEST_F(LinkTest, WaitsMeasureByTheCountdownAndEndOnStop) {
  link.restartClock();
  link.setCountdown(1200);
  const auto start = clock.nowMs();
  link.WaitMs(500);
  EXPECT_EQ(clock.nowMs() - start, 500u);
  EXPECT_EQ(link.countdown(), 700u);

  link.setCountdown(0);
  events.at(clock.nowMs() + 3000, [&] { link.setStopFlag(true); }); // the user presses Stop
  // With countdown 0 there is nothing to measure the 500 ms by, so the wait lasts until the stop
  // flag is set 3000 ms later.
  link.WaitMs(500);
  EXPECT_TRUE(link.stopFlag());
  EXPECT_GE(clock.nowMs() - start, 3500u);
  // Each tick slept in the event loop instead of spinning.
  EXPECT_LE(events.idleCalls(), 3600u);
}

TEST_F(LinkTest, TypicalReceiveLoopTimesOutAfterAboutASecond) {
  link.restartClock();
  link.setCountdown(1200);
  const auto start = clock.nowMs();
  std::uint8_t b = 0;
  bool got = false;
  // Starting at 1200 and leaving below 200 gives the loop about 1000 ms.
  while (!got && !link.stopFlag() && link.countdown() >= 200) {
    link.Tick();
    got = link.ReceiveByte(b);
  }
  EXPECT_FALSE(got);
  EXPECT_NEAR(static_cast<double>(clock.nowMs() - start), 1000.0, 3.0);
}

TEST_F(LinkTest, KeepAliveSendsIdentificationAfterEightQuietTimerTicks) {
  link.setKeepAlive(8);
  for (int i = 0; i < 7; ++i)
    link.KeepAliveTimer();
  link.SendFrame("x"); // traffic restarts the count
  system.wire->writes.clear();
  // Seven ticks since the last send are one short of the limit; without the restart the first of
  // them would already have sent.
  for (int i = 0; i < 7; ++i)
    link.KeepAliveTimer();
  EXPECT_TRUE(system.wire->writes.empty());
  system.wire->feed("answer");
  link.KeepAliveTimer();
  EXPECT_EQ(system.wire->written(), Bytes({0, 0, 0, 1, 0x59, 0x3A, 0xB0, 0, 0x69}));
  // Sending the identification leaves the interval setting as it was, and 0 switches the timer
  // off.
  EXPECT_EQ(link.keepAlive(), 8);
  EXPECT_EQ(link.countdown(), 0u);
  EXPECT_EQ(drain(), ""); // the answer was thrown away
  link.setKeepAlive(0);
  system.wire->writes.clear();
  for (int i = 0; i < 20; ++i)
    link.KeepAliveTimer();
  EXPECT_TRUE(system.wire->writes.empty());
}

} // namespace
} // namespace isp
