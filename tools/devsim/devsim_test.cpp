// The simulator checked from the tool's side: the link layer and the device procedures talk to
// it as they would to a device.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "devices/compare.h"
#include "devices/family.h"
#include "devices/handshake.h"
#include "devices/test_rig.h"
#include "link/cipher.h"
#include "package/device_values.h"
#include "platform/system.h"
#include "tools/devsim/expander_bus.h"
#include "tools/devsim/fixture.h"
#include "tools/devsim/options.h"

namespace isp::test {
namespace {

// Collects what arrives within ms of virtual time.
std::string collect(Rig& rig, std::uint32_t ms) {
  std::string got;
  // The loop ends once less than 200 is left, so the countdown starts that much higher: for 300 ms
  // it runs from 500 until it is under 200 and does not expire while bytes are collected.
  rig.link->setCountdown(ms + 200);
  while (rig.link->countdown() >= 200) {
    rig.link->Tick();
    std::uint8_t b = 0;
    while (rig.link->ReceiveByte(b))
      got.push_back(static_cast<char>(b));
  }
  return got;
}

// Calling back() on an empty string is undefined, so silence gives a NUL, which fails the
// comparison in the test instead.
char last(const std::string& s) { return s.empty() ? '\0' : s.back(); }

devsim::DeviceConfig blankDevice(std::uint16_t type, std::uint32_t format) {
  devsim::DeviceConfig d;
  d.type = type;
  d.format = format;
  return d; // blank memory: the boot loader runs
}

TEST(DevSim, WrongSpeedOrParityArrivesGarbled) {
  const auto img = MakeImage(0x73C0);
  Rig rig(BootDevice(12, 0x73C0, img), img); // boot loader at 19200, no parity
  // RSinit takes a divisor of 115200: 115200 / 12 = 9600, while the boot loader listens at 115200
  // / 6 = 19200.
  rig.port->RSinit(12, 'N');                 // 9600
  rig.link->SendFrame(Text("Y"));
  EXPECT_TRUE(collect(rig, 300).empty());
  // The counter shows that the bytes did reach the device and were garbled on the way; silence
  // alone would also fit a frame that was lost.
  EXPECT_GT(rig.serial->garbledToDevice(), 0u);
  rig.port->RSinit(6, 'E'); // right speed, wrong parity
  rig.link->SendFrame(Text("Y"));
  EXPECT_TRUE(collect(rig, 300).empty());
  rig.port->RSinit(6, 'N');
  rig.link->SendFrame(Text("Y"));
  EXPECT_EQ(collect(rig, 300).substr(0, 5), "Y5.00");
}

// Nothing to start: the boot loader greets at its power-on speed, again and again, whatever
// else it hears (an entry string sent for the application), until it is given the start command.
TEST(DevSim, BlankDeviceGreetsFromItsBootLoaderUntilStarted) {
  const auto img = MakeImage(0x1947);
  Rig rig(blankDevice(19, 0x1947), img); // application 4800, boot loader 9600
  rig.port->RSinit(24, 'N');
  rig.link->SendRaw(Text(values::entryString(19)));
  EXPECT_EQ(collect(rig, 1200).find('?'), std::string::npos); // garbled at 4800
  rig.port->RSinit(12, 'N');
  rig.link->SendRaw(Text(values::entryString(19))); // heard, but no command
  // Greetings are readable now that the speeds match. At least two in 1200 ms show that they
  // repeat and that the entry string just sent did not end them.
  const std::string greetings = collect(rig, 1200);
  EXPECT_GE(std::count(greetings.begin(), greetings.end(), '?'), 2) << greetings;
  rig.link->SendRaw(Text(values::kStartCommand));
  EXPECT_EQ(collect(rig, 300), "ISP READY");
  // The start command ends the greetings: 1200 ms was time for two or more of them above.
  EXPECT_TRUE(collect(rig, 1200).empty());
}

TEST(DevSim, RejectsBadChecksumsAndFramesScrambledWithAnotherKey) {
  const auto img = MakeImage(0x73C0);
  Rig rig(BootDevice(12, 0x73C0, img), img);
  rig.openAtDevice();
  // "Y" with its checksum changed.
  rig.port->RSwrite(Text(std::string("\x00\x00\x00\x01\x59\x3A\xB1\x00\x69", 9)));
  EXPECT_TRUE(collect(rig, 200).empty());
  // The frame was written straight to the port because SendFrame would have given it a correct
  // checksum. The counter tells a rejected frame from one that was not noticed.
  EXPECT_EQ(rig.engine->framesRejected(), 1);
  ASSERT_EQ(ExchangeLinkKey(rig.c()), KeyResult::Accepted);
  // Once the key is agreed, both ends scramble in step. Moving the tool's state on by one makes
  // its next frame unreadable to the device, which brings the count of rejected frames to 2.
  rig.link->setScramblerState(rig.link->scramblerState() + 1);
  rig.link->SendFrame(Text("Y"));
  EXPECT_TRUE(collect(rig, 200).empty());
  EXPECT_EQ(rig.engine->framesRejected(), 2);
}

TEST(DevSim, SpeedChangeAnswersAtTheOldSpeedThenSwitches) {
  const auto img = MakeImage(0x73C0);
  Rig rig(BootDevice(21, 0x73C0, img), img);
  rig.openAtDevice(); // 4800: type 21's boot loader after power on
  ASSERT_EQ(ExchangeLinkKey(rig.c()), KeyResult::Accepted);
  // The length 3 is given because the text holds a NUL, which would end it early. The tool's port
  // is still at 4800 here, so the acknowledgement must come at the old speed. Only then does the
  // tool follow with divisor 18, which is 115200 / 18 = 6400.
  EXPECT_EQ(SendConfirmed(rig.c(), Text(std::string(":\x00\x4E", 3))), Confirmed::Acknowledged);
  EXPECT_EQ(rig.engine->line().baud, 6400u);
  rig.port->RSinit(18, 'N');
  EXPECT_TRUE(QueryLoaderId(rig.c(), 3, 1).accepted);
}

TEST(DevSim, EraseBlankCheckWriteVerifyAndRestart) {
  const auto img = MakeImage(0x73C0);
  auto cfg = BootDevice(12, 0x73C0, MakeImage(0x73C0, 99)); // older firmware inside
  // The restarted device can complete its memory from an image listed here. The run itself writes
  // 224 blocks of 128 bytes, 0x7000 in all, and the rest up to 0x73C0 comes from this copy.
  cfg.knownImages.push_back(img);
  Rig rig(cfg, img);
  rig.openAtDevice();
  auto& c = rig.c();
  ASSERT_EQ(ExchangeLinkKey(c), KeyResult::Accepted);
  // Erase needs the unlock pair first.
  rig.ui.boxAnswers.push_back(Answer::No);
  EXPECT_EQ(SendConfirmed(c, Text(std::string(1, '\x8B')), true), Confirmed::Refused);
  rig.link->setStopFlag(false);
  rig.run.userStop = false;
  ASSERT_EQ(SendConfirmed(c, Text(values::kUnlockCommon.first)), Confirmed::Acknowledged);
  ASSERT_EQ(SendConfirmed(c, Text(values::kUnlockCommon.second)), Confirmed::Acknowledged);
  ASSERT_EQ(SendConfirmed(c, Text(std::string(1, '\x8B')), true), Confirmed::Acknowledged);
  // Blank check: progress dots, then "+".
  rig.link->SendFrame(Text(std::string(1, '\x95')));
  const std::string blank = collect(rig, 2000);
  ASSERT_FALSE(blank.empty());
  EXPECT_EQ(blank.back(), '+');
  // The first character that is not a dot must be the last one, so nothing but dots comes before
  // the plus sign. An answer without any dots passes too.
  EXPECT_EQ(blank.find_first_not_of('.'), blank.size() - 1);
  ASSERT_TRUE(rig.writeBlocks(img, 224));
  EXPECT_EQ(Compare_uP(c, "Verifying", true), CompareResult::Same);
  // Before the restart only the written blocks are compared; the whole image is compared at the
  // end, after the firmware has started.
  EXPECT_TRUE(std::equal(img.begin(), img.begin() + 224 * 128, rig.engine->memory().begin()));
  // This goes out without waiting for a confirmation, since the device leaves its boot loader on
  // it: the mode becomes App and the line drops from the loader's 19200 to 9600.
  rig.link->SendFrame(Text(std::string(1, '\xF4')));
  collect(rig, 300);
  EXPECT_EQ(rig.engine->mode(), devsim::Engine::Mode::App);
  EXPECT_EQ(rig.engine->line().baud, 9600u);
  // The run wrote the program blocks only; the started firmware knows the rest of its image
  // (block table, version block).
  EXPECT_TRUE(std::equal(img.begin(), img.end(), rig.engine->memory().begin()));
}

// Type 40's own loader, older than 1.09, writes the cellular module, never the device memory;
// the module's loader takes charge when the tool restarts the device after the write, and
// greets until it is spoken to. A power cycle in between leaves the old loader in charge.
TEST(DevSim, Type40ModuleTakesChargeAtTheRestartAfterItsWrite) {
  const auto held = MakeImage(0x73C0, 99);
  SampleImageSpec spec;
  spec.imageLength = 0x8000;
  spec.kind = 3;
  spec.code = 40;
  spec.version = "1.09";
  spec.description = "MODULE";
  const auto module = MakeSampleImage(spec);
  for (const bool restartedByTool : {false, true}) {
    SCOPED_TRACE(restartedByTool);
    auto cfg = BootDevice(40, 0x73C0, held);
    cfg.loaderVersion = "108";
    Rig rig(cfg, module);
    ASSERT_TRUE(rig.keyed());
    // No unlock pair: the module is not the microcontroller's memory.
    ASSERT_EQ(SendConfirmed(rig.c(), Text("k"), true), Confirmed::Acknowledged);
    EXPECT_EQ(rig.engine->cellModule(), std::vector<std::uint8_t>(0x8000, 0xFF));
    for (std::uint32_t a = 0; a < 0x8000; a += 128) {
      Text cmd;
      cmd.push('#').push(static_cast<std::uint8_t>(a)).push(static_cast<std::uint8_t>(a >> 8));
      cmd += std::string_view(reinterpret_cast<const char*>(module.data() + a), 128);
      ASSERT_EQ(SendConfirmed(rig.c(), cmd), Confirmed::Acknowledged) << a;
    }
    EXPECT_EQ(rig.engine->cellModule(), module);
    EXPECT_EQ(rig.engine->memory(), held);
    std::string greeting;
    if (restartedByTool) {
      rig.link->SendFrame(Text(std::string(1, '\xF4')));
      greeting = collect(rig, 1500);
    } else {
      rig.engine->powerCycle(rig.clock.nowMs());
    }
    EXPECT_EQ(rig.engine->loaderVersion(), restartedByTool ? "109" : "108");
    EXPECT_EQ(rig.engine->memory(), held);
    EXPECT_EQ(rig.engine->cellModule(), module);
    if (restartedByTool) {
      EXPECT_GE(std::count(greeting.begin(), greeting.end(), '?'), 2) << greeting;
    }
  }
}

TEST(DevSimFaults, DuplicatedBytesEitherWay) {
  const auto img = MakeImage(0x73C0);
  // Each call builds a fresh device. dupRate doubles bytes the device sends and inDupRate bytes it
  // receives; rates of 0 and 1 leave nothing to chance, so the exact text can be compared.
  auto identify = [&](double dup, double inDup) {
    auto cfg = BootDevice(12, 0x73C0, img);
    cfg.faults.dupRate = dup;
    cfg.faults.inDupRate = inDup;
    Rig rig(cfg, img);
    rig.openAtDevice();
    rig.link->SendFrame(Text("Y"));
    return collect(rig, 300);
  };
  const std::string clean = identify(0, 0);
  ASSERT_EQ(clean.substr(0, 5), "Y5.00");
  std::string doubled;
  // The expected text repeats each character in place, so Y5.00 becomes YY55..0000, and not the
  // whole answer sent twice.
  for (char ch : clean)
    doubled += std::string(2, ch);
  EXPECT_EQ(identify(1, 0), doubled);
  // A command whose bytes arrive twice is no command.
  EXPECT_EQ(identify(0, 1).find("Y5.00"), std::string::npos);
}

// The device resets while it stores a block: the block is torn, the write gets no answer and
// the application runs on the half-written memory, which nothing completes from the image.
TEST(DevSimFaults, ResetInTheMiddleOfAWrite) {
  const auto img = MakeImage(0x73C0);
  auto cfg = BootDevice(12, 0x73C0, MakeImage(0x73C0, 99));
  cfg.knownImages.push_back(img);
  // The reset strikes in the tenth block stored. Nine blocks are complete by then, and half of the
  // tenth.
  cfg.faults.resetAtWrite = 10;
  Rig rig(cfg, img);
  ASSERT_TRUE(rig.keyed());
  auto& c = rig.c();
  ASSERT_EQ(SendConfirmed(c, Text(values::kUnlockCommon.first)), Confirmed::Acknowledged);
  ASSERT_EQ(SendConfirmed(c, Text(values::kUnlockCommon.second)), Confirmed::Acknowledged);
  ASSERT_EQ(SendConfirmed(c, Text(std::string(1, '\x8B')), true), Confirmed::Acknowledged);
  // The count is taken just before the write, so restarts made on the way into the boot loader do
  // not matter.
  const int restarts = rig.engine->restarts();
  EXPECT_FALSE(rig.writeBlocks(img, 224));
  EXPECT_EQ(rig.engine->mode(), devsim::Engine::Mode::App);
  EXPECT_EQ(rig.engine->restarts(), restarts + 1);
  const auto& mem = rig.engine->memory();
  // 9 * 128 + 64 = 1216 bytes match the image. Everything after them is still 0xFF from the erase,
  // which shows that the restarted device did not fill the gap although it knows the image.
  const std::size_t torn = 9 * 128 + 64;
  EXPECT_TRUE(std::equal(img.begin(), img.begin() + torn, mem.begin()));
  EXPECT_TRUE(std::all_of(mem.begin() + torn, mem.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

TEST(DevSim, FailingBlankCheckAndWritesWithoutEraseShowInTheMemory) {
  const auto img = MakeImage(0x8000);
  auto cfg = blankDevice(12, 0x8000);
  cfg.loaderVersion = "102"; // no unlock below "103"
  cfg.faults.failBlankChecks = 1;
  // The memory is no longer blank, so the device would not stay in its boot loader by itself; the
  // flag below keeps it there.
  cfg.memory.assign(0x8000, 0x00);
  cfg.startInBootLoader = true;
  Rig rig(cfg, img);
  // The tool goes by its own record of the loader version, which has to agree with the device's
  // for the unlock to be left out.
  rig.run.loaderVersion = "102";
  ASSERT_TRUE(rig.keyed());
  rig.link->SendFrame(Text(std::string(1, '\x95')));
  EXPECT_EQ(last(collect(rig, 500)), '-');
  // Flash only clears bits: writing over old contents leaves them mixed.
  Text cmd("#");
  // The command carries 128 image bytes for the start of the memory. Storing can turn ones into
  // zeros but not back, so byte 0 stays 0x00 whatever the image holds there.
  cmd.push(0).push(0);
  cmd += std::string_view(reinterpret_cast<const char*>(img.data()), 128);
  ASSERT_EQ(SendConfirmed(rig.c(), cmd), Confirmed::Acknowledged);
  EXPECT_EQ(rig.engine->memory()[0], 0x00);
  // The erase is accepted without the unlock pair. The blank check after it passes because the one
  // planned failure is used up and the memory now reads 0xFF.
  ASSERT_EQ(SendConfirmed(rig.c(), Text("k"), true), Confirmed::Acknowledged);
  rig.link->SendFrame(Text(std::string(1, '\x95')));
  EXPECT_EQ(last(collect(rig, 500)), '+');
}

// One entry sequence and the two line speeds it needs. They differ where the boot loader prompts
// at another speed: type 3 is sent at divisor 6, 19200 baud, and prompts at divisor 4, 28800 baud.
struct RunEntryCase {
  std::uint16_t type;
  std::uint16_t sendDivisor; // where the run sends the entry
  std::string entry;         // entry string and speed word as the run sends them
  std::uint16_t waitDivisor; // where it then waits for the prompt
};

// The entries the run performs itself reach the boot loader of the simulated device.
TEST(DevSim, EntriesThatTheRunSendsItself) {
  auto e = [](std::uint16_t t, std::string tail) { return values::entryString(t) + tail; };
  const RunEntryCase cases[] = {
      {1, 24, e(1, "\xB2\xFF"), 24},
      {5, 6, e(5, "\xEC\xFF"), 6},
      {13, 6, e(13, "\xD9\xFF"), 6},
      {18, 2, e(18, "\xF3\xFF"), 2},
      {3, 6, e(3, "\xF3\xFF"), 4},
      {255, 12, e(255, "\xD9\xFF"), 12},
      {47, 6, values::entryString15(47) + "\x2F\xEC\xFF", 6},
      {10, 12, values::entryString7(), 6},
      {63, 1, e(63, ""), 1},
  };
  for (const auto& k : cases) {
    devsim::DeviceConfig d;
    d.type = k.type;
    d.memory = MakeImage(0x73C0);
    Rig rig(d, d.memory);
    rig.port->RSinit(k.sendDivisor, 'N');
    SendWakePreamble(rig.c());
    rig.link->SendRaw(Text(k.entry), 0);
    // The port changes speed between the entry and the wait, since a prompt heard at the old speed
    // would be garbled. Type 10 is sent at 9600 and prompts at 19200.
    rig.port->RSinit(k.waitDivisor, 'N');
    EXPECT_EQ(WaitForPrompt(rig.c(), 1200), EntryResult::Prompt) << k.type;
  }
}

TEST(DevSim, LateAnswersArriveLate) {
  const auto img = MakeImage(0x73C0);
  auto cfg = BootDevice(12, 0x73C0, img);
  cfg.faults.lateMs = 700;
  Rig rig(cfg, img);
  rig.openAtDevice();
  // The start is taken after the opening, so only the key exchange is measured. The clock is
  // virtual: the 700 ms are exact and cost no real time, and they stay below the limit of the
  // exchange.
  const std::uint32_t start = rig.clock.nowMs();
  EXPECT_EQ(ExchangeLinkKey(rig.c()), KeyResult::Accepted); // within its 1000 ms
  EXPECT_GE(rig.clock.nowMs() - start, 700u);
}

// After the prompt: the ready answer, a key where the type takes one, the identification and a
// comparison, all through the line framing of the type.
void expectBootLoaderWorks(Rig& rig, std::string_view ready) {
  if (!ready.empty()) {
    rig.link->SendRaw(Text(values::kStartCommand), 0);
    EXPECT_NE(collect(rig, 300).find(ready), std::string::npos);
  }
  const KeyResult key = ExchangeLinkKey(rig.c());
  // Types without a key report NoKey, which is as good a result here as an accepted key.
  EXPECT_TRUE(key == KeyResult::Accepted || key == KeyResult::NoKey);
  const LoaderId id = QueryLoaderId(rig.c());
  EXPECT_TRUE(id.accepted);
  EXPECT_EQ(Compare_uP(rig.c(), "Comparing", false), CompareResult::Same);
  EXPECT_EQ(SendConfirmed(rig.c(), Text(std::string("\x8A\xFB\xFF", 3))), Confirmed::Acknowledged);
}

TEST(DevSimFraming, AsciiHexLine) {
  Rig rig(AppDevice(24), MakeImage(0x73C0));
  // The framing follows from the type alone. It is checked first, so that a wrong choice shows up
  // here and not as a missing prompt later.
  ASSERT_EQ(rig.engine->framing(), devsim::Framing::AsciiHex);
  rig.port->RSinit(2, 'N');
  rig.link->SendRaw(Text(values::kEntry2Byte), 0);
  ASSERT_EQ(WaitForPrompt(rig.c(), 1200), EntryResult::Prompt);
  expectBootLoaderWorks(rig, "ISP-Ready");
}

TEST(DevSimFraming, EnvelopeLineAfterAnUnwrappedSwitchString) {
  Rig rig(AppDevice(94), MakeImage(0x73C0));
  ASSERT_EQ(rig.engine->framing(), devsim::Framing::Envelope);
  rig.port->RSinit(1, 'N');
  rig.target.deviceType = 0; // the switch string goes without the envelope
  rig.link->SendRaw(Text(values::switchString8(94)), 0);
  // The link frames according to target.deviceType, so the type is put back before the sync
  // string; from there on the traffic is wrapped in the envelope.
  rig.target.deviceType = 94;
  rig.port->RSclear(125);
  rig.link->SendRaw(Text(values::kSync5), 200);
  ASSERT_EQ(AwaitAnnounceAndKey(rig.c(), WakeBlockArgs(94, 1, false, false)), EntryResult::Prompt);
  expectBootLoaderWorks(rig, "ISP-Ready");
}

TEST(DevSimFraming, BusExpanderScanIdentifyAndCommands) {
  devsim::DeviceConfig d;
  d.type = 196;
  d.busAddress = 0x012;
  d.memory = MakeImage(0x73C0);
  Rig rig(d, d.memory);
  ASSERT_EQ(rig.engine->framing(), devsim::Framing::Bus);
  rig.port->RSinit(3, 'N');
  // Expander addresses have ten bits, up to 1023. 1024 belongs to none of them and is used while
  // scanning; a single expander is addressed further down.
  rig.link->setBusAddress(1024);
  // Sends a code, a mask and a value, both high byte first, and reports whether anything answered.
  // An expander answers when its address under the mask equals the value: 0x012 & 512 is 0, so
  // value 0 is answered and 512 is not. The mask 1023 compares the whole address.
  auto query = [&](std::uint8_t code, std::uint16_t mask, std::uint16_t value) {
    Text q;
    q.push(code)
        .push(static_cast<std::uint8_t>(mask >> 8))
        .push(static_cast<std::uint8_t>(mask))
        .push(static_cast<std::uint8_t>(value >> 8))
        .push(static_cast<std::uint8_t>(value));
    rig.link->SendRaw(q, 0);
    collect(rig, 80);
    return rig.link->busByteCount() > 1;
  };
  EXPECT_TRUE(query(253, 512, 0));
  EXPECT_FALSE(query(253, 512, 512));
  EXPECT_TRUE(query(253, 1023, 0x012));
  EXPECT_FALSE(query(254, 1023, 0x012)); // the application answers the first scan only
  // This byte takes the expander out of its application: the second scan code, ignored just
  // before, is answered afterwards.
  rig.link->SendRaw(Text(std::string(1, '\xA4')), 0);
  collect(rig, 500);
  EXPECT_TRUE(query(254, 1023, 0x012));
  rig.link->setBusAddress(0x012);
  const LoaderId id = QueryLoaderId(rig.c());
  EXPECT_TRUE(id.accepted);
  EXPECT_EQ(id.code, 196);
  EXPECT_EQ(id.answer[0], 'V');
  rig.link->setBusAddress(0x013); // another expander's address: nobody answers
  EXPECT_FALSE(QueryLoaderId(rig.c(), 2, 1).accepted);
  // The address goes back to the real expander, because the checks below send through the same
  // link.
  rig.link->setBusAddress(0x012);
  expectBootLoaderWorks(rig, ""); // expanders are always restarted: no ready check
}

// The RS-485 line itself: a scan query every expander answers, fed straight to the bus, and
// what comes back on the line until it is quiet.
std::string BusLine(devsim::ExpanderBus& bus, std::uint32_t& now, std::uint8_t query) {
  const std::string frame =
      Link::BuildBusFrame(1024, std::string{static_cast<char>(query), 0, 0, 0, 0});
  for (const char ch : frame)
    bus.receive(static_cast<std::uint8_t>(ch), now);
  std::string line;
  for (const std::uint32_t end = now + 100; now != end; ++now) {
    bus.runTimers(now);
    for (; !bus.output().empty(); bus.output().pop_front())
      line += static_cast<char>(bus.output().front().byte);
  }
  return line;
}

TEST(DevSimBus, AnswersThatMeetOnTheLineArriveGarbledAndTheSameSeedGarblesAlike) {
  std::vector<devsim::DeviceConfig> two(2);
  for (std::size_t i = 0; i < two.size(); ++i) {
    two[i].type = 196;
    two[i].busAddress = static_cast<std::uint16_t>(0x010 + i);
    two[i].memory = MakeImage(0x73C0);
  }
  // Alone, an answer is the expander's own bytes.
  devsim::Engine alone(two[0]);
  std::uint32_t t = 1000;
  for (const char ch : Link::BuildBusFrame(1024, std::string("\xFD\0\0\0\0", 5)))
    alone.receive(static_cast<std::uint8_t>(ch), t);
  std::string own;
  for (const auto& o : alone.output())
    own += static_cast<char>(o.byte);
  devsim::ExpanderBus one({two[0]}, 5);
  std::uint32_t now = 1000;
  EXPECT_EQ(BusLine(one, now, 253), own);
  EXPECT_EQ(one.collisions(), 0);

  // Together: neither answer survives, and the line is the same for the same seed.
  std::vector<std::string> lines;
  for (const std::uint32_t seed : {5u, 5u, 6u}) {
    devsim::ExpanderBus bus(two, seed);
    now = 1000;
    lines.push_back(BusLine(bus, now, 253));
    EXPECT_EQ(bus.collisions(), 1);
    EXPECT_FALSE(lines.back().empty());
    EXPECT_EQ(lines.back().find(own.substr(4)), std::string::npos);
  }
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_NE(lines[0], lines[2]);
}

// A boot loader the wake byte started waits for the tool only while wake bytes or queries keep
// coming; once it has answered a query it stays.
TEST(DevSimBus, AWokenBootLoaderGoesBackToItsApplicationUnlessKeptWaiting) {
  devsim::DeviceConfig d;
  d.type = 196;
  d.busAddress = 0x010;
  d.memory = MakeImage(0x73C0);
  const std::string wake = Link::BuildBusFrame(1024, "\xA4");
  const auto send = [](devsim::Engine& e, const std::string& frame, std::uint32_t& now) {
    for (const char ch : frame)
      e.receive(static_cast<std::uint8_t>(ch), now);
  };
  // Answered the second scan's query at now? (Only a boot loader does.)
  const auto found = [&](devsim::Engine& e, std::uint32_t& now) {
    e.output().clear();
    send(e, Link::BuildBusFrame(1024, std::string("\xFE\0\0\0\0", 5)), now);
    for (const std::uint32_t end = now + 50; now != end; ++now)
      e.runTimers(now);
    return !e.output().empty();
  };
  const auto idle = [](devsim::Engine& e, std::uint32_t& now, std::uint32_t ms) {
    for (const std::uint32_t end = now + ms; now != end; ++now)
      e.runTimers(now);
  };
  {
    devsim::Engine e(d);
    std::uint32_t now = 1000;
    send(e, wake, now);
    idle(e, now, 2000);
    EXPECT_FALSE(found(e, now)); // one wake byte, then nothing: back in its application
  }
  devsim::Engine e(d);
  std::uint32_t now = 1000;
  for (int i = 0; i < 6; ++i) {
    send(e, wake, now);
    idle(e, now, 860);
  }
  EXPECT_TRUE(found(e, now));
  idle(e, now, 20000);
  EXPECT_TRUE(found(e, now)); // it answered: it stays
}

TEST(DevSimFraming, LoneCode199OnItsOwnLine) {
  devsim::DeviceConfig d;
  d.type = 199;
  d.plainLine = true;
  d.memory = MakeImage(0x73C0);
  Rig rig(d, d.memory);
  PresentFlags present;
  present.set(199);
  // The target keeps a pointer to this local set. With 199 as the sole code present the link
  // remaps the type, and the procedures below work with 30199 in its place.
  rig.target.present = &present;
  ASSERT_EQ(rig.link->remappedType(), kCode199Remapped);
  ASSERT_EQ(rig.engine->framing(), devsim::Framing::Plain);
  rig.port->RSinit(6, 'N');
  SendWakePreamble(rig.c());
  rig.link->SendRaw(Text(values::entryString30199()), 200);
  rig.port->RSclear(40);
  ASSERT_EQ(AwaitAnnounceAndKey(rig.c(), WakeBlockArgs(30199, 24, false, false)),
            EntryResult::Prompt);
  expectBootLoaderWorks(rig, "ISP-Ready");
}

// The application offers "ISP", eight challenge bytes and CR; the right answer starts the boot
// loader, which announces itself.
TEST(DevSimFraming, ChallengedTypesPlainAndEnveloped) {
  for (std::uint16_t type : {std::uint16_t{28}, std::uint16_t{95}}) {
    devsim::DeviceConfig d;
    d.type = type;
    d.memory = MakeImage(0x73C0);
    Rig rig(d, d.memory);
    rig.engine->serviceEntry(rig.clock.nowMs()); // 95 waits for service function 09
    rig.port->RSinit(1, 'N');
    std::string got;
    // A whole offer has 12 characters: the three letters, eight bytes at index 3 to 10 and CR at
    // index 11. Bytes are gathered in slices of 100 ms until one is complete.
    while (got.size() < 12 || got.compare(0, 3, "ISP") != 0 || got[11] != '\r') {
      got += collect(rig, 100);
      const auto at = got.find("ISP");
      got = at == std::string::npos ? std::string() : got.substr(at);
      // More than 12 characters mean that something follows the first offer. That offer is
      // dropped, and the loop goes on to take the later one.
      if (got.size() > 12) got = got.substr(12);
    }
    std::array<std::uint8_t, 8> x{};
    for (std::size_t i = 0; i < 8; ++i)
      x[i] = static_cast<std::uint8_t>(got[3 + i]);
    const auto answer = values::challengeAnswer(x);
    // Type 95 gets each answer byte followed by its complement, so 0x3C goes out as 3C C3. Type 28
    // gets one string: the lower-case letters, the answer bytes and CR.
    if (type == 95) {
      for (std::uint8_t b : answer)
        rig.link->SendRaw(Text(std::string{static_cast<char>(b), static_cast<char>(~b)}), 0);
    } else {
      Text t("isp");
      for (std::uint8_t b : answer)
        t.push(b);
      t += '\r';
      rig.link->SendRaw(t, 0);
    }
    ASSERT_EQ(AwaitAnnounceAndKey(rig.c(), ChallengeArgs()), EntryResult::Prompt) << type;
    expectBootLoaderWorks(rig, "ISP-Ready");
  }
}

TEST(DevSim, OpeningExchangeThenCheckedEntryString) {
  Rig rig(AppDevice(7), MakeImage(0x73C0));
  rig.port->RSinit(24, 'N');
  rig.link->SendRaw(Text(values::kFamily7Opening), 0);
  EXPECT_EQ(collect(rig, 200), values::kFamily7Reply);
  std::string entry = std::string(values::kFamily7Fixed) + "\xB2\xFF";
  // The check byte covers the whole entry, including its last two bytes. Flipping its lowest bit
  // makes it wrong and leaves the rest intact, so the check byte alone can be the reason for the
  // refusal.
  rig.link->SendRaw(Text(entry + static_cast<char>(values::family7CheckByte(entry) ^ 1)), 0);
  EXPECT_EQ(WaitForPrompt(rig.c(), 1200), EntryResult::Stopped); // a wrong check byte
  // The failed wait ended as Stopped, and the flag has to be cleared before another wait can
  // succeed. The opening exchange is not repeated; the device still takes the entry string after
  // the bad one.
  rig.link->setStopFlag(false);
  rig.link->SendRaw(Text(entry + static_cast<char>(values::family7CheckByte(entry))), 0);
  EXPECT_EQ(WaitForPrompt(rig.c(), 1200), EntryResult::Prompt);
}

TEST(DevSim, ServiceFunctionsStartTheBootLoaderWhileTheToolWaits) {
  Rig rig(AppDevice(2), MakeImage(0x73C0));
  rig.port->RSinit(3, 'N');
  // The hook runs from the event loop while WaitForPrompt is waiting, 45 s into its 180 s. It
  // captures the rig by reference, which works because the wait returns before the rig is gone.
  rig.events.at(rig.clock.nowMs() + 45000, [&] { rig.engine->serviceEntry(rig.clock.nowMs()); });
  EXPECT_EQ(WaitForPrompt(rig.c(), 180000), EntryResult::Prompt);
}

// Whatever arrives, in any mode and framing, the device neither crashes nor hangs.
TEST(DevSim, GarbageInEveryModeAndFraming) {
  // The fixed seed makes a failure repeatable. 8 types, 6 formats and 2 starting modes give 96
  // engines with 4000 bytes each. There is no expectation to check: the test passes by reaching
  // its end.
  std::mt19937 gen(42);
  for (int type : {12, 14, 24, 26, 28, 94, 109, 196}) {
    for (std::uint32_t format : {0x73C0u, 0x2147u, 0xD6C0u, 0x3FFC4u, 0x103E40u, 0x8000u}) {
      for (bool boot : {false, true}) {
        devsim::DeviceConfig d;
        d.type = static_cast<std::uint16_t>(type);
        d.format = format;
        d.memory.assign(format, 0x5A);
        d.startInBootLoader = boot;
        d.optionBytes = {0x01}; // too few: the device keeps its own count
        devsim::Engine e(d);
        std::uint32_t now = 0;
        for (int i = 0; i < 4000; ++i) {
          // Mostly plausible frame bytes, now and then a whole valid-looking start.
          const auto b = static_cast<std::uint8_t>(gen() % 7 == 0 ? 0 : gen() & 0xFF);
          // Time moves on 0 to 2 ms after each byte, so timers also fire in the middle of a frame.
          // The output is thrown away to keep it from piling up.
          e.receive(b, now);
          now += static_cast<std::uint32_t>(gen() % 3);
          e.runTimers(now);
          e.output().clear();
        }
        if (boot) e.powerCycle(now);
        // A jump of 100 s makes every timeout shorter than that overdue at once, whatever state
        // the bytes have left the engine in.
        e.runTimers(now + 100000);
      }
    }
  }
}

// The encrypted entry exchange as the run performs it, then the announcement.
TEST(DevSim, EncryptedEntryExchange) {
  Rig rig(AppDevice(147), MakeImage(0x73C0));
  // The exchange works only if both ends hold the same message key; here the tool takes the
  // default one.
  EncryptedExchange crypt(*rig.link, rig.random, std::string(values::kDefaultMessageKey));
  rig.port->RSinit(6, 'N');
  rig.port->RSclear(125);
  SendWakePreamble(rig.c());
  crypt.SendEncrypted(Text("NOPE!")); // not the entry request: no answer
  EXPECT_TRUE(crypt.ReceiveEncrypted().empty());
  crypt.SendEncrypted(Text(values::kEncryptedEntryRequest));
  // The device answers the request with five bytes, the first of them 0xFF. The tool has to send
  // the same bytes back, encrypted again, before the boot loader is started.
  const Text token = crypt.ReceiveEncrypted();
  ASSERT_EQ(token.size(), 5u);
  EXPECT_EQ(token.at(0), 0xFF);
  rig.clock.sleepMs(125);
  crypt.SendEncrypted(token);
  rig.clock.sleepMs(125);
  // The plan must say that the run performs this entry itself, as was done by hand above. Its
  // announce part then tells the wait what to expect from this type.
  const EntryPlan plan = PlanEntry(147, false, false, false);
  ASSERT_EQ(plan.pre, PreEntry::RunOwn);
  EXPECT_EQ(AwaitAnnounceAndKey(rig.c(), plan.announce), EntryResult::Prompt);
  expectBootLoaderWorks(rig, "ISP-Ready");
}

// A USB serial device: after its switch string the port disappears and comes back as the boot
// loader's.
TEST(DevSim, UsbSerialPortGoesAwayAndComesBack) {
  Rig rig(AppDevice(87), MakeImage(0x73C0));
  rig.port->RSinit(1, 'N');
  rig.port->RSclear(100);
  rig.link->SendRaw(Text(values::switchString13(87)), 0);
  // The port counts as gone after four polls in a row without it, 125 ms apart; one sighting
  // starts the count again. 40 polls limit the wait to 5 s.
  int missing = 0;
  for (int i = 0; i < 40 && missing < 4; ++i) {
    rig.port->RSclear(125);
    missing = rig.port->PortExists("COM1") ? 0 : missing + 1;
  }
  EXPECT_EQ(missing, 4);
  // Opening must fail while the port is away, and the return value is how the tool learns of it.
  EXPECT_FALSE(rig.port->RSinit(1, 'N'));
  // The same rule in reverse: four sightings in a row, so a port that flickers while it comes back
  // is not taken too early.
  int listed = 0;
  for (int i = 0; i < 40 && listed < 4; ++i) {
    rig.port->RSclear(125);
    listed = rig.port->PortExists("COM1") ? listed + 1 : 0;
  }
  // The port has to be opened anew, because the one opened before the switch string has vanished.
  ASSERT_TRUE(rig.port->RSinit(1, 'N'));
  expectBootLoaderWorks(rig, "ISP-Ready");
}

// The fixture's line is dead while it is empty; each device put on is a new one, switched on.
TEST(DevSimFixture, DevicesPutOnAndTakenOff) {
  devsim::DeviceConfig kind = blankDevice(19, 0x1947);
  kind.memory = MakeImage(0x1947);
  devsim::Fixture fixture(kind);
  const auto greets = [&](std::uint32_t from) {
    fixture.runTimers(from + 200);
    auto& out = fixture.output();
    const bool greeted = std::any_of(out.begin(), out.end(), [](auto& o) { return o.byte == '?'; });
    out.clear();
    return greeted;
  };
  EXPECT_EQ(fixture.command("status", 0), "status none");
  fixture.receive('?', 0);
  EXPECT_FALSE(greets(0));
  EXPECT_EQ(fixture.command("on", 1000), "on 1 serial=104729");
  EXPECT_TRUE(greets(1000)); // its boot loader after power on
  EXPECT_EQ(fixture.command(" off\r", 2000), "off 1 serial=104729 erases=0 blocks=0");
  EXPECT_EQ(fixture.command("off", 2000), "off none");
  EXPECT_EQ(fixture.command("on failing", 3000), "on 2 serial=104730");
  EXPECT_EQ(fixture.device()->config().faults.deadBlock, 1);
  EXPECT_EQ(fixture.command("on blank", 4000), "on 3 serial=104731"); // the failing one is off
  EXPECT_EQ(fixture.device()->config().faults.deadBlock, -1);
  EXPECT_TRUE(fixture.device()->config().memory.empty());
  EXPECT_EQ(fixture.command("on code=2", 5000), "on 4 serial=104732 code=2");
  EXPECT_EQ(fixture.device()->config().reportedCode, 2);
  for (const char* bad : {"onn", "on code=", "on code=0", "on code=70000", "on code=2x"})
    EXPECT_EQ(fixture.command(bad, 6000).rfind("unknown command", 0), 0u) << bad;
}

TEST(DevSimOptions, ParsesTheDeviceAndRejectsBadArguments) {
  devsim::Options o;
  std::string error;
  ASSERT_TRUE(devsim::ParseOptions({"--type",      "92",
                                    "--format",    "0x2147",
                                    "--loader",    "199",
                                    "--id",        "V",
                                    "--region",    "0100000000000000",
                                    "--protected", "--loss",
                                    "0.1",         "--seed",
                                    "7",           "--com",
                                    "5",           "--dup",
                                    "0.02",        "--in-dup",
                                    "0.03",        "--reset-at-write",
                                    "40"},
                                   o, error))
      << error;
  EXPECT_EQ(o.device.type, 92);
  EXPECT_EQ(o.device.format, 0x2147u);
  EXPECT_EQ(o.device.loaderVersion, "199");
  EXPECT_EQ(o.device.idLayout, devsim::IdLayout::V);
  EXPECT_EQ(o.device.region[0], 1);
  EXPECT_TRUE(o.device.protectedMemory);
  EXPECT_DOUBLE_EQ(o.device.faults.lossRate, 0.1);
  EXPECT_DOUBLE_EQ(o.device.faults.dupRate, 0.02);
  EXPECT_DOUBLE_EQ(o.device.faults.inDupRate, 0.03);
  EXPECT_EQ(o.device.faults.resetAtWrite, 40);
  EXPECT_EQ(o.com, 5);
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--format", "0x73C0"},
                                              {"--type", "12", "--format", "0x1234"},
                                              {"--type", "12", "--loader", "5.0"},
                                              {"--type", "12", "--loss", "2"},
                                              {"--type", "12", "--in-dup", "-0.1"},
                                              {"--type", "12", "--reset-at-write", "x"},
                                              {"--type", "12", "--region", "01"},
                                              {"--type", "12", "--bogus"},
                                              {"--type", "12", "--module", "m.bin"},
                                              {"--type", "41", "--dump-module", "m.bin"},
                                              {"--fixture", "--expander", "18:193"},
                                              {"--type"}}) {
    devsim::Options bo;
    EXPECT_FALSE(devsim::ParseOptions(bad, bo, error));
    EXPECT_FALSE(error.empty());
  }
  // A type the simulator has no device for is refused, saying which it has.
  devsim::Options none;
  EXPECT_FALSE(devsim::ParseOptions({"--type", "39"}, none, error));
  EXPECT_NE(error.find("type 39 is not simulated"), std::string::npos) << error;
  EXPECT_NE(error.find("1-37, 40-105"), std::string::npos) << error;
}

TEST(DevSimOptions, ExpandersOfABus) {
  devsim::Options o;
  std::string error;
  // An expander is written as address and type, followed by optional words, all divided by colons.
  // 0x3FF is the highest address, and the second expander carries three such extras.
  ASSERT_TRUE(devsim::ParseOptions({"--expander", "0x012:196", "--expander",
                                    "0x3FF:201:late:code=250:dead-block=3", "--seed", "9"},
                                   o, error))
      << error;
  std::vector<devsim::DeviceConfig> bus;
  ASSERT_TRUE(devsim::BusConfigs(o, bus, error)) << error;
  ASSERT_EQ(bus.size(), 2u);
  EXPECT_EQ(bus[0].busAddress, 0x012);
  EXPECT_EQ(bus[0].type, 196);
  EXPECT_FALSE(bus[0].lateWake);
  EXPECT_EQ(bus[1].busAddress, 0x3FF);
  EXPECT_TRUE(bus[1].lateWake);
  EXPECT_EQ(bus[1].reportedCode, 250);
  EXPECT_EQ(bus[1].faults.deadBlock, 3);
  EXPECT_NE(bus[0].faults.seed, bus[1].faults.seed); // each answers with its own values
  // 0x400 is one above the highest address and 12 is not an expander type. The others lack the
  // type, use an unknown word, give a code that is no number or leave the image name empty.
  for (const std::string bad : {"0x400:196", "0x012", "0x012:12", "0x012:196:fast",
                                "0x012:196:code=x", "0x012:196:image="}) {
    devsim::Options bo;
    EXPECT_FALSE(devsim::ParseOptions({"--expander", bad}, bo, error)) << bad;
    EXPECT_NE(error.find("--expander"), std::string::npos) << error;
  }
  // The path is set directly in the parsed options, so it is BusConfigs that has to report an
  // image it cannot read.
  o.expanders[0].imagePath = "/nonexistent/expander.bin";
  EXPECT_FALSE(devsim::BusConfigs(o, bus, error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
}

} // namespace
} // namespace isp::test
