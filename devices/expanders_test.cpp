// The bus search against a simulated RS-485 bus of expanders on the virtual clock.
#include "devices/expanders.h"

#include <gtest/gtest.h>

#include <map>

#include "devices/test_rig.h"
#include "tools/devsim/expander_bus.h"

namespace isp::test {
namespace {

struct BusRig {
  explicit BusRig(const std::vector<devsim::DeviceConfig>& expanders, std::uint32_t seed = 1)
      : bus(expanders, seed) {
    serial = std::make_unique<devsim::SimSerialSystem>(bus, clock, "COM1");
    clock.onAdvance([this](std::uint32_t now) { serial->pump(now); });
    port = std::make_unique<SerialPort>(*serial, clock, events);
    target.deviceType = 193;
    link = std::make_unique<Link>(*port, clock, events, target);
    panel.setGeometry({60, 40, 1, 1});
    panel.LXinit();
    image.effectiveCode = 193;
    port->setChosenPort("COM1");
    ctx = std::make_unique<DeviceContext>(
        DeviceContext{*link, *port, panel, ui, image, run, random, clock});
    link->restartClock();
    port->RSinit(3, 'N'); // 38400
  }
  // Bus frames the tool sent to the address whose payload starts with these bytes.
  int frames(std::uint16_t address, const std::string& start) const {
    const std::string& log = serial->hostLog();
    const std::string head = Link::BuildBusFrame(address, start).substr(0, 4);
    int n = 0;
    for (std::size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1))
      if (log.compare(at + 6, start.size(), start) == 0) ++n;
    return n;
  }

  VirtualClock clock{1000};
  VirtualEventLoop events{clock};
  SeqRandom random{7};
  ScriptedUi ui;
  devsim::ExpanderBus bus;
  std::unique_ptr<devsim::SimSerialSystem> serial;
  std::unique_ptr<SerialPort> port;
  LinkTarget target;
  std::unique_ptr<Link> link;
  StatusPanel panel;
  ImageStore image;
  RunState run;
  std::unique_ptr<DeviceContext> ctx;
};

devsim::DeviceConfig At(std::uint16_t address, std::uint16_t type = 196, std::uint32_t seed = 1) {
  devsim::DeviceConfig d;
  d.type = type;
  d.busAddress = address;
  d.memory = MakeImage(0x73C0, seed);
  d.faults.seed = seed;
  return d;
}

TEST(ExpanderScan, SparseBusIsSearchedWithAFewDozenQueries) {
  BusRig rig({At(0x012)});
  ExpanderTable table = NewExpanderTable();
  rig.link->setBusAddress(kBusEverybody);
  ScanBus(*rig.ctx, "Expanders identification 1/2", table, kFirstScan);
  for (std::uint16_t a = 0; a < kBusAddresses; ++a)
    EXPECT_EQ(table[a].code, a == 0x012 ? kExpanderUnidentified : kExpanderNobody) << a;
  // Two groups a level; the one without the expander is asked three times.
  EXPECT_EQ(rig.frames(kBusEverybody, std::string(1, static_cast<char>(kFirstScan))), 10 * (1 + 3));
}

TEST(ExpanderScan, ConflictLateAnswererAndVersionsAreTold) {
  auto late = At(0x2A0, 201, 4);
  late.lateWake = true;
  auto unknown = At(0x3FF, 196, 5);
  unknown.reportedCode = 250;
  BusRig rig({At(0x012, 196, 1), At(0x100, 196, 2), At(0x100, 196, 3), late, unknown});
  ExpanderTable table = NewExpanderTable();
  int counter = 0;
  ASSERT_TRUE(FindExpanders(*rig.ctx, table, counter));
  EXPECT_EQ(table[0x012].code, 196);
  EXPECT_EQ(table[0x100].code, kExpanderConflict);
  EXPECT_EQ(table[0x2A0].code, 201);
  EXPECT_EQ(table[0x3FF].code, 250);
  int found = 0;
  for (const ExpanderEntry& e : table)
    found += e.code != kExpanderNobody ? 1 : 0;
  EXPECT_EQ(found, 4);
  // The version block of the image it holds; none read for the conflict.
  std::array<std::uint8_t, 64> block{};
  const auto& memory = rig.bus.expander(0).memory();
  std::copy_n(memory.begin() + FormatByImageLength(0x73C0)->blockAt, 64, block.begin());
  EXPECT_EQ(table[0x012].versionText.str(), ParseVersionBlock(block).versionText.str());
  EXPECT_TRUE(table[0x100].versionText.empty());
  EXPECT_FALSE(table[0x2A0].versionText.empty());
  // Found late: every application restarted, then the wake bytes to its address alone.
  EXPECT_EQ(rig.frames(kBusEverybody, "\xF4"), 2);
  EXPECT_EQ(rig.frames(0x2A0, "\xA4"), 5);
}

// Boot loaders that go back to their applications unless wake bytes or queries keep coming:
// the ten wake bytes carry them to the second scan, so nobody is late; and three expanders
// that take the wake byte only after a restart are each found by the late pass.
TEST(ExpanderScan, WakeBytesKeepTheBootLoadersAndEveryLateWakerIsFound) {
  std::vector<devsim::DeviceConfig> bus{At(0x010, 193, 1), At(0x011, 196, 2), At(0x2F0, 201, 3)};
  for (const std::uint16_t a : {std::uint16_t{0x020}, std::uint16_t{0x180}, std::uint16_t{0x3C1}}) {
    bus.push_back(At(a, 197, a));
    bus.back().lateWake = true;
  }
  BusRig rig(bus);
  ExpanderTable table = NewExpanderTable();
  int counter = 0;
  ASSERT_TRUE(FindExpanders(*rig.ctx, table, counter));
  for (const auto& d : bus)
    EXPECT_EQ(table[d.busAddress].code, d.type) << d.busAddress;
  // The third late waker was past its seconds after the restart: restarted once more.
  EXPECT_EQ(rig.frames(kBusEverybody, "\xF4"), 4);
  const std::map<std::uint16_t, int> wakes{{0x020, 5}, {0x180, 5}, {0x3C1, 10}};
  for (const auto& d : bus)
    EXPECT_EQ(rig.frames(d.busAddress, "\xA4"), d.lateWake ? wakes.at(d.busAddress) : 0)
        << d.busAddress;
}

// A crowded bus where answers run into each other at every scan: for every seed of the line,
// each expander alone at its address is found with its own type, each shared address is a
// conflict, and nothing is found where nobody is.
TEST(ExpanderScan, CollisionsNeverGiveAWrongIdentity) {
  std::vector<devsim::DeviceConfig> bus;
  std::map<std::uint16_t, std::uint16_t> want; // address: code
  std::uint32_t seed = 10;
  for (const int a : {0x001, 0x002, 0x003, 0x040, 0x041, 0x155, 0x2AA, 0x3FE}) {
    const auto address = static_cast<std::uint16_t>(a);
    bus.push_back(At(address, static_cast<std::uint16_t>(193 + a % 15), ++seed));
    want[address] = bus.back().type;
  }
  for (const int a : {0x004, 0x200}) {
    const auto address = static_cast<std::uint16_t>(a);
    // The same type and firmware: only the value each answer carries differs.
    bus.push_back(At(address, 196, ++seed));
    bus.push_back(bus.back());
    bus.back().faults.seed = ++seed;
    want[address] = kExpanderConflict;
  }
  auto late = At(0x0F0, 201, ++seed);
  late.lateWake = true;
  bus.push_back(late);
  want[0x0F0] = 201;
  for (std::uint32_t lineSeed = 1; lineSeed <= 6; ++lineSeed) {
    SCOPED_TRACE(lineSeed);
    BusRig rig(bus, lineSeed);
    ExpanderTable table = NewExpanderTable();
    int counter = 0;
    ASSERT_TRUE(FindExpanders(*rig.ctx, table, counter));
    EXPECT_GT(rig.bus.collisions(), 20);
    for (std::uint16_t a = 0; a < kBusAddresses; ++a) {
      const auto it = want.find(a);
      EXPECT_EQ(table[a].code, it == want.end() ? kExpanderNobody : it->second) << a;
    }
  }
}

} // namespace
} // namespace isp::test
