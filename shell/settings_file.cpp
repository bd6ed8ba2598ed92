#include "shell/settings_file.h"

#include "package/ispstd.h"
#include "platform/paths.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace isp {

namespace fs = std::filesystem;

namespace {

// A settings file is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t kMaxFileSize = 64 * 1024;
// Room for any path a system allows, and a bound for the error message.
constexpr std::size_t kMaxLine = 1024;

std::string resolve(const std::string& p, const fs::path& base) {
  if (p.empty()) return p;
  const fs::path path = PathOf(p);
  return path.is_absolute() ? p : TextOf((base / path).lexically_normal());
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
  std::vector<std::string> errors;
  std::vector<std::string> warnings;

  std::string where(int l) const { return file + ":" + std::to_string(l) + ": "; }
  void error(const std::string& message) { errors.push_back(where(line) + message); }

  void parse(std::string_view text);
  void parseLine(std::string_view l, std::string& section);

  void set(std::string_view section, std::string_view name, std::string_view raw) {
    const std::string key = std::string(section) + "." + std::string(name);
    const std::string_view v = unquote(raw);
    std::string why;
    Settings& s = settings;
    if (!printable(v)) {
      error(key + ": control character in value");
    } else if (key == "service.marker") {
      if (v.empty())
        error(key + ": empty path");
      else if (!IsUtf8(v))
        error(key + ": the path is no UTF-8 text");
      else
        s.serviceMarkerPath = resolve(std::string(v), folder);
    } else if (key == "service.code_sha256") {
      if (v.empty()) {
        s.serviceCodeDigest.reset();
      } else {
        Sha256Digest d{};
        if (parseHex(v, d, why))
          s.serviceCodeDigest = d;
        else
          error(key + ": " + why);
      }
    } else if (key == "server.host") {
      if (v.empty() || v.size() > Text::kMax || v.find_first_of(" :") != std::string_view::npos)
        error(key + ": expected a host name or address, got \"" + std::string(v) + "\"");
      else
        s.serverHost = v;
    } else if (key == "server.port") {
      unsigned port = 0;
      const auto r = std::from_chars(v.data(), v.data() + v.size(), port);
      if (r.ec != std::errc() || r.ptr != v.data() + v.size() || port < 1 || port > 65535)
        error(key + ": expected a port number 1 to 65535, got \"" + std::string(v) + "\"");
      else
        s.serverPort = static_cast<std::uint16_t>(port);
    } else if (key == "server.key_table") {
      if (!parseHex(v, s.serverKeyTable, why)) error(key + ": " + why);
    } else if (key == "server.check_start") {
      std::array<std::uint8_t, 4> b{};
      const std::string_view h = v.substr(0, 2) == "0x" || v.substr(0, 2) == "0X" ? v.substr(2) : v;
      if (!parseHex(h, b, why))
        error(key + ": " + why);
      else
        s.serverCheckStart =
            std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    } else if (key == "server.grant_text") {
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
      else if (!IsUtf8(v))
        error(key + ": the path is no UTF-8 text");
      else
        s.portAliasDir = resolve(std::string(v), folder);
    } else {
      warnings.push_back(where(line) + "unknown setting " + key + " ignored");
    }
  }
};

std::string_view Trim(std::string_view v) {
  const auto b = v.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return v.substr(b, v.find_last_not_of(" \t") - b + 1);
}

// Where the comment of a line starts: ';' or '#' first on the line, or a ';' after a space or
// tab outside double quotes (a quoted value keeps its ';'); npos when there is none.
std::size_t CommentAt(std::string_view l) {
  const auto first = l.find_first_not_of(" \t");
  if (first != std::string_view::npos && (l[first] == ';' || l[first] == '#')) return first;
  bool quoted = false;
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (l[i] == '"') quoted = !quoted;
    if (!quoted && l[i] == ';' && i > 0 && (l[i - 1] == ' ' || l[i - 1] == '\t')) return i;
  }
  return std::string_view::npos;
}

void Parser::parse(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string section;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++line;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.size() > kMaxLine)
      error("line longer than " + std::to_string(kMaxLine) + " characters");
    else if (l.find('\0') != std::string_view::npos)
      error("NUL byte in line");
    else
      parseLine(l, section);
  }
}

void Parser::parseLine(std::string_view l, std::string& section) {
  const std::string_view content = Trim(l.substr(0, CommentAt(l)));
  if (content.empty()) return;
  if (content.front() == '[') {
    if (content.size() < 2 || content.back() != ']')
      error("malformed line (expected [section] or name = value)");
    else
      section = Trim(content.substr(1, content.size() - 2));
    return;
  }
  const auto eq = content.find_first_of("=:");
  const std::string_view name = eq == std::string_view::npos ? "" : Trim(content.substr(0, eq));
  if (name.empty()) {
    error("malformed line (expected [section] or name = value)");
    return;
  }
  set(section, name, Trim(content.substr(eq + 1)));
}

} // namespace

EnvLookup processEnvironment() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

SettingsLoad loadSettingsFile(const fs::path& file, const fs::path& exeDir) {
  SettingsLoad out;
  out.settings.serviceMarkerPath = resolve(out.settings.serviceMarkerPath, exeDir);
  out.file = TextOf(file);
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
  if (!fs::is_regular_file(status)) return fail("not a regular file");
  const auto size = fs::file_size(file, ec);
  if (ec) return fail("cannot read: " + ec.message());
  if (size > kMaxFileSize) return fail("larger than " + std::to_string(kMaxFileSize) + " bytes");

  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) return fail("cannot read");
  return parseSettingsText(text.str(), file, exeDir);
}

SettingsLoad parseSettingsText(std::string text, const fs::path& file, const fs::path& exeDir) {
  SettingsLoad out;
  out.settings.serviceMarkerPath = resolve(out.settings.serviceMarkerPath, exeDir);
  out.file = TextOf(file);
  out.found = true;
  Parser p;
  p.settings = out.settings;
  p.file = out.file;
  p.folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  p.parse(text);

  out.warnings = std::move(p.warnings);
  if (!p.errors.empty()) {
    out.errors = std::move(p.errors);
    return out;
  }
  out.settings = std::move(p.settings);
  out.used = true;
  return out;
}

SettingsLoad loadSettings(const fs::path& exeDir, const EnvLookup& env) {
  const char* named = env(kSettingsEnv);
  const bool fromEnv = named != nullptr && *named != '\0';
  SettingsLoad out = loadSettingsFile(fromEnv ? PathOf(named) : exeDir / kSettingsFileName, exeDir);
  if (fromEnv && !out.found)
    out.warnings.push_back(out.file + ": not found (named by " + kSettingsEnv +
                           "); built-in settings used");
  if (const char* ports = env(kPortsDirEnv); ports != nullptr && *ports != '\0')
    out.settings.portAliasDir = ports;
  return out;
}

} // namespace isp
