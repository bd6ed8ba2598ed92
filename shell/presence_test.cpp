// A station's presence checks against the simulated fixture, on the virtual clock: a device is
// found whatever state it is in, and left as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "package/container.h"
#include "package/sample_image.h"
#include "run/entry_table.h"
#include "run/result.h"
#include "shell/session.h"
#include "testsupport/virtual.h"
#include "tools/devsim/fixture.h"
#include "tools/devsim/profiles.h"
#include "tools/devsim/sim_hid.h"
#include "tools/devsim/sim_serial.h"

namespace isp {
namespace {

class NoTcp final : public TcpSystem {
public:
  std::unique_ptr<TcpConnection> connect(const std::string&, std::uint16_t) override {
    return nullptr;
  }
};

class NoHid final : public HidSystem {
public:
  std::vector<HidDeviceInfo> enumerate() override { return {}; }
  std::unique_ptr<HidDevice> open(const HidDeviceInfo&) override { return nullptr; }
  void setChangeHandler(std::function<void(const HidChange&)>) override {}
};

std::vector<std::uint8_t> Image(std::uint16_t code, const std::string& version,
                                std::uint32_t format = 0x1947, std::uint32_t seed = 1) {
  SampleImageSpec spec;
  spec.imageLength = format;
  spec.kind = 3;
  spec.code = code;
  spec.version = version;
  spec.description = "FIXTURE PANEL";
  spec.seed = seed;
  return MakeSampleImage(spec);
}

std::string Packed(const std::vector<std::uint8_t>& image) {
  static int n = 0;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("isp-presence-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
  std::filesystem::create_directories(dir);
  const std::vector<std::vector<std::uint8_t>> images{image};
  const auto packed = AppendPackages(std::vector<std::uint8_t>(64, 0x90), images);
  std::ofstream(dir / "isp", std::ios::binary)
      .write(reinterpret_cast<const char*>(packed.data()),
             static_cast<std::streamsize>(packed.size()));
  return (dir / "isp").string();
}

devsim::DeviceConfig Kind(std::uint16_t type, std::uint32_t format = 0x1947) {
  devsim::DeviceConfig d;
  d.type = type;
  d.format = format;
  d.memory = Image(type, "6.15", format, 7);
  d.knownImages = {Image(type, "6.20", format)}; // what it reports once written
  d.plainLine = type == 199;                     // alone on its line
  return d;
}

// One fixture on COM1; sessions for checks and for runs share its platform.
struct Station {
  explicit Station(std::uint16_t type, std::uint32_t format = 0x1947)
      : fixture(Kind(type, format)),
        sim(fixture, clock, "COM1"), platform{clock, events, random, sim, hid, tcp, ui},
        exe(Packed(Image(type, "6.20", format))) {
    clock.onAdvance([this](std::uint32_t now) { sim.pump(now); });
  }
  ~Station() { std::filesystem::remove_all(std::filesystem::path(exe).parent_path()); }

  Presence check(PresenceLook look = PresenceLook::Arrival, const std::string& port = "1") {
    Session s(platform, {}, exe, {port, "FULLAUTO"});
    if (!s.prepareChecks()) return Presence::NotOne;
    return s.checkPresence(look).presence;
  }
  // As the station looks: a while after the run, then again after each look.
  Presence stays(PresenceLook look = PresenceLook::Stay) {
    wait(2000);
    return check(look);
  }
  int run() {
    Session s(platform, {}, exe, {"1", "FULLAUTO"});
    s.StartUp();
    return static_cast<int>(s.exitCode() & 0xFFu);
  }
  // Lets the device's own time pass (its application starting after a restart).
  void wait(std::uint32_t ms) { clock.advance(ms); }

  test::VirtualClock clock{1000};
  test::VirtualEventLoop events{clock};
  test::SeqRandom random{3};
  test::ScriptedUi ui;
  NoHid hid;
  NoTcp tcp;
  devsim::Fixture fixture;
  devsim::SimSerialSystem sim;
  Platform platform;
  std::string exe;
};

TEST(Presence, FindsADeviceAndLeavesItRunningItsApplication) {
  Station st(19);
  EXPECT_EQ(st.check(), Presence::Silent);
  st.fixture.putOn(st.clock.nowMs());
  st.wait(4000); // its application runs
  EXPECT_EQ(st.check(), Presence::Answered);
  st.wait(500);
  ASSERT_NE(st.fixture.device(), nullptr);
  EXPECT_EQ(st.fixture.device()->mode(), devsim::Engine::Mode::App);
  EXPECT_EQ(st.fixture.device()->erases(), 0);
  EXPECT_EQ(st.check(), Presence::Answered); // still there, still unchanged
  EXPECT_EQ(st.fixture.device()->erases(), 0);
  // ... and its run enters it as if nobody had looked.
  EXPECT_EQ(st.run(), 6);
  EXPECT_EQ(st.fixture.device()->erases(), 1);
  EXPECT_EQ(st.stays(), Presence::Answered);
  EXPECT_EQ(st.stays(), Presence::Answered);
  st.fixture.takeOff();
  EXPECT_EQ(st.stays(), Presence::Silent);
  EXPECT_EQ(st.check(), Presence::Silent);
  EXPECT_EQ(st.check(PresenceLook::Arrival, "2"), Presence::PortGone);
}

// Switched on while the tool spoke, a boot loader waits in silence; one a run left erased greets
// from its loader; one a run failed on waits in its loader: each is found, and found again.
TEST(Presence, FindsBootLoadersThatWaitGreetOrHeardTheToolStarting) {
  Station st(19);
  st.events.at(st.clock.nowMs() + 300, [&] { st.fixture.putOn(st.clock.nowMs()); });
  const Presence during = st.check();
  EXPECT_TRUE(during == Presence::Answered || st.check() == Presence::Answered);
  EXPECT_EQ(st.run(), 6);

  st.fixture.putOn(st.clock.nowMs(), devsim::Fixture::Put::Blank);
  EXPECT_EQ(st.check(), Presence::Answered);
  EXPECT_EQ(st.check(), Presence::Answered);

  st.fixture.putOn(st.clock.nowMs(), devsim::Fixture::Put::Failing);
  st.wait(4000);
  EXPECT_EQ(st.run(), 4);
  const int erases = st.fixture.device()->erases();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(st.stays(), Presence::Answered) << i;
  EXPECT_EQ(st.fixture.device()->erases(), erases);
  // Put on again (switched off and on), it is the next device to run: found, and run.
  st.fixture.device()->powerCycle(st.clock.nowMs());
  EXPECT_EQ(st.check(), Presence::Answered);
  EXPECT_EQ(st.run(), 4);
}

// A device put on at any moment of a look (its boot loader greeting, its power-on window, its
// application starting) is found by that look or the next, and its run then writes it. (Type 1
// put on 1.4 s into a look is still left in its boot loader: see the architecture's station.)
TEST(Presence, ADevicePutOnDuringALookIsWrittenByItsRun) {
  for (const std::uint16_t t : {std::uint16_t{19}}) {
    for (std::uint32_t at = 0; at <= 8000; at += 100) {
      Station st(t);
      st.events.at(st.clock.nowMs() + at, [&] { st.fixture.putOn(st.clock.nowMs()); });
      Presence found = Presence::Silent;
      for (int looks = 0; looks < 4 && found != Presence::Answered; ++looks)
        found = st.check();
      ASSERT_EQ(found, Presence::Answered) << "type " << t << " put on at " << at;
      EXPECT_EQ(st.run(), 6) << "type " << t << " put on at " << at;
    }
  }
}

// Every type the simulator plays on a serial line: found, found still there after its run,
// and left so that its run programs it; gone once taken off. Devices that only a power cycle,
// a person's service functions or a bus search bring into their boot loaders are left to
// their runs.
class EverySerialType : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(EverySerialType, IsFoundAndLeftForItsRun) {
  const std::uint16_t t = GetParam();
  Station st(t);
  const Presence empty = st.check();
  if (devsim::IsExpanderType(t) && t != 199) {
    EXPECT_EQ(empty, Presence::NotOne);
    return;
  }
  if (empty == Presence::FoundByRun) return;
  ASSERT_EQ(empty, Presence::Silent);
  st.fixture.putOn(st.clock.nowMs());
  st.wait(4000);
  EXPECT_EQ(st.check(), Presence::Answered);
  EXPECT_EQ(st.fixture.device()->blocksWritten(), 0);
  EXPECT_EQ(st.run(), 6);
  const int written = st.fixture.device()->blocksWritten();
  EXPECT_GT(written, 0);
  EXPECT_EQ(st.stays(), Presence::Answered);
  EXPECT_EQ(st.stays(), Presence::Answered);
  EXPECT_EQ(st.fixture.device()->blocksWritten(), written);
  st.fixture.takeOff();
  EXPECT_EQ(st.stays(), Presence::Silent);
  // One its run failed on stays in its boot loader, at whatever speed the run left it: still
  // there, and not written again by a look (nor by the next device's: a boot loader that
  // takes no start command is not found without a run, and counts as gone).
  st.fixture.putOn(st.clock.nowMs(), devsim::Fixture::Put::Failing);
  st.wait(4000);
  ASSERT_EQ(st.check(), Presence::Answered);
  EXPECT_EQ(st.run(), 4);
  const int erases = st.fixture.device()->erases();
  const Presence stays = SendsStartCommand(t) ? Presence::Answered : Presence::Silent;
  EXPECT_EQ(st.stays(PresenceLook::StayFailed), stays);
  EXPECT_EQ(st.stays(PresenceLook::StayFailed), stays);
  st.check(); // the next device's look
  EXPECT_EQ(st.fixture.device()->erases(), erases);
  st.fixture.takeOff();
  EXPECT_EQ(st.stays(PresenceLook::StayFailed), Presence::Silent);
}

std::vector<std::uint16_t> SerialTypes() {
  std::vector<std::uint16_t> types;
  for (const std::uint16_t t : devsim::SimulatedTypes())
    if (!devsim::IsUsbHidType(t)) types.push_back(t);
  return types;
}

INSTANTIATE_TEST_SUITE_P(Presence, EverySerialType, ::testing::ValuesIn(SerialTypes()),
                         [](const auto& p) { return "Type" + std::to_string(p.param); });

} // namespace
} // namespace isp
