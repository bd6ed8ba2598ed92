// The application firmware as far as the tool talks to it: the ways it is switched into its
// boot loader (entry strings and speed words, bus card commands, the challenge, the opening
// exchange, the encrypted request, the service functions), the default-settings exchange and
// the serial number service.
#include <cstdio>
#include <stdexcept>

#include "tools/devsim/bytes.h"
#include "tools/devsim/engine.h"
#include "tools/devsim/timing.h"

namespace isp::devsim {

using namespace bits;

namespace {

std::string Word(std::uint16_t w, bool lowFirst) {
  std::string s;
  s += static_cast<char>(lowFirst ? w & 0xFF : w >> 8);
  s += static_cast<char>(lowFirst ? w >> 8 : w & 0xFF);
  return s;
}

} // namespace

bool Engine::hears(const LineSetting& setting) {
  if (setting == line_) return true;
  if (mode_ == Mode::App && profile_.serialBaud != 0 &&
      (setting.baud == profile_.serialBaud || setting == profile_.app)) {
    line_ = setting;
    return true;
  }
  if (mode_ == Mode::App && profile_.secondApp.baud != 0 &&
      (setting == profile_.secondApp || setting == profile_.app)) {
    line_ = setting;
    return true;
  }
  return false;
}

// An entry the application recognised starts its boot loader, unless it is one of those a
// fault makes it miss.
bool Engine::takesEntry() {
  if (faultsSeen_.ignoredEntries < cfg_.faults.ignoredEntries) {
    ++faultsSeen_.ignoredEntries;
    tail_.clear();
    return false;
  }
  ++restarts_;
  return true;
}

void Engine::appByte(std::uint8_t b, std::uint32_t now) {
  const EntryProfile& p = profile_;
  // The default-settings exchange of the application firmware.
  if (b == '$') appLine_.clear();
  appLine_.push_back(static_cast<char>(b));
  if (appLine_.size() > 64) appLine_.clear();
  if (p.serialBaud != 0) serialByte(b, now);
  if (appLine_ == "$029D\r\n") {
    send("$8295\r\n", now, 20);
    appLine_.clear();
  } else if (appLine_ == "$0FFF009D\r\n") {
    // A device that cannot restore them never confirms.
    if (!cfg_.faults.failDefaults) {
      defaultsRestored_ = true;
      send("$8F00\r\n", now, 300);
    }
    appLine_.clear();
  }
  const LineSetting boot{p.bootBaud != 0 ? p.bootBaud : line_.baud, Parity::None};
  switch (p.kind) {
  case EntryKind::WordLE:
  case EntryKind::SpeedWord:
  case EntryKind::SpeedTable:
    for (std::uint16_t w : p.words)
      if (tailIs(p.entry + Word(w, p.kind != EntryKind::SpeedTable))) {
        if (!takesEntry()) return;
        enterBootLoader(now, boot, p.greeting,
                        p.kind == EntryKind::SpeedTable ? 200 : p.promptDelayMs);
        return;
      }
    break;
  case EntryKind::SpeedByte:
    for (std::uint8_t s : {std::uint8_t{0}, std::uint8_t{3}, std::uint8_t{12}})
      if (tailIs(p.entry + static_cast<char>(s))) {
        if (!takesEntry()) return;
        enterBootLoader(now, boot, p.greeting, s == 0 ? p.promptDelayMs : 100u + s * 40u);
        return;
      }
    break;
  case EntryKind::BusCard: {
    const std::string a(1, static_cast<char>(cfg_.cardAddress));
    for (const auto& [cmd, ans] :
         {std::pair{p.entry, p.answer}, std::pair{p.altEntry, p.altAnswer}})
      if (!cmd.empty() && tailIs(a + cmd)) {
        send(a + ans, now, 10);
        ++restarts_;
        enterBootLoader(now, boot, p.greeting, 150);
        return;
      }
    break;
  }
  case EntryKind::Plain:
    if ((tailIs(p.entry) || (!p.secondEntry.empty() && tailIs(p.secondEntry))) && takesEntry()) {
      if (p.reenumerates) ++reenumerations_;
      enterBootLoader(now, boot, p.greeting, p.promptDelayMs);
    }
    break;
  case EntryKind::EntryAnnounce:
    if (tailIs(p.entry) && takesEntry()) {
      enterBootLoader(now, boot, p.greeting, p.promptDelayMs);
    }
    break;
  case EntryKind::Challenge: {
    std::string want = "isp";
    if (framing_.kind() == Framing::Envelope) want.clear();
    for (std::uint8_t x : values::challengeAnswer(challenge_)) {
      want += static_cast<char>(x);
      if (framing_.kind() == Framing::Envelope) want += static_cast<char>(inv(x));
    }
    if (framing_.kind() != Framing::Envelope) want += '\r';
    if (tailIs(want) && takesEntry()) {
      enterBootLoader(now, boot, p.greeting, p.promptDelayMs);
    }
    break;
  }
  case EntryKind::Hello:
    if (tailIs(values::kFamily7Opening)) send(values::kFamily7Reply, now, 20);
    if (tailIs(p.entry) && takesEntry()) {
      enterBootLoader(now, boot, p.greeting, p.promptDelayMs);
    }
    break;
  case EntryKind::Encrypted: encryptedByte(b, now); break;
  case EntryKind::Service:
  case EntryKind::None: break;
  }
}

void Engine::offerChallenge(std::uint32_t now) {
  if (mode_ != Mode::App) return;
  // The same challenge for a while, so that an answer sent slowly still fits it.
  if (challengeSince_ == 0 || now - challengeSince_ >= kChallengeLifeMs) {
    challengeSince_ = now == 0 ? 1 : now;
    for (auto& x : challenge_)
      x = static_cast<std::uint8_t>(rng_() & 0xFFu);
  }
  std::string c = "ISP";
  c.append(challenge_.begin(), challenge_.end());
  c += '\r';
  send(c, now);
  at(now + kChallengeEveryMs, kEvChallenge);
}

void Engine::serviceEntry(std::uint32_t now) {
  if (profile_.kind == EntryKind::Challenge && profile_.challengeAfterService) {
    if (mode_ == Mode::App) offerChallenge(now); // service function 09 opens the way in
    return;
  }
  if (profile_.serviceBaud == 0) return;
  ++restarts_;
  enterBootLoader(now, {profile_.serviceBaud, Parity::None}, Greeting::Prompt, kPromptDelayMs);
}

// An entry request is answered with a token; the token echoed back starts the boot loader.
void Engine::encryptedByte(std::uint8_t b, std::uint32_t now) {
  const auto message = encrypted_.take(b, cfg_.messageKey);
  if (!message) return;
  if (*message == values::kEncryptedEntryRequest) {
    if (faultsSeen_.ignoredEntries < cfg_.faults.ignoredEntries) {
      ++faultsSeen_.ignoredEntries;
      return;
    }
    token_ = "\xFF";
    for (int i = 0; i < 4; ++i)
      token_ += static_cast<char>(rng_() & 0xFFu);
    send(EncryptedMessages::wrap(token_, cfg_.messageKey, rng_), now, 20 + cfg_.faults.entryLateMs);
  } else if (!token_.empty() && *message == token_) {
    token_.clear();
    ++restarts_;
    enterBootLoader(now, {profile_.bootBaud, Parity::None}, profile_.greeting,
                    profile_.promptDelayMs);
  }
}

// "#?" CR reads the serial number; "#!", the new number, its complement and the transformed
// check value (hexadecimal) and CR writes it.
void Engine::serialByte(std::uint8_t b, std::uint32_t now) {
  if (b == '#') serialLine_.clear();
  serialLine_.push_back(static_cast<char>(b));
  if (serialLine_.size() > 32) serialLine_.clear();
  if (b != '\r' || serialLine_.empty() || serialLine_[0] != '#') return;
  const std::string line = serialLine_;
  serialLine_.clear();
  auto hex = [](std::uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, static_cast<unsigned>(v));
    return std::string(buf);
  };
  if (line == "#?\r") {
    const std::uint32_t sn = cfg_.serialNumber & 0xFFFFFFu;
    send("#+" + hex(sn, 6) + hex(sn ^ 0xFFFFFFu, 6) + hex(cfg_.serialCheck, 8) + "\r", now, 20);
    return;
  }
  if (line.size() != 23 || line[1] != '!') return;
  std::uint32_t sn = 0, complement = 0, check = 0;
  try {
    sn = static_cast<std::uint32_t>(std::stoul(line.substr(2, 6), nullptr, 16));
    complement = static_cast<std::uint32_t>(std::stoul(line.substr(8, 6), nullptr, 16));
    check = static_cast<std::uint32_t>(std::stoul(line.substr(14, 8), nullptr, 16));
  } catch (const std::exception&) {
    return;
  }
  // Only a tool that knows the device's check value may give it a new number.
  if ((sn ^ complement) != 0xFFFFFFu || check != values::serialCheckTransform(cfg_.serialCheck))
    return;
  cfg_.serialNumber = sn;
  send("#+\r", now, 20);
}

} // namespace isp::devsim
