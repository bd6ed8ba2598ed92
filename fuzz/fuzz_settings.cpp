// The settings file and the service marker: any file contents, applied from memory as
// start-up applies them once read (reading the files is the same code for any contents).
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "shell/service_mode.h"
#include "shell/settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace isp;
  const std::string_view text = fuzz::AsText(data, size);
  static const Sha256Digest code = sha256("1234567");
  if (serviceCodeMatches(text, code) != (text == "1234567\r\n")) __builtin_trap();

  const SettingsLoad load = parseSettingsText(std::string(text), "/fuzz/isp.ini", "/fuzz");
  // A file with errors is not used; one without is.
  if (load.used == !load.errors.empty()) __builtin_trap();
  if (!load.used && load.settings.portAliasDir != std::string(kDefaultPortAliasDir))
    __builtin_trap();
  return 0;
}
