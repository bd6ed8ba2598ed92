#include "platform/hidapi_hid.h"

#include <gtest/gtest.h>

#include <deque>
#include <list>
#include <map>
#include <set>
#include <utility>

#include "testsupport/virtual.h"

namespace isp {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(HidReportDescriptor, EachOutputReportAtItsOwnLength) {
  using Lengths = std::map<std::uint8_t, std::size_t>;
  struct Case {
    const char* what;
    Bytes descriptor;
    bool numbered;
    Lengths output; // with the ID byte
  };
  const Case cases[] = {
      // Report ID 1: 63 bytes out (and 63 in, which do not count).
      {"numbered",
       {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08,
        0x95, 0x3F, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xC0},
       true,
       {{1, 64}}},
      {"unnumbered, written with a leading 0",
       {0x75, 0x08, 0x95, 0x40, 0x91, 0x02},
       false,
       {{0, 65}}},
      // ID 1 with 32 bytes, ID 2 with 132 (a two-byte count): each its own length.
      {"two reports",
       {0x85, 0x01, 0x75, 0x08, 0x95, 0x20, 0x91, 0x02, 0x85, 0x02, 0x96, 0x84, 0x00, 0x91, 0x02},
       true,
       {{1, 33}, {2, 133}}},
      // Push keeps 8 bits x 16; the pushed-over count of 100 is gone after Pop.
      {"push and pop",
       {0x75, 0x08, 0x95, 0x10, 0xA4, 0x95, 0x64, 0xB4, 0x91, 0x02},
       false,
       {{0, 17}}},
      {"a long item skipped",
       {0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x75, 0x08, 0x95, 0x04, 0x91, 0x02},
       false,
       {{0, 5}}},
      {"input only, numbered", {0x85, 0x03, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02}, true, {}},
      {"cut short", {0x75, 0x08, 0x96, 0x40}, false, {}},
      {"empty", {}, false, {}},
  };
  for (const auto& c : cases) {
    const ReportLayout l = ParseReportDescriptor(c.descriptor);
    EXPECT_EQ(l.numbered, c.numbered) << c.what;
    EXPECT_EQ(l.output, c.output) << c.what;
  }
}

// The system as the tests want it: devices by path, queued input reports, recorded writes,
// nodes that refuse this user, and the kernel's event queue.
struct FakeHidApi {
  std::vector<HidDeviceInfo> present;
  std::map<std::string, std::deque<Bytes>> input;
  std::map<std::string, ReportLayout> layouts;
  std::set<std::string> gone;
  std::set<std::string> denied;
  std::vector<Bytes> written;
  std::list<std::string> handles; // each open handle names its path
  bool kernelEvents = true;
  std::vector<HidChange> events;
  int opens = 0, closes = 0;

  // The kernel's view: the node goes, and its events are queued as they happen.
  void unplug(const std::string& path) {
    gone.insert(path);
    std::erase_if(present, [&](const HidDeviceInfo& d) { return d.path == path; });
    events.push_back({HidChange::Kind::Left, path});
  }
  void plug(HidDeviceInfo d) {
    gone.erase(d.path);
    events.push_back({HidChange::Kind::Arrived, d.path});
    present.push_back(std::move(d));
  }

  HidApiCalls calls() {
    HidApiCalls c;
    c.enumerate = [this] { return present; };
    c.open = [this](const std::string& path, HidOpenFailure& why) -> void* {
      if (denied.count(path) != 0) {
        why = {HidOpenError::NoAccess, 13, path};
        return nullptr;
      }
      for (auto& d : present)
        if (d.path == path) {
          ++opens;
          return &handles.emplace_back(path);
        }
      why = {HidOpenError::Gone, 2, path};
      return nullptr;
    };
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
      if (q.empty()) return 0;
      const Bytes r = q.front();
      q.pop_front();
      const std::size_t n = std::min(size, r.size());
      std::copy_n(r.begin(), n, data);
      return static_cast<int>(n);
    };
    c.reportLayout = [this](const std::string& path) -> std::optional<ReportLayout> {
      const auto it = layouts.find(path);
      if (it == layouts.end()) return std::nullopt;
      return it->second;
    };
    c.watch = [this] { return kernelEvents; };
    c.changes = [this] { return std::exchange(events, {}); };
    c.unwatch = [] {};
    return c;
  }
};

struct HidRig {
  FakeHidApi api;
  test::VirtualClock clock;
  test::VirtualEventLoop events{clock};
  std::unique_ptr<HidapiSystem> hid;
  std::vector<std::string> told; // "+path" and "-path", in order
  explicit HidRig(bool kernelEvents = true) {
    api.present = {{"/dev/hidraw3", 0x3A5C, 105, "Module", "S1", "Maker"},
                   {"/dev/hidraw4", 0x046D, 0xC077, "Mouse", "", "Other"}};
    api.layouts["/dev/hidraw3"] = {true, {{1, 33}, {2, 133}}};
    api.kernelEvents = kernelEvents;
    hid = std::make_unique<HidapiSystem>(events, api.calls());
  }
  void listen() {
    hid->setChangeHandler([this](const HidChange& c) {
      told.push_back((c.kind == HidChange::Kind::Arrived ? "+" : "-") + c.path);
    });
  }
  void run(std::uint32_t ms) {
    for (std::uint32_t t = 0; t < ms; ++t) {
      clock.advance(1);
      events.processPending();
    }
  }
};

TEST(HidapiSystem, ReportsArriveInOrderFromPendingEventsOnly) {
  HidRig r;
  // A device with two top-level collections is listed by the library once for each.
  r.api.present.push_back(r.api.present.front());
  const auto list = r.hid->enumerate();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].vendorId, 0x3A5C);
  EXPECT_EQ(list[0].product, "Module");
  EXPECT_EQ(list[1].path, "/dev/hidraw4");
  auto dev = r.hid->open(list[0]);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->outputReportLength(1), 33u);
  EXPECT_EQ(dev->outputReportLength(2), 133u);
  EXPECT_EQ(dev->outputReportLength(3), 0u);
  EXPECT_TRUE(dev->numberedReports());
  // No descriptor to read: a full-speed report, numbered.
  EXPECT_EQ(r.hid->open(list[1])->outputReportLength(1), HidapiSystem::kDefaultReportLength);

  std::vector<Bytes> got;
  dev->setInputHandler([&](const Bytes& b) { got.push_back(b); });
  r.api.input["/dev/hidraw3"] = {{1, 0x80, 'O', 'K'}, {2, 'x'}};
  EXPECT_TRUE(got.empty()); // nothing outside processPending
  r.run(HidapiSystem::kReadEveryMs);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Bytes{1, 0x80, 'O', 'K'}));
  EXPECT_EQ(got[1], (Bytes{2, 'x'}));

  EXPECT_TRUE(dev->writeReport({1, 0, 'Y'}));
  EXPECT_EQ(r.api.written.back(), (Bytes{1, 0, 'Y'}));
  dev.reset();
  EXPECT_EQ(r.api.closes, 2); // the other one closed right after its look
}

// A restarting device is back on the same node long before an enumeration would see it gone:
// only the kernel's own events show its leave and its return, in order.
TEST(HidapiSystem, LeaveAndReturnOnTheSameNodeAreToldInOrder) {
  for (const bool kernelEvents : {true, false}) {
    SCOPED_TRACE(kernelEvents);
    HidRig r(kernelEvents);
    r.listen();
    auto dev = r.hid->open(r.hid->enumerate()[0]);
    const HidDeviceInfo info = r.api.present.front();
    r.run(HidapiSystem::kLookEveryMs);
    r.api.unplug(info.path);
    r.api.plug(info);
    r.run(2 * HidapiSystem::kLookEveryMs);
    if (kernelEvents)
      EXPECT_EQ(r.told, (std::vector<std::string>{"-/dev/hidraw3", "+/dev/hidraw3"}));
    else // comparing lists: both are invisible
      EXPECT_TRUE(r.told.empty());
  }
}

TEST(HidapiSystem, AFailedReadIsTheDevicesRemovalToldOnce) {
  for (const bool kernelEvents : {true, false}) {
    SCOPED_TRACE(kernelEvents);
    HidRig r(kernelEvents);
    r.listen();
    auto dev = r.hid->open(r.hid->enumerate()[0]);
    ASSERT_NE(dev, nullptr);
    r.run(2 * HidapiSystem::kLookEveryMs);
    EXPECT_TRUE(r.told.empty());

    // Pulled: the read fails at once, the kernel's event follows later.
    r.api.gone.insert("/dev/hidraw3");
    r.run(HidapiSystem::kReadEveryMs);
    EXPECT_EQ(r.told, std::vector<std::string>{"-/dev/hidraw3"});
    EXPECT_TRUE(dev->gone());
    EXPECT_EQ(r.api.closes, 1);
    r.api.unplug("/dev/hidraw3");
    r.run(HidapiSystem::kLookEveryMs);
    EXPECT_EQ(r.told, std::vector<std::string>{"-/dev/hidraw3"});
    EXPECT_FALSE(dev->writeReport({1, 0}));
    dev.reset();
    EXPECT_EQ(r.api.closes, 1);

    r.api.plug({"/dev/hidraw5", 0x3A5C, 105, "Module", "S1", "Maker"});
    r.run(HidapiSystem::kLookEveryMs);
    EXPECT_EQ(r.told.back(), "+/dev/hidraw5");
  }
}

TEST(HidapiSystem, AFailedOpenSaysWhy) {
  HidRig r;
  r.api.denied.insert("/dev/hidraw3");
  const auto list = r.hid->enumerate();
  EXPECT_EQ(r.hid->open(list[0]), nullptr);
  EXPECT_EQ(r.hid->lastOpenFailure().error, HidOpenError::NoAccess);
  EXPECT_EQ(r.hid->lastOpenFailure().path, "/dev/hidraw3");
  EXPECT_EQ(r.hid->open({"/dev/hidraw9", 0x3A5C, 105, "", "", ""}), nullptr);
  EXPECT_EQ(r.hid->lastOpenFailure().error, HidOpenError::Gone);
  EXPECT_NE(r.hid->open(list[1]), nullptr);
  EXPECT_EQ(r.hid->lastOpenFailure().error, HidOpenError::None);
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
