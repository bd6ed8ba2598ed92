// The settings file and the service marker: any file contents, read from files of their own
// as at start-up.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_input.h"
#include "shell/service_mode.h"
#include "shell/settings_file.h"

namespace {

const std::filesystem::path& Folder() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("isp-fuzz-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    static const std::filesystem::path forCleanUp = d;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(forCleanUp, ec);
    });
    return d;
  }();
  return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace isp;
  const std::filesystem::path file = Folder() / "isp.ini";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    const std::string_view text = fuzz::AsText(data, size);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const std::filesystem::path marker = Folder() / "isp-service.txt";
  {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    const std::string_view text = fuzz::AsText(data, size);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  static const Sha256Digest code = sha256("1234567");
  const bool on = serviceModeOn(marker.string(), code);
  if (on != (fuzz::AsText(data, size) == "1234567\r\n")) __builtin_trap();

  const SettingsLoad load = loadSettingsFile(file, Folder());
  // A file with errors is not used; one without is.
  if (load.used == !load.errors.empty()) __builtin_trap();
  if (!load.used && load.settings.portAliasDir != std::string(kDefaultPortAliasDir))
    __builtin_trap();
  return 0;
}
