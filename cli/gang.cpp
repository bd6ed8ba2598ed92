/*
 * Runs one child process per port in parallel and folds their JSON output into one report. RunGang
 * starts the children, each with a pipe on its standard output, then a single poll loop cuts the
 * incoming bytes into lines and hands each line to its GangMember through take, which records
 * state, versions and result. The same lines are echoed as raw JSON, as tagged text, or as one
 * redrawn terminal row. Once the pipes have closed, the children are reaped and the records become
 * the table or the closing JSON object, and the exit status.
 */
#include "cli/gang.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "cli/json_events.h"
#include "cli/terminal_panel.h"
#include "shell/command_line.h"

extern char** environ;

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

// Folds one object into the record. It relies on stream order: the version lines must have come
// before the result, because after is derived from them at that moment. A line without an event
// changes nothing.
void GangMember::take(const std::string& object, std::uint64_t nowMs) {
  const auto event = JsonStringField(object, "event");
  if (!event) return;
  if (*event == "result") {
    // A result object without a number keeps the member at -1, which counts as failed.
    result = static_cast<int>(JsonNumberField(object, "result").value_or(-1));
    word = JsonStringField(object, "word").value_or("");
    // after is inferred, not read back: 6 takes the file's version, 5 the version found before.
    // With other results it stays empty and the table shows "?" if before is known.
    if (result == 6 && !fileVersion.empty()) after = fileVersion;
    if (result == 5) after = before;
    endMs = nowMs;
    state = word;
    return;
  }
  const std::string text = Trimmed(JsonStringField(object, "text").value_or(""));
  if (text.empty()) return;
  // Other events, such as notice or error, leave state alone. For the device version the first one
  // reported wins, so a later report cannot overwrite before.
  if (*event == "line" || *event == "status" || *event == "progress") {
    state = text;
    if (text.rfind(kDeviceVersion, 0) == 0 && before.empty())
      before = Trimmed(text.substr(kDeviceVersion.size()));
    if (text.rfind(kFileVersion, 0) == 0) fileVersion = Trimmed(text.substr(kFileVersion.size()));
  }
}

std::string GangTable(const std::vector<GangMember>& members) {
  // The port column is as wide as the longest name: device paths are longer than COMn.
  std::size_t width = 7;
  for (const auto& m : members)
    width = std::max(width, printable(m.port).size());
  // Pads but never cuts, so an overlong value pushes the rest of its row to the right.
  auto padded = [](std::string s, std::size_t n) {
    if (s.size() < n) s.append(n - s.size(), ' ');
    return s;
  };
  std::string out =
      padded("port", width) + " result  word             before -> after                    time\n";
  for (const auto& m : members) {
    const std::string versions =
        m.before.empty() ? "-" : m.before + " -> " + (m.after.empty() ? "?" : m.after);
    // A member that never started has endMs 0, below startMs; the unsigned subtraction would wrap
    // to a huge time. Tenths are cut, not rounded: 12345 ms gives 12 and 123 % 10 = 3, shown as
    // "12.3 s".
    const std::uint64_t ms = m.endMs > m.startMs ? m.endMs - m.startMs : 0;
    out += padded(printable(m.port), width) + ' ' +
           padded(m.result < 0 ? "-" : std::to_string(m.result), 7) + ' ' +
           padded(m.word.empty() ? "(no result)" : printable(m.word), 16) + ' ' +
           padded(printable(versions), 34) + ' ' + std::to_string(ms / 1000) + '.' +
           std::to_string(ms / 100 % 10) + " s\n";
  }
  return out;
}

namespace {

// One port's process. pid stays -1 if it did not start, fd is -1 once there is nothing more to
// read, and buffer holds the bytes of a line whose newline has not yet arrived.
struct Child {
  GangMember member;
  pid_t pid = -1;
  int fd = -1;
  std::string buffer;
  std::string pending; // not a terminal: the line not yet printed in its last form
};

// Returns the child's pid and puts the pipe's read end, which the caller must close, in readFd. On
// failure it returns -1, leaves readFd untouched and keeps no descriptor open.
pid_t Start(const GangOptions& o, const std::string& port, int& readFd) {
  int pipeFds[2];
  // Close-on-exec keeps children started later from inheriting this pipe; a write end held by a
  // sibling would delay end of file. The dup2 copy made for the child's standard output does not
  // carry the flag.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> args{o.executable, port};
  args.insert(args.end(), o.runArgs.begin(), o.runArgs.end());
  args.insert(args.end(), o.passOn.begin(), o.passOn.end());
  args.push_back("--json");
  // The pointers lead into the strings of args, so args must be complete before this point: a
  // later push_back could move the strings and leave the pointers dangling.
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, o.executable.c_str(), &fa, nullptr, argv.data(), environ);
  // The child has its own copy of the write end now. The parent's must be closed too, or reading
  // would never reach end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return -1;
  }
  readFd = pipeFds[0];
  return pid;
}

} // namespace

int RunGang(const GangOptions& o, std::ostream& out, bool (*stop)()) {
  // Sized once and never resized, since owners holds pointers to its elements.
  std::vector<Child> children(o.ports.size());
  const std::uint64_t start = NowMs();
  for (std::size_t i = 0; i < o.ports.size(); ++i) {
    Child& c = children[i];
    c.member.port = PortNameOf(o.ports[i]).value_or(o.ports[i]);
    c.member.startMs = start;
    c.pid = Start(o, o.ports[i], c.fd);
    // fd is still -1, so the loops below pass this child over; its result stays -1 and it counts
    // as failed.
    if (c.pid < 0) c.member.word = "did not start";
  }
  // Not a terminal: every port's lines, each once complete and tagged with its port.
  auto print = [&out](Child& c, const std::string& text) {
    out << "[" << printable(c.member.port) << "] " << printable(text) << '\n';
  };
  bool stopped = false;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Child*> owners;
    for (auto& c : children)
      if (c.fd >= 0) {
        fds.push_back({c.fd, POLLIN, 0});
        owners.push_back(&c);
      }
    // The loop ends when the pipes are closed, not when the processes exit; they are waited for
    // afterwards.
    if (fds.empty()) break;
    // Once stop has answered true it is not asked again. Reading goes on so that the children's
    // last lines still arrive. No child has been reaped yet, so a pid cannot have passed to
    // another process.
    if (!stopped && stop != nullptr && stop()) {
      stopped = true;
      for (auto& c : children)
        if (c.pid > 0) ::kill(c.pid, SIGTERM);
    }
    // The 200 ms limit lets stop be asked, and the terminal row redrawn, even while the children
    // are silent.
    if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A hangup can be reported while data is still in the pipe, so it leads to a read as well;
      // the pipe is closed when read returns 0.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      Child& c = *owners[i];
      char buf[4096];
      // One read per round for each ready pipe, so a talkative child cannot hold up the others.
      const ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        ::close(c.fd);
        c.fd = -1;
        if (!o.json && !o.terminal && !c.pending.empty()) print(c, c.pending);
        continue;
      }
      c.buffer.append(buf, static_cast<std::size_t>(n));
      // A read may end mid-line or bring several lines. With "a\nb\nc" two are handled and "c"
      // waits for its newline.
      for (auto nl = c.buffer.find('\n'); nl != std::string::npos; nl = c.buffer.find('\n')) {
        const std::string object = c.buffer.substr(0, nl);
        c.buffer.erase(0, nl + 1);
        // Must come before the printing below, which takes the result and word from the member.
        c.member.take(object, NowMs());
        if (o.json) {
          out << object << '\n';
          continue;
        }
        if (o.terminal) continue;
        const std::string event = JsonStringField(object, "event").value_or("");
        const std::string text = Trimmed(JsonStringField(object, "text").value_or(""));
        // A line is held back because a status may follow that replaces it: the status is printed
        // and the held line dropped. Another line, a message, the result or end of file prints the
        // held one first, which keeps the order.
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
        }
      }
    }
    if (o.terminal && !o.json) {
      // Side by side: every port's last line, redrawn in place; never wider than the terminal,
      // since a wrapped line could not be redrawn.
      std::string line;
      for (const auto& c : children)
        line += printable(c.member.port) + ": " + printable(c.member.state.substr(0, 30)) + "  ";
      if (o.columns > 1 && line.size() > static_cast<std::size_t>(o.columns - 1))
        line.resize(static_cast<std::size_t>(o.columns - 1));
      // The carriage return goes back to the start of the row, and the escape sequence erases what
      // a longer previous row left behind.
      out << '\r' << line << "\x1b[K" << std::flush;
    }
  }
  if (o.terminal && !o.json) out << '\n';
  for (auto& c : children) {
    if (c.pid <= 0) continue;
    int st = 0;
    ::waitpid(c.pid, &st, 0);
    if (c.member.endMs == 0) c.member.endMs = NowMs();
    // A process that ended without its result object counts by its exit status.
    if (c.member.result < 0 && WIFEXITED(st)) {
      // The status becomes the result, so an exit status of 5 or 6 counts as success here too. A
      // process killed by a signal does not come here and keeps -1.
      c.member.result = WEXITSTATUS(st);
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
    // The null port sets this closing object apart from those of the single ports.
    out << JsonObject({{"event", std::string("gang")},
                       {"port", nullptr},
                       {"exit_code", static_cast<long long>(status)},
                       {"ports", static_cast<long long>(members.size())},
                       {"failed", static_cast<long long>(failed)}})
        << '\n';
  } else {
    out << GangTable(members);
    out << "isp: gang of " << members.size() << ": "
        << members.size() - static_cast<std::size_t>(failed) << " succeeded, " << failed
        << " failed; exit status " << status << '\n';
  }
  out.flush();
  return status;
}

} // namespace isp::cli
