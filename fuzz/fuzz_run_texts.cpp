// Texts the run takes from outside: the language server's answer (and, on the server, its
// request), the address file, the serial number answer, typed serial numbers, exit lines.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "run/language_server.h"
#include "run/result.h"
#include "run/serial_number.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace isp;
  const std::string text(fuzz::AsText(data, size));
  static const ServerSecrets secrets = ServerSecrets::From(Settings{});

  RunIdentifier id{};
  for (std::size_t i = 0; i < id.size() && i < text.size(); ++i)
    id[i] = static_cast<std::uint8_t>(text[i]);
  (void)ValidServerAnswer(text, id, secrets);
  if (text.size() > kServerAnswerSize) (void)ValidServerAnswer(text.substr(id.size()), id, secrets);
  if (const auto request = ParseServerRequest(text, secrets)) {
    if (request->firstField.size() != 112 || request->secondField.size() != 96) __builtin_trap();
  }

  if (const auto target = ParseAddressLine(text)) {
    if (target->port == 0 || target->host.empty()) __builtin_trap();
  }
  if (const auto read = ParseSerialRead(text)) (void)read->text();
  if (const auto typed = ParseSerialInput(text)) {
    if (*typed < 1 || *typed > kSerialMax) __builtin_trap();
  }
  (void)ParseExitLine(text);
  return 0;
}
