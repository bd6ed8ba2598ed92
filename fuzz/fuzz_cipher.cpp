// The encrypted answer: any bytes on the line while an encrypted exchange waits for one, and
// the buffer cipher on any data.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "link/cipher.h"
#include "link/fake_serial.h"
#include "testsupport/virtual.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace isp;
  const std::string_view bytes = fuzz::AsText(data, size);
  const Settings settings;

  test::VirtualClock clock{5000};
  test::VirtualEventLoop virtualEvents{clock};
  test::WakingEventLoop events{virtualEvents}; // the answers are on the line before each wait
  test::FakeSerialSystem system;
  SerialPort port{system, clock, events};
  const PresentFlags present;
  const FixedRs485Option rs485(false);
  LinkTarget target{146, false, &present, &rs485};
  Link link{port, clock, events, target};
  port.setChosenPort("COM1");
  if (!port.RSinit(1, 'N')) __builtin_trap();
  link.restartClock();
  test::SeqRandom random{3};
  EncryptedExchange exchange(link, random, settings.messageKey);

  system.wire->feed(std::string(bytes));
  // Each call reads until an answer checks or its time runs out, and time runs only while the
  // line is dry: so a call either drains the line or takes a whole answer, three 0xFF, the
  // length and one 16-byte block at least. The line runs dry within that many calls.
  constexpr std::size_t kShortestAnswer = 3 + 2 + 16;
  const auto& input = system.wire->input;
  for (std::size_t i = 0; i <= bytes.size() / kShortestAnswer && !input.empty(); ++i) {
    const std::uint32_t start = clock.nowMs();
    link.setStopFlag(false);
    const Text answer = exchange.ReceiveEncrypted();
    if (answer.size() > EncryptedExchange::kMaxAnswer) __builtin_trap();
    // Bytes still waiting: the answer was found without sleeping on them.
    if (!input.empty() && clock.nowMs() != start) __builtin_trap();
  }
  if (!input.empty()) __builtin_trap();

  // The buffer mode keeps the length and undoes itself.
  const std::string key(settings.messageKey.begin(), settings.messageKey.end());
  std::string buffer(bytes);
  EncryptBuffer(buffer, key);
  if (buffer.size() != bytes.size()) __builtin_trap();
  DecryptBuffer(buffer, key);
  if (buffer != bytes) __builtin_trap();
  return 0;
}
