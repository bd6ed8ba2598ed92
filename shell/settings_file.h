#pragma once
// Loading the settings from an INI file. The file is ISP_SETTINGS when set, else isp.ini next
// to the executable. A missing file or key keeps the built-in default; a file with any error is
// not used at all (every default stays in force) and each error names the file and line.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "package/settings.h"

namespace isp {

inline constexpr const char* kSettingsEnv = "ISP_SETTINGS";
inline constexpr const char* kPortsDirEnv = "ISP_PORTS_DIR";
inline constexpr const char* kSettingsFileName = "isp.ini";

struct SettingsLoad {
  Settings settings;
  std::string file;                  // the file looked at
  bool found = false;                // it exists
  bool used = false;                 // it was read without errors and applied
  std::vector<std::string> errors;   // "file:line: message"; the file was not used
  std::vector<std::string> warnings; // unknown names; the file was used
};

// Reads environment variables; tests pass their own.
using EnvLookup = std::function<const char*(const char*)>;
EnvLookup processEnvironment();

// The settings file, then ISP_PORTS_DIR over the port alias folder. Relative paths of the
// defaults are taken from exeDir.
SettingsLoad loadSettings(const std::filesystem::path& exeDir,
                          const EnvLookup& env = processEnvironment());

// One file over the defaults; relative paths in it are taken from its folder.
SettingsLoad loadSettingsFile(const std::filesystem::path& file,
                              const std::filesystem::path& exeDir);

// The text of a settings file over the defaults, as loadSettingsFile applies it once read: file
// names it in the messages and its folder is where relative paths start.
SettingsLoad parseSettingsText(std::string text, const std::filesystem::path& file,
                               const std::filesystem::path& exeDir);

} // namespace isp
