// The expander search against a bus that answers anything: the address scans, the wake-up, the
// identification and version answers, all from the fuzzer's bytes.
//   byte 0: mode. Bit 0 clear: the whole search (FindExpanders); set: identification and version
//   read at the bus address of bytes 1-2 only. Bit 1 set: each answer carries a delay byte.
//   Then the answers, one per write of the tool: [delay (bit 1 only)] length, that many bytes.
//   An answer arrives on the line when the tool writes (after delay * 4 ms when given); an empty
//   one is silence.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "devices/context.h"
#include "devices/expanders.h"
#include "fuzz/fuzz_input.h"
#include "link/fake_serial.h"
#include "testsupport/virtual.h"

namespace {

// Virtual time the search may take. Every query unanswered ends the search in a few seconds,
// but answers can keep it going for hours of line time (a full bus of expanders, each asked
// nine times); past this the stop flag ends it, as the user's stop would.
constexpr std::uint32_t kBudgetMs = 60'000;

// The address of a bus frame the tool wrote, or -1 when the write is not one whole frame.
int FrameAddress(const std::string& w) {
  if (w.size() < 8) return -1;
  const auto at = [&w](std::size_t i) { return static_cast<std::uint8_t>(w[i]); };
  const int address = at(2) << 8 | at(3);
  if (at(4) + 7u != w.size()) return -1;
  if (isp::Link::BuildBusFrame(static_cast<std::uint16_t>(address), w.substr(6, w.size() - 8)) != w)
    return -1;
  return address;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace isp;
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const bool whole = (mode & 1) == 0;
  const bool timed = (mode & 2) != 0;
  const auto address = static_cast<std::uint16_t>((whole ? 0 : in.word()) % kBusAddresses);
  struct Answer {
    std::uint32_t delayMs;
    std::string bytes;
  };
  std::vector<Answer> answers;
  while (in.left() > 0) {
    const std::uint32_t delay = timed ? 4u * in.byte() : 0u;
    answers.push_back({delay, std::string(in.take(in.byte()))});
  }

  test::VirtualClock clock{1000};
  test::VirtualEventLoop virtualEvents{clock};
  std::multimap<std::uint32_t, std::string> due; // answers still on their way
  test::WakingEventLoop events{virtualEvents, [&] {
                                 return due.empty() ? std::uint32_t{0xFFFFFFFF}
                                                    : due.begin()->first - clock.nowMs();
                               }};
  test::SeqRandom random{7};
  test::ScriptedUi ui;
  test::FakeSerialSystem system;
  SerialPort port{system, clock, events};
  LinkTarget target;
  target.deviceType = 193;
  Link link{port, clock, events, target};
  StatusPanel panel;
  panel.setGeometry({60, 40, 1, 1});
  panel.LXinit();
  static ImageStore image; // its buffer is large; the fields used here are reset below
  image.effectiveCode = 193;
  image.imageLength = 0;
  image.formats.clear();
  RunState run;
  DeviceContext c{link, port, panel, ui, image, run, random, clock};

  std::size_t next = 0;
  system.wire->onWrite = [&](const std::string&) {
    if (next >= answers.size()) return;
    const Answer& a = answers[next++];
    if (a.delayMs == 0)
      system.wire->feed(a.bytes);
    else
      due.emplace(clock.nowMs() + a.delayMs, a.bytes);
  };
  const std::uint32_t start = clock.nowMs();
  clock.onAdvance([&](std::uint32_t now) {
    while (!due.empty() && due.begin()->first <= now) {
      system.wire->feed(due.begin()->second);
      due.erase(due.begin());
    }
    if (now - start > kBudgetMs) link.setStopFlag(true);
  });
  port.setChosenPort("COM1");
  if (!port.RSinit(3, 'N')) __builtin_trap();
  link.restartClock();

  ExpanderTable table = NewExpanderTable();
  if (whole) {
    int noExpander = 0;
    FindExpanders(c, table, noExpander);
  } else {
    link.setBusAddress(address);
    ExpanderEntry& e = table[address];
    e.code = IdentifyExpander(c);
    if (!link.stopFlag() && e.code < kExpanderConflict) ReadExpanderVersion(c, e);
  }
  // The stop flag ends every wait soon: no wait without a bound, whatever the bus says.
  if (clock.nowMs() - start > kBudgetMs + 10'000) __builtin_trap();
  // A version is read only from an identified expander.
  for (const ExpanderEntry& e : table)
    if (!e.versionText.empty() && e.code >= kExpanderConflict) __builtin_trap();

  // Each write is one whole bus frame, to everybody or to one address.
  for (const std::string& w : system.wire->writes) {
    const int to = FrameAddress(w);
    if (to < 0 || (to >= kBusAddresses && to != kBusEverybody)) __builtin_trap();
    if (!whole && to != address) __builtin_trap();
  }
  return 0;
}
