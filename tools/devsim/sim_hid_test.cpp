// The simulated USB device through the tool's link, with the HID report handling of the host
// written out here as the reports are laid out.
#include "tools/devsim/sim_hid.h"

#include <gtest/gtest.h>

#include "devices/compare.h"
#include "devices/handshake.h"
#include "devices/test_rig.h"
#include "package/device_values.h"

namespace isp::test {
namespace {

// The host's side of the reports: messages out as 64-byte reports (framed or plain), input
// reports reassembled into the link's HID input buffer.
struct UsbHost final : HidTransport {
  Link& link;
  std::unique_ptr<HidDevice> device;
  bool framed = false;
  explicit UsbHost(Link& l) : link(l) {}

  void attach(std::unique_ptr<HidDevice> d) {
    device = std::move(d);
    if (!device) return;
    device->setInputHandler([this](const std::vector<std::uint8_t>& r) { input(r); });
  }
  void input(const std::vector<std::uint8_t>& r) {
    HidInput& in = link.hidInput();
    if (r.size() != 64 || r[0] != 1) return;
    const std::int32_t s = r[1] & 0x7F;
    if (in.segmentCounter > 2 || s == 0) in.segmentCounter = 0;
    if (s != in.segmentCounter) return;
    std::copy(r.begin() + 2, r.end(), in.data.begin() + 62 * in.segmentCounter);
    if ((r[1] & 0x80) == 0) {
      ++in.segmentCounter;
      return;
    }
    in.segmentCounter = 0;
    const std::int32_t length = in.data[0] * 256 + in.data[1];
    std::copy(in.data.begin() + 2, in.data.end(), in.data.begin());
    in.readPos = 0;
    in.remaining = length;
  }
  void sendFrame(const Text& m) override {
    if (!device) return;
    std::string content;
    if (framed) {
      PairChecksum ck;
      auto put = [&](std::uint8_t b) {
        content += static_cast<char>(b);
        if (b == 0) content += 'U';
      };
      content += std::string(3, '\0');
      put(static_cast<std::uint8_t>(m.size()));
      ck.step(static_cast<std::uint8_t>(m.size()));
      for (std::size_t i = 0; i < m.size(); ++i) {
        put(m.at(i));
        ck.step(m.at(i));
      }
      put(ck.first);
      put(ck.second);
      content += std::string("\0i", 2);
    } else {
      content = m.str();
    }
    std::string buffer;
    buffer += static_cast<char>(content.size() >> 8);
    buffer += static_cast<char>(content.size() & 0xFF);
    buffer += content;
    for (std::size_t q = 0;; ++q) {
      std::vector<std::uint8_t> r(64, 0);
      r[0] = 1;
      const bool last = 62 * q + 60 >= content.size();
      r[1] = static_cast<std::uint8_t>(q | (last ? 0x80 : 0));
      for (std::size_t i = 0; i < 62 && 62 * q + i < buffer.size(); ++i)
        r[2 + i] = static_cast<std::uint8_t>(buffer[62 * q + i]);
      device->writeReport(r);
      if (last) break;
    }
  }
};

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
  UsbHost host{link};
  StatusPanel panel;
  ImageStore image;
  RunState run;
  DeviceContext c{link, port, panel, ui, image, run, random, clock};
  int changes = 0;

  explicit UsbRig(std::uint16_t type) : engine(config(type, img)) {
    clock.onAdvance([this](std::uint32_t now) { hid.pump(now); });
    hid.setChangeHandler([this] { ++changes; });
    target.deviceType = type;
    image.effectiveCode = type;
    image.imageLength = 0x73C0;
    std::copy(img.begin(), img.end(), image.buffer());
    image.formats.set(*FormatByImageLength(0x73C0));
    link.setHidTransport(&host);
    link.restartClock();
    attach();
  }
  static devsim::DeviceConfig config(std::uint16_t type, const std::vector<std::uint8_t>& img) {
    devsim::DeviceConfig d;
    d.type = type;
    d.memory = img;
    return d;
  }
  bool attach() {
    const auto list = hid.enumerate();
    if (list.empty()) return false;
    host.attach(hid.open(list[0]));
    return host.device != nullptr;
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
  r.host.framed = true;
  EXPECT_FALSE(QueryLoaderId(r.c, 2, 1).accepted); // the application does not answer
  r.host.framed = false;
  r.link.SendFrame(Text(values::kSwitchFrame105));
  EXPECT_NE(r.collect(600).find("ISP-Ready"), std::string::npos);
  r.link.WaitMs(0);
  r.collect(100);
  EXPECT_FALSE(r.hid.present());
  EXPECT_GE(r.changes, 1);
  r.collect(2000);
  ASSERT_TRUE(r.hid.present());
  ASSERT_TRUE(r.attach());
  r.host.framed = true;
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
    r.link.SendFrame(Text(values::kStartFrame));
    r.host.framed = true;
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

} // namespace
} // namespace isp::test
