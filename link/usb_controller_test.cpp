#include "link/usb_controller.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "link/fake_serial.h"
#include "package/image.h"
#include "testsupport/virtual.h"
#include "ui/status_panel.h"

namespace isp {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct FakeHid final : HidSystem {
  struct Device final : HidDevice {
    FakeHid& hid;
    HidDeviceInfo i;
    explicit Device(FakeHid& h, HidDeviceInfo info) : hid(h), i(std::move(info)) {}
    ~Device() override { hid.handler = nullptr; }
    const HidDeviceInfo& info() const override { return i; }
    std::size_t outputReportLength(std::uint8_t id) const override {
      const auto it = hid.lengths.find(id);
      return it == hid.lengths.end() ? 0 : it->second;
    }
    bool numberedReports() const override { return hid.numbered; }
    bool writeReport(const Bytes& r) override {
      hid.written.push_back(r);
      return !hid.refuseWrites && !hid.gone;
    }
    std::string writeErrorText() const override {
      return hid.gone ? "No such device" : "Broken pipe";
    }
    int writeErrorCode() const override { return hid.gone ? 19 : 32; }
    bool gone() const override { return hid.gone; }
    void setInputHandler(std::function<void(const Bytes&)> h) override { hid.handler = h; }
  };
  std::vector<HidDeviceInfo> present;
  std::map<std::uint8_t, std::size_t> lengths{{1, 64}};
  bool numbered = true;
  std::vector<Bytes> written;
  bool refuseWrites = false;
  bool gone = false;
  std::set<std::string> denied; // nodes this user may not open (yet)
  HidOpenFailure failure;
  std::function<void(const Bytes&)> handler;
  std::function<void(const HidChange&)> change;

  std::vector<HidDeviceInfo> enumerate() override { return present; }
  std::unique_ptr<HidDevice> open(const HidDeviceInfo& info) override {
    if (denied.count(info.path) != 0) {
      failure = {HidOpenError::NoAccess, 13, info.path};
      return nullptr;
    }
    failure = {};
    gone = false;
    return std::make_unique<Device>(*this, info);
  }
  HidOpenFailure lastOpenFailure() const override { return failure; }
  void setChangeHandler(std::function<void(const HidChange&)> h) override { change = std::move(h); }
  // The kernel's view: the node goes, or comes.
  void leave(const std::string& path) {
    std::erase_if(present, [&](const HidDeviceInfo& d) { return d.path == path; });
    change({HidChange::Kind::Left, path});
  }
  void arrive(HidDeviceInfo d) {
    present.push_back(d);
    change({HidChange::Kind::Arrived, d.path});
  }
};

// Product and maker strings are the same for each device, so two with equal IDs differ in name
// only by serial number. The path is not part of the name.
HidDeviceInfo Dev(std::uint16_t vendor, std::uint16_t product, std::string path,
                  std::string serial = "S1") {
  return {std::move(path), vendor, product, "Module", std::move(serial), "Maker"};
}

struct Rig {
  FakeHid hid;
  test::FakeSerialSystem serial;
  test::VirtualClock clock;
  test::VirtualEventLoop events{clock};
  SerialPort port{serial, clock, events};
  PresentFlags present;
  LinkTarget target;
  Link link{port, clock, events, target};
  StatusPanel panel;
  UsbController usb{hid, events, clock, link, target, panel, 0x3A5C};
  explicit Rig(std::uint16_t type) {
    target.deviceType = type;
    target.present = &present;
    panel.setGeometry({672, 80, 8, 16}); // 84 columns
    panel.LXinit();
    usb.setListening(true);
  }
  void input(Bytes report) { hid.handler(report); }
  std::string received() {
    std::string s;
    std::uint8_t b = 0;
    while (link.ReceiveByte(b))
      s += static_cast<char>(b);
    return s;
  }
  void run(std::uint32_t ms) {
    for (std::uint32_t t = 0; t < ms; ++t) {
      clock.advance(1);
      events.processPending();
    }
  }
};

TEST(UsbController, DeviceNameHasTheStringsTheDeviceHas) {
  EXPECT_EQ(DeviceName({"p", 0x3A5C, 0x69, "Module", "S1", "Maker"}),
            "V/I/N/S/M = 3A5C 0069 Module S1 Maker");
  EXPECT_EQ(DeviceName({"p", 0x3A5C, 0x8A, "", "S7", ""}), "V/I/S = 3A5C 008A S7");
  EXPECT_EQ(DeviceName({"p", 1, 2, std::string(300, 'x'), "", ""}).size(), 255u);
}

TEST(UsbController, ListTakesOurDevicesOfTheLoadedType) {
  Rig r(100); // listed as 105
  r.hid.present = {Dev(0x3A5C, 105, "a"), Dev(0x3A5C, 100, "b"), Dev(0x046D, 105, "c")};
  r.usb.HIDChange();
  ASSERT_EQ(r.usb.entries().size(), 1u);
  EXPECT_EQ(r.usb.entries()[0].info.path, "a");

  // With firmware set B in the packages: 131 and 154, each while its program is there.
  Rig b(131);
  b.present.set(154);
  b.hid.present = {Dev(0x3A5C, 131, "a"), Dev(0x3A5C, 154, "b")};
  b.usb.HIDChange();
  ASSERT_EQ(b.usb.entries().size(), 1u);
  EXPECT_EQ(b.usb.entries()[0].info.path, "b");

  // A device with several top-level collections may be listed once for each: one entry.
  Rig twice(105);
  twice.hid.present = {Dev(0x3A5C, 105, "a"), Dev(0x3A5C, 105, "a"), Dev(0x3A5C, 105, "b", "S2")};
  twice.usb.HIDChange();
  EXPECT_EQ(twice.usb.entries().size(), 2u);
  // The command line named one: by its serial number, or its node.
  for (const char* named : {"S2", "b"}) {
    twice.usb.setNamedDevice(named);
    twice.usb.HIDChange();
    ASSERT_EQ(twice.usb.entries().size(), 1u) << named;
    EXPECT_EQ(twice.usb.entries()[0].info.path, "b") << named;
  }

  Rig serialType(19); // not a USB device: the list is left alone, nobody looks for changes
  serialType.usb.setListening(false);
  EXPECT_FALSE(serialType.hid.change);
  serialType.hid.present = {Dev(0x3A5C, 19, "a")};
  serialType.usb.HIDChange();
  EXPECT_TRUE(serialType.usb.entries().empty());
}

TEST(UsbController, SegmentedAnswersAreReassembledInOrder) {
  Rig r(105);
  r.hid.present = {Dev(0x3A5C, 105, "a")};
  r.usb.HIDChange();
  ASSERT_TRUE(r.usb.attach(0));
  std::string message(100, 'm');
  message[0] = 'A';
  message[99] = 'Z';
  // Two segments of 62 bytes: 2 for the length, 100 of message and 22 of filler that must not come
  // out. The A and Z at the ends of the message reveal a shifted or shortened copy.
  Bytes buffer(124, 0); // length (high byte first), the message, filler
  buffer[1] = 100;
  std::copy(message.begin(), message.end(), buffer.begin() + 2);
  auto segment = [&](std::uint8_t seq, std::size_t from) {
    Bytes rep(64, 0);
    rep[0] = 1;
    rep[1] = seq;
    std::copy_n(buffer.begin() + static_cast<long>(from), 62, rep.begin() + 2);
    return rep;
  };
  r.input(segment(1, 62)); // out of order: ignored
  r.input({2, 0, 1});      // wrong report ID and size: ignored
  r.input(segment(0, 0));
  // 0x81 is segment 1 with the top bit set, which ends the answer and makes it readable.
  r.input(segment(0x81, 62)); // the last
  EXPECT_EQ(r.received(), message);

  // A length beyond what the segments carried hands out only what came.
  Bytes lying(64, 0);
  lying[0] = 1;
  lying[1] = 0x80;
  lying[2] = 0x01; // claims 256 bytes
  // One segment carries 62 bytes, 2 of them the length, so 60 can be read whatever the length
  // claims.
  r.input(lying);
  EXPECT_EQ(r.received().size(), 60u);
}

TEST(UsbController, PlainReportsOf138And159) {
  Rig r(138);
  r.hid.present = {Dev(0x3A5C, 138, "a")};
  r.usb.HIDChange();
  ASSERT_TRUE(r.usb.attach(0));
  Bytes rep(33, 0);
  rep[0] = 1;
  for (std::size_t i = 1; i < rep.size(); ++i)
    rep[i] = static_cast<std::uint8_t>('a' + i % 26);
  r.input(rep);
  EXPECT_EQ(r.received().size(), 32u);

  // A device without numbered reports: its first byte is data.
  r.hid.numbered = false;
  ASSERT_TRUE(r.usb.attach(0));
  r.input({'?'});
  EXPECT_EQ(r.received(), "?");

  // Out, each report at its own length: every byte written reaches the device.
  r.hid.numbered = true;
  r.hid.lengths = {{1, 33}, {2, 133}};
  ASSERT_TRUE(r.usb.attach(0));
  r.link.SendFrame(Text("W"));
  ASSERT_EQ(r.hid.written.size(), 1u);
  EXPECT_EQ(r.hid.written[0].size(), 33u);
  EXPECT_EQ(r.hid.written[0][0], 1);
  EXPECT_EQ(r.hid.written[0][1], 'W');
  r.link.SendFrame(Text(std::string(40, 'x')));
  EXPECT_EQ(r.hid.written[1][0], 2); // more than 32 bytes
  EXPECT_EQ(r.hid.written[1].size(), 133u);
}

TEST(UsbController, FramesGoOutAsNumberedReports) {
  Rig r(100);
  r.hid.present = {Dev(0x3A5C, 105, "a")};
  r.usb.HIDChange();
  ASSERT_TRUE(r.usb.attach(0));
  r.usb.setFramed(true);
  // The explicit size keeps the zero byte, which would otherwise end the string; it is there to be
  // stuffed.
  r.link.SendFrame(Text(std::string("Y\0", 2)));
  ASSERT_EQ(r.hid.written.size(), 1u);
  // This refers into written, which may reallocate when another report is added, so its last use
  // must come before the next SendFrame.
  const Bytes& one = r.hid.written[0];
  ASSERT_EQ(one.size(), 64u);
  EXPECT_EQ(one[0], 1);
  EXPECT_EQ(one[1], 0x80); // the only report, so the last
  PairChecksum ck;
  for (std::uint8_t b : {std::uint8_t{2}, std::uint8_t{'Y'}, std::uint8_t{0}})
    ck.step(b);
  Bytes content{0xE1, 0, 0, 0, 2, 'Y', 0, 0x55, ck.first, ck.second, 0, 'i'};
  // Zero checksum bytes are stuffed like any other.
  if (ck.second == 0) content.insert(content.begin() + 10, 0x55);
  // The stuffing for the second checksum byte goes in first, because an insertion at 9 would shift
  // position 10.
  if (ck.first == 0) content.insert(content.begin() + 9, 0x55);
  EXPECT_EQ(one[2], 0);
  EXPECT_EQ(one[3], content.size());
  EXPECT_TRUE(std::equal(content.begin(), content.end(), one.begin() + 4));

  // Unframed, 130 bytes: three reports, numbered, the last marked; the marker request shows in
  // the length bytes once.
  r.usb.setFramed(false);
  r.usb.requestLengthMarker();
  // With the 2 length bytes this makes 132, more than two reports of 62 hold. They land at indexes
  // 1 to 3, behind the framed report from above.
  r.link.SendFrame(Text(std::string(130, 'q')));
  ASSERT_EQ(r.hid.written.size(), 4u);
  EXPECT_EQ(r.hid.written[1][1], 0);
  EXPECT_EQ(r.hid.written[2][1], 1);
  EXPECT_EQ(r.hid.written[3][1], 0x82);
  EXPECT_EQ(r.hid.written[1][2], 0xFF);
  EXPECT_EQ(r.hid.written[1][3], 0xFF);
  r.link.SendFrame(Text("x"));
  EXPECT_EQ(r.hid.written.back()[3], 1);

  r.hid.refuseWrites = true;
  r.link.SendFrame(Text("x"));
  // The code is printed in hexadecimal, so 32 appears as 20. rfind with position 0 gives 0 only
  // when the line starts with this text.
  EXPECT_EQ(r.panel.line(r.panel.lastRow()).text.rfind("WRITE ERROR: Broken pipe (20)", 0), 0u)
      << r.panel.line(r.panel.lastRow()).text;
}

TEST(UsbController, UnpluggedEndsTheRunAndTheDeviceIsTakenBackByName) {
  Rig r(105);
  int removals = 0;
  r.usb.setRemovalHandler([&] { ++removals; });
  r.hid.present = {Dev(0x3A5C, 105, "a")};
  r.usb.HIDChange();
  ASSERT_TRUE(r.usb.attach(0));
  const std::string name = r.usb.attachedName();

  r.usb.awaitReArrival();
  r.hid.leave("a");
  EXPECT_EQ(removals, 1);
  EXPECT_FALSE(r.usb.attached());
  r.hid.arrive(Dev(0x3A5C, 105, "other", "S2"));
  EXPECT_FALSE(r.usb.attached());
  r.hid.arrive(Dev(0x3A5C, 105, "b"));
  EXPECT_TRUE(r.usb.attached());
  EXPECT_FALSE(r.usb.awaitingReArrival());
  EXPECT_EQ(r.usb.attachedName(), name);
  EXPECT_EQ(r.usb.entries().size(), 2u);
}

// A device told to restart may leave and be back on its node at once, or not leave at all:
// its return is taken whatever the run does meanwhile, and once it is back (or has answered)
// an unplug ends the run again.
TEST(UsbController, ExpectedRestartIsFollowedLeaveByLeave) {
  Rig r(131);
  int removals = 0;
  r.usb.setRemovalHandler([&] { ++removals; });
  r.hid.present = {Dev(0x3A5C, 131, "/dev/hidraw3")};
  r.usb.HIDChange();
  ASSERT_TRUE(r.usb.attach(0));
  const int before = r.usb.departures();

  r.usb.expectRemoval();
  r.hid.leave("/dev/hidraw3");
  r.hid.arrive(Dev(0x3A5C, 131, "/dev/hidraw3"));
  EXPECT_EQ(removals, 0);
  EXPECT_TRUE(r.usb.attached());
  EXPECT_EQ(r.usb.departures(), before + 1);
  EXPECT_FALSE(r.usb.removalExpected());
  r.hid.leave("/dev/hidraw3");
  EXPECT_EQ(removals, 1);

  // Told to restart, it answered instead: a later unplug is no restart.
  r.hid.arrive(Dev(0x3A5C, 131, "/dev/hidraw3"));
  ASSERT_TRUE(r.usb.attach(0));
  r.usb.expectRemoval();
  r.usb.removalNoLongerExpected();
  r.hid.leave("/dev/hidraw3");
  EXPECT_EQ(removals, 2);
}

// A device that has gone fails its writes: said once, and it counts as unplugged.
TEST(UsbController, ADeviceGoneIsReportedOnceAndUnplugged) {
  Rig r(105);
  int removals = 0;
  r.usb.setRemovalHandler([&] { ++removals; });
  r.hid.present = {Dev(0x3A5C, 105, "a")};
  r.usb.HIDChange();
  ASSERT_TRUE(r.usb.attach(0));
  r.hid.gone = true;
  const int lines = r.panel.lineCount();
  r.link.SendFrame(Text(std::string(150, 'q'))); // three reports
  EXPECT_EQ(r.panel.lineCount(), lines + 1);
  EXPECT_EQ(r.panel.line(r.panel.lastRow()).text.rfind("WRITE ERROR: No such device (13)", 0), 0u)
      << r.panel.line(r.panel.lastRow()).text;
  EXPECT_EQ(r.hid.written.size(), 1u);
  EXPECT_EQ(removals, 1);
  EXPECT_FALSE(r.usb.attached());
}

// Right after an arrival udev may not yet have given the node its access rights: the return
// of a restarting device is tried again for a short while, then the failure says what to do.
TEST(UsbController, AReturnThatDoesNotOpenIsTriedAgainThenExplained) {
  for (const bool granted : {true, false}) {
    SCOPED_TRACE(granted);
    Rig r(105);
    r.hid.present = {Dev(0x3A5C, 105, "/dev/hidraw3")};
    r.usb.HIDChange();
    ASSERT_TRUE(r.usb.attach(0));
    r.usb.expectRemoval();
    r.hid.leave("/dev/hidraw3");
    r.hid.denied.insert("/dev/hidraw3");
    r.hid.arrive(Dev(0x3A5C, 105, "/dev/hidraw3"));
    EXPECT_FALSE(r.usb.attached());
    EXPECT_TRUE(r.usb.openSettling());
    r.run(300);
    if (granted) r.hid.denied.clear();
    r.run(UsbController::kOpenSettleMs);
    EXPECT_EQ(r.usb.attached(), granted);
    if (granted) continue;
    EXPECT_FALSE(r.usb.openSettling());
    EXPECT_EQ(OpenFailureText(r.usb.openFailure()), "Cannot open /dev/hidraw3: permission denied");
    const std::string remedy = OpenFailureRemedy(r.usb.openFailure());
    EXPECT_NE(remedy.find(kUsbAccessGroup), std::string::npos) << remedy;
  }
}

} // namespace
} // namespace isp
