// The boot loader's identification answers: a device that answers each "Y" with any bytes.
//   byte 0: the line (a row below); byte 1: attempts; byte 2: streak; then the answers, each a
//   length byte and that many bytes, one answer per write of the tool.
#include <cstdint>
#include <string>
#include <vector>

#include "devices/context.h"
#include "devices/handshake.h"
#include "fuzz/fuzz_input.h"
#include "link/fake_serial.h"
#include "testsupport/virtual.h"

namespace {

struct Line {
  std::uint16_t type;
  bool rs485;
};
constexpr Line kLines[] = {
    {30, false},  // plain
    {24, false},  // ASCII-hex
    {193, false}, // addressed bus
    {199, true},  // code 199 on the bus
    {94, false},  // envelope
    {156, false}, // the code reported as 131
};
// Types whose answers are read differently (plain, USB with and without segmented reports).
constexpr std::uint16_t kClassifyTypes[] = {30, 100, 138, 193};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace isp;
  fuzz::Input in(data, size);
  const Line& line = kLines[in.byte() % std::size(kLines)];
  const auto attempts = static_cast<std::uint8_t>(in.byte() % 12);
  const auto streak = static_cast<std::uint8_t>(in.byte() % 5);
  std::vector<std::string> answers;
  while (in.left() > 0)
    answers.emplace_back(in.take(in.byte()));

  for (const auto& a : answers)
    for (const std::uint16_t type : kClassifyTypes) {
      Text buffer(a);
      const IdState state = ClassifyLoaderAnswer(buffer, type);
      if (state == IdState::Valid && buffer.size() < 4) __builtin_trap();
    }

  test::VirtualClock clock{1000};
  test::VirtualEventLoop virtualEvents{clock};
  test::WakingEventLoop events{virtualEvents}; // the answers are on the line before each wait
  test::SeqRandom random{7};
  test::ScriptedUi ui;
  test::FakeSerialSystem system;
  SerialPort port{system, clock, events};
  PresentFlags present;
  present.set(199);
  const FixedRs485Option rs485(line.rs485);
  LinkTarget target{line.type, false, &present, &rs485};
  Link link{port, clock, events, target};
  StatusPanel panel;
  panel.setGeometry({60, 40, 1, 1});
  panel.LXinit();
  static ImageStore image; // its buffer is large; the fields used here are reset below
  image.effectiveCode = line.type;
  image.imageLength = 0;
  image.formats.clear();
  RunState run;
  DeviceContext c{link, port, panel, ui, image, run, random, clock};

  std::size_t next = 0;
  system.wire->onWrite = [&](const std::string&) {
    if (next < answers.size()) system.wire->feed(answers[next++]);
  };
  port.setChosenPort("COM1");
  if (!port.RSinit(1, 'N')) __builtin_trap();
  link.restartClock();

  const LoaderId id = QueryLoaderId(c, attempts, streak);
  if (id.accepted && id.answer.empty()) __builtin_trap();
  if (id.code == 156) __builtin_trap(); // always reported as 131
  return 0;
}
