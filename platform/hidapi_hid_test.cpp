/*
 * Tests the descriptor parser on small byte sequences, and the device system against a fake call
 * table under a virtual clock. The fake keeps devices, queued input and written reports in plain
 * members that a test edits directly. The rig then advances time in steps, so the system's own
 * timers do the reading and looking. Counts of opens and closes show whether each handle is
 * released exactly once.
 */
#include "platform/hidapi_hid.h"

#include <gtest/gtest.h>

#include <deque>
#include <list>
#include <map>

#include "testsupport/virtual.h"

namespace isp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each expected length is the longest output report in whole bytes plus one for the ID, so 31 and
// 132 bytes give 133. With no complete Output item the result stays 0, without the extra byte.
TEST(HidReportDescriptor, LongestOutputReportWithItsId) {
  struct Case {
    const char* what;
    Bytes descriptor;
    std::size_t length;
  };
  const Case cases[] = {
      // Report ID 1: 63 bytes out (and 63 in, which do not count).
      {"numbered",
       {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08,
        0x95, 0x3F, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xC0},
       64},
      {"unnumbered, written with a leading 0", {0x75, 0x08, 0x95, 0x40, 0x91, 0x02}, 65},
      // ID 1 with 31 bytes, ID 2 with 132 (a two-byte count).
      {"two reports",
       {0x85, 0x01, 0x75, 0x08, 0x95, 0x1F, 0x91, 0x02, 0x85, 0x02, 0x96, 0x84, 0x00, 0x91, 0x02},
       133},
      // Push keeps 8 bits x 16; the pushed-over count of 100 is gone after Pop.
      {"push and pop", {0x75, 0x08, 0x95, 0x10, 0xA4, 0x95, 0x64, 0xB4, 0x91, 0x02}, 17},
      {"a long item skipped",
       {0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x75, 0x08, 0x95, 0x04, 0x91, 0x02},
       5},
      {"input only", {0x75, 0x08, 0x95, 0x40, 0x81, 0x02}, 0},
      {"cut short", {0x75, 0x08, 0x96, 0x40}, 0},
      {"empty", {}, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OutputReportLength(c.descriptor), c.length) << c.what;
}

// hidapi as the tests want it: devices by path, queued input reports, recorded writes.
struct FakeHidApi {
  std::vector<HidDeviceInfo> present;
  std::map<std::string, std::deque<Bytes>> input;
  std::map<std::string, std::size_t> reportLength;
  // Paths whose reads and writes fail. This is separate from the list of present devices, so a
  // test that pulls a device changes both.
  std::set<std::string> gone;
  std::vector<Bytes> written;
  // A list keeps its elements in place as it grows, so the pointers given out as handles stay
  // valid.
  std::list<std::string> handles; // each open handle names its path
  int opens = 0, closes = 0;

  HidApiCalls calls() {
    HidApiCalls c;
    c.enumerate = [this] { return present; };
    c.open = [this](const std::string& path) -> void* {
      for (auto& d : present)
        if (d.path == path) {
          ++opens;
          return &handles.emplace_back(path);
        }
      return nullptr;
    };
    // Counts without checking the handle, so closing one twice shows up as a higher number.
    c.close = [this](void*) { ++closes; };
    c.write = [this](void* h, const std::uint8_t* data, std::size_t size) {
      if (gone.count(*static_cast<std::string*>(h)) != 0) return -1;
      written.emplace_back(data, data + size);
      return static_cast<int>(size);
    };
    c.read = [this](void* h, std::uint8_t* data, std::size_t size) {
      const std::string& path = *static_cast<std::string*>(h);
      if (gone.count(path) != 0) return -1;
      auto& q = input[path];
      // An empty queue answers 0, which ends the system's read loop for this tick.
      if (q.empty()) return 0;
      const Bytes r = q.front();
      q.pop_front();
      const std::size_t n = std::min(size, r.size());
      std::copy_n(r.begin(), n, data);
      return static_cast<int>(n);
    };
    // A path without an entry yields 0, which makes the system fall back to its default length.
    c.outputReportLength = [this](const std::string& path) { return reportLength[path]; };
    return c;
  }
};

struct HidRig {
  FakeHidApi api;
  test::VirtualClock clock;
  test::VirtualEventLoop events{clock};
  // Declared last and so destroyed first: its calls point into api, and its destructor removes
  // timers from events.
  std::unique_ptr<HidapiSystem> hid;
  HidRig() {
    api.present = {{"/dev/hidraw3", 0x3A5C, 105, "Module", "S1", "Maker"},
                   {"/dev/hidraw4", 0x046D, 0xC077, "Mouse", "", "Other"}};
    api.reportLength["/dev/hidraw3"] = 64;
    hid = std::make_unique<HidapiSystem>(events, api.calls());
  }
  // Goes one millisecond at a time and processes events after each, so periodic timers come due in
  // order instead of after one large jump.
  void run(std::uint32_t ms) {
    for (std::uint32_t t = 0; t < ms; ++t) {
      clock.advance(1);
      events.processPending();
    }
  }
};

TEST(HidapiSystem, ReportsArriveInOrderFromPendingEventsOnly) {
  HidRig r;
  const auto list = r.hid->enumerate();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].vendorId, 0x3A5C);
  EXPECT_EQ(list[0].product, "Module");
  auto dev = r.hid->open(list[0]);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->outputReportLength(), 64u);
  // The second device has no length entry, so the default applies. The temporary is closed at the
  // end of this statement, while the first device keeps the read timer running.
  EXPECT_EQ(r.hid->open(list[1])->outputReportLength(), HidapiSystem::kDefaultReportLength);

  std::vector<Bytes> got;
  dev->setInputHandler([&](const Bytes& b) { got.push_back(b); });
  r.api.input["/dev/hidraw3"] = {{1, 0x80, 'O', 'K'}, {2, 'x'}};
  EXPECT_TRUE(got.empty()); // nothing outside processPending
  // One read tick is enough for both reports, since a device is read until its queue is empty.
  r.run(HidapiSystem::kReadEveryMs);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Bytes{1, 0x80, 'O', 'K'}));
  EXPECT_EQ(got[1], (Bytes{2, 'x'}));

  EXPECT_TRUE(dev->writeReport({1, 0, 'Y'}));
  EXPECT_EQ(r.api.written.back(), (Bytes{1, 0, 'Y'}));
  dev.reset();
  EXPECT_EQ(r.api.closes, 2); // the other one closed right after its look
}

TEST(HidapiSystem, AGoneDeviceFailsItsWritesAndArrivalsAreNoticed) {
  HidRig r;
  int changes = 0;
  r.hid->setChangeHandler([&] { ++changes; });
  auto dev = r.hid->open(r.hid->enumerate()[0]);
  ASSERT_NE(dev, nullptr);
  // Two looks pass without a change; the devices present when the handler was set do not count.
  r.run(2 * HidapiSystem::kLookEveryMs);
  EXPECT_EQ(changes, 0);

  // Pulled: reads fail, the handle is closed once, writes fail from then on.
  r.api.gone.insert("/dev/hidraw3");
  r.api.present.erase(r.api.present.begin());
  // Long enough for many read ticks and one look, so the failed read closes the handle and the
  // missing path is reported once.
  r.run(HidapiSystem::kLookEveryMs);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(r.api.closes, 1);
  EXPECT_FALSE(dev->writeReport({1, 0}));
  dev.reset();
  // The handle was already closed by the failed read, so destroying the device adds no second
  // close.
  EXPECT_EQ(r.api.closes, 1);

  // Same serial number but a new path: the path is what counts as an arrival.
  r.api.present.push_back({"/dev/hidraw5", 0x3A5C, 105, "Module", "S1", "Maker"});
  r.run(HidapiSystem::kLookEveryMs);
  EXPECT_EQ(changes, 2);
}

TEST(HidapiSystem, AHandlerMayCloseItsDevice) {
  HidRig r;
  auto dev = r.hid->open(r.hid->enumerate()[0]);
  int seen = 0;
  dev->setInputHandler([&](const Bytes&) {
    ++seen;
    dev.reset(); // a Stop while reports are still waiting
  });
  r.api.input["/dev/hidraw3"] = {{1}, {2}, {3}};
  // Three ticks would allow further reads, but the first report destroys the device, so the other
  // two are never delivered.
  r.run(HidapiSystem::kReadEveryMs * 3);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(r.api.closes, 1);
}

TEST(HidapiSystem, ADeviceMayOutliveItsSystem) {
  HidRig r;
  auto dev = r.hid->open(r.hid->enumerate()[0]);
  r.hid.reset();
  dev.reset();
  // The device closes its handle through its own copy of the close call, which still reaches the
  // fake in the rig.
  EXPECT_EQ(r.api.closes, 1);
}

} // namespace
} // namespace isp
