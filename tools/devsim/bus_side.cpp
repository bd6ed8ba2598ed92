// The expanders on the RS-485 bus: the address search (queries 253 and 254), the wake byte
// 0xA4 that keeps an expander in (or restarts it into) its boot loader, the application's
// restart on 0xF4, and the boot loader taking only frames addressed to it. A boot loader the
// wake byte started waits for the tool: every further wake byte and scan query it hears keeps
// it waiting, and once it has answered the tool it stays; otherwise it goes back to its
// application, as after a stray wake byte.
#include "tools/devsim/bytes.h"
#include "tools/devsim/engine.h"
#include "tools/devsim/timing.h"

namespace isp::devsim {

using namespace bits;

void Engine::busPayload(const std::string& p, bool broadcast, std::uint32_t now) {
  // A restarting application hears nothing.
  if (mode_ == Mode::App && appRestarting_) {
    if (static_cast<std::int32_t>(now - appRestart_) < static_cast<std::int32_t>(kAppRestartMs))
      return;
    appRestarting_ = false;
  }
  // Scan queries: code, mask and value, each address bit that the mask has must match.
  if (p.size() == 5 && (byteAt(p, 0) == 253 || byteAt(p, 0) == 254)) {
    const std::uint32_t mask = static_cast<std::uint32_t>(byteAt(p, 1)) << 8 | byteAt(p, 2);
    const std::uint32_t value = static_cast<std::uint32_t>(byteAt(p, 3)) << 8 | byteAt(p, 4);
    // The application answers the first scan; the boot loader both.
    const bool answers = mode_ != Mode::App || byteAt(p, 0) == 253;
    if (answers && (cfg_.busAddress & mask) == value) {
      std::string r;
      r += static_cast<char>(u8(cfg_.busAddress >> 8));
      r += static_cast<char>(u8(cfg_.busAddress));
      send(r, now, 5);
      if (mode_ != Mode::App) waiting_ = false; // found by the tool
    }
    if (waiting_) waitForTool(now);
    return;
  }
  if (p == "\xA4") {
    // Stay in (or restart into) the boot loader. A late waker's application listens for it
    // only in the first seconds after its restart.
    const bool listening =
        !cfg_.lateWake || (appRestart_ != 0 && now - appRestart_ < kAppRestartMs + kWakeWindowMs);
    if (mode_ == Mode::App && listening) {
      ++restarts_;
      enterBootLoader(now, {profile_.bootBaud, Parity::None}, Greeting::Silent, 300);
      waiting_ = true;
    }
    if (waiting_) waitForTool(now);
    return;
  }
  if (mode_ == Mode::App) {
    if (p == "\xF4") { // the application restarts
      appRestart_ = now == 0 ? 1 : now;
      appRestarting_ = true;
    }
    return;
  }
  // A boot loader takes only the scan queries and the wake byte from everybody.
  if (broadcast) return;
  heard_ = true;
  waiting_ = false;
  command(p, now);
}

void Engine::waitForTool(std::uint32_t now) {
  wakeUntil_ = now + kLoaderWaitMs;
  at(wakeUntil_, kEvWakeOver);
}

void Engine::wakeOver(std::uint32_t now) {
  if (!waiting_ || mode_ == Mode::App || static_cast<std::int32_t>(now - wakeUntil_) < 0) return;
  waiting_ = false;
  startApp(now);
  // Its application starts as after a restart: deaf at first, and a late waker then listens.
  appRestart_ = now == 0 ? 1 : now;
  appRestarting_ = true;
}

} // namespace isp::devsim
