#include "tools/devsim/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <utility>

#include "platform/system.h"

namespace isp::devsim {

namespace {

struct Pty {
  int master = -1;
  int slave = -1; // held open so that the master stays usable while the tool has the port closed
  std::string path;
};

bool OpenPty(Pty& p, std::string& error) {
  p.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0) {
    error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    if (p.master >= 0) close(p.master);
    p.master = -1;
    return false;
  }
  const char* name = ptsname(p.master);
  p.path = name != nullptr ? name : "";
  p.slave = open(p.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (p.slave >= 0) {
    termios t{};
    if (tcgetattr(p.slave, &t) == 0) {
      cfmakeraw(&t);
      cfsetispeed(&t, B50);
      cfsetospeed(&t, B50);
      tcsetattr(p.slave, TCSANOW, &t);
    }
  }
  return true;
}

void ClosePty(Pty& p) {
  if (p.slave >= 0) close(p.slave);
  if (p.master >= 0) close(p.master);
  p = Pty{};
}

bool Link(const std::string& target, const std::string& alias, std::string& error) {
  if (alias.empty()) return true;
  std::error_code ec;
  std::filesystem::remove(alias, ec);
  std::filesystem::create_symlink(target, alias, ec);
  if (ec) error = "cannot create " + alias + ": " + ec.message();
  return !ec;
}

// Milliseconds with a fraction: line times at 115200 bit/s are below a millisecond a byte. The
// same clock as SystemClock's, whose milliseconds are this value's whole part (MsOf).
double PreciseMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::uint32_t MsOf(double preciseMs) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(preciseMs));
}

// A USB serial device that restarts into its boot loader is away this long (ms).
constexpr std::uint32_t kAwayMs = 1500;
// The pty's speed until the tool sets its own: no tool uses it, so a change says the tool has
// opened the port.
constexpr std::uint32_t kUntouchedBaud = 50;
// --power-on: the technician switches the device off and on this long after the tool opened
// the port and asked for it.
constexpr std::uint32_t kTechnicianMs = 1000;

} // namespace

int RunOnPty(LinePeer& engine, const Options& options, std::atomic<bool>& stop,
             std::atomic<bool>& powerCycle, std::atomic<bool>& service, std::string& error,
             const CommandHandler& commands) {
  Pty pty;
  if (!OpenPty(pty, error)) return 2;
  std::string alias;
  std::string dir = options.portDir;
  if (dir.empty()) {
    const char* env = std::getenv("ISP_PORTS_DIR");
    if (env != nullptr) dir = env;
  }
  if (options.com > 0) {
    if (dir.empty()) {
      error = "--com needs --port-dir or ISP_PORTS_DIR";
      ClosePty(pty);
      return 2;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    alias = (std::filesystem::path(dir) / ("COM" + std::to_string(options.com))).string();
    if (!Link(pty.path, alias, error)) {
      ClosePty(pty);
      return 2;
    }
  }
  // A device's timing is its UART's: wake-ups to the microsecond, not within the 50 us a
  // process's timers may be put off by default to save wake-ups.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::printf("%s %s\n", alias.empty() ? pty.path.c_str() : alias.c_str(), pty.path.c_str());
  std::fflush(stdout);
  SystemClock clock;
  double lineFreeMs = 0;
  struct Inbound {
    std::uint8_t byte;
    double at; // when its stop bit has arrived
  };
  std::deque<Inbound> inbound;
  double inFreeMs = 0;
  // --line-time: how long the line carried bytes, either way, and the block writes' span.
  double busyMs = 0;
  struct Mark {
    double at = 0;
    double busy = 0;
  } writeStart, writeEnd;
  int blocks = 0;
  std::uint32_t writeBaud = 0;
  // Means over the block phase; a block's share counts once the next block is written.
  struct Stat {
    double sum = 0, pendingSum = 0, max = 0, pendingMax = 0;
    int n = 0, pendingN = 0;
    void add(double v) {
      pendingSum += v;
      pendingMax = std::max(pendingMax, v);
      ++pendingN;
    }
    void commit(bool keep) {
      if (keep) {
        sum += pendingSum;
        n += pendingN;
        max = std::max(max, pendingMax);
      }
      pendingSum = pendingMax = 0;
      pendingN = 0;
    }
    double mean() const { return n > 0 ? sum / n : 0; }
  } turnaround, hearLate, sendLate;
  int exchanges = 0;
  double answeredAt = 0; // when the device's last answer went to the tool; 0: none since
  // When each byte of the device's output may start, to the microsecond (the engine counts in
  // milliseconds from the moment it was told of): beside engine.output(), one for one.
  std::deque<double> due;
  auto syncDue = [&engine, &due](double base, std::uint32_t baseMs) {
    const auto& out = engine.output();
    if (due.size() > out.size()) due.clear(); // the output was dropped (a restart)
    while (due.size() < out.size())
      due.push_back(base + static_cast<std::int32_t>(out[due.size()].notBefore - baseMs));
  };
  // The next byte's line time (ms) and when its stop bit has left.
  auto sent = [&lineFreeMs, &due](const OutByte& o) {
    const double bits = (o.setting.parity == Parity::None ? 10.0 : 11.0) * 1000.0 /
                        std::max<std::uint32_t>(o.setting.baud, 1u);
    return std::pair<double, double>{bits, std::max(lineFreeMs, due.front()) + bits};
  };
  bool poweredOn = !options.powerOn, powerOnDue = false;
  std::uint32_t powerOnAt = 0;
  if (!options.powerOn) engine.connected(clock.nowMs());
  bool unplugged = false;
  int seenReenumerations = engine.reenumerations();
  std::uint32_t backAt = 0;
  bool away = false;
  bool commandInput = commands != nullptr;
  if (commandInput) fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
  std::string commandLine;
  while (!stop.load()) {
    if (commandInput) {
      char in[256];
      const ssize_t n = read(STDIN_FILENO, in, sizeof in);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) commandInput = false;
      for (ssize_t i = 0; i < n; ++i) {
        if (in[i] != '\n') {
          if (commandLine.size() < 256) commandLine.push_back(in[i]);
          continue;
        }
        std::printf("%s\n", commands(commandLine, clock.nowMs()).c_str());
        std::fflush(stdout);
        commandLine.clear();
      }
    }
    if (engine.hungUp() && !unplugged) {
      // The adapter is pulled: the tool's end hangs up and the port leaves the system.
      unplugged = true;
      ClosePty(pty);
      if (!alias.empty()) {
        std::error_code ec;
        std::filesystem::remove(alias, ec);
      }
    }
    if (unplugged) {
      poll(nullptr, 0, 50);
      continue;
    }
    if (engine.reenumerations() != seenReenumerations) {
      // Restarted as another USB device: the port leaves the system and a new one comes back.
      seenReenumerations = engine.reenumerations();
      ClosePty(pty);
      if (!alias.empty()) {
        std::error_code ec;
        std::filesystem::remove(alias, ec);
      }
      engine.output().clear();
      due.clear();
      inbound.clear();
      away = true;
      backAt = clock.nowMs() + kAwayMs;
    }
    if (away) {
      if (static_cast<std::int32_t>(clock.nowMs() - backAt) < 0) {
        engine.runTimers(clock.nowMs());
        poll(nullptr, 0, 10);
        continue;
      }
      away = false;
      if (!OpenPty(pty, error) || !Link(pty.path, alias, error)) return 1;
    }
    const int master = pty.master;
    if (!poweredOn && !powerOnDue && PtySpeed(master) != kUntouchedBaud) {
      powerOnDue = true;
      powerOnAt = clock.nowMs() + kTechnicianMs;
    }
    if (powerOnDue && static_cast<std::int32_t>(clock.nowMs() - powerOnAt) >= 0) {
      powerOnDue = false;
      poweredOn = true;
      engine.powerCycle(clock.nowMs());
    }
    if (powerCycle.exchange(false)) engine.powerCycle(clock.nowMs());
    if (service.exchange(false)) engine.serviceEntry(clock.nowMs());
    double t = PreciseMs();
    std::uint32_t now = MsOf(t);
    syncDue(t, now); // what the device said outside the steps below
    // Sleep until the next thing due, to the microsecond: a byte heard, an answer's byte
    // through the line, a timer of the device; a millisecond's slack a byte would count
    // against the tool.
    double wake = t + 10.0;
    if (auto timer = engine.nextTimer())
      wake = std::min(wake, std::floor(t) + static_cast<std::int32_t>(*timer - now));
    if (!inbound.empty()) wake = std::min(wake, inbound.front().at);
    if (!engine.output().empty()) wake = std::min(wake, sent(engine.output().front()).second);
    const double sleepMs = std::max(0.0, wake - t);
    const auto sleepNs = static_cast<long long>(sleepMs * 1e6);
    const timespec ts{static_cast<time_t>(sleepNs / 1000000000LL),
                      static_cast<long>(sleepNs % 1000000000LL)};
    pollfd p[2] = {{master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    ppoll(p, commandInput ? 2 : 1, &ts, nullptr);
    t = PreciseMs();
    now = MsOf(t);
    std::uint8_t buf[256];
    const ssize_t got = read(master, buf, sizeof buf);
    // The tool's speed as it set it on its end; parity cannot cross a pty, so it is not checked.
    const std::uint32_t hostBaud = std::max<std::uint32_t>(PtySpeed(master), 1u);
    if (got > 0 && answeredAt > 0) {
      // The tool speaks again: one exchange, and how long it took to after the answer.
      ++exchanges;
      turnaround.add(t - answeredAt);
      answeredAt = 0;
    }
    for (ssize_t i = 0; i < got; ++i) {
      const bool heard = engine.hears({hostBaud, engine.line().parity});
      const std::uint8_t b = heard ? buf[i] : Garble(buf[i]);
      if (!options.lineTime) {
        engine.receive(b, now);
        syncDue(t, now);
        continue;
      }
      // Written at once into the pty, the bytes still take their time on the line.
      const double start = std::max(inFreeMs, t);
      inFreeMs = start + 10.0 * 1000.0 / hostBaud;
      inbound.push_back({b, inFreeMs});
    }
    while (!inbound.empty() && inbound.front().at <= t) {
      const Inbound in = inbound.front();
      inbound.pop_front();
      busyMs += 10.0 * 1000.0 / hostBaud;
      hearLate.add(t - in.at);
      engine.receive(in.byte, MsOf(in.at));
      syncDue(in.at, MsOf(in.at));
    }
    if (options.lineTime && engine.blocksWritten() != blocks) {
      // From the first block written to the last: what the exchanges took beyond the line.
      if (blocks == 0) writeStart = {t, busyMs};
      writeEnd = {t, busyMs};
      blocks = engine.blocksWritten();
      writeBaud = hostBaud;
      for (Stat* s : {&turnaround, &hearLate, &sendLate})
        s->commit(blocks > 1);
    }
    engine.runTimers(now);
    syncDue(t, now);
    // A byte reaches the tool once its stop bit has: no sooner than the line carries it at the
    // device's speed.
    auto& out = engine.output();
    std::string chunk;
    while (!out.empty()) {
      const auto [bits, end] = sent(out.front());
      if (end > t) break;
      lineFreeMs = end;
      busyMs += bits;
      sendLate.add(t - end);
      const OutByte o = out.front();
      out.pop_front();
      due.pop_front();
      chunk.push_back(static_cast<char>(o.setting.baud == hostBaud ? o.byte : Garble(o.byte)));
    }
    if (!chunk.empty()) {
      const ssize_t w = write(master, chunk.data(), chunk.size());
      static_cast<void>(w); // a full pty buffer drops bytes, as a line without a listener
      answeredAt = t;
    }
  }
  if (options.lineTime && blocks > 1) {
    const double took = writeEnd.at - writeStart.at;
    // The line's time, and the device's own for storing each block after the first.
    const double bound =
        writeEnd.busy - writeStart.busy + static_cast<double>(blocks - 1) * Engine::kBlockWriteMs;
    std::fprintf(stderr,
                 "write phase at %u bit/s: %d blocks; from the first to the last %.1f ms against "
                 "a line-time bound of %.1f ms (%.4f); from an answer to the tool's next frame "
                 "%.0f us on average, at most %.0f us; this simulator heard a byte %.0f us late "
                 "and sent one %.0f us late on average\n",
                 writeBaud, blocks, took, bound, bound > 0 ? took / bound : 0.0,
                 turnaround.mean() * 1000, turnaround.max * 1000, hearLate.mean() * 1000,
                 sendLate.mean() * 1000);
  }
  if (options.report) std::fprintf(stderr, "exchanges: %d\n", exchanges);
  WriteDump(options, engine.memory(), error);
  if (!unplugged) {
    if (!alias.empty()) {
      std::error_code ec;
      std::filesystem::remove(alias, ec);
    }
    ClosePty(pty);
  }
  return error.empty() ? 0 : 1;
}

} // namespace isp::devsim
