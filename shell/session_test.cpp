// Whole runs in-process: a session on the virtual clock, its serial port the simulated device.
#include "shell/service_mode.h"
#include "shell/session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "package/container.h"
#include "package/device_values.h"
#include "package/formats.h"
#include "package/sample_image.h"
#include "run/fake_language_server.h"
#include "run/format_table.h"
#include "run/port_dialog.h"
#include "run/result.h"
#include "testsupport/virtual.h"
#include "tools/devsim/engine.h"
#include "tools/devsim/expander_bus.h"
#include "tools/devsim/sim_hid.h"
#include "tools/devsim/sim_serial.h"

namespace isp {
namespace {

class NoHid final : public HidSystem {
public:
  std::vector<HidDeviceInfo> enumerate() override { return {}; }
  std::unique_ptr<HidDevice> open(const HidDeviceInfo&) override { return nullptr; }
  void setChangeHandler(std::function<void(const HidChange&)>) override {}
};

std::vector<std::uint8_t> Image(std::uint16_t code, std::string version,
                                std::uint32_t format = 0x73C0, std::uint32_t seed = 1) {
  SampleImageSpec spec;
  spec.imageLength = format;
  spec.kind = code > 255 ? 5 : 3; // kinds 3 and 4 carry a one-byte code
  spec.code = code;
  spec.version = std::move(version);
  spec.description = "TEST PANEL";
  spec.seed = seed;
  return MakeSampleImage(spec);
}

// An executable carrying the given images as packages.
std::string PackedExecutable(const std::vector<std::vector<std::uint8_t>>& images) {
  static int n = 0;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("isp-session-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
  std::filesystem::create_directories(dir);
  const std::vector<std::uint8_t> exe(64, 0x90);
  const auto packed = AppendPackages(exe, images);
  const auto path = dir / "isp";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(packed.data()),
             static_cast<std::streamsize>(packed.size()));
  return path.string();
}

// The status panel's lines, trailing spaces cut, one per text line.
std::string PanelLines(const StatusPanel& panel) {
  std::string all;
  for (int r = 0; r < panel.lineCount(); ++r) {
    std::string t = panel.line(r).text;
    while (!t.empty() && t.back() == ' ')
      t.pop_back();
    all += t + "\n";
  }
  return all;
}

struct Bench {
  // usbPlugged: the simulated device is a USB device on the bus, not only a serial one;
  // secondUsb: another device of its kind (the same memory) is plugged in beside it.
  explicit Bench(devsim::DeviceConfig device, std::vector<std::vector<std::uint8_t>> images,
                 std::vector<std::string> args, Settings settings = {}, bool usbPlugged = false,
                 bool secondUsb = false)
      : tcp(ServerSecrets::From(settings)), engine(device), second(std::move(device)),
        sim(engine, clock, "COM1"), simHid(engine, clock),
        platform{clock,
                 events,
                 random,
                 sim,
                 usbPlugged || secondUsb ? static_cast<HidSystem&>(simHid) : hid,
                 tcp,
                 ui},
        session(platform, settings, PackedExecutable(images), std::move(args)) {
    if (secondUsb) simHid.addDevice(second, "SIM-2");
    // One of them carries the device's answers: both would take them from the engine.
    clock.onAdvance([this, usbPlugged, secondUsb](std::uint32_t now) {
      if (usbPlugged || secondUsb)
        simHid.pump(now);
      else
        sim.pump(now);
    });
    session.panel.setGeometry({80, 256, 1, 1});
  }
  ~Bench() {
    std::filesystem::remove_all(std::filesystem::path(session.executablePath).parent_path());
  }

  std::string lines() const { return PanelLines(session.panel); }
  bool shows(const std::string& text) const { return lines().find(text) != std::string::npos; }

  test::VirtualClock clock{1000};
  test::VirtualEventLoop events{clock};
  test::SeqRandom random{3};
  test::ScriptedUi ui;
  NoHid hid;
  test::FakeLanguageServer tcp;
  devsim::Engine engine;
  devsim::Engine second; // a second USB device, when one is plugged in
  devsim::SimSerialSystem sim;
  devsim::SimHidSystem simHid;
  Platform platform;
  Session session;
};

// The device memory holds the image's blocks (the tail past them is the tool's own table).
bool Programmed(const Bench& b, const std::vector<std::uint8_t>& image) {
  const std::size_t n =
      std::size_t{FormatRowFor(static_cast<std::uint32_t>(image.size()))->blocks} * 128u;
  const auto& mem = b.engine.memory();
  return mem.size() >= n &&
         std::equal(image.begin(), image.begin() + static_cast<long>(n), mem.begin());
}

devsim::DeviceConfig Device(std::uint16_t type, std::vector<std::uint8_t> memory = {},
                            std::uint32_t format = 0x73C0) {
  devsim::DeviceConfig d;
  d.type = type;
  d.format = format;
  d.memory = std::move(memory);
  return d;
}

TEST(SessionRun, TheOnlyUsbDeviceIsTakenAndNoneIsWaitedForWithABound) {
  {
    Bench b(Device(105, Image(105, "1.00")), {Image(105, "1.00")}, {}, {}, true);
    b.session.StartUp();
    b.session.window.IprogramClick();
    const std::string attached = b.session.usb.attachedName();
    EXPECT_EQ(attached.rfind("V/I/N/S/M = 3A5C 0069", 0), 0u) << attached;
    EXPECT_FALSE(b.shows("Select USB device")) << b.lines();
    EXPECT_EQ(b.session.exitCode() & 0xFFu, 5u) << b.lines();
    EXPECT_FALSE(b.session.usb.attached()); // let go at the end of the run
  }
  {
    // The status bar names the only device plugged in.
    Bench b(Device(105, Image(105, "1.00")), {Image(105, "1.00")}, {}, {}, true);
    b.session.StartUp();
    b.session.usb.setListening(true);
    EXPECT_EQ(b.session.window.statusBarPort, " Simulated device 105  SIM105");
  }
  // Unattended and nothing plugged in: a bounded wait, then a failure.
  Bench b(Device(105), {Image(105, "1.00")}, {"1", "AUTO"});
  const std::uint32_t start = b.clock.nowMs();
  b.session.StartUp();
  EXPECT_TRUE(b.shows("Plug the USB cable")) << b.lines();
  EXPECT_EQ(b.session.exitCode() & 0xFF, 3u) << b.lines();
  EXPECT_LE(b.clock.nowMs() - start, kUnattendedEntryMs + 5000);
  EXPECT_STREQ(b.session.exitWord(), "device silent");
}

TEST(SessionRun, AutomaticRunWritesAndVerifies) {
  const auto image = Image(19, "6.20");
  auto device = Device(19, Image(19, "6.15", 0x73C0, 2));
  device.region = {0x01, 0, 0, 0, 0, 0, 0, 0};
  Bench b(device, {image}, {"1", "AUTO"});
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode(), 22278u) << b.lines();
  EXPECT_TRUE(b.session.terminateRequested());
  EXPECT_TRUE(Programmed(b, image)) << b.lines();
  EXPECT_NE(b.lines().find("program successfully updated"), std::string::npos) << b.lines();
}

std::vector<std::uint8_t> Kind4(std::uint16_t code, std::string version, std::uint8_t language,
                                std::uint32_t seed = 1) {
  SampleImageSpec spec;
  spec.imageLength = 0x1947;
  spec.kind = 4;
  spec.code = code;
  spec.version = std::move(version);
  spec.description = "TEST PANEL";
  spec.language = language;
  spec.seed = seed;
  return MakeSampleImage(spec);
}

TEST(SessionRun, DowngradeBelowTheMinimumIsRefused) {
  const auto old = Image(19, "6.15", 0x1947, 2);
  auto device = Device(19, old, 0x1947);
  device.region = {0x01, 0, 0, 0, 0, 0, 0, 0};
  Bench b(device, {Image(19, "6.14", 0x1947)}, {"1", "AUTO"});
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode(), 3u) << b.lines();
  EXPECT_TRUE(b.shows("Firmware for this device can not be downgraded below version 6.15"))
      << b.lines();
  EXPECT_TRUE(Programmed(b, old));
}

// Every preset the help lists sets its region once the server grants it; the one the device
// has already asks nobody.
TEST(SessionRun, EveryRegionPresetIsSet) {
  struct Case {
    const char* arg;
    char letter;
    std::uint8_t first; // the region register's first byte afterwards
    bool asked;
  };
  for (const Case& c : {Case{"REG=W=", 'W', 0x01, false}, Case{"REG=B=", 'B', 0xFE, true},
                        Case{"REG=G=", 'G', 0x00, true}, Case{"REG=Y=", 'Y', 0x00, true}}) {
    SCOPED_TRACE(c.arg);
    auto device = Device(19, Image(19, "6.15", 0x1947, 2), 0x1947);
    device.region = {0x01, 0, 0, 0, 0, 0, 0, 0};
    Bench b(device, {Image(19, "6.20", 0x1947)}, {"1", "AUTO", c.arg});
    b.tcp.grant = true;
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode(),
              ExitCodeOf(ResultCode::Written, static_cast<std::uint8_t>(c.letter)))
        << b.lines();
    EXPECT_EQ(b.engine.config().region[0], c.first);
    EXPECT_EQ(b.tcp.requests.empty(), !c.asked);
  }
}

TEST(SessionRun, RegionParameterNeedsTheServersGrant) {
  for (bool grant : {true, false}) {
    auto device = Device(19, Image(19, "6.15", 0x1947, 2), 0x1947);
    device.region = {0x01, 0, 0, 0, 0, 0, 0, 0};
    Bench b(device, {Image(19, "6.20", 0x1947)}, {"1", "AUTO", "REG=b=", "REG=B="});
    b.tcp.grant = grant;
    b.session.StartUp();
    ASSERT_FALSE(b.tcp.requests.empty());
    EXPECT_EQ(b.tcp.requests[0].firstField.rfind(kAskPhrase, 0), 0u);
    EXPECT_EQ(b.tcp.connects[0], (ServerTarget{"localhost", 60789}));
    if (grant) {
      EXPECT_EQ(b.session.exitCode(), ExitCodeOf(ResultCode::Written, 'B')) << b.lines();
      EXPECT_EQ(b.engine.config().region[0], 0xFE);
      EXPECT_TRUE(b.shows("FEFF030000000000 = B")) << b.lines();
    } else {
      EXPECT_EQ(b.session.exitCode(), 3u) << b.lines();
      EXPECT_TRUE(b.shows("Unknown parameter: REG=B=")) << b.lines();
      EXPECT_STREQ(b.session.exitWord(), "region refused");
      EXPECT_EQ(b.engine.config().region[0], 0x01);
      EXPECT_EQ(b.tcp.requests.size(), 5u); // five attempts before the refusal
    }
  }
}

TEST(SessionRun, OlderImageIsQuestionedOnlyInteractively) {
  const auto newer = Image(1, "2.00", 0x1947, 2);
  const auto older = Image(1, "1.00", 0x1947);
  {
    Bench b(Device(1, newer, 0x1947), {older}, {"1"});
    b.ui.boxAnswers = {Answer::No};
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode(), 3u) << b.lines();
    ASSERT_EQ(b.ui.count("box"), 1u);
    EXPECT_EQ(b.ui.shown[0].text,
              "Firmware version in file is older than in device.\n\nContinue ?");
    EXPECT_TRUE(b.shows("Restarting")) << b.lines();
    EXPECT_TRUE(Programmed(b, newer));
  }
  {
    Bench b(Device(1, newer, 0x1947), {older}, {"1", "AUTO"});
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode(), 6u) << b.lines();
    EXPECT_EQ(b.ui.count("box"), 0u);
    EXPECT_TRUE(Programmed(b, older));
  }
}

TEST(SessionRun, ForeignHardwareIsAVersionsConflict) {
  auto device = Device(1, Image(1, "1.00", 0x1947, 2), 0x1947);
  device.reportedCode = 5;
  Bench b(device, {Image(1, "2.00", 0x1947)}, {"1", "AUTO"});
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode(), 3u) << b.lines();
  EXPECT_TRUE(b.shows("Versions conflict !!!")) << b.lines();
  EXPECT_TRUE(b.shows("Hardware")) << b.lines();
  EXPECT_FALSE(b.shows("Erasing")) << b.lines();
  EXPECT_STREQ(b.session.exitWord(), "conflict");
}

// A boot loader that says it is an expander no program here is for: refused, with its word
// (the device answered: no cable is at fault).
TEST(SessionRun, ExpanderWithoutAProgramHereIsNamed) {
  auto device = Device(1, Image(1, "1.00", 0x1947, 2), 0x1947);
  device.reportedCode = 195;
  Bench b(device, {Image(1, "2.00", 0x1947)}, {"1", "AUTO"});
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode(), 3u) << b.lines();
  EXPECT_STREQ(b.session.exitWord(), "no program");
  EXPECT_NE(b.session.run.failure.find("195"), std::string::npos) << b.session.run.failure;
  EXPECT_FALSE(b.shows("Erasing")) << b.lines();
}

TEST(SessionRun, OtherLanguageIsRefusedWithoutServiceMode) {
  auto device = Device(1, Kind4(1, "1.00", 4, 2), 0x1947);
  device.language = 4;
  Bench b(device, {Kind4(1, "2.00", 1)}, {"1", "AUTO"});
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode(), 4u) << b.lines();
  EXPECT_TRUE(b.shows("Language versions conflict !!!")) << b.lines();
  EXPECT_TRUE(b.tcp.requests.empty());
  // The same language family (RUSSIAN on the device, UKRAINIAN in the file) needs nobody's leave.
  auto family = Device(1, Kind4(1, "1.00", 3, 2), 0x1947);
  family.language = 3;
  Bench f(family, {Kind4(1, "2.00", 2)}, {"1", "AUTO"});
  f.session.StartUp();
  EXPECT_EQ(f.session.exitCode(), 6u) << f.lines();
}

TEST(SessionRun, BusCardIsFoundByTheAutomaticSearch) {
  auto device = Device(14, Image(14, "1.00", 0x1947, 2), 0x1947);
  device.cardAddress = 3;
  Bench b(device, {Image(14, "2.00", 0x1947)}, {"1"});
  b.ui.oneAnswers = {255};
  b.ui.boxAnswers = {Answer::Yes};
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode(), 6u) << b.lines();
  EXPECT_EQ(b.ui.shown[0].text, "Choose card address");
  EXPECT_TRUE(b.shows("ok #3")) << b.lines();
  EXPECT_EQ(b.session.images.cardAddress, 3);
  // The next run preselects the address found, though it loads the image again.
  b.ui.onPortDialog = [](PortDialog& d) { d.select(1); };
  b.ui.portAnswers = {true};
  b.ui.oneAnswers = {std::nullopt};
  ASSERT_TRUE(b.session.window.IprogramClick());
  EXPECT_EQ(b.ui.lastOnePreselect, 4); // "auto", "0", ... "3"
}

// Cancel in a choice ends the Program command: the repetition for the next program would
// only show the choice again.
TEST(SessionRun, CancelledChoiceStopsTheCommand) {
  for (const bool cardAddress : {true, false}) {
    SCOPED_TRACE(cardAddress ? "card address" : "program");
    const std::uint16_t type = cardAddress ? 14 : 1;
    auto device = Device(type, Image(type, "1.00", 0x1947, 2), 0x1947);
    device.faults.silent = true; // the first command tries both programs in vain
    Bench b(device, {Image(type, "2.00", 0x1947), Image(type, "2.10", 0x1947, 5)}, {"1"});
    if (cardAddress) b.ui.oneAnswers = {255, 255};
    b.session.StartUp();
    ASSERT_EQ(b.session.exitCode(), 3u) << b.lines();
    b.session.window.manualProgramSelect() = !cardAddress;
    b.ui.onPortDialog = [](PortDialog& d) { d.select(1); };
    b.ui.portAnswers = {true};
    b.ui.oneAnswers = {std::nullopt};
    const std::size_t before = b.ui.count("one");
    ASSERT_TRUE(b.session.window.IprogramClick());
    EXPECT_EQ(b.ui.count("one"), before + 1);
    EXPECT_EQ(b.ui.shown.back().text, cardAddress ? "Choose card address" : "Choose program");
    EXPECT_EQ(b.session.run.end, RunEnd::Cancelled);
  }
}

TEST(SessionRun, ThreeFailedBlankChecksEndTheRun) {
  auto device = Device(1, Image(1, "1.00", 0x1947, 2), 0x1947);
  device.faults.failBlankChecks = 3;
  Bench b(device, {Image(1, "2.00", 0x1947)}, {"1", "AUTO"});
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode(), 4u) << b.lines();
  const std::string all = b.lines();
  int erases = 0;
  for (auto p = all.find("Erasing"); p != std::string::npos; p = all.find("Erasing", p + 1))
    ++erases;
  EXPECT_EQ(erases, 3);
}

TEST(SessionRun, DefaultSettingsAreRestoredWhenAsked) {
  {
    Bench b(Device(12, Image(12, "1.08", 0x1947, 2), 0x1947), {Image(12, "1.09", 0x1947)},
            {"1", "AUTODEFAULT"});
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode(), 6u) << b.lines();
    EXPECT_TRUE(b.shows("Restoring default settings")) << b.lines();
    EXPECT_TRUE(b.engine.defaultsRestored());
  }
  {
    // Interactively the user must type the drawn code; Cancel leaves the settings alone.
    Bench b(Device(12, Image(12, "1.08", 0x1947, 2), 0x1947), {Image(12, "1.09", 0x1947)}, {"1"});
    b.ui.boxAnswers = {Answer::Yes};
    b.ui.inputAnswers = {std::nullopt};
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode(), 6u) << b.lines();
    ASSERT_EQ(b.ui.count("input"), 1u);
    EXPECT_FALSE(b.engine.defaultsRestored());
  }
  {
    // Asked for and not restored: the device is not what the station ordered.
    auto device = Device(12, Image(12, "1.08", 0x1947, 2), 0x1947);
    device.faults.failDefaults = true;
    Bench b(device, {Image(12, "1.09", 0x1947)}, {"1", "AUTODEFAULT"});
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode(), 4u) << b.lines();
    EXPECT_STREQ(b.session.exitWord(), "defaults not restored");
    EXPECT_TRUE(b.shows("program successfully updated")) << b.lines();
    EXPECT_FALSE(b.session.run.failure.empty());
    // The firmware was written all the same: the record says what the device holds now.
    const RunRecord& r = b.session.lastRun();
    EXPECT_EQ(r.versionAfter, "1.09 2026-01-15 TEST PANEL");
    EXPECT_NE(r.bytesWritten, 0u);
    EXPECT_EQ(SummaryText(r).find("(unchanged)"), std::string::npos) << SummaryText(r);
  }
}

// A fixed pause between the tries of an entry is no wait of its own: what was left of the
// previous try's countdown must not run out inside it and end the entry.
TEST(SessionRun, EntriesGoOnThroughTheirPauses) {
  {
    // The device takes only the sixth entry string of 135's six tries.
    const auto image = Image(135, "6.20", 0x1947);
    auto device = Device(135, Image(135, "6.16", 0x1947, 2), 0x1947);
    device.knownImages = {image};
    device.faults.ignoredEntries = 5;
    Bench b(device, {image}, {"1", "AUTO"});
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode() & 0xFFu, 6u) << b.lines();
    EXPECT_TRUE(Programmed(b, image)) << b.lines();
  }
  {
    // The token of the encrypted entry comes in the last 50 ms of its window. At the bench,
    // where no listening pass follows a failed entry.
    const auto image = Image(147, "6.20", 0x1947);
    auto device = Device(147, Image(147, "6.16", 0x1947, 2), 0x1947);
    device.knownImages = {image};
    device.faults.entryLateMs = 1050;
    Bench b(device, {image}, {"1"});
    b.ui.boxAnswers = {Answer::Ok, Answer::Yes}; // the incomplete set, then "Continue ?"
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode() & 0xFFu, 6u) << b.lines();
    EXPECT_TRUE(Programmed(b, image)) << b.lines();
  }
}

TEST(SessionRun, StopEndsTheWaitWithoutTryingTheNextProgram) {
  auto device = Device(2, Image(2, "1.00", 0x1947, 2), 0x1947);
  device.faults.silent = true;
  Bench b(device, {Image(2, "2.00", 0x1947), Image(1, "2.00", 0x1947)}, {"1", "AUTO"});
  b.events.at(5000, [&] { b.session.programmer.IstopClick(); });
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode(), 3u) << b.lines();
  EXPECT_LT(b.clock.nowMs(), 10000u);
  EXPECT_EQ(b.session.images.packageNumber, 1u); // no second program after a Stop
  EXPECT_TRUE(b.session.serialPort.chosenPort().empty());
  EXPECT_FALSE(b.session.terminateRequested()); // automatic, not full-auto: the tool stays
}

// Stopped while writing, the device has no working program: the run says so and what to do,
// and its record knows it. At the bench the next run is one with Restart ticked, and its wait
// says what to do and how long it lasts.
TEST(SessionRun, StopAfterErasingSaysTheDeviceHoldsNoProgram) {
  const auto image = Image(1, "2.00", 0x1947);
  Bench b(Device(1, Image(1, "1.00", 0x1947, 2), 0x1947), {image}, {});
  b.session.StartUp();
  b.ui.onPortDialog = [](PortDialog& d) { d.select(1); };
  b.ui.portAnswers = {true};
  b.ui.boxAnswers = {Answer::Yes}; // "Continue ?"
  bool stopped = false;
  b.clock.onAdvance([&](std::uint32_t) {
    const StatusPanel& p = b.session.panel;
    if (!stopped && p.lastRow() >= 0 && p.line(p.lastRow()).text.rfind("Programming", 0) == 0 &&
        p.lastPercent() >= 30) {
      stopped = true;
      b.session.programmer.IstopClick();
    }
  });
  ASSERT_TRUE(b.session.window.IprogramClick());
  ASSERT_TRUE(stopped) << b.lines();
  EXPECT_EQ(b.session.exitCode() & 0xFFu, 4u) << b.lines();
  EXPECT_TRUE(b.shows(std::string(kWithoutProgramLine))) << b.lines();
  EXPECT_TRUE(b.shows(std::string(kWithoutProgramAtTheBench))) << b.lines();
  const RunRecord& r = b.session.lastRun();
  EXPECT_TRUE(r.leftWithoutProgram);
  EXPECT_EQ(r.withoutProgramHint, kWithoutProgramAtTheBench);
  EXPECT_EQ(r.versionBefore, "1.00 2026-01-15 TEST PANEL");
  EXPECT_EQ(r.versionAfter, "");
  EXPECT_FALSE(Programmed(b, image));

  // As told: Restart ticked, the device switched off and on while the run waits.
  b.ui.onPortDialog = [](PortDialog& d) {
    d.select(1);
    d.restart.ticked = true;
  };
  b.ui.portAnswers = {true};
  b.ui.boxAnswers = {Answer::Yes};
  b.events.at(b.clock.nowMs() + 2000, [&] { b.engine.powerCycle(b.clock.nowMs()); });
  ASSERT_TRUE(b.session.window.IprogramClick());
  EXPECT_TRUE(b.shows("Switch the device off and on, or plug it in; the wait lasts until Stop\n"
                      "Waiting for ISP mode"))
      << b.lines();
  EXPECT_EQ(b.session.exitCode() & 0xFFu, 6u) << b.lines();
  EXPECT_FALSE(b.session.lastRun().leftWithoutProgram);
  EXPECT_FALSE(b.shows(std::string(kWithoutProgramLine))) << b.lines();
  EXPECT_TRUE(Programmed(b, image)) << b.lines();
}

// A line that loses bytes costs re-reads; each is told as it happens and counted, the
// verification's too.
TEST(SessionRun, EveryRetryIsToldAndCounted) {
  const auto image = Image(19, "2.00", 0x1947);
  auto device = Device(19, Image(19, "1.00", 0x1947, 2), 0x1947);
  device.faults.lossRate = 0.01;
  device.faults.seed = 3;
  Bench b(device, {image}, {"1", "AUTO"});
  std::vector<std::string> told;
  b.session.setRetryNotice([&](const RetryNotice& n) { told.push_back(RetryText(n)); });
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode() & 0xFFu, 6u) << b.lines();
  EXPECT_TRUE(Programmed(b, image));
  EXPECT_EQ(b.session.lastRun().retries, static_cast<int>(told.size()));
  EXPECT_TRUE(std::any_of(told.begin(), told.end(), [](const std::string& t) {
    return t.rfind("verify block ", 0) == 0;
  })) << ::testing::PrintToString(told);
}

TEST(MainWindow, CommandsFollowTheirButtons) {
  Bench b(Device(1, Image(1, "1.00", 0x1947, 2), 0x1947), {Image(1, "2.00", 0x1947)}, {});
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode(), 0u);
  MainWindow& w = b.session.window;
  EXPECT_FALSE(w.IopenVisible);
  EXPECT_TRUE(w.Iprogram.enabled());
  EXPECT_FALSE(w.Istop.enabled());
  EXPECT_FALSE(w.FormKeyPress(9));  // Info is hidden for a single program
  EXPECT_FALSE(w.FormKeyPress(15)); // Open is hidden
  EXPECT_FALSE(w.FormKeyPress(27)); // nothing to stop
  EXPECT_TRUE(w.FormClose());

  // Program from the window: the port dialog is cancelled, so nothing runs and the port stays
  // unchosen.
  b.ui.portAnswers = {false};
  EXPECT_TRUE(w.FormKeyPress(16));
  EXPECT_EQ(b.ui.count("port"), 1u);
  EXPECT_TRUE(b.session.serialPort.chosenPort().empty());
  EXPECT_TRUE(w.Iprogram.enabled());
}

TEST(MainWindow, AChosenPortSurvivesOnlyARunWithAResult) {
  Bench b(Device(1, Image(1, "1.00", 0x1947, 2), 0x1947), {Image(1, "2.00", 0x1947)}, {});
  b.session.StartUp();
  MainWindow& w = b.session.window;
  b.session.serialPort.setChosenPort("COM1");
  b.session.run.resultCode = 6;
  w.AllEnable(false);
  EXPECT_EQ(b.session.serialPort.chosenPort(), "COM1");
  b.session.run.resultCode = 3;
  w.AllEnable(false);
  EXPECT_TRUE(b.session.serialPort.chosenPort().empty());
  EXPECT_EQ(w.statusBarPort, " ");
}

TEST(MainWindow, UsbListGrowsUpwardsWithItsEntriesAndStopsBelowThePanelTop) {
  const struct {
    std::size_t entries;
    int top, height;
  } cases[] = {{0, 257, 32}, {2, 257, 32}, {3, 243, 46}, {5, 215, 74}, {20, 68, 221}};
  for (const auto& c : cases) {
    const auto l = MainWindow::UsbListFor(c.entries);
    EXPECT_EQ(l.top, c.top) << c.entries;
    EXPECT_EQ(l.height, c.height) << c.entries;
  }
}

// Two devices of the type plugged in: the window shows its list and the run takes the one the
// technician double-clicks, or the one left when the other is unplugged.
TEST(SessionRun, WindowListTakesThePickedDeviceOrTheOneLeft) {
  for (const bool unplug : {false, true}) {
    SCOPED_TRACE(unplug);
    const auto image = Image(105, "6.20", 0x1947);
    auto device = Device(105, image, 0x1947);
    device.knownImages = {image};
    Bench b(device, {image}, {}, {}, true, true);
    b.session.window.windowShowsUsbList = true;
    b.session.StartUp();
    MainWindow::UsbList seen;
    std::size_t listed = 0;
    b.events.at(3000, [&] {
      seen = b.session.window.usbList;
      listed = b.session.usb.entries().size();
      if (unplug)
        b.simHid.setPlugged(1, false);
      else
        b.session.window.LBhiddevsDblClick(0);
    });
    b.session.window.IprogramClick();
    EXPECT_TRUE(seen.visible);
    EXPECT_EQ(listed, 2u);
    EXPECT_EQ(seen.top, 257);
    EXPECT_FALSE(b.session.window.usbList.visible);
    EXPECT_TRUE(b.shows("Select USB device")) << b.lines();
    EXPECT_EQ(b.session.exitCode() & 0xFFu, 5u) << b.lines();
  }
}

// Every way out of the USB selection sets a result and a word of its own: never 0, never the
// 5 or 6 an earlier run in the same window left.
TEST(SessionRun, UsbDeviceThatDoesNotOpenEndsWithItsCause) {
  const auto image = Image(105, "6.20", 0x1947);
  auto device = Device(105, image, 0x1947);
  device.knownImages = {image};
  {
    Bench b(device, {image}, {}, {}, true);
    b.session.StartUp();
    b.session.window.IprogramClick();
    ASSERT_EQ(b.session.exitCode() & 0xFFu, 5u) << b.lines();
    b.simHid.denyAccess(0, true);
    b.session.window.IprogramClick();
    EXPECT_EQ(b.session.exitCode() & 0xFFu, 3u) << b.lines();
    EXPECT_STREQ(b.session.exitWord(), "not opened");
    EXPECT_TRUE(b.shows("Cannot open /sim/hidraw0: permission denied")) << b.lines();
    EXPECT_TRUE(b.shows(kUsbAccessGroup)) << b.lines();
  }
  Bench f(device, {image}, {"1", "FULLAUTO"}, {}, true);
  f.simHid.denyAccess(0, true);
  f.session.StartUp();
  EXPECT_EQ(f.session.exitCode() & 0xFFu, 3u) << f.lines();
  EXPECT_STREQ(f.session.exitWord(), "not opened");
  EXPECT_TRUE(f.session.terminateRequested());
}

// udev gives a node its access rights a little after the kernel announced it: the restarted
// device is opened once it may be.
TEST(SessionRun, RestartedDeviceIsOpenedOnceItsRightsAreThere) {
  const auto image = Image(105, "6.20", 0x1947);
  auto device = Device(105, Image(105, "6.16", 0x1947, 2), 0x1947);
  device.knownImages = {image};
  Bench b(device, {image}, {"1", "AUTO"}, {}, true);
  b.simHid.denyAccess(0, false, 700);
  b.simHid.setAwayMs(50); // back on its node long before any look at the list would see it go
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode() & 0xFFu, 6u) << b.lines();
  EXPECT_TRUE(Programmed(b, image)) << b.lines();
}

// Two devices of the type and nobody to choose: the automatic modes name them and stop, unless
// the command line names one, by its serial number or its node.
TEST(SessionRun, AutomaticModesTakeOnlyTheNamedOfSeveralUsbDevices) {
  const auto image = Image(105, "6.20", 0x1947);
  const auto old = Image(105, "6.16", 0x1947, 2);
  auto device = Device(105, old, 0x1947);
  device.knownImages = {image};
  struct Case {
    const char* port;
    int result;
    bool first, second; // programmed
  };
  const Case cases[] = {
      {"1", 3, false, false}, {"usb:SIM-2", 6, false, true}, {"/sim/hidraw0", 6, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    Bench b(device, {image}, {c.port, "FULLAUTO"}, {}, true, true);
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode() & 0xFFu, static_cast<unsigned>(c.result)) << b.lines();
    EXPECT_TRUE(b.session.terminateRequested());
    EXPECT_EQ(Programmed(b, image), c.first) << b.lines();
    const std::size_t n = std::size_t{FormatRowFor(0x1947)->blocks} * 128u;
    EXPECT_EQ(
        std::equal(image.begin(), image.begin() + static_cast<long>(n), b.second.memory().begin()),
        c.second);
    if (c.result != 3) continue;
    EXPECT_STREQ(b.session.exitWord(), "several devices");
    EXPECT_TRUE(b.shows("/sim/hidraw0  SIM105")) << b.lines();
    EXPECT_TRUE(b.shows("/sim/hidraw1  SIM-2")) << b.lines();
  }
}

// 138 checks the end of its update in the device selection. Another device of the type beside
// it is not the one that was written; when the written one does not come back, the wait ends
// after its 25 s with the result the run had, and a word that says so.
TEST(SessionRun, FollowUpPassOf138WaitsForItsOwnDeviceWithItsDeadline) {
  const auto image = Image(138, "6.20", 0x1947);
  auto device = Device(138, Image(138, "6.16", 0x1947, 2), 0x1947);
  device.knownImages = {image};
  for (const bool back : {true, false}) {
    SCOPED_TRACE(back);
    Bench b(device, {image}, {}, {}, true, true);
    b.session.window.windowShowsUsbList = true;
    b.ui.boxAnswers = {Answer::Yes}; // "Continue ?"
    b.session.StartUp();
    b.events.at(3000, [&] { b.session.window.LBhiddevsDblClick(0); });
    std::uint32_t left = 0;
    b.clock.onAdvance([&](std::uint32_t now) {
      if (left != 0 || b.simHid.present(0)) return;
      left = now; // gone at its restart
      if (!back) b.simHid.setPlugged(0, false);
    });
    b.session.window.IprogramClick();
    if (back) {
      EXPECT_EQ(b.session.exitCode() & 0xFFu, 6u) << b.lines();
      EXPECT_TRUE(Programmed(b, image)) << b.lines();
      continue;
    }
    EXPECT_EQ(b.session.exitCode() & 0xFFu, 4u) << b.lines();
    EXPECT_STREQ(b.session.exitWord(), "not back after update");
    // The 2.7 s pause after the restart, then the 25 s of the wait.
    EXPECT_LE(b.clock.nowMs() - left, 2700u + 25000u + 1000u) << b.lines();
    EXPECT_TRUE(
        b.shows("Select USB device                                                              ?"))
        << b.lines();
  }
}

// A HID backend whose every call blocks two seconds and that reports a change at every look
// (a server that keeps failing): the unattended wait for a cable ends on time all the same.
class SlowHid final : public HidSystem {
public:
  explicit SlowHid(test::VirtualClock& clock) : clock_(clock) {}
  std::vector<HidDeviceInfo> enumerate() override {
    clock_.advance(2000);
    return {};
  }
  std::unique_ptr<HidDevice> open(const HidDeviceInfo&) override { return nullptr; }
  void setChangeHandler(std::function<void(const HidChange&)> h) override { change_ = h; }
  void look() {
    if (change_) change_({HidChange::Kind::Left, "/dev/hidraw3"});
  }

private:
  test::VirtualClock& clock_;
  std::function<void(const HidChange&)> change_;
};

TEST(SessionRun, UnattendedWaitForTheCableHoldsItsBoundWithASlowBackend) {
  test::VirtualClock clock{1000};
  test::VirtualEventLoop events{clock};
  test::SeqRandom random{3};
  test::ScriptedUi ui;
  test::FakeLanguageServer tcp(ServerSecrets::From({}));
  devsim::Engine engine(Device(105));
  devsim::SimSerialSystem serial(engine, clock, "COM1");
  SlowHid hid(clock);
  Platform platform{clock, events, random, serial, hid, tcp, ui};
  const std::string exe = PackedExecutable({Image(105, "1.00")});
  Session session(platform, {}, exe, {"1", "AUTO"});
  events.addTimer(20, [&] { hid.look(); });
  const std::uint32_t start = clock.nowMs();
  session.StartUp();
  EXPECT_EQ(session.exitCode() & 0xFFu, 3u);
  // The wait itself, and the few looks at the list before and after it.
  EXPECT_LE(clock.nowMs() - start, kUnattendedEntryMs + 14000);
  std::filesystem::remove_all(std::filesystem::path(exe).parent_path());
}

TEST(MainWindow, InfoTextLinesUpTheVersions) {
  Bench b(Device(1), {Image(1, "2.00", 0x1947)}, {});
  b.session.images.packageList = {"ABCDE v1.00", "ABCDEFGHIJ v2.00", "no release"};
  EXPECT_EQ(b.session.window.InfoText(), "ABCDE      v1.00\r\nABCDEFGHIJ v2.00\r\nno release\r\n");
}

TEST(MainWindow, InfoTextSaysWhichPackagesLackTheStrongRecord) {
  Bench b(Device(1), {Image(1, "2.00", 0x1947)}, {});
  auto& images = b.session.images;
  images.packageList = {"A v1.00", "B v2.00"};
  images.programChoiceList = {" 1: A v1.00", " 2: B v2.00"};
  images.programIntegrity = {Integrity::Sha256, Integrity::Sha256};
  EXPECT_EQ(b.session.window.InfoText(), "A v1.00\r\nB v2.00\r\n\r\n"
                                         "Every package carries a SHA-256 integrity record.\r\n");
  images.programIntegrity = {Integrity::CheckValue, Integrity::Sha256};
  EXPECT_EQ(b.session.window.InfoText(),
            "A v1.00\r\nB v2.00\r\n\r\n"
            "Without a SHA-256 integrity record (damage may go unnoticed):\r\n"
            " 1: A v1.00 (check value only)\r\n");
}

TEST(MainWindow, KeepAliveTimerSendsYWhileTheCounterRuns) {
  Bench b(Device(1), {Image(1, "2.00", 0x1947)}, {});
  b.session.serialPort.setChosenPort("COM1");
  ASSERT_TRUE(b.session.serialPort.RSinit(1, 'N'));
  b.session.link.setKeepAlive(8);
  b.sim.clearHostLog();
  for (int i = 0; i < 8; ++i) {
    b.clock.advance(500);
    b.events.processPending();
  }
  EXPECT_NE(b.sim.hostLog().find('Y'), std::string::npos);
  EXPECT_EQ(b.session.link.keepAlive(), 8);
  b.session.link.setKeepAlive(0);
  b.sim.clearHostLog();
  for (int i = 0; i < 8; ++i) {
    b.clock.advance(500);
    b.events.processPending();
  }
  EXPECT_TRUE(b.sim.hostLog().empty());
}

TEST(StartUp, ModesDecideWhetherTheToolEnds) {
  struct Case {
    std::vector<std::string> args;
    bool withImage;
    std::uint32_t exit;
    bool ends;
  };
  const Case cases[] = {
      {{"0", "AUTO"}, true, 0, false}, // no valid port: nothing starts
      {{"257", "AUTO"}, true, 0, false},
      {{"2", "AUTO"}, true, 2, false}, // the port fails: only full-auto ends
      {{"2", "FULLAUTO"}, true, 2, true},
      {{"3", "AUTO"}, false, 1, false}, // no firmware: the window stays, locked
      {{"3", "FULLAUTO"}, false, 1, true},
      {{"3x", "FULLAUTO"}, false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::vector<std::uint8_t>> images;
    if (c.withImage) images.push_back(Image(1, "2.00", 0x1947));
    Bench b(Device(1), images, c.args);
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode(), c.exit) << b.lines();
    EXPECT_EQ(b.session.terminateRequested(), c.ends);
    EXPECT_EQ(b.session.window.Iprogram.enabled(), c.withImage);
  }
}

// An interrupted run can leave a device without its application, waiting in its boot loader at
// the loader's own speed, where no entry string reaches it. An unattended run listens for it
// once and finishes it; a technician's run leaves that to the Restart box.
TEST(SessionRun, UnattendedRunFinishesADeviceLeftInItsBootLoader) {
  int listened = 0;
  for (int t : {1,   58,  5,   9,   13,  18,  19,  56,  66, 104, 12,  25,  27,  33,  34,  36,  40,
                41,  61,  14,  15,  16,  20,  59,  60,  21, 22,  23,  35,  49,  52,  65,  92,  103,
                127, 17,  31,  32,  11,  254, 255, 46,  47, 48,  10,  4,   44,  110, 7,   24,  86,
                63,  64,  137, 161, 53,  67,  76,  89,  90, 91,  94,  111, 113, 128, 133, 143, 149,
                26,  146, 147, 148, 152, 153, 157, 158, 99, 135, 140, 95,  129}) {
    const auto type = static_cast<std::uint16_t>(t);
    SCOPED_TRACE(t);
    const auto image = Image(type, "6.20", 0x1947);
    auto device = Device(type, std::vector<std::uint8_t>(image.size(), 0xFF), 0x1947);
    device.knownImages = {image}; // the version block lies past the blocks the tool writes
    // The erase leaves the option registers as the program set them (value and complement).
    for (std::size_t i = image.size() - 7; i < image.size(); ++i) {
      device.optionBytes.push_back(image[i]);
      device.optionBytes.push_back(static_cast<std::uint8_t>(~image[i]));
    }
    Bench b(device, {image}, {"1", "FULLAUTO"});
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode() & 0xFFu, 6u) << b.lines();
    EXPECT_TRUE(Programmed(b, image)) << b.lines();
    // The listening says what it waits for and how long.
    if (b.shows("Waiting for ISP mode")) {
      ++listened;
      EXPECT_TRUE(std::regex_search(
          b.lines(), std::regex("(^|\n)Switch the device off and on, or plug it in; the "
                                "wait ends after (3|60) s of silence\nWaiting for "
                                "ISP mode ")))
          << b.lines();
    }
  }
  EXPECT_GT(listened, 10);
  // At the bench the technician ticks Restart: the Parts' run, which gives up.
  const auto image = Image(19, "6.20", 0x1947);
  Bench b(Device(19, std::vector<std::uint8_t>(image.size(), 0xFF), 0x1947), {image}, {});
  b.session.StartUp();
  b.ui.onPortDialog = [](PortDialog& d) { d.select(1); };
  b.ui.portAnswers = {true};
  ASSERT_TRUE(b.session.window.IprogramClick());
  EXPECT_EQ(b.session.run.resultCode & 0xFF, 3u) << b.lines();
  EXPECT_FALSE(b.shows("Waiting for ISP mode")) << b.lines();
}

// What the tool wrote to a segmented HID device, message by message, with the time it left.
struct SentMessages {
  std::vector<std::pair<std::uint32_t, std::string>> sent;
  std::size_t seen = 0;
  void look(const devsim::SimHidSystem& hid, std::uint32_t now) {
    const auto& reports = hid.written(0);
    for (; seen < reports.size(); ++seen) {
      const auto& r = reports[seen];
      if (r.size() == 64 && (r[1] & 0x7F) == 0)
        sent.emplace_back(now, std::string(r.begin() + 4, r.end()));
    }
  }
};

// Type 100's three rounds, 3000 ms apart, each the start frame and a query of two tries that
// takes about 0.9 s; "not found" after about 7 s, when no module answers (a bridge with none
// behind it).
TEST(SessionRun, Type100IsLookedForInThreeShortRounds) {
  Bench b(Device(105), {Image(100, "6.20", 0x1947)}, {"1", "AUTO"}, {}, true);
  SentMessages m;
  b.clock.onAdvance([&](std::uint32_t now) { m.look(b.simHid, now); });
  struct Status final : StatusPanelListener {
    test::VirtualClock& clock;
    std::optional<std::uint32_t> notFound;
    explicit Status(test::VirtualClock& c) : clock(c) {}
    void lineChanged(const StatusPanel& p, int row) override {
      if (!notFound && p.line(row).text.find("not found") != std::string::npos)
        notFound = clock.nowMs();
    }
  } status(b.clock);
  b.session.panel.addListener(&status);
  b.session.StartUp();
  b.session.panel.removeListener(&status);
  const auto notFound = status.notFound;
  EXPECT_EQ(b.session.exitCode() & 0xFFu, 3u) << b.lines();
  std::vector<std::uint32_t> starts;
  std::vector<int> queries;
  for (const auto& [at, content] : m.sent) {
    if (content.starts_with(values::kStartFrame)) {
      starts.push_back(at);
      queries.push_back(0);
    } else if (!starts.empty() && content.size() > 5 && content[0] == '\xE1' && content[5] == 'Y') {
      ++queries.back();
    }
  }
  ASSERT_EQ(starts.size(), 3u) << b.lines();
  EXPECT_EQ(queries, (std::vector<int>{2, 2, 2}));
  for (std::size_t i = 1; i < starts.size(); ++i)
    EXPECT_NEAR(static_cast<double>(starts[i] - starts[i - 1]), 3000.0, 50.0);
  ASSERT_TRUE(notFound.has_value()) << b.lines();
  // The start frame's 125 ms, then two tries of 60 + 400 ms.
  EXPECT_NEAR(static_cast<double>(*notFound - starts.back()), 1045.0, 100.0);
  EXPECT_NEAR(static_cast<double>(*notFound - starts.front()), 7045.0, 150.0);
}

// A network module that restarts on its switch frame without saying "ISP-Ready" is followed
// all the same: its leave and its return in its boot loader, in each pass, and its leave and
// return after the update.
TEST(SessionRun, NetworkModuleThatSwitchesWithoutAWordIsFollowed) {
  for (const int t : {131, 144, 154}) {
    const auto type = static_cast<std::uint16_t>(t);
    SCOPED_TRACE(type);
    const auto image = Image(type, "6.20", 0x1947);
    auto device = Device(type, Image(type, "6.16", 0x1947, 2), 0x1947);
    device.knownImages = {image};
    device.quietSwitch = true;
    Bench b(device, {image}, {"1", "AUTO"}, {}, true);
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode() & 0xFFu, 6u) << b.lines();
    EXPECT_TRUE(Programmed(b, image)) << b.lines();
    // Its switch in both passes, and its restart after the update.
    EXPECT_EQ(b.engine.reenumerations(), 3);
  }
}

// Once the module is back in its boot loader, its restart is no longer expected: unplugged
// during the erase or the write, it ends the run at once as a Stop, with at most one
// "WRITE ERROR".
TEST(SessionRun, NetworkModuleUnpluggedAfterItsSwitchEndsTheRun) {
  struct Case {
    std::uint16_t type;
    bool quiet;
    const char* phase;
    int nth; // command of the phase
  };
  const Case cases[] = {{131, true, "erase", 1}, {154, true, "write", 3}, {144, false, "erase", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.phase);
    const auto image = Image(c.type, "6.20", 0x1947);
    auto device = Device(c.type, Image(c.type, "6.16", 0x1947, 2), 0x1947);
    device.knownImages = {image};
    device.quietSwitch = c.quiet;
    device.faults.ending = devsim::Faults::Ending::HangUp;
    device.faults.endingPhase = c.phase;
    device.faults.endingAt = c.nth;
    Bench b(device, {image}, {"1", "AUTO"}, {}, true);
    std::optional<std::uint32_t> unplugged;
    b.clock.onAdvance([&](std::uint32_t now) {
      if (!unplugged && b.engine.hungUp()) unplugged = now;
    });
    const std::uint32_t start = b.clock.nowMs();
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode() & 0xFFu, 4u) << b.lines(); // after ISP mode was reached
    EXPECT_STREQ(b.session.exitWord(), "disconnected");
    EXPECT_TRUE(b.shows("USB device unplugged")) << b.lines();
    const std::string all = b.lines();
    EXPECT_EQ(all.find("WRITE ERROR"), all.rfind("WRITE ERROR")) << all;
    ASSERT_TRUE(b.engine.hungUp()) << all;
    // Gone within a write, the run may end before the clock moves on.
    EXPECT_LE(b.clock.nowMs() - unplugged.value_or(b.clock.nowMs()), 1000u) << all;
    EXPECT_LE(b.clock.nowMs() - start, 60000u) << all;
  }
}

// A bridge (105) with a module (100) behind it: the bridge first, and once it runs the
// packages' program, the module through it, each with its follow-up pass.
TEST(SessionRun, BridgeAndItsModuleAreUpdatedOneAfterTheOther) {
  for (const bool bridgeOld : {false, true}) {
    SCOPED_TRACE(bridgeOld);
    const auto bridgeImage = Image(105, "6.20", 0x1947);
    const auto moduleImage = Image(100, "6.20", 0x1947, 3);
    auto bridge = Device(105, bridgeOld ? Image(105, "6.16", 0x1947, 2) : bridgeImage, 0x1947);
    bridge.knownImages = {bridgeImage};
    auto module = Device(100, Image(100, "6.16", 0x1947, 4), 0x1947);
    module.knownImages = {moduleImage};
    bridge.behind = {module};
    Bench b(bridge, {bridgeImage, moduleImage}, {"1", "AUTO"}, {}, true);
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode() & 0xFFu, 6u) << b.lines();
    EXPECT_TRUE(Programmed(b, bridgeImage)) << b.lines();
    ASSERT_NE(b.engine.module(), nullptr);
    const std::size_t n = std::size_t{FormatRowFor(0x1947)->blocks} * 128u;
    EXPECT_TRUE(std::equal(moduleImage.begin(), moduleImage.begin() + static_cast<long>(n),
                           b.engine.module()->memory().begin()))
        << b.lines();
    EXPECT_TRUE(b.shows("KORVALINK checking")) << b.lines();
  }
}

// Type 40 keeps its boot loader in its cellular module: a loader older than 1.09 gets the
// module firmware first, and once the device restarts into the new one, its own program.
TEST(SessionRun, Type40GetsItsModuleFirstThenItsProgram) {
  const auto image = Image(40, "6.20");
  const auto current = Image(40, "1.09", 0x8000, 3); // a module firmware as current as the tool's
  struct Case {
    const char* name;
    std::vector<std::uint8_t> module; // what the module holds
    int deadBlock;                    // a worn cell in the memory written first
    std::uint32_t result;
    const char* word;
    const char* loaderAfter; // the loader in charge afterwards
  };
  const Case cases[] = {
      {"module updated, then the program", {}, -1, 6, "written", "109"},
      {"module already current", current, -1, 6, "written", "109"},
      {"module update failing", {}, 3, 4, "verify failed", "108"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto held = Image(40, "6.16", 0x73C0, 2);
    auto device = Device(40, held);
    device.loaderVersion = "108"; // the device's own loader
    device.cellModule = c.module;
    device.knownImages = {image};
    device.faults.deadBlock = c.deadBlock;
    Bench b(device, {image}, {"1", "AUTO"});
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode() & 0xFFu, c.result) << b.lines();
    EXPECT_STREQ(b.session.exitWord(), c.word);
    EXPECT_EQ(b.engine.loaderVersion(), c.loaderAfter) << b.lines();
    if (c.result == 6)
      EXPECT_TRUE(Programmed(b, image)) << b.lines();
    else
      EXPECT_EQ(b.engine.memory(), held) << b.lines();
    // The module is written only when its loader is older than 1.09.
    const bool moduleWritten = c.module.empty();
    EXPECT_EQ(b.shows("CELL MODULE SAMPLE"), moduleWritten) << b.lines();
    if (!moduleWritten) {
      EXPECT_EQ(b.engine.cellModule(), c.module);
    }
  }
}

TEST(SessionRun, TechnicianCanDeclineTheLoaderModule) {
  const auto image = Image(40, "6.20");
  const auto held = Image(40, "6.16", 0x73C0, 2);
  auto device = Device(40, held);
  device.loaderVersion = "108";
  Bench b(device, {image}, {});
  b.session.StartUp();
  b.ui.onPortDialog = [](PortDialog& d) { d.select(1); };
  b.ui.portAnswers = {true};
  ASSERT_TRUE(b.session.window.IprogramClick());
  const auto asked = std::count_if(b.ui.shown.begin(), b.ui.shown.end(), [](const auto& s) {
    return s.text == "ISP module should be updated.  Continue ?";
  });
  EXPECT_EQ(asked, 1) << b.lines();
  EXPECT_EQ(b.engine.loaderVersion(), "108");
  EXPECT_EQ(b.engine.memory(), held);
  EXPECT_EQ(b.engine.cellModule(), std::vector<std::uint8_t>(0x8000, 0xFF));
}

// The two network modules' programs travel together; the device found decides which is
// written, whichever the run loaded first.
TEST(SessionRun, SetOfTwoModulesWritesTheProgramOfTheModuleFound) {
  const auto eth = Image(131, "6.20", 0x1947);
  const auto kesta = Image(154, "6.20", 0x1947, 5);
  auto device = Device(131, Image(131, "6.16", 0x1947, 2), 0x1947);
  device.knownImages = {eth};
  Bench b(device, {eth, kesta}, {"1", "AUTO"}, {}, true);
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode() & 0xFFu, 6u) << b.lines();
  EXPECT_TRUE(Programmed(b, eth)) << b.lines();
}

// A device that finishes its own update but never keeps the program: written again in each
// follow-up pass while attempts are left, then a failure that says so, never a success.
TEST(SessionRun, DeviceThatNeverKeepsTheProgramEndsInAFailure) {
  const auto image = Image(105, "6.20", 0x1947);
  auto device = Device(105, Image(105, "6.16", 0x1947, 2), 0x1947);
  device.knownImages = {image};
  device.faults.deadBlock = 3;
  Bench b(device, {image}, {"1", "AUTO"}, {}, true);
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode() & 0xFFu, 4u) << b.lines();
  EXPECT_TRUE(b.shows("The device does not keep the new program")) << b.lines();
}

TEST(SessionRun, UsbProgramWithABlockCountWritesOnlyItsBlocksAndItsHeader) {
  constexpr std::uint32_t kFormat = 0x104EC0, kUsed = 100, kHeader = 0xFC000 / 128;
  auto image = Image(159, "6.20", kFormat);
  image[0xFC008] = kUsed; // little-endian block count in the header block
  image[0xFC009] = image[0xFC00A] = image[0xFC00B] = 0;
  const auto old = Image(159, "6.16", kFormat, 2);
  // The device holds the new program except where this run writes.
  auto memory = image;
  std::copy_n(old.begin(), kUsed * 128, memory.begin());
  std::copy_n(old.begin() + kHeader * 128, 128, memory.begin() + kHeader * 128);
  auto device = Device(159, memory, kFormat);
  device.knownImages = {image}; // the version block lies past the blocks the tool writes
  Bench b(device, {image}, {"1", "AUTO"}, {}, true);
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode() & 0xFFu, 6u) << b.lines();
  EXPECT_TRUE(Programmed(b, image)) << b.lines();
  EXPECT_TRUE(b.shows("Waiting for end of programming")) << b.lines();
}

// Service mode switched on through its marker file, for as long as the object lives.
struct ServiceModeOn {
  ServiceModeOn()
      : marker(std::filesystem::temp_directory_path() /
               ("isp-service-" + std::to_string(::getpid()))) {
    std::ofstream(marker, std::ios::binary) << "1234567\r\n";
    settings.serviceMarkerPath = marker.string();
    settings.serviceCodeDigest = sha256("1234567");
  }
  ~ServiceModeOn() { std::filesystem::remove(marker); }
  std::filesystem::path marker;
  Settings settings;
};

// The bus keypads keep a serial number: read after the update, and written when the command
// line gives one, service mode is on and the server grants it. The success line comes last.
TEST(SessionRun, SerialNumberIsReadAndWrittenWithLeave) {
  const ServiceModeOn service;
  struct Case {
    const char* arg;
    bool serviceMode, grant;
    std::uint32_t after;
  };
  const Case cases[] = {{"AUTO", false, false, 104729},
                        {"SetSN=5000", true, true, 5000},
                        {"SetSN=5000", false, true, 104729},
                        {"SetSN=5000", true, false, 104729}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.arg) + (c.serviceMode ? " service" : "") +
                 (c.grant ? " grant" : ""));
    const auto image = Image(28, "6.20", 0x1947);
    auto device = Device(28, Image(28, "6.16", 0x1947, 2), 0x1947);
    device.knownImages = {image};
    Bench b(device, {image}, {"1", "AUTO", c.arg}, c.serviceMode ? service.settings : Settings{});
    b.tcp.grant = c.grant;
    b.events.at(3000, [&] { b.engine.powerCycle(b.clock.nowMs()); });
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode() & 0xFFu, 6u) << b.lines();
    EXPECT_EQ(b.engine.config().serialNumber, c.after);
    EXPECT_TRUE(b.shows("SN = " + std::to_string(c.after))) << b.lines();
    const std::string all = b.lines();
    EXPECT_LT(all.find("SN = "), all.find("program successfully updated")) << all;
  }
}

// A keypad wired straight to the port, not through its interface: in service mode the port
// dialog offers "Direct connection", which drops the envelopes its interface needs.
TEST(SessionRun, DirectConnectionDropsTheEnvelopes) {
  const ServiceModeOn service;
  for (bool wiredStraight : {true, false}) {
    SCOPED_TRACE(wiredStraight);
    const auto image = Image(94, "6.20", 0x1947);
    auto device = Device(94, Image(94, "6.16", 0x1947, 2), 0x1947);
    device.plainLine = wiredStraight;
    device.knownImages = {image};
    Bench b(device, {image}, {}, service.settings);
    b.session.StartUp();
    b.ui.onPortDialog = [](PortDialog& d) {
      EXPECT_TRUE(d.directRS.visible);
      d.directRS.ticked = true;
      d.select(1);
    };
    b.ui.portAnswers = {true};
    b.ui.boxAnswers = {Answer::Yes, Answer::Yes, Answer::Yes};
    ASSERT_TRUE(b.session.window.IprogramClick());
    EXPECT_EQ((b.session.run.resultCode & 0xFF) == 6, wiredStraight) << b.lines();
    EXPECT_EQ(Programmed(b, image), wiredStraight) << b.lines();
  }
}

// Code 199 alone on its line: the first entry goes out at 19200; a device that listens at 4800
// only is reached by the one retry.
TEST(SessionRun, LoneBusKeypadIsRetriedAt4800) {
  const auto image = Image(199, "6.20", 0x1947);
  auto device = Device(199, Image(199, "6.16", 0x1947, 2), 0x1947);
  device.plainLine = true;
  device.knownImages = {image};
  devsim::EntryProfile slow;
  slow.kind = devsim::EntryKind::EntryAnnounce;
  slow.app = {4800, Parity::None};
  slow.entry = values::entryString30199();
  slow.bootBaud = slow.restartBaud = 4800;
  slow.greeting = slow.powerOnGreeting = devsim::Greeting::Announce;
  device.profile = slow;
  Bench b(device, {image}, {"1", "AUTO"});
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode() & 0xFFu, 6u) << b.lines();
  EXPECT_TRUE(Programmed(b, image)) << b.lines();
  EXPECT_EQ(b.session.run.entryRetryCounter, 1u);
}

TEST(SessionRun, DevicesThatFinishTheirOwnUpdateGetAFollowUpPass) {
  for (int t : {29, 30, 37, 42}) {
    const auto type = static_cast<std::uint16_t>(t);
    SCOPED_TRACE(t);
    const auto image = Image(type, "6.20", 0x1947);
    auto device = Device(type, Image(type, "6.16", 0x1947, 2), 0x1947);
    device.knownImages = {image}; // once it runs the new program it reports its version
    Bench b(device, {image}, {"1", "AUTO"});
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode() & 0xFFu, 6u) << b.lines();
    EXPECT_TRUE(Programmed(b, image)) << b.lines();
    EXPECT_NE(b.lines().find("Waiting for end of programming"), std::string::npos) << b.lines();
    // The first pass wrote it, the follow-up pass confirms it: one success line.
    const std::string lines = b.lines();
    EXPECT_EQ(lines.find("program successfully updated"),
              lines.rfind("program successfully updated"))
        << lines;
  }
}

} // namespace
} // namespace isp

namespace isp {
namespace {

// A device lost in any phase of a full-auto run: the run ends with a failure, within 2 s of a
// hang-up and within the silence limit (60 s) of the last byte from a device that falls silent.
TEST(SessionRun, DeviceLostInAnyPhaseEndsAFullAutoRunInTime) {
  using Ending = devsim::Faults::Ending;
  struct Case {
    const char* phase;
    std::uint32_t result;
  };
  const Case cases[] = {{"entry", 3}, {"identify", 3}, {"version", 3}, {"options", 4}, {"erase", 4},
                        {"blank", 4}, {"write", 4},    {"verify", 4},  {"restart", 4}};
  for (const Ending ending : {Ending::Silent, Ending::HangUp}) {
    for (const Case& c : cases) {
      const bool hangUp = ending == Ending::HangUp;
      SCOPED_TRACE(std::string(c.phase) + (hangUp ? " hang-up" : " silent"));
      const auto image = Image(1, "2.00", 0x1947);
      auto device = Device(1, Image(1, "1.00", 0x1947, 2), 0x1947);
      device.faults.ending = ending;
      device.faults.endingPhase = c.phase;
      device.faults.endingAt = std::string(c.phase) == "write" ? 10 : 1;
      Bench b(device, {image}, {"1", "FULLAUTO"});
      b.session.StartUp();
      EXPECT_EQ(b.session.exitCode(), c.result) << b.lines();
      EXPECT_TRUE(b.session.terminateRequested());
      if (hangUp) {
        ASSERT_NE(b.sim.unpluggedMs(), 0u) << b.lines();
        EXPECT_LE(b.clock.nowMs() - b.sim.unpluggedMs(), 2000u) << b.lines();
        EXPECT_STREQ(b.session.exitWord(), "disconnected");
        EXPECT_TRUE(b.shows("Device or adapter disconnected")) << b.lines();
      } else {
        // A wait notices the limit at its next tick.
        EXPECT_LE(b.clock.nowMs() - std::max(b.sim.lastReadMs(), 1000u), 60100u) << b.lines();
      }
    }
  }
}

// Questions in the automatic modes take the answer that ends the attempt, without asking.
TEST(SessionRun, AutomaticModesAnswerTheRetryQuestionNo) {
  auto device = Device(1, Image(1, "1.00", 0x1947, 2), 0x1947);
  device.faults.ending = devsim::Faults::Ending::Silent;
  device.faults.endingPhase = "erase";
  Bench b(device, {Image(1, "2.00", 0x1947)}, {"1", "AUTO"});
  b.session.StartUp();
  EXPECT_EQ(b.ui.count("box"), 0u);
  EXPECT_NE(b.session.exitCode() & 0xFFu, 6u);
  EXPECT_STREQ(b.session.exitWord(), "device silent");
}

// Devices that install the update themselves after the transfer end as written.
TEST(SessionRun, SelfInstallingDevicesEndWritten) {
  for (int t : {102, 123}) {
    const auto type = static_cast<std::uint16_t>(t);
    SCOPED_TRACE(t);
    const auto image = Image(type, "6.20", 0x1947);
    auto device = Device(type, Image(type, "6.16", 0x1947, 2), 0x1947);
    device.knownImages = {image};
    Bench b(device, {image}, {"1", "AUTO"});
    b.events.at(3000, [&] { b.engine.powerCycle(b.clock.nowMs()); }); // entered by power-on
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode() & 0xFFu, 6u) << b.lines();
    EXPECT_TRUE(b.shows("program successfully updated")) << b.lines();
    EXPECT_TRUE(Programmed(b, image)) << b.lines();
  }
}

// Programming a board of type 110 with firmware for 110 keeps the board's own identity.
TEST(SessionRun, SameTypePairKeepsTheDeviceIdentity) {
  constexpr std::uint32_t kFormat = 0x1E000; // verified by checksums of the written bytes
  auto image = Image(110, "6.20", kFormat);
  auto memory = Image(110, "6.16", kFormat, 2);
  const std::uint8_t identity[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  std::copy(std::begin(identity), std::end(identity),
            memory.begin() + values::kIdentityImageOffset);
  Bench b(Device(110, memory, kFormat), {image}, {"1", "AUTO"});
  b.events.at(3000, [&] { b.engine.serviceEntry(b.clock.nowMs()); });
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode() & 0xFFu, 6u) << b.lines();
  EXPECT_TRUE(std::equal(std::begin(identity), std::end(identity),
                         b.engine.memory().begin() + values::kIdentityImageOffset))
      << b.lines();
  EXPECT_TRUE(b.shows("11-22-33-44-55-66-77-88")) << b.lines();
}

// The technician programs one board, puts the next on the bench and presses Program again:
// its option registers are locked too, and the run unlocks them again.
TEST(SessionRun, SecondProgramCommandUnlocksTheOptionRegistersAgain) {
  constexpr std::uint32_t kFormat = 0xD6C0;
  const auto image = Image(19, "6.20", kFormat);
  auto board = [&] {
    auto d = Device(19, Image(19, "6.16", kFormat, 2), kFormat);
    d.optionBytes = {0x00, 0xF8, 0x00};
    return d;
  };
  Bench b(board(), {image}, {"1"});
  b.ui.boxAnswers = {Answer::Yes, Answer::Yes};
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode() & 0xFFu, 6u) << b.lines();
  b.engine = devsim::Engine(board());
  b.session.serialPort.setChosenPort(Text("COM1"));
  b.session.run.resultCode = 0;
  ASSERT_TRUE(b.session.window.IprogramClick());
  EXPECT_EQ(b.session.exitCode() & 0xFFu, 6u) << b.lines();
  EXPECT_EQ(std::string(b.engine.optionBytes().begin(), b.engine.optionBytes().end()),
            std::string("\x01\xF8\xF8", 3));
}

} // namespace
} // namespace isp

namespace isp {
namespace {

// A session whose serial port is a simulated RS-485 bus of expanders.
struct BusBench {
  BusBench(const std::vector<devsim::DeviceConfig>& expanders,
           std::vector<std::vector<std::uint8_t>> images, std::vector<std::string> args,
           std::uint32_t lineSeed = 1)
      : tcp(ServerSecrets::From(settings)), bus(expanders, lineSeed),
        sim(bus, clock, "COM1"), platform{clock, events, random, sim, hid, tcp, ui},
        session(platform, settings, PackedExecutable(images), std::move(args)) {
    clock.onAdvance([this](std::uint32_t now) { sim.pump(now); });
    session.panel.setGeometry({80, 256, 1, 1});
  }
  ~BusBench() {
    std::filesystem::remove_all(std::filesystem::path(session.executablePath).parent_path());
  }
  std::string lines() const { return PanelLines(session.panel); }
  bool shows(const std::string& text) const { return lines().find(text) != std::string::npos; }
  // The message boxes of the run (the loader's warning about the missing bus types aside).
  std::vector<std::string> boxes() const {
    std::vector<std::string> out;
    for (const auto& s : ui.shown)
      if (s.kind == "box" && s.text != "Incomplete set of firmwares.") out.push_back(s.text);
    return out;
  }
  const std::vector<std::uint8_t>& memory(std::size_t i) { return bus.expander(i).memory(); }

  Settings settings;
  test::VirtualClock clock{1000};
  test::VirtualEventLoop events{clock};
  test::SeqRandom random{3};
  test::ScriptedUi ui;
  NoHid hid;
  test::FakeLanguageServer tcp;
  devsim::ExpanderBus bus;
  devsim::SimSerialSystem sim;
  Platform platform;
  Session session;
};

devsim::DeviceConfig Expander(std::uint16_t type, std::uint16_t address,
                              const std::vector<std::uint8_t>& holds,
                              const std::vector<std::uint8_t>& given, std::uint32_t seed = 1) {
  devsim::DeviceConfig d = Device(type, holds);
  d.busAddress = address;
  d.knownImages = {given};
  d.faults.seed = seed;
  return d;
}

bool Holds(const std::vector<std::uint8_t>& memory, const std::vector<std::uint8_t>& image) {
  const std::size_t n =
      std::size_t{FormatRowFor(static_cast<std::uint32_t>(image.size()))->blocks} * 128u;
  return memory.size() >= n &&
         std::equal(image.begin(), image.begin() + static_cast<long>(n), memory.begin());
}

// Every type the simulator plays, once from its application (138 and 159: their loader) to
// the new program, unattended; what a person does at the device is in the table.
class EverySimulatedType : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(EverySimulatedType, IsEnteredAndUpdated) {
  const std::uint16_t t = GetParam();
  // Only a power cycle starts these boot loaders (the run is in restart mode for most of them);
  // the technician does it a little later.
  static const std::set<std::uint16_t> powerCycled = {
      28, 51, 68, 69, 70,  71,  72,  73,  74,  75,  80,  81,  82,  83,
      84, 85, 88, 97, 101, 102, 109, 114, 115, 118, 123, 134, 151, 160};
  const devsim::EntryProfile profile = devsim::ProfileFor(t);
  auto image = Image(t, "6.20", 0x1947);
  auto held = Image(t, "6.16", 0x1947, 2);
  std::uint32_t format = 0x1947;
  if (t == 159) {
    // Its program says how many blocks it fills; the device holds the rest of it already.
    format = 0x104EC0;
    image = Image(t, "6.20", format);
    image[0xFC008] = 100;
    image[0xFC009] = image[0xFC00A] = image[0xFC00B] = 0;
    const auto old = Image(t, "6.16", format, 2);
    held = image;
    std::copy_n(old.begin(), 100 * 128, held.begin());
    std::copy_n(old.begin() + 0xFC000, 128, held.begin() + 0xFC000);
  }
  if (devsim::IsExpanderType(t) && t != 199) {
    image = Image(t, "6.20");
    BusBench b({Expander(t, 0x010, Image(t, "6.16", 0x73C0, 2), image)}, {image}, {"1", "AUTO"});
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode() & 0xFFu, 6u) << b.lines();
    EXPECT_TRUE(Holds(b.memory(0), image)) << b.lines();
    return;
  }
  auto device = Device(t, held, format);
  device.knownImages = {image}; // the version block lies past the blocks the tool writes
  device.plainLine = t == 199;  // alone on its line
  Bench b(device, {image}, {"1", "AUTO"}, {}, devsim::IsUsbHidType(t));
  b.ui.oneAnswers = {255}; // bus cards: the card address dialog shows even now; "auto"
  if (powerCycled.count(t) != 0) b.events.at(3000, [&] { b.engine.powerCycle(b.clock.nowMs()); });
  // The service functions: 09 opens the way for the challenged keypads, the others start the
  // boot loader.
  if (profile.challengeAfterService)
    b.events.at(2000, [&] { b.engine.serviceEntry(b.clock.nowMs()); });
  if (profile.kind == devsim::EntryKind::Service)
    b.events.at(3000, [&] { b.engine.serviceEntry(b.clock.nowMs()); });
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode() & 0xFFu, 6u) << b.lines();
  EXPECT_TRUE(Programmed(b, image)) << b.lines();
  EXPECT_TRUE(b.session.terminateRequested());
}

INSTANTIATE_TEST_SUITE_P(SessionRun, EverySimulatedType,
                         ::testing::ValuesIn(devsim::SimulatedTypes()),
                         [](const auto& p) { return "Type" + std::to_string(p.param); });

// Every memory layout through a whole run: erase, blank check, write, the completion where
// the layout has one, verify and restart.
class EveryMemoryLayout : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(EveryMemoryLayout, IsWrittenAndVerified) {
  const std::uint32_t format = GetParam();
  const auto image = Image(12, "6.20", format);
  auto device = Device(12, Image(12, "6.16", format, 2), format);
  device.knownImages = {image};
  Bench b(device, {image}, {"1", "AUTO"});
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode() & 0xFFu, 6u) << b.lines();
  // The blocks the run writes (some layouts begin past the first blocks).
  const FormatRow* row = FormatRowFor(format);
  const auto from = static_cast<long>(row->firstBlock * 128u);
  const auto to = static_cast<long>(row->blocks * 128u);
  EXPECT_TRUE(
      std::equal(image.begin() + from, image.begin() + to, b.engine.memory().begin() + from))
      << b.lines();
}

INSTANTIATE_TEST_SUITE_P(SessionRun, EveryMemoryLayout, ::testing::ValuesIn([] {
                           std::vector<std::uint32_t> all;
                           for (const ImageFormat& f : kImageFormats)
                             all.push_back(f.imageLength);
                           return all;
                         }()),
                         [](const auto& p) {
                           char name[16];
                           std::snprintf(name, sizeof name, "Format%X", p.param);
                           return std::string(name);
                         });

// Five addresses on the bus: two expanders to update (one of them wakes late), one already up
// to date, two at one address, and one of a type no program knows.
struct FiveOnTheBus {
  std::vector<std::uint8_t> new193 = Image(193, "5.10"), new196 = Image(196, "2.10");
  std::vector<std::uint8_t> old193 = Image(193, "5.04", 0x73C0, 2),
                            old196 = Image(196, "2.04", 0x73C0, 2);
  std::vector<devsim::DeviceConfig> bus() const {
    auto late = Expander(196, 0x040, old196, new196, 2);
    late.lateWake = true;
    auto unknown = Expander(196, 0x200, old196, new196, 5);
    unknown.reportedCode = 250;
    return {Expander(193, 0x012, old193, new193, 1), late,
            Expander(196, 0x0A1, new196, new196, 3), Expander(196, 0x100, old196, new196, 4),
            Expander(196, 0x100, old196, new196, 6), unknown};
  }
};

// Whatever the collisions of the search leave on the line (each seed its own), the walk
// updates the expanders alone at their addresses and no other.
TEST(ExpanderRun, AutomaticRunUpdatesTheTickedExpandersOneAfterTheOther) {
  for (const std::uint32_t lineSeed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(lineSeed);
    FiveOnTheBus f;
    BusBench b(f.bus(), {f.new193, f.new196}, {"1", "AUTO"}, lineSeed);
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode(), 6u) << b.lines();
    EXPECT_TRUE(Holds(b.memory(0), f.new193)) << b.lines();
    EXPECT_TRUE(Holds(b.memory(1), f.new196)) << b.lines();
    EXPECT_TRUE(Holds(b.memory(3), f.old196)); // the conflict is left alone
    EXPECT_TRUE(Holds(b.memory(4), f.old196));
    EXPECT_TRUE(Holds(b.memory(5), f.old196)); // the unknown type too
    EXPECT_GT(b.bus.collisions(), 0);
    EXPECT_TRUE(b.shows("Expanders identification 1/2")) << b.lines();
    EXPECT_TRUE(b.shows("0x0012: Expander EX-193")) << b.lines();
    EXPECT_TRUE(b.shows("0x00A1: Expander EX-196")) << b.lines();
    EXPECT_FALSE(b.shows("0x0100: ")) << b.lines();
    EXPECT_EQ(b.session.run.expanderResults[0x012].result, 6);
    EXPECT_EQ(b.session.run.expanderResults[0x0A1].result, 5);
    EXPECT_EQ(b.session.run.expanderResults[0x100].typeCode, 0xFFFE);
    EXPECT_EQ(b.session.run.expanderResults[0x200].typeCode, 250);
    EXPECT_EQ(b.ui.count("many"), 0u); // nobody is asked
    // Not even the loader's warning about the incomplete set: nobody would acknowledge it.
    EXPECT_EQ(b.ui.count("box"), 0u);
  }
}

} // namespace
} // namespace isp

namespace isp {
namespace {

TEST(ExpanderRun, TheTechnicianChoosesAndSeesTheSummary) {
  FiveOnTheBus f;
  auto devices = f.bus();
  devices[0].faults.deadBlock = 3; // 0x012 never verifies; the walk goes on to 0x040
  BusBench b(devices, {f.new193, f.new196}, {"1"});
  b.ui.manyAnswers = {std::vector<int>{}, std::vector<int>{0x012, 0x040, 0x100}};
  b.ui.boxAnswers = {Answer::Ok, Answer::YesToAll};
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode(), 4u) << b.lines();
  // Nothing ticked: the dialog again.
  EXPECT_EQ(b.ui.count("many"), 2u);
  EXPECT_FALSE(Holds(b.memory(0), f.new193)) << b.lines();
  EXPECT_TRUE(Holds(b.memory(1), f.new196)) << b.lines();
  EXPECT_TRUE(Holds(b.memory(2), f.new196)); // not chosen
  const auto boxes = b.boxes();
  // One "Continue ?" with Yes to all answers the second expander's too.
  ASSERT_EQ(boxes.size(), 3u) << b.lines();
  EXPECT_EQ(boxes[0], "Continue ?");
  EXPECT_EQ(boxes[1], "0x0012: Expander EX-193 - error, not updated\r\n");
  EXPECT_EQ(boxes[2], "0x0040: Expander EX-196 - updated\r\n");
}

TEST(ExpanderRun, OlderFirmwareIsAskedOnceWithYesToAll) {
  const auto older = Image(196, "2.00"), newer = Image(196, "2.10", 0x73C0, 2);
  BusBench b({Expander(196, 0x020, newer, older, 1), Expander(196, 0x021, newer, older, 2)},
             {older}, {"1"});
  b.ui.manyAnswers = {std::vector<int>{0x020, 0x021}}; // not ticked by themselves: newer
  b.ui.boxAnswers = {Answer::Ok, Answer::YesToAll};
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode(), 6u) << b.lines();
  EXPECT_TRUE(Holds(b.memory(0), older)) << b.lines();
  EXPECT_TRUE(Holds(b.memory(1), older)) << b.lines();
  ASSERT_EQ(b.boxes().size(), 2u) << b.lines();
  EXPECT_EQ(b.boxes()[0], "Firmware version in file is older than in device.\n\nContinue ?");
}

TEST(ExpanderRun, StopDuringTheSearchEndsItAtOnce) {
  FiveOnTheBus f;
  BusBench b(f.bus(), {f.new193, f.new196}, {"1", "AUTO"});
  b.events.at(4000, [&] { b.session.programmer.IstopClick(); });
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode(), 3u) << b.lines();
  EXPECT_LT(b.clock.nowMs(), 4300u);
  EXPECT_EQ(b.session.run.end, RunEnd::Stopped);
  EXPECT_FALSE(b.shows("Reading expander versions")) << b.lines();
}

TEST(ExpanderRun, EmptyBusAndCancelledChoiceEndTheRun) {
  FiveOnTheBus f;
  {
    auto quiet = f.bus();
    for (auto& d : quiet)
      d.faults.silent = true;
    BusBench b(quiet, {f.new193, f.new196}, {"1"});
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode(), 3u) << b.lines();
    EXPECT_EQ(b.boxes(), std::vector<std::string>{"No expander was found."});
  }
  {
    BusBench b(f.bus(), {f.new193, f.new196}, {"1"});
    b.ui.manyAnswers = {std::nullopt};
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode(), 3u) << b.lines();
    EXPECT_TRUE(Holds(b.memory(0), f.old193));
    EXPECT_FALSE(b.shows("ISP module version")) << b.lines();
  }
}

} // namespace
} // namespace isp

namespace isp {
namespace {

// The lone code-199 image: with "Use RS-485" its devices are expanders on a bus, found and
// updated by address; without it the one device on the line is entered as family 30199.
TEST(ExpanderRun, LoneCode199OnTheBusWithTheRs485Option) {
  const auto image = Image(199, "6.20", 0x1947);
  auto a = Expander(199, 0x007, Image(199, "6.16", 0x1947, 2), image, 1);
  auto b2 = Expander(199, 0x0C0, Image(199, "6.16", 0x1947, 3), image, 2);
  a.format = b2.format = 0x1947;
  BusBench b({a, b2}, {image}, {});
  b.session.StartUp();
  b.ui.onPortDialog = [](PortDialog& d) {
    EXPECT_TRUE(d.rs485.visible);
    d.rs485.ticked = true;
    d.select(1);
  };
  b.ui.portAnswers = {true};
  b.ui.manyAnswers = {std::vector<int>{0x007, 0x0C0}};
  b.ui.boxAnswers = {Answer::YesToAll};
  ASSERT_TRUE(b.session.window.IprogramClick());
  EXPECT_EQ(b.session.run.resultCode & 0xFF, 6) << b.lines();
  EXPECT_TRUE(Holds(b.memory(0), image)) << b.lines();
  EXPECT_TRUE(Holds(b.memory(1), image)) << b.lines();
  EXPECT_TRUE(b.shows("0x00C0: ")) << b.lines();
  EXPECT_EQ(b.boxes(), (std::vector<std::string>{
                           "Continue ?", "0x0007: " + DeviceTypeName(199).str() +
                                             " - updated\r\n0x00C0: " + DeviceTypeName(199).str() +
                                             " - updated\r\n"}));
}

} // namespace
} // namespace isp

namespace isp {
namespace {

// Option registers that never take the unprotect send the expander back to its entry after
// every attempt; its three attempts still end it, and the walk goes on to the next expander.
TEST(ExpanderRun, AnExpanderThatKeepsAskingForARestartEndsAfterThreeAttempts) {
  const auto image = Image(196, "2.10", 0x3FFC4);
  auto stubborn = Expander(196, 0x030, Image(196, "2.04", 0x3FFC4, 2), image, 1);
  stubborn.format = 0x3FFC4;
  stubborn.protectedMemory = true;
  stubborn.faults.stubbornProtection = 1000;
  auto good = Expander(196, 0x031, Image(196, "2.04", 0x3FFC4, 3), image, 2);
  good.format = 0x3FFC4;
  BusBench b({stubborn, good}, {image}, {"1", "AUTO"});
  // Far beyond three attempts: a walk that still runs then never ends by itself.
  b.events.at(30u * 60u * 1000u, [&] { b.session.programmer.IstopClick(); });
  b.session.StartUp();
  EXPECT_NE(b.session.run.end, RunEnd::Stopped) << b.lines();
  EXPECT_EQ(b.session.exitCode(), 4u) << b.lines();
  EXPECT_EQ(b.session.run.expanderResults[0x030].result, 4);
  EXPECT_EQ(b.session.run.expanderResults[0x031].result, 6);
  EXPECT_TRUE(Holds(b.memory(1), image)) << b.lines();
  // The unprotect that sends it back, once an attempt.
  const std::string unprotect = Link::BuildBusFrame(
      0x030, std::string_view("\xB1\x45\x67\x01\x23\xCD\xEF\x89\xAB\x45\x67\x01\x23\xCD\xEF\x89\xAB"
                              "\xBB\x00\x00\x00\x03\xD9",
                              23));
  const std::string& sent = b.sim.hostLog();
  std::size_t unprotects = 0;
  for (auto at = sent.find(unprotect); at != std::string::npos; at = sent.find(unprotect, at + 1))
    ++unprotects;
  EXPECT_EQ(unprotects, 3u);
}

} // namespace
} // namespace isp

namespace isp {
namespace {

// Every expander holds a newer firmware than the packages: nothing is ticked. Whoever cannot
// tick one (the automatic modes, a terminal nobody answers) ends the run once, with its own
// word, instead of being shown the same list forever; full-auto then ends the program.
TEST(ExpanderRun, NothingToTickEndsTheRunWithoutAskingAgain) {
  const auto older = Image(196, "2.00"), newer = Image(196, "2.10", 0x73C0, 2);
  const struct {
    std::vector<std::string> args;
    bool person;
    std::size_t asked; // the choice reaching the front end
    bool terminates;
  } cases[] = {
      {{"1", "AUTO"}, true, 0, false},
      {{"1", "FULLAUTO"}, true, 0, true},
      {{"1"}, false, 1, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args.size() > 1 ? k.args[1] : "no terminal");
    BusBench b({Expander(196, 0x020, newer, older, 1), Expander(196, 0x021, newer, older, 2)},
               {older}, k.args);
    b.ui.attended = k.person;
    b.ui.manyAnswers = {std::vector<int>{}, std::vector<int>{}, std::vector<int>{}};
    b.session.StartUp();
    EXPECT_EQ(b.session.exitCode(), 4u) << b.lines();
    EXPECT_STREQ(b.session.exitWord(), "nothing to update");
    EXPECT_TRUE(b.shows("No expander to update")) << b.lines();
    EXPECT_EQ(b.ui.count("many"), k.asked);
    EXPECT_EQ(b.session.terminateRequested(), k.terminates);
    EXPECT_TRUE(Holds(b.memory(0), newer));
  }
}

// Full-auto ends the program after the walk, also when no expander was updated.
TEST(ExpanderRun, FullAutoEndsAfterAWalkWhereEveryExpanderFailed) {
  FiveOnTheBus f;
  auto a = Expander(193, 0x012, f.old193, f.new193, 1);
  auto late = Expander(196, 0x040, f.old196, f.new196, 2);
  late.lateWake = true;
  a.faults.deadBlock = late.faults.deadBlock = 3;
  BusBench b({a, late}, {f.new193, f.new196}, {"1", "FULLAUTO"});
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode(), 4u) << b.lines();
  EXPECT_STREQ(b.session.exitWord(), "failed");
  EXPECT_EQ(b.session.run.expanderResults[0x012].result, 4);
  EXPECT_EQ(b.session.run.expanderResults[0x040].result, 4);
  EXPECT_TRUE(b.session.terminateRequested());
}

} // namespace
} // namespace isp
