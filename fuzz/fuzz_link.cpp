// Device answers as they reach the link: any bytes on the line of each framing (plain,
// ASCII-hex, addressed bus, envelope lines, the lone bus image), and any HID input buffer.
//   byte 0: the line (a row below); byte 1: bytes per arrival; then the line's bytes.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "link/fake_serial.h"
#include "link/link.h"
#include "testsupport/virtual.h"

namespace {

struct Line {
  std::uint16_t type;
  bool direct;
  bool rs485;
};
constexpr Line kLines[] = {
    {30, false, false},  // plain
    {24, false, false},  // ASCII-hex
    {86, false, false},  // ASCII-hex
    {94, false, false},  // envelope
    {129, true, false},  // envelope type on a direct connection
    {193, false, false}, // addressed bus
    {207, false, false}, // addressed bus
    {199, false, true},  // code 199 on the bus
    {199, false, false}, // code 199 alone: a plain line
    {100, false, false}, // USB HID
    {131, false, false}, // USB HID
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace isp;
  fuzz::Input in(data, size);
  const Line& line = kLines[in.byte() % std::size(kLines)];
  const std::size_t chunk = 1u + in.byte();

  test::VirtualClock clock{5000};
  test::VirtualEventLoop events{clock};
  test::FakeSerialSystem system;
  SerialPort port{system, clock, events};
  PresentFlags present;
  present.set(199);
  const FixedRs485Option rs485(line.rs485);
  LinkTarget target{line.type, line.direct, &present, &rs485};
  Link link{port, clock, events, target};
  port.setChosenPort("COM1");
  if (!port.RSinit(1, 'N')) __builtin_trap();

  std::string got;
  std::uint8_t b = 0;
  if (UsbDevice(line.type)) {
    HidInput& hid = link.hidInput();
    hid.readPos = static_cast<std::int16_t>(in.word());
    hid.remaining = static_cast<std::int16_t>(in.word());
    const std::string_view bytes = in.take(HidInput::kSize);
    std::copy(bytes.begin(), bytes.end(), hid.data.begin());
    const int calls = std::max(hid.remaining, 0) + 8;
    for (int i = 0; i < calls; ++i)
      if (link.ReceiveByte(b)) got += static_cast<char>(b);
    if (got.size() > HidInput::kSize) __builtin_trap();
    return 0;
  }

  const std::string_view bytes = in.rest();
  for (std::size_t from = 0; from < bytes.size(); from += chunk) {
    system.wire->feed(std::string(bytes.substr(from, chunk)));
    for (std::size_t i = 0; i < chunk + 4; ++i)
      if (link.ReceiveByte(b)) got += static_cast<char>(b);
  }
  // Once the line is dry and the ring empty, nothing more can come.
  for (std::size_t i = 0; i < 2 * bytes.size() + 2048; ++i) {
    if (link.ReceiveByte(b))
      got += static_cast<char>(b);
    else if (system.wire->input.empty())
      break;
  }

  // Nothing is made up, and a plain line loses nothing.
  if (!system.wire->input.empty()) __builtin_trap();
  if (got.size() > bytes.size()) __builtin_trap();
  const bool plain = !IsAsciiHexLine(line.type) && !IsBusDevice(link.remappedType());
  if (plain && got != bytes) __builtin_trap();
  return 0;
}
