// USB HID reports: a device that sends any input reports, and frames of any content going out.
//   byte 0: the device type (a row below); byte 1: framed mode and length marker; then records,
//   each a kind byte (even: an input report, odd: a frame out), a length byte and that many bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "link/fake_serial.h"
#include "link/usb_controller.h"
#include "testsupport/virtual.h"
#include "ui/status_panel.h"

namespace {

// Segmented (100 with its start byte, 105) and plain reports (138, 159).
constexpr std::uint16_t kTypes[] = {100, 105, 138, 159};

struct Hid final : isp::HidSystem {
  struct Device final : isp::HidDevice {
    Hid& hid;
    isp::HidDeviceInfo i;
    Device(Hid& h, isp::HidDeviceInfo info) : hid(h), i(std::move(info)) {}
    const isp::HidDeviceInfo& info() const override { return i; }
    std::size_t outputReportLength(std::uint8_t id) const override {
      if (hid.reportLength == 64) return id == 1 ? 64 : 0;
      return id == 1 ? 33 : id == 2 ? 133 : 0;
    }
    bool writeReport(const std::vector<std::uint8_t>& r) override {
      hid.written.push_back(r);
      return r.size() % 7 != 3; // now and then a failed write
    }
    void setInputHandler(std::function<void(const std::vector<std::uint8_t>&)> h) override {
      hid.input = std::move(h);
    }
  };
  std::vector<isp::HidDeviceInfo> present;
  std::size_t reportLength = 64;
  std::vector<std::vector<std::uint8_t>> written;
  std::function<void(const std::vector<std::uint8_t>&)> input;
  std::vector<isp::HidDeviceInfo> enumerate() override { return present; }
  std::unique_ptr<isp::HidDevice> open(const isp::HidDeviceInfo& info) override {
    return std::make_unique<Device>(*this, info);
  }
  void setChangeHandler(std::function<void(const isp::HidChange&)>) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace isp;
  fuzz::Input in(data, size);
  const std::uint16_t type = kTypes[in.byte() % std::size(kTypes)];
  const std::uint8_t mode = in.byte();

  Hid hid;
  hid.present = {{"hid", 0x3A5C, type == 100 ? std::uint16_t{105} : type, "M", "S", "X"}};
  hid.reportLength = type == 138 || type == 159 ? 133 : 64;
  test::FakeSerialSystem serial;
  test::VirtualClock clock{1000};
  test::VirtualEventLoop events{clock};
  SerialPort port{serial, clock, events};
  LinkTarget target;
  target.deviceType = type;
  Link link{port, clock, events, target};
  StatusPanel panel;
  panel.setGeometry({640, 160, 8, 16});
  panel.LXinit();
  UsbController usb{hid, events, clock, link, target, panel, 0x3A5C};
  usb.HIDChange();
  if (!usb.attach(0) || !hid.input) __builtin_trap();
  usb.setFramed((mode & 1) != 0);

  while (in.left() > 0) {
    const std::uint8_t kind = in.byte();
    const std::string_view bytes = in.take(in.byte());
    if ((kind & 1) == 0) {
      hid.input(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      // Never more bytes handed out than the buffer holds.
      std::size_t n = 0;
      std::uint8_t b = 0;
      while (link.ReceiveByte(b))
        if (++n > HidInput::kSize) __builtin_trap();
      continue;
    }
    if ((mode & 2) != 0) usb.requestLengthMarker();
    const std::size_t before = hid.written.size();
    link.SendFrame(Text(std::string(bytes)));
    const std::size_t reports = hid.written.size() - before;
    // A frame of at most 255 bytes, stuffed and framed, fits in a few reports; plain devices
    // take one report of at least its ID's own length.
    if (reports == 0 || reports > 17) __builtin_trap();
    for (std::size_t k = before; k < hid.written.size(); ++k) {
      const auto& r = hid.written[k];
      if (UsbSegmentedReports(type)
              ? r.size() != 64 || r[0] != 1
              : (r[0] != 1 && r[0] != 2) || r.size() < (r[0] == 1 ? 33u : 133u))
        __builtin_trap();
    }
    // Only the last report of a segmented frame carries the end mark.
    if (UsbSegmentedReports(type))
      for (std::size_t k = before; k < hid.written.size(); ++k)
        if (((hid.written[k][1] & 0x80) != 0) != (k + 1 == hid.written.size())) __builtin_trap();
  }
  return 0;
}
