// The simulated USB device through the tool's link and its USB controller.
#include "tools/devsim/sim_hid.h"

#include <gtest/gtest.h>

#include "devices/compare.h"
#include "devices/handshake.h"
#include "devices/test_rig.h"
#include "link/usb_controller.h"
#include "package/device_values.h"

namespace isp::test {
namespace {

struct UsbRig {
  VirtualClock clock{1000};
  VirtualEventLoop events{clock};
  SeqRandom random;
  ScriptedUi ui;
  std::vector<std::uint8_t> img = MakeImage(0x73C0);
  devsim::Engine engine;
  devsim::SimHidSystem hid{engine, clock};
  devsim::SimSerialSystem serial{engine, clock, "COM1"};
  SerialPort port{serial, clock, events};
  LinkTarget target;
  Link link{port, clock, events, target};
  StatusPanel panel;
  UsbController host{hid, events, clock, link, target, panel, values::kUsbVendorId};
  ImageStore image;
  RunState run;
  DeviceContext c{link, port, panel, ui, image, run, random, clock};
  int changes = 0;

  explicit UsbRig(std::uint16_t type, void (*shape)(devsim::DeviceConfig&) = nullptr)
      : engine(config(type, img, shape)) {
    clock.onAdvance([this](std::uint32_t now) { hid.pump(now); });
    host.setListHandler([this] { ++changes; });
    target.deviceType = type;
    image.effectiveCode = type;
    image.imageLength = 0x73C0;
    std::copy(img.begin(), img.end(), image.buffer());
    image.formats.set(*FormatByImageLength(0x73C0));
    link.restartClock();
    host.setListening(true);
    attach();
  }
  static devsim::DeviceConfig config(std::uint16_t type, const std::vector<std::uint8_t>& img,
                                     void (*shape)(devsim::DeviceConfig&)) {
    devsim::DeviceConfig d;
    d.type = type;
    d.memory = img;
    if (shape != nullptr) shape(d);
    return d;
  }
  void startFrame() {
    host.setFramed(false);
    link.SendFrame(Text(values::kStartFrame));
    host.setFramed(true);
  }
  bool attach() {
    host.HIDChange();
    return host.attach(0);
  }
  std::string collect(std::uint32_t ms) {
    std::string got;
    link.setCountdown(ms + 200);
    while (link.countdown() >= 200) {
      link.Tick();
      std::uint8_t b = 0;
      while (link.ReceiveByte(b))
        got.push_back(static_cast<char>(b));
    }
    return got;
  }
};

TEST(SimHid, ListsItselfByVendorAndType) {
  UsbRig r(100);
  const auto list = r.hid.enumerate();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].vendorId, values::kUsbVendorId);
  EXPECT_EQ(list[0].productId, 105); // 100 is listed as 105
}

TEST(SimHid, SwitchFrameRestartsIntoTheBootLoaderThatComesBack) {
  UsbRig r(105);
  r.host.setFramed(true);
  EXPECT_FALSE(QueryLoaderId(r.c, 2, 1).accepted); // the application does not answer
  r.host.setFramed(false);
  r.link.SendFrame(Text(values::kSwitchFrame105));
  EXPECT_NE(r.collect(600).find("ISP-Ready"), std::string::npos);
  r.link.WaitMs(0);
  r.collect(100);
  EXPECT_FALSE(r.hid.present());
  EXPECT_GE(r.changes, 1);
  r.collect(2000);
  ASSERT_TRUE(r.hid.present());
  ASSERT_TRUE(r.attach());
  r.host.setFramed(true);
  EXPECT_EQ(ExchangeLinkKey(r.c), KeyResult::NoKey);
  const LoaderId id = QueryLoaderId(r.c);
  EXPECT_TRUE(id.accepted);
  EXPECT_EQ(id.code, 105);
  EXPECT_EQ(Compare_uP(r.c, "Comparing", false), CompareResult::Same);
  EXPECT_EQ(SendConfirmed(r.c, Text(std::string("\x8A\xFB\xFF", 3))), Confirmed::Acknowledged);
}

TEST(SimHid, StartFrameOfType100AndTheNetworkModulesGreeting) {
  {
    UsbRig r(100);
    r.startFrame();
    EXPECT_TRUE(QueryLoaderId(r.c, 2, 1).accepted);
  }
  {
    UsbRig r(131);
    r.link.SendFrame(Text(values::switchString13(131)));
    EXPECT_NE(r.collect(600).find("ISP-Ready"), std::string::npos);
    r.collect(2000);
    ASSERT_TRUE(r.attach());
    r.link.SendFrame(Text());
    EXPECT_EQ(r.collect(600), "ISP");
    r.link.SendFrame(Text(values::bootString18(131)));
    EXPECT_EQ(r.collect(600), "?");
    r.link.SendFrame(Text(values::kStartCommand));
    EXPECT_EQ(r.collect(600), "ISP-Ready");
  }
}

// A module that restarts on its switch frame without a word: it leaves and comes back all the
// same, in its boot loader.
TEST(SimHid, NetworkModuleMaySwitchWithoutSayingSo) {
  UsbRig r(144, [](devsim::DeviceConfig& d) { d.quietSwitch = true; });
  r.link.SendFrame(Text(values::switchString13(144)));
  EXPECT_EQ(r.collect(100), "");
  EXPECT_FALSE(r.hid.present());
  EXPECT_EQ(r.collect(2000), "");
  ASSERT_TRUE(r.hid.present());
  ASSERT_TRUE(r.attach());
  r.link.SendFrame(Text());
  EXPECT_EQ(r.collect(600), "ISP");
}

// Hanging up is the USB cable pulled: the device leaves the bus and does not come back.
TEST(SimHid, DeviceThatHangsUpLeavesForGood) {
  UsbRig r(105, [](devsim::DeviceConfig& d) {
    d.startInBootLoader = true;
    d.faults.ending = devsim::Faults::Ending::HangUp;
    d.faults.endingPhase = "identify";
  });
  r.host.setFramed(true);
  EXPECT_FALSE(QueryLoaderId(r.c, 2, 1).accepted);
  EXPECT_FALSE(r.hid.present());
  r.collect(5000);
  EXPECT_FALSE(r.hid.present());
  EXPECT_TRUE(r.hid.enumerate().empty());
}

} // namespace
} // namespace isp::test
