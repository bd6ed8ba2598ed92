// Power, restarts and the application starting: the boot loader greeting after power on or an
// entry, a newly written firmware starting with its version, what a device that installs its
// own update does once it is done, and a reset in the middle of a write.
#include "tools/devsim/engine.h"
#include "tools/devsim/timing.h"

namespace isp::devsim {

void Engine::powerCycle(std::uint32_t now) {
  leaveModule();
  timers_.clear();
  waiting_ = false;
  out_.clear();
  ++restarts_;
  enterBootLoader(now, {profile_.restartBaud, Parity::None}, profile_.powerOnGreeting,
                  kPromptDelayMs);
  greetUntilCommand(blank());
  at(now + kPromptDelayMs + kPowerOnWindowMs, kEvBootTimeout);
}

void Engine::connected(std::uint32_t now) {
  // USB devices (their loaders included) and bus expanders are not greeting on a line.
  if (mode_ != Mode::Boot || !blank() || cfg_.startInBootLoader ||
      framing_.kind() == Framing::Bus || framing_.kind() == Framing::Usb)
    return;
  timers_.clear();
  enterBootLoader(now, {profile_.restartBaud, Parity::None}, profile_.powerOnGreeting,
                  kPromptDelayMs);
  greetUntilCommand(true);
}

void Engine::greetUntilCommand(bool on) {
  promptRepeats_ = greetsUntilCommand_ = on;
  commandsAtGreeting_ = commands_;
}

void Engine::enterBootLoader(std::uint32_t now, LineSetting setting, Greeting greeting,
                             std::uint32_t delay) {
  // A restart ends the power-on window: only a power cycle opens a new one.
  drop(kEvBootTimeout);
  pendingLine_ = setting;
  mode_ = greeting == Greeting::Announce  ? Mode::Announcing
          : greeting == Greeting::Pattern ? Mode::Pattern
                                          : Mode::Prompted;
  greetingSilent_ = greeting == Greeting::Silent;
  greetingReady_ = greeting == Greeting::Ready;
  promptRepeats_ = greetsUntilCommand_ = false;
  wrote_ = false;
  frames_.plain();
  frames_.drop();
  unlockStage_ = 0;
  registers_.lock();
  tail_.clear();
  heard_ = false;
  announceLeft_ = kAnnounceCount;
  at(now + delay, kEvBoot);
}

void Engine::greet(std::uint32_t now) {
  line_ = pendingLine_;
  if (mode_ == Mode::Announcing) {
    frames_.scrambleFrom(values::kScramblerStart);
    fire(kEvAnnounce, now);
  } else if (greetingSilent_) {
    mode_ = Mode::Boot;
  } else if (greetingReady_) {
    mode_ = Mode::Boot;
    fire(kEvReadyAgain, now);
  } else {
    sendByte('?', now);
    if (promptRepeats_) at(now + kReadyEveryMs * 2, kEvPromptAgain);
  }
}

void Engine::firmwareStarts() {
  auto known = cfg_.knownImages;
  known.push_back(cfg_.memory);
  for (const auto& k : known) {
    if (k.size() != mem_.size()) continue;
    // Every written byte equals the image; the bytes left erased are the ones it brings along.
    std::size_t same = 0, programmed = 0;
    bool fits = true;
    for (std::size_t i = 0; i < k.size() && fits; ++i) {
      if (k[i] != 0xFF) ++programmed;
      if (mem_[i] == 0xFF) continue;
      fits = mem_[i] == k[i];
      ++same;
    }
    if (!fits || programmed == 0 || same < 512) continue; // a few blocks at least
    mem_ = k;
    return;
  }
}

void Engine::restarted(std::uint32_t now) {
  const bool moduleWritten = deviceAside_.has_value();
  leaveModule(true);
  if (!moduleWritten || !cell_.loader()) {
    startApp(now);
    return;
  }
  // The new loader in the module starts and greets as after power on, again and again until
  // the tool speaks; nobody there, the application starts.
  enterBootLoader(now, {profile_.restartBaud, Parity::None}, profile_.powerOnGreeting,
                  kPromptDelayMs);
  promptRepeats_ = true;
  at(now + kPromptDelayMs + kPowerOnWindowMs, kEvBootTimeout);
}

void Engine::startApp(std::uint32_t now) {
  leaveModule();
  firmwareStarts();
  runApplication(now);
}

void Engine::runApplication(std::uint32_t now) {
  if (blank()) {
    powerCycle(now);
    return;
  }
  drop(kEvBootTimeout);
  mode_ = Mode::App;
  line_ = profile_.app;
  frames_.plain();
  tail_.clear();
  appLine_.clear();
  if (profile_.kind == EntryKind::Challenge && !profile_.challengeAfterService)
    at(now + kChallengeEveryMs, kEvChallenge);
}

// A device that installs its own update is done: it says so its own way.
void Engine::finishUpdate(std::uint32_t now) {
  wrote_ = false;
  if (!received_.empty()) mem_.swap(received_);
  received_.clear();
  firmwareStarts();
  const LineSetting done{profile_.afterUpdateBaud, Parity::None};
  switch (profile_.afterUpdate) {
  case AfterUpdate::Question:
    line_ = done;
    mode_ = Mode::Prompted;
    sendByte('?', now);
    break;
  case AfterUpdate::Run:
    line_ = done;
    send("run", now);
    startApp(now);
    break;
  case AfterUpdate::Ready:
    line_ = done;
    send("rdy", now);
    enterBootLoader(now, {profile_.restartBaud, Parity::None}, profile_.powerOnGreeting,
                    kPromptDelayMs);
    promptRepeats_ = true;
    break;
  case AfterUpdate::Reattach:
    // The network modules say which part they updated before they go.
    if (cfg_.type == 131) send("OK:ETH", now);
    if (cfg_.type == 144) send("OK:ZQ", now);
    if (cfg_.type == 154) send("OK:KESTA", now);
    ++reenumerations_;
    usbAwayMs_ = kUsbAwayMs;
    startApp(now);
    break;
  case AfterUpdate::Install:
    // Off the bus since the restart; back in its loader, which answers at once.
    enterBootLoader(now, line_, Greeting::Silent, 0);
    break;
  case AfterUpdate::None: startApp(now); break;
  }
}

void Engine::resetMidWrite(std::uint32_t now) {
  // What the boot loader held in RAM is gone: the half-received update, the session, the
  // answers not yet sent. The memory keeps the torn block and everything before it.
  timers_.clear();
  out_.clear();
  received_.clear();
  wrote_ = false;
  frames_.drop();
  unlockStage_ = 0;
  ++restarts_;
  leaveModule();
  runApplication(now);
}

} // namespace isp::devsim
