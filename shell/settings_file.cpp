/*
 * Reads the program's settings from an INI file over built-in defaults. Control runs from
 * loadSettings, which picks the path, through loadSettingsFile, which checks and reads the file,
 * to parseSettingsText, which has the ini library pull lines and push name/value pairs through one
 * shared Parser. Problems are collected with their line numbers instead of stopping at the first.
 * The result is all or nothing: a single error leaves the defaults in place, while warnings do
 * not. The environment's port alias folder is applied last and so wins over the file.
 */
#include "shell/settings_file.h"

#include "package/ispstd.h"

#include <ini.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace isp {

namespace fs = std::filesystem;

namespace {

// A settings file is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t kMaxFileSize = 64 * 1024;

// An empty path stays empty instead of turning into the base folder. With base /opt/app, "../x/m"
// becomes /opt/x/m; an absolute path is returned as written, not normalized.
std::string resolve(const std::string& p, const fs::path& base) {
  if (p.empty()) return p;
  const fs::path path(p);
  return path.is_absolute() ? p : (base / path).lexically_normal().string();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly N bytes as 2N hex digits; spaces between them are allowed.
template <std::size_t N>
bool parseHex(std::string_view v, std::array<std::uint8_t, N>& out, std::string& why) {
  std::string digits;
  for (char c : v)
    if (c != ' ') digits += c;
  // This count also guarantees that digits[2 * i + 1] exists in the loop below.
  if (digits.size() != 2 * N) {
    why = "expected " + std::to_string(2 * N) + " hex digits (" + std::to_string(N) +
          " bytes), got " + std::to_string(digits.size());
    return false;
  }
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = hexDigit(digits[2 * i]), lo = hexDigit(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      why = "not a hex digit"; // the value may be a key: never echoed
      return false;
    }
    // "1F" gives 1 * 16 + 15 = 31. Bytes are stored as they are decoded, so a bad digit further on
    // leaves out partly overwritten; callers must treat out as unusable after false.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

bool printable(std::string_view v) {
  // The cast keeps bytes from 0x80 up, such as UTF-8, from counting as negative and being refused.
  // Tabs are refused.
  for (char c : v)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

// Optional double quotes keep leading or trailing spaces and a ';'.
std::string_view unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

struct Parser {
  Settings settings;
  fs::path folder;
  std::string file;
  int line = 0;
  // Lines that already have an error, so that parseSettingsText does not report the same line
  // again as malformed.
  std::vector<int> errorLines;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  // The reader's state: the whole file and where the next line starts.
  std::string content;
  std::size_t pos = 0;

  std::string where(int l) const { return file + ":" + std::to_string(l) + ": "; }
  void error(const std::string& message) {
    errorLines.push_back(line);
    errors.push_back(where(line) + message);
  }

  // One call per line of the file, so that line counts the lines the handler sees.
  static char* read(char* str, int num, void* stream) {
    auto& p = *static_cast<Parser*>(stream);
    if (p.pos >= p.content.size()) return nullptr;
    // num includes the terminating NUL, as with fgets.
    const auto max = static_cast<std::size_t>(num - 1);
    std::size_t end = p.content.find('\n', p.pos);
    end = end == std::string::npos ? p.content.size() : end + 1;
    const std::size_t length = end - p.pos;
    ++p.line;
    // length includes the newline, hence max - 1 in the message: a buffer of 200 holds 198
    // characters, the newline and the NUL.
    if (length > max) {
      // Give the parser a harmless line instead of a cut one.
      p.error("line longer than " + std::to_string(max - 1) + " characters");
      std::strcpy(str, "\n");
    } else {
      p.content.copy(str, length, p.pos);
      str[length] = '\0';
      // The ini library works on C strings and would silently drop whatever follows the NUL.
      if (std::memchr(str, '\0', length) != nullptr) p.error("NUL byte in line");
    }
    p.pos = end;
    return str;
  }

  // Returning 0 would make the library count a bad value as a syntax error; with 1, its result
  // points only at lines it could not parse itself.
  static int handle(void* user, const char* section, const char* name, const char* value) {
    static_cast<Parser*>(user)->set(section, name, value);
    return 1; // errors are collected here, with their line
  }

  // Names match case-sensitively as "section.name". When a setting is repeated, the later value
  // replaces the earlier one.
  void set(std::string_view section, std::string_view name, std::string_view raw) {
    const std::string key = std::string(section) + "." + std::string(name);
    const std::string_view v = unquote(raw);
    std::string why;
    Settings& s = settings;
    // Must come first, because several messages below quote the value.
    if (!printable(v)) {
      error(key + ": control character in value");
    } else if (key == "service.marker") {
      if (v.empty())
        error(key + ": empty path");
      else
        s.serviceMarkerPath = resolve(std::string(v), folder);
    } else if (key == "service.code_sha256") {
      if (v.empty()) {
        // An empty value is valid here and removes the digest.
        s.serviceCodeDigest.reset();
      } else {
        Sha256Digest d{};
        if (parseHex(v, d, why))
          s.serviceCodeDigest = d;
        else
          error(key + ": " + why);
      }
    } else if (key == "server.host") {
      // Refusing ':' rejects "host:80", and also IPv6 literals.
      if (v.empty() || v.size() > Text::kMax || v.find_first_of(" :") != std::string_view::npos)
        error(key + ": expected a host name or address, got \"" + std::string(v) + "\"");
      else
        s.serverHost = v;
    } else if (key == "server.port") {
      unsigned port = 0;
      const auto r = std::from_chars(v.data(), v.data() + v.size(), port);
      // from_chars stops at the first character it cannot use, so "80x" parses as 80 and only the
      // r.ptr test rejects it. 70000 fits in unsigned and is caught by the range.
      if (r.ec != std::errc() || r.ptr != v.data() + v.size() || port < 1 || port > 65535)
        error(key + ": expected a port number 1 to 65535, got \"" + std::string(v) + "\"");
      else
        s.serverPort = static_cast<std::uint16_t>(port);
    } else if (key == "server.key_table") {
      if (!parseHex(v, s.serverKeyTable, why)) error(key + ": " + why);
    } else if (key == "server.check_start") {
      std::array<std::uint8_t, 4> b{};
      // The prefix is optional, but all 8 digits are required. The first byte is the highest:
      // "0x12345678" yields 0x12345678 on any host byte order.
      const std::string_view h = v.substr(0, 2) == "0x" || v.substr(0, 2) == "0X" ? v.substr(2) : v;
      if (!parseHex(h, b, why))
        error(key + ": " + why);
      else
        s.serverCheckStart =
            std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    } else if (key == "server.grant_text") {
      // The text must keep the default's length exactly, counted after the quotes are removed.
      if (v.size() != values::kDefaultGrantText.size())
        error(key + ": expected " + std::to_string(values::kDefaultGrantText.size()) +
              " characters, got " + std::to_string(v.size()));
      else
        s.grantText = v;
    } else if (key == "link.message_key") {
      if (!parseHex(v, s.messageKey, why)) error(key + ": " + why);
    } else if (key == "run.silence_limit") {
      unsigned seconds = 0;
      const auto r = std::from_chars(v.data(), v.data() + v.size(), seconds);
      if (r.ec != std::errc() || r.ptr != v.data() + v.size() || seconds < 1 || seconds > 600)
        error(key + ": expected seconds 1 to 600, got \"" + std::string(v) + "\"");
      else
        s.silenceLimitMs = seconds * 1000u;
    } else if (key == "link.port_aliases") {
      if (v.empty())
        error(key + ": empty path");
      else
        s.portAliasDir = resolve(std::string(v), folder);
    } else {
      warnings.push_back(where(line) + "unknown setting " + key + " ignored");
    }
  }
};

} // namespace

EnvLookup processEnvironment() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

// A missing file is not an error: found and used stay false and the defaults are returned.
SettingsLoad loadSettingsFile(const fs::path& file, const fs::path& exeDir) {
  SettingsLoad out;
  out.settings.serviceMarkerPath = resolve(out.settings.serviceMarkerPath, exeDir);
  out.file = file.string();
  std::error_code ec;
  const auto fail = [&](const std::string& message) {
    out.errors.push_back(out.file + ":0: " + message);
    return out;
  };
  const auto status = fs::status(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    out.found = true; // there, but out of reach (a folder without access on the way)
    return fail("cannot read: " + ec.message());
  }
  if (!fs::exists(status)) return out;
  out.found = true;
  // status follows symbolic links, so a link to a regular file is accepted, while a directory or
  // device is refused before it is opened.
  if (!fs::is_regular_file(status)) return fail("not a regular file");
  const auto size = fs::file_size(file, ec);
  if (ec) return fail("cannot read: " + ec.message());
  if (size > kMaxFileSize) return fail("larger than " + std::to_string(kMaxFileSize) + " bytes");

  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Test in, not text: inserting an empty buffer sets failbit on text, and an empty file is valid.
  if (!in) return fail("cannot read");
  return parseSettingsText(text.str(), file, exeDir);
}

SettingsLoad parseSettingsText(std::string text, const fs::path& file, const fs::path& exeDir) {
  SettingsLoad out;
  // The default marker path is relative to exeDir, whereas paths written in the file are relative
  // to the file's own folder.
  out.settings.serviceMarkerPath = resolve(out.settings.serviceMarkerPath, exeDir);
  out.file = file.string();
  out.found = true;
  Parser p;
  p.settings = out.settings;
  p.file = out.file;
  p.folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  p.content = std::move(text);
  // The Parser is passed twice, as the stream for read and as the user data for handle, so both
  // share the current line number.
  const int first = ini_parse_stream(&Parser::read, &p, &Parser::handle, &p);
  // A positive result is the first line the library rejected. It goes to the front of the list,
  // even ahead of value errors from earlier lines; later malformed lines are not listed.
  if (first > 0 && std::find(p.errorLines.begin(), p.errorLines.end(), first) == p.errorLines.end())
    p.errors.insert(p.errors.begin(),
                    p.where(first) + "malformed line (expected [section] or name = value)");
  else if (first < 0)
    p.errors.push_back(out.file + ":0: cannot parse");

  out.warnings = std::move(p.warnings);
  // p.settings may be half filled at this point, so it is dropped and out keeps the defaults.
  if (!p.errors.empty()) {
    out.errors = std::move(p.errors);
    return out;
  }
  out.settings = std::move(p.settings);
  out.used = true;
  return out;
}

SettingsLoad loadSettings(const fs::path& exeDir, const EnvLookup& env) {
  // An empty variable counts as unset.
  const char* named = env(kSettingsEnv);
  const bool fromEnv = named != nullptr && *named != '\0';
  SettingsLoad out =
      loadSettingsFile(fromEnv ? fs::path(named) : exeDir / kSettingsFileName, exeDir);
  // Only a file named explicitly is worth a warning; the one beside the program is optional.
  if (fromEnv && !out.found)
    out.warnings.push_back(out.file + ": not found (named by " + kSettingsEnv +
                           "); built-in settings used");
  // Applies even when the file was missing or rejected. The value is taken as given, without
  // resolving it against a folder.
  if (const char* ports = env(kPortsDirEnv); ports != nullptr && *ports != '\0')
    out.settings.portAliasDir = ports;
  return out;
}

} // namespace isp
