#include "tools/devsim/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>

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

// Milliseconds with a fraction: line times at 115200 bit/s are below a millisecond a byte.
double PreciseMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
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
  bool outputPending = false;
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
    std::uint32_t now = clock.nowMs();
    int timeout = outputPending ? 1 : 10;
    if (auto t = engine.nextTimer()) {
      const auto left = static_cast<std::int32_t>(*t - now);
      timeout = left <= 0 ? 0 : std::min(left, timeout);
    }
    if (!inbound.empty()) {
      const auto left = static_cast<std::int32_t>(std::ceil(inbound.front().at - PreciseMs()));
      timeout = std::max(0, std::min(left, timeout));
    }
    pollfd p[2] = {{master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    poll(p, commandInput ? 2 : 1, timeout);
    now = clock.nowMs();
    std::uint8_t buf[256];
    const ssize_t got = read(master, buf, sizeof buf);
    // The tool's speed as it set it on its end; parity cannot cross a pty, so it is not checked.
    const std::uint32_t hostBaud = PtySpeed(master);
    for (ssize_t i = 0; i < got; ++i) {
      const bool heard = engine.hears({hostBaud, engine.line().parity});
      const std::uint8_t b = heard ? buf[i] : Garble(buf[i]);
      if (!options.lineTime) {
        engine.receive(b, now);
        continue;
      }
      // Written at once into the pty, the bytes still take their time on the line.
      const double start = std::max(inFreeMs, PreciseMs());
      inFreeMs = start + 10.0 * 1000.0 / std::max<std::uint32_t>(hostBaud, 1u);
      inbound.push_back({b, inFreeMs});
    }
    const double preciseNow = PreciseMs();
    while (!inbound.empty() && inbound.front().at <= preciseNow) {
      busyMs += 10.0 * 1000.0 / std::max<std::uint32_t>(hostBaud, 1u);
      engine.receive(inbound.front().byte, now);
      inbound.pop_front();
    }
    if (options.lineTime && engine.blocksWritten() != blocks) {
      // From the first block written to the last: what the exchanges took beyond the line.
      if (blocks == 0) writeStart = {preciseNow, busyMs};
      writeEnd = {preciseNow, busyMs};
      blocks = engine.blocksWritten();
    }
    engine.runTimers(now);
    // Bytes leave no faster than the line carries them at the device's speed.
    auto& out = engine.output();
    std::string chunk;
    const std::uint32_t hostNow = PtySpeed(master);
    while (!out.empty() && static_cast<std::int32_t>(now - out.front().notBefore) >= 0) {
      const OutByte o = out.front();
      const double start = std::max(lineFreeMs, static_cast<double>(now) - 1.0);
      if (start > static_cast<double>(now)) break;
      const double bits = o.setting.parity == Parity::None ? 10.0 : 11.0;
      lineFreeMs = start + bits * 1000.0 / std::max<std::uint32_t>(o.setting.baud, 1u);
      busyMs += bits * 1000.0 / std::max<std::uint32_t>(o.setting.baud, 1u);
      out.pop_front();
      chunk.push_back(static_cast<char>(o.setting.baud == hostNow ? o.byte : Garble(o.byte)));
    }
    if (!chunk.empty()) {
      const ssize_t w = write(master, chunk.data(), chunk.size());
      static_cast<void>(w); // a full pty buffer drops bytes, as a line without a listener
    }
    outputPending = !out.empty();
  }
  if (options.lineTime && blocks > 1) {
    const double took = writeEnd.at - writeStart.at;
    // The line's time, and the device's own for storing each block after the first.
    const double bound =
        writeEnd.busy - writeStart.busy + static_cast<double>(blocks - 1) * Engine::kBlockWriteMs;
    std::fprintf(stderr,
                 "write phase: %d blocks; from the first to the last %.0f ms against a "
                 "line-time bound of %.0f ms (%.3f)\n",
                 blocks, took, bound, bound > 0 ? took / bound : 0.0);
  }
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
