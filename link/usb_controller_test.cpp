/*
 * Runs UsbController against an in-memory HID system and a real Link. Commands go in through
 * link.SendFrame and are checked as raw reports in hid.written; answers are injected as raw
 * reports and read back through link.ReceiveByte. Nothing happens by itself: a test edits
 * hid.present and then calls HIDChange or hid.change, as a device event would. A device must be
 * attached before reports can flow either way.
 */
#include "link/usb_controller.h"

#include <gtest/gtest.h>

#include "link/fake_serial.h"
#include "package/image.h"
#include "testsupport/virtual.h"
#include "ui/status_panel.h"

namespace isp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The controller owns each opened Device, so a Device keeps its traffic and input handler in the
// FakeHid, where the test can still reach them. There is one handler slot for all devices: a new
// handler has to be set after the old Device is destroyed, since its destructor clears the slot.
struct FakeHid final : HidSystem {
  struct Device final : HidDevice {
    FakeHid& hid;
    HidDeviceInfo i;
    std::size_t length;
    explicit Device(FakeHid& h, HidDeviceInfo info, std::size_t len)
        : hid(h), i(std::move(info)), length(len) {}
    ~Device() override { hid.handler = nullptr; }
    const HidDeviceInfo& info() const override { return i; }
    std::size_t outputReportLength() const override { return length; }
    bool writeReport(const Bytes& r) override {
      // Refused reports are recorded as well, so written counts attempts and not successes.
      hid.written.push_back(r);
      return !hid.refuseWrites;
    }
    std::string writeErrorText() const override { return "Broken pipe"; }
    int writeErrorCode() const override { return 32; }
    void setInputHandler(std::function<void(const Bytes&)> h) override { hid.handler = h; }
  };
  std::vector<HidDeviceInfo> present;
  std::size_t reportLength = 64;
  std::vector<Bytes> written;
  bool refuseWrites = false;
  std::function<void(const Bytes&)> handler;
  std::function<void()> change;

  std::vector<HidDeviceInfo> enumerate() override { return present; }
  std::unique_ptr<HidDevice> open(const HidDeviceInfo& info) override {
    return std::make_unique<Device>(*this, info, reportLength);
  }
  void setChangeHandler(std::function<void()> h) override { change = std::move(h); }
};

// Product and maker strings are the same for each device, so two with equal IDs differ in name
// only by serial number. The path is not part of the name.
HidDeviceInfo Dev(std::uint16_t vendor, std::uint16_t product, std::string path,
                  std::string serial = "S1") {
  return {std::move(path), vendor, product, "Module", std::move(serial), "Maker"};
}

// usb comes last because it refers to the members above and its destructor still calls hid and
// link. The target is filled in before setListening(true), which builds the list at once and needs
// the type.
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
  UsbController usb{hid, link, target, panel, 0x3A5C};
  explicit Rig(std::uint16_t type) {
    target.deviceType = type;
    target.present = &present;
    panel.setGeometry({672, 80, 8, 16}); // 84 columns
    panel.LXinit();
    usb.setListening(true);
  }
  // Needs an attached device: without one the handler is empty, and calling it throws.
  void input(Bytes report) { hid.handler(report); }
  std::string received() {
    std::string s;
    std::uint8_t b = 0;
    while (link.ReceiveByte(b))
      s += static_cast<char>(b);
    return s;
  }
};

TEST(UsbController, DeviceNameHasTheStringsTheDeviceHas) {
  EXPECT_EQ(DeviceName({"p", 0x3A5C, 0x69, "Module", "S1", "Maker"}),
            "V/I/N/S/M = 3a5c 0069 Module S1 Maker");
  EXPECT_EQ(DeviceName({"p", 0x3A5C, 0x8A, "", "S7", ""}), "V/I/S = 3a5c 008a S7");
  EXPECT_EQ(DeviceName({"p", 1, 2, std::string(300, 'x'), "", ""}).size(), 255u);
}

TEST(UsbController, ListTakesOurDevicesOfTheLoadedType) {
  Rig r(100); // listed as 105
  // Path b has the loaded type's own number and is still refused, because type 100 is looked for
  // as 105; path c fails on the vendor ID.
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

  // The length is taken when a device is opened, so the device is attached again to make it count.
  r.hid.reportLength = 133;
  r.usb.attach(0);
  r.link.SendFrame(Text("W"));
  ASSERT_EQ(r.hid.written.size(), 1u);
  EXPECT_EQ(r.hid.written[0].size(), 133u);
  EXPECT_EQ(r.hid.written[0][0], 1);
  EXPECT_EQ(r.hid.written[0][1], 'W');
  r.link.SendFrame(Text(std::string(40, 'x')));
  EXPECT_EQ(r.hid.written[1][0], 2); // more than 32 bytes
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

  // Waiting for re-arrival does not silence the removal handler; only expectRemoval does, and it
  // is not called here, so one removal is counted.
  r.usb.awaitReArrival();
  r.hid.present.clear();
  r.hid.change();
  EXPECT_EQ(removals, 1);
  EXPECT_FALSE(r.usb.attached());
  // The first device has the right IDs but another serial number, so it must be passed over; the
  // second has the old name under a new path and is taken.
  r.hid.present = {Dev(0x3A5C, 105, "other", "S2"), Dev(0x3A5C, 105, "b")};
  r.hid.change();
  EXPECT_TRUE(r.usb.attached());
  EXPECT_FALSE(r.usb.awaitingReArrival());
  EXPECT_EQ(r.usb.attachedName(), name);
  EXPECT_EQ(r.usb.entries().size(), 2u);
}

} // namespace
} // namespace isp
