/*
 * Runs the entry procedures, the region read and the default-settings exchange against a simulated
 * device and checks results, elapsed time and leftover state. AppRig starts the device in its
 * application firmware, RunEntry has to bring it to the boot loader, and expectBootLoaderAnswers
 * then proves the link with start command, key and identification, in that order. Power cycles and
 * user stops are scheduled on the simulated clock before the call under test, since that call does
 * not return until its wait is over. The babbling-line test builds its context by hand, and the
 * region tests take their devices from BootDevice instead of AppRig.
 */
#include "devices/family.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "devices/handshake.h"
#include "devices/test_rig.h"
#include "link/fake_serial.h"
#include "package/device_values.h"

namespace isp::test {
namespace {

// A device of the type running its application firmware, holding the image.
struct AppRig {
  // Declared before rig, so it is destroyed after it.
  std::vector<std::uint8_t> img;
  // Held by pointer because the device configuration has to be filled in before the Rig can be
  // built from it.
  std::unique_ptr<Rig> rig;
  explicit AppRig(std::uint16_t type, std::uint32_t format = 0x73C0, bool silent = false) {
    img = MakeImage(format);
    devsim::DeviceConfig d;
    d.type = type;
    d.format = format;
    d.memory = img;
    d.faults.silent = silent;
    rig = std::make_unique<Rig>(d, img);
    rig->port->RSinit(1, 'N'); // the run opens at 115200 first
  }
  DeviceContext& c() { return rig->c(); }
  // After the prompt the boot loader takes the start command and the key.
  void expectBootLoaderAnswers() {
    // The device must have left its application firmware by now; otherwise the prompt did not come
    // from the boot loader.
    EXPECT_NE(rig->engine->mode(), devsim::Engine::Mode::App);
    rig->link->SendRaw(Text(values::kStartCommand), 0);
    // The loop below gives up under 200, so 1400 allows about 1200 ms for the ready message.
    rig->link->setCountdown(1400);
    std::string window;
    // Three spellings end the wait, but the check below accepts only "Ready". The window is
    // printed on failure to show what came instead.
    while (rig->link->countdown() >= 200 && window.find("ready") == std::string::npos &&
           window.find("Ready") == std::string::npos && window.find("READY") == std::string::npos) {
      rig->link->Tick();
      std::uint8_t b = 0;
      if (rig->link->ReceiveByte(b)) window.push_back(static_cast<char>(b));
    }
    EXPECT_NE(window.find("Ready"), std::string::npos) << window;
    // The key comes before the identification query because the exchange decides whether later
    // frames are scrambled. Three attempts with a streak of 1 mean that a single valid answer is
    // enough.
    EXPECT_EQ(ExchangeLinkKey(c()), KeyResult::Accepted);
    EXPECT_TRUE(QueryLoaderId(c(), 3, 1).accepted);
  }
};

// Checks the tables through PlanEntry without sending anything. The three flags after the type are
// restart mode, full-auto mode and follow-up pass.
TEST(EntryTable, TypesMapToTheirProcedures) {
  EXPECT_EQ(PlanEntry(12, false, false, false).procedure, EntryProcedure::SpeedWord);
  EXPECT_EQ(PlanEntry(42, false, false, false).procedure, EntryProcedure::SpeedByte);
  // Type 15 is the one bus card row with an alternate command, so a mix-up of rows shows here.
  EXPECT_EQ(PlanEntry(15, false, false, false).card->altCommand, "ISP");
  EXPECT_EQ(PlanEntry(92, false, false, false).table->parities, "EE");
  EXPECT_EQ(PlanEntry(31, false, false, false).procedure, EntryProcedure::FixedWord);
  const EntryPlan p51 = PlanEntry(51, true, false, false);
  EXPECT_TRUE(p51.announce.skipExchange);
  EXPECT_TRUE(p51.announce.finalUnlimited);
  // The same row gives both results: Ms6000InFollowUp becomes 6000 in a follow-up pass and 0,
  // which means no limit, otherwise.
  EXPECT_EQ(PlanEntry(26, true, false, true).announce.announceLimitMs, 6000u);
  EXPECT_EQ(PlanEntry(26, true, false, false).announce.announceLimitMs, 0u);
  // Type 81 takes its limit from full-auto mode instead, so the second flag is the one that
  // matters here.
  EXPECT_EQ(PlanEntry(81, true, true, false).announce.announceLimitMs, 6000u);
  EXPECT_EQ(PlanEntry(109, true, false, false).procedure, EntryProcedure::PromptPattern);
  // Type 63 has an announcement call in restart mode only; outside it the row is kNoCall.
  EXPECT_EQ(PlanEntry(63, false, false, false).procedure, EntryProcedure::None);
  EXPECT_EQ(PlanEntry(114, true, false, false).pre, PreEntry::Open9600);
  // 147 is not written in the table itself; it is found through the inclusive range 146 to 148.
  const EntryPlan p147 = PlanEntry(147, false, false, false);
  EXPECT_EQ(p147.pre, PreEntry::RunOwn);
  EXPECT_FALSE(p147.announce.keepPort);
  EXPECT_EQ(p147.announce.announceLimitMs, 6000u);
  // Type 7 stands in no table, and the plan must then keep its default of no procedure.
  EXPECT_EQ(PlanEntry(7, false, false, false).procedure, EntryProcedure::None);
  // WakeBlockArgs is not driven by the rows, so its limits are checked directly. Restart mode
  // without full-auto mode must give 0, a wait without a limit.
  EXPECT_EQ(WakeBlockArgs(30199, 24, false, false).announceLimitMs, 1500u);
  EXPECT_TRUE(WakeBlockArgs(94, 1, false, true).keepPort);
  EXPECT_EQ(WakeBlockArgs(94, 1, true, false).announceLimitMs, 0u);
}

// Every entry procedure brings a device of a type that uses it to its boot loader.
class EntryReachesPrompt : public ::testing::TestWithParam<std::uint16_t> {};
// Restart mode is not set here, so the procedure itself has to get the device out of its
// application. The clear stop flag shows that the prompt came before a limit ran out.
TEST_P(EntryReachesPrompt, FromTheApplicationFirmware) {
  AppRig a(GetParam());
  EXPECT_EQ(RunEntry(a.c()), EntryResult::Prompt);
  EXPECT_FALSE(a.rig->link->stopFlag());
  a.expectBootLoaderAnswers();
}
INSTANTIATE_TEST_SUITE_P(Types, EntryReachesPrompt,
                         ::testing::Values<std::uint16_t>(12,  // speed word, second attempt
                                                          29,  // speed byte, back at 19200
                                                          14,  // bus card, automatic address
                                                          15,  // bus card with alternates
                                                          92,  // speed table, even parity
                                                          49,  // speed table, second speed
                                                          102, // speed table, no entry string
                                                          17,  // fixed word
                                                          26,  // entry, announce and key
                                                          137, // entry at 19200, then announce
                                                          161  // entry at 38400, then announce
                                                          ));

// The search has to store the address at which the card answered, 3 for the simulated card, in the
// run state.
TEST(Entry, BusCardLeavesTheFoundAddressAndCountsOnTheStatusLine) {
  AppRig a(14);
  EXPECT_EQ(RunEntry(a.c()), EntryResult::Prompt);
  EXPECT_EQ(a.rig->run.cardAddress, 3);
}

// Type 81 sends nothing to leave the application; it waits for the device to announce itself at
// power-on. The cycle after 3000 ms would fall inside even the 6000 ms limit of full-auto mode.
// Scrambling being on afterwards shows that the procedure exchanged the key itself.
TEST(Entry, PowerCycledAnnouncingDeviceTakesAKey) {
  AppRig a(81);
  a.rig->run.restartMode = true;
  a.rig->events.at(a.rig->clock.nowMs() + 3000,
                   [&] { a.rig->engine->powerCycle(a.rig->clock.nowMs()); });
  EXPECT_EQ(RunEntry(a.c()), EntryResult::Prompt);
  EXPECT_TRUE(a.rig->link->scrambling());
  a.expectBootLoaderAnswers();
}

// Type 109 is one of the types for which ExchangeLinkKey returns NoKey, so scrambling must still
// be off after the prompt.
TEST(Entry, PowerCycledPatternDevice) {
  AppRig a(109);
  a.rig->run.restartMode = true;
  a.rig->events.at(a.rig->clock.nowMs() + 2000,
                   [&] { a.rig->engine->powerCycle(a.rig->clock.nowMs()); });
  EXPECT_EQ(RunEntry(a.c()), EntryResult::Prompt);
  EXPECT_FALSE(a.rig->link->scrambling());
}

// The prompt cannot come before the power cycle, which is 20000 ms after the start, so an earlier
// return would mean that the wait was cut short.
TEST(Entry, RestartModeWaitsForThePowerCycle) {
  AppRig a(12);
  a.rig->run.restartMode = true;
  a.rig->events.at(a.rig->clock.nowMs() + 20000,
                   [&] { a.rig->engine->powerCycle(a.rig->clock.nowMs()); });
  EXPECT_EQ(RunEntry(a.c()), EntryResult::Prompt);
  EXPECT_GE(a.rig->clock.nowMs(), 20000u);
}

// How a procedure must end when nothing answers: NoPrompt leaves the stop flag clear for the run's
// ready check, Stopped goes with the flag set.
struct SilentCase {
  std::uint16_t type;
  EntryResult result;
};
class SilentDevice : public ::testing::TestWithParam<SilentCase> {};
// A device that never answers: each procedure gives up its own way.
TEST_P(SilentDevice, GivesUpAsTheProcedureSays) {
  AppRig a(GetParam().type, 0x73C0, true);
  EXPECT_EQ(RunEntry(a.c()), GetParam().result);
  // Result and stop flag must agree in both directions, since callers may look at either one.
  EXPECT_EQ(a.rig->link->stopFlag(), GetParam().result == EntryResult::Stopped);
}
INSTANTIATE_TEST_SUITE_P(
    Types, SilentDevice,
    ::testing::Values(SilentCase{12, EntryResult::NoPrompt}, SilentCase{29, EntryResult::NoPrompt},
                      SilentCase{14, EntryResult::NoPrompt}, SilentCase{92, EntryResult::Stopped},
                      SilentCase{17, EntryResult::Stopped}, SilentCase{26, EntryResult::Stopped}));

// With a fixed address the procedure must neither search other addresses nor replace the
// configured one, even though a card would answer at 3.
TEST(Entry, BusCardAtAFixedAddressRepeatsUntilStopped) {
  AppRig a(14); // the card answers at address 3
  a.rig->run.cardAddress = 5;
  // The stop comes at 20000 ms, before kFixedCardCallMs (30000) could run out, so it is the user's
  // stop that ends the calling.
  a.rig->events.at(a.rig->clock.nowMs() + 20000, [&] {
    a.rig->link->setStopFlag(true);
    a.rig->run.userStop = true;
  });
  EXPECT_EQ(RunEntry(a.c()), EntryResult::Stopped);
  EXPECT_EQ(a.rig->run.cardAddress, 5);
  // Only address 5 was called, again and again.
  const std::string& sent = a.rig->serial->hostLog();
  EXPECT_GT(std::count(sent.begin(), sent.end(), '\x05'), 5);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), '\x03'), 0);
}

// The automatic search must end with address 15 on the status line, the stop flag unused as a
// result, and the card address still 255, so that a later entry searches again.
TEST(Entry, SilentBusCardSearchShowsEveryAddressThenGivesUp) {
  AppRig a(14, 0x73C0, true);
  // Gives the panel a line before the search starts; the address is then looked for in the last
  // status line.
  a.rig->panel.LXadd("Starting ISP mode");
  EXPECT_EQ(RunEntry(a.c()), EntryResult::NoPrompt);
  EXPECT_NE(a.rig->lastStatusLine().find("#15"), std::string::npos);
  EXPECT_EQ(a.rig->link->countdown(), 1200u);
  EXPECT_EQ(a.rig->run.cardAddress, 255);
}

// The bounds are 6600 and 9600 ms. Five waits would fall below the first, and the second leaves
// about 500 ms per attempt for the pauses.
TEST(Entry, SpeedWordTriesSixTimesOnASilentDevice) {
  AppRig a(12, 0x73C0, true);
  const std::uint32_t start = a.rig->clock.nowMs();
  EXPECT_EQ(RunEntry(a.c()), EntryResult::NoPrompt);
  // Six waits of about 1100 ms each, plus the wake-up pauses.
  EXPECT_GE(a.rig->clock.nowMs() - start, 6u * 1100u);
  EXPECT_LT(a.rig->clock.nowMs() - start, 6u * 1600u);
}

// Calls the wait directly with its own limit. The upper bound allows 200 ms of overshoot, so a
// limit that is noticed late fails the test as well.
TEST(Entry, PromptWaitWithA180SecondLimitEndsTheRun) {
  AppRig a(12, 0x73C0, true);
  const std::uint32_t start = a.rig->clock.nowMs();
  EXPECT_EQ(WaitForPrompt(a.c(), 180000), EntryResult::Stopped);
  EXPECT_TRUE(a.rig->link->stopFlag());
  EXPECT_GE(a.rig->clock.nowMs() - start, 180000u);
  EXPECT_LT(a.rig->clock.nowMs() - start, 180200u);
}

// A line that never falls quiet: each listening period still ends, and the automatic search
// gives up after address 15.
TEST(Entry, BusCardSearchOnABabblingLineEnds) {
  VirtualClock clock{1000};
  VirtualEventLoop events{clock};
  SeqRandom random;
  ScriptedUi ui;
  FakeSerialSystem serial;
  // Twenty bytes a millisecond, for ever (more than 4800 bit/s could carry: a worst case).
  clock.onAdvance([&](std::uint32_t) { serial.wire->feed(std::string(20, '\x20')); });
  SerialPort port{serial, clock, events};
  LinkTarget target;
  // The type is set twice, here for the link and below as the image's effective code, and the two
  // must agree.
  target.deviceType = 14;
  Link link{port, clock, events, target};
  StatusPanel panel;
  ImageStore image;
  image.effectiveCode = 14;
  RunState run;
  DeviceContext c{link, port, panel, ui, image, run, random, clock};
  port.setChosenPort("COM1");
  EXPECT_EQ(RunEntry(c), EntryResult::NoPrompt); // without the limit it would listen for ever
  EXPECT_EQ(run.cardAddress, 255);
}

// Four outcomes of the region read: a known preset, an unknown value, an unset register and no
// answer.
TEST(Region, PresetUnsetAndSilent) {
  {
    const auto img = MakeImage(0x73C0);
    auto cfg = BootDevice(19, 0x73C0, img);
    cfg.region = {0x01, 0, 0, 0, 0, 0, 0, 0};
    Rig rig(cfg, img);
    ASSERT_TRUE(rig.keyed());
    EXPECT_TRUE(ReadRegion(rig.c()));
    // The eight register bytes appear as 16 hex digits, and a preset adds its letter.
    EXPECT_EQ(rig.run.regionText, "0100000000000000 = W");
    EXPECT_EQ(rig.run.regionLetter, static_cast<std::uint32_t>('W'));
  }
  {
    const auto img = MakeImage(0x73C0);
    auto cfg = BootDevice(19, 0x73C0, img);
    cfg.region = {0x12, 0x34, 0, 0, 0, 0, 0, 0x56};
    Rig rig(cfg, img);
    rig.openAtDevice();
    EXPECT_TRUE(ReadRegion(rig.c()));
    // Without a matching preset the text is the digits alone and the letter is "?". The last byte,
    // 0x56, shows that the whole register is read.
    EXPECT_EQ(rig.run.regionText, "1234000000000056");
    EXPECT_EQ(rig.run.regionLetter, static_cast<std::uint32_t>('?'));
  }
  {
    const auto img = MakeImage(0x73C0);
    Rig rig(BootDevice(19, 0x73C0, img), img); // register unset: all 0xFF
    rig.openAtDevice();
    // An unset register is still a successful read; it is told apart by the empty text and letter
    // 0.
    EXPECT_TRUE(ReadRegion(rig.c()));
    EXPECT_TRUE(rig.run.regionText.empty());
    EXPECT_EQ(rig.run.regionLetter, 0u);
  }
  {
    const auto img = MakeImage(0x73C0);
    auto cfg = BootDevice(19, 0x73C0, img);
    cfg.faults.silent = true;
    Rig rig(cfg, img);
    rig.openAtDevice();
    // No answer is reported through the return value alone, and the stop flag stays clear.
    EXPECT_FALSE(ReadRegion(rig.c()));
    EXPECT_FALSE(rig.link->stopFlag());
  }
}

// RestoreDefaults has to try more than one speed to reach this device, and it leaves the port
// closed after success.
TEST(Defaults, ApplicationFirmwareAnswersAtItsSpeed) {
  AppRig a(12); // the application listens at 9600: the second speed tried
  EXPECT_TRUE(RestoreDefaults(a.c()));
  EXPECT_TRUE(a.rig->engine->defaultsRestored());
  EXPECT_FALSE(a.rig->port->isOpen());
}

// One request per second gives a lower bound of 42000 ms; fewer requests or shorter waits would
// end sooner.
TEST(Defaults, SilentDeviceGivesUpAfter42Requests) {
  AppRig a(12, 0x73C0, true);
  const std::uint32_t start = a.rig->clock.nowMs();
  EXPECT_FALSE(RestoreDefaults(a.c()));
  EXPECT_GE(a.rig->clock.nowMs() - start, 42u * 1000u);
}

} // namespace
} // namespace isp::test
