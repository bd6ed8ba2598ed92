#include "tools/devsim/engine.h"

#include <algorithm>
#include <utility>

#include "tools/devsim/memory_map.h"
#include "tools/devsim/timing.h"

namespace isp::devsim {
namespace {

EntryProfile ProfileOf(const DeviceConfig& c) {
  if (c.profile) return *c.profile;
  if (c.type == 199 && c.plainLine) return LoneExpanderProfile();
  return ProfileFor(c.type);
}

} // namespace

Engine::Engine(DeviceConfig config)
    : cfg_(std::move(config)), profile_(ProfileOf(cfg_)),
      framing_(FramingFor(cfg_.type, cfg_.plainLine), cfg_.busAddress, cfg_.type == 94 ? 1 : 3),
      rng_(cfg_.faults.seed), cell_(cfg_.cellModule) {
  if (!cfg_.behind.empty()) module_ = std::make_unique<Engine>(cfg_.behind.front());
  mem_ = cfg_.memory;
  mem_.resize(cfg_.format, 0xFF);
  registers_ = OptionRegisters(cfg_.format, mem_, cfg_.protectedMemory, cfg_.optionBytes);
  registers_.setStuck(cfg_.faults.stuckOptions);
  const std::uint16_t t = cfg_.type;
  // A plain report holds the W answer whole; the tool cuts it to its 7 characters.
  if ((t == 100 || t == 138 || t == 159) && !cfg_.idLayout) cfg_.idLayout = IdLayout::W;
  if (framing_.kind() == Framing::Bus && !cfg_.idLayout)
    cfg_.idLayout = IdLayout::V; // the answer expanders give
  line_ = profile_.app;
  if (profile_.kind == EntryKind::Challenge && !profile_.challengeAfterService)
    at(kChallengeEveryMs, kEvChallenge);
  // These USB devices have no application of their own on the bus: the loader answers.
  const bool loaderOnly = t == 138 || t == 159;
  if (cfg_.startInBootLoader || blank() || loaderOnly) {
    mode_ = Mode::Boot;
    line_ = {profile_.restartBaud, Parity::None};
  }
}

// Scans the whole memory, or the module while that stands in. Memory of length zero counts as
// blank.
bool Engine::blank() const {
  return std::all_of(mem_.begin(), mem_.end(), [](std::uint8_t b) { return b == 0xFF; });
}

// The view points at a parameter, which is fine here because send copies the bytes before it
// returns.
void Engine::sendByte(std::uint8_t b, std::uint32_t now, std::uint32_t delay) {
  send(std::string_view(reinterpret_cast<const char*>(&b), 1), now, delay);
}

void Engine::send(std::string_view bytes, std::uint32_t now, std::uint32_t delay) {
  if (cfg_.faults.silent || bytes.empty()) return;
  transmit(framing_.wrap(bytes), now + delay);
}

void Engine::ack(std::uint32_t now, std::uint32_t delay) {
  if (faultsSeen_.withheldAcks < cfg_.faults.withheldAcks) {
    ++faultsSeen_.withheldAcks;
    return;
  }
  sendByte('+', now, delay);
}

// t is a point on the caller's clock, not a delay.
void Engine::at(std::uint32_t t, int event) { timers_.emplace(t, event); }

void Engine::drop(int event) {
  std::erase_if(timers_, [event](const auto& timer) { return timer.second == event; });
}

std::optional<std::uint32_t> Engine::nextTimer() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first;
}

// Fires what has come due, in order of time. A fired event may queue further ones, and the loop
// takes those too if they are already due, so a late call catches up.
void Engine::runTimers(std::uint32_t now) {
  if (module_ != nullptr) {
    // The module's answers go out through the bridge's reports.
    module_->runTimers(now);
    auto& theirs = module_->output();
    out_.insert(out_.end(), theirs.begin(), theirs.end());
    theirs.clear();
  }
  // The signed difference still counts a time just before the 32-bit clock wraps as due: now 5
  // against 0xFFFFFFFE gives 7.
  while (!timers_.empty() && static_cast<std::int32_t>(now - timers_.begin()->first) >= 0) {
    // The entry is copied and removed before it fires, because fire may add timers or clear them
    // all. It gets the due time rather than the current one, so repeated events keep their spacing
    // when the caller is late.
    const auto [t, ev] = *timers_.begin();
    timers_.erase(timers_.begin());
    fire(ev, t);
  }
}

void Engine::fire(int event, std::uint32_t now) {
  switch (event) {
  case kEvBoot: greet(now); break;
  case kEvPromptAgain:
    // Restarted by itself after an update, it keeps asking until someone talks to it.
    if (mode_ != Mode::Prompted || !promptRepeats_) break;
    if (greetsUntilCommand_ ? commands_ != commandsAtGreeting_ : heard_) break;
    sendByte('?', now);
    at(now + kReadyEveryMs * 2, kEvPromptAgain);
    break;
  case kEvAnnounce:
    if (mode_ != Mode::Announcing) break;
    send("????????", now);
    if (--announceLeft_ > 0 || blank())
      at(now + kAnnounceEveryMs, kEvAnnounce);
    else
      startApp(now);
    break;
  case kEvBlankDot: {
    auto b = static_cast<std::uint8_t>(blankDots_ > 0 ? '.' : blankOk_ ? '+' : '-');
    // A flipped bit on the line: the tool reads some other byte.
    if (std::exchange(faultsSeen_.garbleBlankAnswer, false))
      b = static_cast<std::uint8_t>(b ^ 0x40u);
    sendByte(b, now);
    if (blankDots_ > 0) {
      --blankDots_;
      at(now + kBlankDotMs, kEvBlankDot);
    }
    break;
  }
  case kEvStartApp: restarted(now); break;
  case kEvUpdated: finishUpdate(now); break;
  case kEvChallenge: offerChallenge(now); break;
  case kEvReadyAgain:
    if (mode_ != Mode::Boot || heard_ || !greetingReady_) break;
    send(ReadyText(cfg_.format), now);
    at(now + kReadyEveryMs, kEvReadyAgain);
    break;
  case kEvBootTimeout:
    if (!heard_ && mode_ != Mode::App && !blank()) startApp(now);
    break;
  case kEvWakeOver: wakeOver(now); break;
  default: break;
  }
}

// An empty pattern does not match, so a type without an entry string is not entered by the first
// byte that comes along. tail_ holds 64 bytes, which is the longest pattern that can be found.
bool Engine::tailIs(std::string_view pattern) const {
  return !pattern.empty() && tail_.size() >= pattern.size() &&
         std::string_view(tail_).substr(tail_.size() - pattern.size()) == pattern;
}

void Engine::receive(std::uint8_t b, std::uint32_t now) {
  // While the application runs, each incoming byte counts as one step of the "entry" phase, so the
  // configured ending falls on the byte with that number.
  if (mode_ == Mode::App && endsHere("entry")) return;
  const Faults& f = cfg_.faults;
  if (f.inLossRate > 0 && chance() < f.inLossRate) return;
  // A doubled byte goes through the whole decoder twice, as it would on a real line.
  if (f.inDupRate > 0 && chance() < f.inDupRate) heard(b, now);
  heard(b, now);
}

void Engine::heard(std::uint8_t b, std::uint32_t now) {
  rawTail_.push_back(static_cast<char>(b));
  if (rawTail_.size() > 64) rawTail_.erase(0, rawTail_.size() - 64);
  switch (framing_.kind()) {
  case Framing::Plain: process(b, now); return;
  case Framing::Usb: return; // a USB device is not on a serial line
  case Framing::Envelope:
    // The switch string reaches the application unwrapped; everything else in envelopes.
    if (mode_ == Mode::App && profile_.rawEntry && !profile_.entry.empty() &&
        rawTail_.size() >= profile_.entry.size() &&
        rawTail_.compare(rawTail_.size() - profile_.entry.size(), std::string::npos,
                         profile_.entry) == 0) {
      ++restarts_;
      enterBootLoader(now, {profile_.bootBaud != 0 ? profile_.bootBaud : line_.baud, Parity::None},
                      profile_.greeting, profile_.promptDelayMs);
      return;
    }
    break;
  case Framing::AsciiHex:
  case Framing::Bus: break;
  }
  bool rejected = false;
  const auto frame = framing_.take(b, rejected);
  if (rejected) ++rejected_;
  if (!frame) return;
  if (framing_.kind() == Framing::Bus) {
    busPayload(frame->data, frame->broadcast, now);
    return;
  }
  for (char ch : frame->data)
    process(static_cast<std::uint8_t>(ch), now);
}

void Engine::process(std::uint8_t b, std::uint32_t now) {
  using namespace std::string_view_literals;
  tail_.push_back(static_cast<char>(b));
  if (tail_.size() > 64) tail_.erase(0, tail_.size() - 64);
  if (mode_ == Mode::App) {
    appByte(b, now);
    return;
  }
  heard_ = true;
  if (mode_ == Mode::Prompted || mode_ == Mode::Boot) {
    if (tailIs("\x00\x00\x01\x00\xBA"sv)) {
      frames_.plain(); // the tool drops the key and hands a new one in the clear
      frames_.drop();
      return;
    }
    if (tailIs(values::kStartCommand)) {
      mode_ = Mode::Boot;
      send(ReadyText(cfg_.format), now, 5);
      return;
    }
  }
  if (frames_.feed(b)) frameDone(now);
}

} // namespace isp::devsim
