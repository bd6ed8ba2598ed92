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
  // Each call reads until an answer checks or its time runs out; the line runs dry in time.
  for (int i = 0; i < 64 && !system.wire->input.empty(); ++i) {
    link.setStopFlag(false);
    const Text answer = exchange.ReceiveEncrypted();
    if (answer.size() > EncryptedExchange::kMaxAnswer) __builtin_trap();
  }
  if (!system.wire->input.empty()) __builtin_trap();

  // The buffer mode keeps the length and undoes itself.
  const std::string key(settings.messageKey.begin(), settings.messageKey.end());
  std::string buffer(bytes);
  EncryptBuffer(buffer, key);
  if (buffer.size() != bytes.size()) __builtin_trap();
  DecryptBuffer(buffer, key);
  if (buffer != bytes) __builtin_trap();
  return 0;
}
