#include "tools/devsim/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/posix.h"

namespace isp::devsim {

int RunOnPty(Engine& engine, const Options& options, std::atomic<bool>& stop,
             std::atomic<bool>& powerCycle, std::atomic<bool>& service, std::string& error) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    if (master >= 0) close(master);
    return 2;
  }
  const char* name = ptsname(master);
  const std::string slavePath = name != nullptr ? name : "";
  // Held open so that the master stays usable while the tool has the port closed.
  const int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (slave >= 0) {
    termios t{};
    if (tcgetattr(slave, &t) == 0) {
      cfmakeraw(&t);
      cfsetispeed(&t, B115200);
      cfsetospeed(&t, B115200);
      tcsetattr(slave, TCSANOW, &t);
    }
  }
  std::string alias;
  std::string dir = options.portDir;
  if (dir.empty()) {
    const char* env = std::getenv("ISP_PORTS_DIR");
    if (env != nullptr) dir = env;
  }
  if (options.com > 0) {
    if (dir.empty()) {
      error = "--com needs --port-dir or ISP_PORTS_DIR";
      close(master);
      if (slave >= 0) close(slave);
      return 2;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    alias = (std::filesystem::path(dir) / ("COM" + std::to_string(options.com))).string();
    std::filesystem::remove(alias, ec);
    std::filesystem::create_symlink(slavePath, alias, ec);
    if (ec) {
      error = "cannot create " + alias + ": " + ec.message();
      close(master);
      if (slave >= 0) close(slave);
      return 2;
    }
  }
  std::printf("%s %s\n", alias.empty() ? slavePath.c_str() : alias.c_str(), slavePath.c_str());
  std::fflush(stdout);

  PosixClock clock;
  double lineFreeMs = 0;
  bool outputPending = false;
  if (options.powerOn) engine.powerCycle(clock.nowMs());
  bool unplugged = false;
  while (!stop.load()) {
    if (engine.hungUp() && !unplugged) {
      // The adapter is pulled: the tool's end hangs up and the port leaves the system.
      unplugged = true;
      close(master);
      if (slave >= 0) close(slave);
      if (!alias.empty()) {
        std::error_code ec;
        std::filesystem::remove(alias, ec);
      }
    }
    if (unplugged) {
      poll(nullptr, 0, 50);
      continue;
    }
    if (powerCycle.exchange(false)) engine.powerCycle(clock.nowMs());
    if (service.exchange(false)) engine.serviceEntry(clock.nowMs());
    std::uint32_t now = clock.nowMs();
    int timeout = outputPending ? 1 : 10;
    if (auto t = engine.nextTimer()) {
      const auto left = static_cast<std::int32_t>(*t - now);
      timeout = left <= 0 ? 0 : std::min(left, timeout);
    }
    pollfd p{master, POLLIN, 0};
    poll(&p, 1, timeout);
    now = clock.nowMs();
    std::uint8_t buf[256];
    const ssize_t got = read(master, buf, sizeof buf);
    // The tool's speed as it set it on its end; parity cannot cross a pty, so it is not checked.
    const std::uint32_t hostBaud = PtySpeed(master);
    for (ssize_t i = 0; i < got; ++i) {
      const bool heard = engine.hears({hostBaud, engine.line().parity});
      const std::uint8_t b = heard ? buf[i] : Garble(buf[i]);
      engine.receive(b, now);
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
      out.pop_front();
      chunk.push_back(static_cast<char>(o.setting.baud == hostNow ? o.byte : Garble(o.byte)));
    }
    if (!chunk.empty()) {
      const ssize_t w = write(master, chunk.data(), chunk.size());
      static_cast<void>(w); // a full pty buffer drops bytes, as a line without a listener
    }
    outputPending = !out.empty();
  }
  if (!options.dumpPath.empty()) {
    std::ofstream f(options.dumpPath, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(engine.memory().data()),
            static_cast<std::streamsize>(engine.memory().size()));
    if (!f) {
      error = "cannot write " + options.dumpPath;
    }
  }
  if (!unplugged) {
    if (!alias.empty()) {
      std::error_code ec;
      std::filesystem::remove(alias, ec);
    }
    if (slave >= 0) close(slave);
    close(master);
  }
  return error.empty() ? 0 : 1;
}

} // namespace isp::devsim
