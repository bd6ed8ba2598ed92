#include "cli/gang.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "cli/json_events.h"
#include "cli/terminal_panel.h"
#include "platform/process.h"
#include "platform/system.h"
#include "shell/command_line.h"

namespace isp::cli {

namespace {

// A steady clock is unaffected by changes to the system time, so differences are valid durations;
// a single value has no calendar meaning.
std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Where the value of "name": starts, just after the colon; npos when absent.
std::size_t ValueAt(const std::string& object, const std::string& name) {
  // The key is matched with its quotes and colon directly attached, so an object with a space
  // before the colon would not match.
  const std::string key = JsonString(name) + ":";
  // Keys follow '{' or ','; a string value never holds an unescaped quote, so a match right
  // after one of those is a key.
  for (auto p = object.find(key); p != std::string::npos; p = object.find(key, p + 1))
    if (p > 0 && (object[p - 1] == '{' || object[p - 1] == ',')) return p + key.size();
  return std::string::npos;
}

// take matches these as prefixes of a text and keeps what follows as the version: "Program version
// in file 1.2" gives "1.2".
constexpr std::string_view kDeviceVersion = "Program version in hardware";
constexpr std::string_view kFileVersion = "Program version in file";

// Strips spaces at both ends, but not tabs or newlines; a string of nothing but spaces becomes
// empty.
std::string Trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

} // namespace

std::optional<std::vector<std::string>> ParseGangList(const std::string& list) {
  std::vector<std::string> ports;
  std::vector<std::string> names;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    // Duplicates are compared by the name PortNameOf returns, so two spellings with the same name
    // are refused, while the caller gets each item as it was typed.
    const auto name = PortNameOf(item);
    if (!name) return std::nullopt;
    for (const auto& n : names)
      if (n == *name) return std::nullopt;
    names.push_back(*name);
    ports.push_back(item);
  }
  // getline yields no empty item after a final comma, so "5," would otherwise pass as the single
  // port 5. An empty list never enters the loop and is refused here as well.
  if (ports.empty() || (!list.empty() && list.back() == ',')) return std::nullopt;
  return ports;
}

std::optional<std::string> JsonStringField(const std::string& object, const std::string& name) {
  std::size_t p = ValueAt(object, name);
  // A null or a number does not begin with a quote, so it gives nothing, whereas "" gives an empty
  // string.
  if (p == std::string::npos || p >= object.size() || object[p] != '"') return std::nullopt;
  std::string out;
  for (++p; p < object.size() && object[p] != '"'; ++p) {
    // A backslash that is the last character has nothing to escape and is kept as it is.
    if (object[p] != '\\' || p + 1 >= object.size()) {
      out += object[p];
      continue;
    }
    const char e = object[++p];
    if (e == 'n') {
      out += '\n';
    } else if (e == 'u' && p + 4 < object.size()) {
      // Only \u00XX is ever written; a line cut short or garbled must not end the gang.
      unsigned v = 0;
      for (std::size_t k = p + 1; k <= p + 4; ++k) {
        const char h = object[k];
        v = v * 16u + static_cast<unsigned>(h >= '0' && h <= '9'   ? h - '0'
                                            : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                            : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                                   : 0);
      }
      out += static_cast<char>(v & 0xFFu);
      // Leaves p on the last digit, and the loop's own step moves past it.
      p += 4;
    } else {
      out += e;
    }
  }
  return out;
}

std::optional<long long> JsonNumberField(const std::string& object, const std::string& name) {
  const std::size_t p = ValueAt(object, name);
  if (p == std::string::npos) return std::nullopt;
  long long v = 0;
  // Reading stops at the first character after the digits, so the following comma or brace does no
  // harm; null or a quoted value fails to convert and gives nothing.
  if (std::sscanf(object.c_str() + p, "%lld", &v) != 1) return std::nullopt;
  return v;
}

void GangMember::take(const std::string& object, std::uint64_t nowMs) {
  const auto event = JsonStringField(object, "event");
  if (!event) return;
  if (*event == "result") {
    result = static_cast<int>(JsonNumberField(object, "result").value_or(-1));
    word = JsonStringField(object, "word").value_or("");
    reason = JsonStringField(object, "reason").value_or("");
    failure = JsonStringField(object, "failure").value_or("");
    if (result == 6 && !fileVersion.empty()) after = fileVersion;
    if (result == 5) after = before;
    endMs = nowMs;
    state = word;
    return;
  }
  const std::string text = Trimmed(JsonStringField(object, "text").value_or(""));
  if (text.empty()) return;
  if (*event == "line" || *event == "status" || *event == "progress") {
    state = text;
    if (text.rfind(kDeviceVersion, 0) == 0 && before.empty())
      before = Trimmed(text.substr(kDeviceVersion.size()));
    if (text.rfind(kFileVersion, 0) == 0) fileVersion = Trimmed(text.substr(kFileVersion.size()));
  }
}

namespace {

// Runs of spaces as one: a panel line's padding means nothing beside other ports.
std::string Squeezed(const std::string& s) {
  std::string out;
  for (const char c : s)
    if (c != ' ' || (!out.empty() && out.back() != ' ')) out += c;
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

// A version's number, the first word of the text the run showed ("6.20 2026-01-15 PANEL").
std::string VersionNumber(const std::string& v) { return v.substr(0, v.find(' ')); }

std::string Padded(std::string s, std::size_t n) {
  if (s.size() < n) s.append(n - s.size(), ' ');
  return s;
}

// At most n characters, the start cut off: the end of a device path tells it apart.
std::string KeepEnd(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  if (n <= 2) return s.substr(s.size() - n);
  return ".." + s.substr(s.size() - (n - 2));
}

// "COM5: Programming 45%" in at most width characters; a percentage at the end stays.
std::string Slot(const GangMember& m, std::size_t width) {
  const std::string name = printableInput(m.port) + ": ";
  std::string state = Squeezed(printable(m.state));
  if (name.size() + state.size() <= width) return name + state;
  std::string tail;
  const auto space = state.rfind(' ');
  if (space != std::string::npos && !state.empty() && state.back() == '%') {
    tail = state.substr(space);
    state.resize(space);
  }
  const std::size_t room =
      width > name.size() + tail.size() ? width - name.size() - tail.size() : 0;
  return (name + state.substr(0, room) + tail).substr(0, width);
}

} // namespace

std::string GangTable(const std::vector<GangMember>& members, int columns) {
  struct Row {
    std::string port, result, word, versions, time;
  };
  std::vector<Row> rows{{"port", "result", "word", "before -> after", "time"}};
  for (const auto& m : members) {
    const std::uint64_t ms = m.endMs > m.startMs ? m.endMs - m.startMs : 0;
    rows.push_back({printableInput(m.port), m.result < 0 ? "-" : std::to_string(m.result),
                    m.word.empty() ? "(no result)" : printable(m.word),
                    m.before.empty()
                        ? "-"
                        : printable(VersionNumber(m.before)) + " -> " +
                              (m.after.empty() ? "?" : printable(VersionNumber(m.after))),
                    std::to_string(ms / 1000) + '.' + std::to_string(ms / 100 % 10) + " s"});
  }
  std::size_t w[4] = {};
  for (const auto& r : rows) {
    w[0] = std::max(w[0], r.port.size());
    w[1] = std::max(w[1], r.result.size());
    w[2] = std::max(w[2], r.word.size());
    w[3] = std::max(w[3], r.versions.size());
  }
  // The port column gives way when a long device path would make the line too long.
  std::size_t timeWidth = 0;
  for (const auto& r : rows)
    timeWidth = std::max(timeWidth, r.time.size());
  const std::size_t others = w[1] + w[2] + w[3] + timeWidth + 8;
  const std::size_t limit = columns > 1 ? static_cast<std::size_t>(columns - 1) : 79;
  if (w[0] + others > limit) w[0] = std::max<std::size_t>(8, limit > others ? limit - others : 0);
  std::string out;
  for (const auto& r : rows) {
    std::string line = Padded(KeepEnd(r.port, w[0]), w[0]) + "  " + Padded(r.result, w[1]) + "  " +
                       Padded(r.word, w[2]) + "  " + Padded(r.versions, w[3]) + "  " + r.time;
    out += line + "\n";
  }
  return out;
}

std::vector<std::string> GangView(const std::vector<GangMember>& members, int columns) {
  const std::size_t width = columns > 1 ? static_cast<std::size_t>(columns - 1) : 79;
  const std::size_t n = members.size();
  // Side by side while every port gets room for its name and a step with its percentage.
  constexpr std::size_t kSlot = 20;
  const std::size_t slot = n == 0 ? width : (width - 2 * (n - 1)) / n;
  if (n <= 1 || (width > 2 * (n - 1) && slot >= kSlot)) {
    std::string line;
    for (const auto& m : members)
      line += (line.empty() ? "" : "  ") + Padded(Slot(m, slot), slot);
    while (!line.empty() && line.back() == ' ')
      line.pop_back();
    return {line.substr(0, width)};
  }
  std::vector<std::string> lines;
  for (const auto& m : members)
    lines.push_back(Slot(m, width));
  return lines;
}

namespace {

struct Child {
  GangMember member;
  std::unique_ptr<ChildProcess> process;
  bool open = false; // its output has not ended
  std::string buffer;
  std::string pending; // not a terminal: the line not yet printed in its last form
};

std::unique_ptr<ChildProcess> Start(const GangOptions& o, const std::string& port) {
  std::vector<std::string> args{port};
  args.insert(args.end(), o.runArgs.begin(), o.runArgs.end());
  args.insert(args.end(), o.passOn.begin(), o.passOn.end());
  args.push_back("--json");
  return StartChild(o.executable, args);
}

} // namespace

int RunGang(const GangOptions& o, std::ostream& out, std::ostream& people, bool (*stop)()) {
  std::vector<Child> children(o.ports.size());
  const std::uint64_t start = NowMs();
  for (std::size_t i = 0; i < o.ports.size(); ++i) {
    Child& c = children[i];
    c.member.port = PortNameOf(o.ports[i]).value_or(o.ports[i]);
    c.member.startMs = start;
    c.process = Start(o, o.ports[i]);
    c.open = c.process != nullptr;
    if (!c.process) c.member.word = "did not start";
  }
  // Not a terminal: every port's lines, each once complete and tagged with its port.
  auto print = [&out](Child& c, const std::string& text) {
    out << "[" << printableInput(c.member.port) << "] " << printable(text) << '\n';
  };
  bool stopped = false;
  int drawn = 0; // terminal: 1 the side-by-side line is open, more: lines of the block below
  for (;;) {
    std::vector<WaitHandle> handles;
    for (auto& c : children)
      if (c.open) handles.push_back(c.process->output().waitHandle());
    if (handles.empty()) break;
    if (!stopped && stop != nullptr && stop()) {
      stopped = true;
      for (auto& c : children)
        if (c.process) c.process->requestStop();
    }
    WaitForInput(handles, 200);
    for (auto& c : children) {
      if (!c.open) continue;
      char buf[4096];
      const std::ptrdiff_t n = c.process->output().read(buf, sizeof buf);
      if (n == 0) continue;
      if (n < 0) {
        c.open = false;
        if (!o.json && !o.terminal && !o.quiet && !c.pending.empty()) print(c, c.pending);
        continue;
      }
      c.buffer.append(buf, static_cast<std::size_t>(n));
      for (auto nl = c.buffer.find('\n'); nl != std::string::npos; nl = c.buffer.find('\n')) {
        std::string object = c.buffer.substr(0, nl);
        // A Windows child's standard output ends its lines with CR LF.
        if (!object.empty() && object.back() == '\r') object.pop_back();
        c.buffer.erase(0, nl + 1);
        c.member.take(object, NowMs());
        if (o.json) {
          out << object << '\n';
          continue;
        }
        if (o.terminal || o.quiet) continue;
        const std::string event = JsonStringField(object, "event").value_or("");
        const std::string text = Trimmed(JsonStringField(object, "text").value_or(""));
        if (event == "line") {
          if (!c.pending.empty()) print(c, c.pending);
          c.pending = text;
        } else if (event == "status") {
          print(c, text);
          c.pending.clear();
        } else if (event == "notice" || event == "error" || event == "question") {
          if (!c.pending.empty()) print(c, c.pending);
          c.pending.clear();
          print(c, event == "question" ? text + " " + JsonStringField(object, "answer").value_or("")
                                       : text);
        } else if (event == "result") {
          if (!c.pending.empty()) print(c, c.pending);
          c.pending.clear();
          print(c, "result " + std::to_string(c.member.result) + " (" + c.member.word + ")");
          if (!c.member.failure.empty()) print(c, "failed: " + c.member.failure);
        }
      }
    }
    if (o.terminal && !o.json && !o.quiet) {
      // Every port's last step, redrawn in place; never as wide as the terminal, since a
      // wrapped line could not be redrawn.
      std::vector<GangMember> now;
      for (const auto& c : children)
        now.push_back(c.member);
      const auto lines = GangView(now, o.columns > 0 ? o.columns : 80);
      if (lines.size() == 1 && drawn <= 1) {
        out << '\r' << lines[0] << "\x1b[K" << std::flush;
        drawn = 1;
      } else {
        // A line a port: back to the first, each redrawn and ended.
        if (drawn == 1) out << '\n';
        if (drawn > 1) out << "\x1b[" << drawn << 'A';
        for (const auto& l : lines)
          out << '\r' << l << "\x1b[K\n";
        out << std::flush;
        drawn = static_cast<int>(lines.size());
        if (drawn == 1) drawn = 2; // stays a block of lines
      }
    }
  }
  if (o.terminal && !o.json && drawn == 1) out << '\n';
  for (auto& c : children) {
    if (!c.process) continue;
    const auto status = c.process->wait();
    if (c.member.endMs == 0) c.member.endMs = NowMs();
    // A process that ended without its result object counts by its exit status.
    if (c.member.result < 0 && status) {
      c.member.result = *status;
      c.member.word = "ended without a result";
    }
  }
  int failed = 0;
  std::vector<GangMember> members;
  for (const auto& c : children) {
    members.push_back(c.member);
    if (!c.member.succeeded()) ++failed;
  }
  const int status = failed == 0 ? 0 : 1;
  if (o.json) {
    out << JsonObject({{"event", std::string("gang")},
                       {"port", nullptr},
                       {"exit_code", static_cast<long long>(status)},
                       {"ports", static_cast<long long>(members.size())},
                       {"failed", static_cast<long long>(failed)}})
        << '\n';
  }
  // People get the table and the closing line also under --json, on their own stream.
  std::ostream& text = o.json ? people : out;
  if (!o.quiet) text << GangTable(members, o.terminal && o.columns > 0 ? o.columns : 80);
  // A pipe has had each port's problems as they came; a terminal had the ports' steps only.
  if ((o.terminal && !o.json) || o.quiet)
    for (const auto& m : members)
      if (!m.succeeded())
        text << printableInput(m.port) << ": "
             << printable(m.reason.empty() ? (m.word.empty() ? "no result" : m.word) : m.reason)
             << (m.failure.empty() ? "" : " (failed: " + printable(m.failure) + ")") << '\n';
  text << "isp: gang of " << members.size() << ": "
       << members.size() - static_cast<std::size_t>(failed) << " succeeded, " << failed
       << " failed; exit status " << status << '\n';
  out.flush();
  text.flush();
  return status;
}

} // namespace isp::cli
