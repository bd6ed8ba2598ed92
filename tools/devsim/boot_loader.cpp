// The boot loader's command set: the key exchange and identification, the version block and
// the region, the speed change and timing word, the erase lock, erase, blank check, block
// writes and queries, the restart, and the option register commands.
#include <algorithm>

#include "package/formats.h"
#include "tools/devsim/bytes.h"
#include "tools/devsim/engine.h"
#include "tools/devsim/memory_map.h"
#include "tools/devsim/timing.h"

namespace isp::devsim {

using namespace bits;

namespace {

struct SpeedCommand {
  std::uint8_t b1, b2;
  std::uint32_t baud;
};
// ":" and two bytes: the boot loader's baud rate register values it knows.
constexpr SpeedCommand kSpeeds[] = {
    {0x00, 0x4E, 6400},   {0x00, 0x1A, 19200}, {0x00, 0x0D, 38400},
    {0x0B, 0x08, 115200}, {0x01, 0x34, 19200}, {0xF6, 0xFF, 38400},
    {0xF3, 0xFF, 57600},  {0xD9, 0xFF, 9600},  {0x0F, 0xDD, 57600},
};

// The chips that lock their erase until an unlock pair is written, by memory layout, and the
// pair each takes.
struct ChipLock {
  std::uint32_t format;
  values::UnlockPair pair;
};
constexpr ChipLock kChipLocks[] = {
    {0x73C0, values::kUnlockCommon},   {0xE740, values::kUnlockCommon},
    {0x1D680, values::kUnlockCommon},  {0x1E000, values::kUnlockCommon},
    {0x3DE40, values::kUnlockCommon},  {0x81F40, values::kUnlockCommon},
    {0x100CC0, values::kUnlockCommon}, {0xF7C0, values::kUnlockF7C0},
    {0xD6C0, values::kUnlockD6C0},     {0x3FF40, values::kUnlockD6C0},
    {0x80000, values::kUnlock80000},
};
const ChipLock* chipLock(std::uint32_t format) {
  for (const auto& l : kChipLocks)
    if (l.format == format) return &l;
  return nullptr;
}

// Boards whose chip is not their layout's: 262 locks with a pair of its own, the expanders
// 201 to 207 with the common pair, and 26, 100, 105 and 160 are built without the lock.
bool UnlockedBoard(std::uint16_t t) { return t == 26 || t == 100 || t == 105 || t == 160; }
bool LockedBoard(std::uint16_t t) { return t == 262 || (t >= 201 && t <= 207); }

// The pair a boot loader takes: its board's, else its chip's, else the common one.
values::UnlockPair PairOf(std::uint16_t type, std::uint32_t format) {
  if (type == 262) return values::kUnlock262;
  const ChipLock* l = chipLock(format);
  return l != nullptr ? l->pair : values::kUnlockCommon;
}

// The 32 and 64 KiB layouts, whose loaders lock with a seeded pair.
bool SmallLayout(std::uint32_t format) { return format == 0x8000 || format == 0x10000; }

} // namespace

bool Engine::eraseLocked() const {
  const std::uint16_t t = cfg_.type;
  const std::uint32_t f = cfg_.format;
  if (UnlockedBoard(t)) return false;
  // The two-byte layouts' loaders from "103" on lock with a seeded pair ("(" and "T").
  return LockedBoard(t) || chipLock(f) != nullptr || (SmallLayout(f) && loaderVersion() >= "103");
}

void Engine::frameDone(std::uint32_t now) {
  const auto m = frames_.take(mode_ == Mode::Boot);
  if (!m) {
    ++rejected_;
    return;
  }
  switch (mode_) {
  case Mode::Announcing:
    if (m->size() == 8 && m->substr(4) == "????") {
      const std::uint32_t fresh = static_cast<std::uint32_t>(rng_());
      std::string reply = "KEY=";
      for (int i = 0; i < 4; ++i)
        reply += static_cast<char>(u8(fresh >> (8 * i)));
      send(reply, now, 5);
      frames_.scrambleFrom(fresh);
      mode_ = Mode::AwaitConfirm;
    }
    break;
  case Mode::AwaitConfirm:
    if (*m == values::kKeyConfirmation) {
      // Expander boot loaders take no link key: the exchange only confirms the line.
      if (IsExpanderType(cfg_.type)) frames_.plain();
      mode_ = Mode::Prompted;
      sendByte('?', now, 5);
    } else {
      ++rejected_;
    }
    break;
  case Mode::Pattern:
    if (*m == values::kPatternBlock) {
      mode_ = Mode::Prompted;
      sendByte('?', now, 5);
    }
    break;
  case Mode::Prompted:
  case Mode::Boot: command(*m, now); break;
  case Mode::App: break;
  }
}

std::string Engine::versionText() const {
  const std::string v = loaderVersion();
  std::string t;
  t += v.size() > 0 ? v[0] : '0';
  t += '.';
  t += v.size() > 1 ? v[1] : '0';
  t += v.size() > 2 ? v[2] : '0';
  return t;
}

std::string Engine::idAnswer() {
  const std::uint16_t code = cfg_.reportedCode != 0 ? cfg_.reportedCode : cfg_.type;
  std::string a;
  switch (cfg_.idLayout.value_or(IdLayout::Y)) {
  case IdLayout::Old: return std::string("103\x94", 4);
  case IdLayout::LowerV: a = "v" + versionText(); break;
  case IdLayout::W: a = "W" + versionText() + static_cast<char>(u8(code)); break;
  case IdLayout::Y:
    a = "Y" + versionText() + static_cast<char>(u8(code >> 8)) + static_cast<char>(u8(code));
    break;
  case IdLayout::V: {
    a = "V" + versionText() + static_cast<char>(u8(code >> 8)) + static_cast<char>(u8(code));
    // A fresh value with every answer: two expanders answering at once garble it.
    const auto x1 = static_cast<std::uint8_t>(rng_() & 0xFFu);
    const auto x2 = static_cast<std::uint8_t>(rng_() & 0xFFu);
    a += static_cast<char>(x1);
    a += static_cast<char>(x2);
    a += static_cast<char>(inv(x1));
    a += static_cast<char>(inv(x2));
    return a;
  }
  }
  std::uint8_t sum = 0;
  for (char c : a)
    sum = u8(sum + static_cast<std::uint8_t>(c));
  a += static_cast<char>(sum);
  return a;
}

// "W": the version block of the program in the memory and its check byte.
void Engine::versionAnswer(std::uint32_t now) {
  const ImageFormat* fmt = FormatByImageLength(cfg_.format);
  std::string block(64, '\xFF');
  if (fmt != nullptr)
    for (std::uint32_t i = 0; i < 64; ++i)
      block[i] = static_cast<char>(mem_[fmt->blockAt + i]);
  if (cfg_.language >= 0) {
    const auto lang = static_cast<char>(cfg_.language);
    auto resum = [&](std::size_t from, std::size_t to, std::size_t sumAt, int extra) {
      std::uint8_t s = 0;
      for (std::size_t i = from; i <= to; ++i)
        s = u8(s + byteAt(block, i));
      if (extra >= 0) s = u8(s + byteAt(block, static_cast<std::size_t>(extra)));
      block[sumAt] = static_cast<char>(s);
    };
    switch (byteAt(block, 0)) {
    case 4:
      block[50] = lang;
      resum(1, 17, 51, 50);
      break;
    case 5:
      block[1] = lang;
      resum(0, 19, 52, -1);
      break;
    case 6:
      block[1] = lang;
      resum(0, 17, 50, -1);
      break;
    default: break;
    }
  }
  // Boards of types 44 and 110 report the identity they keep, in bytes no block kind uses.
  if ((cfg_.type == 44 || cfg_.type == 110) && mem_.size() >= values::kIdentityImageOffset + 8)
    for (std::size_t i = 0; i < 8; ++i)
      block[values::kIdentityInVersionAnswer + i] =
          static_cast<char>(mem_[values::kIdentityImageOffset + i]);
  std::uint8_t sum = 13;
  for (char ch : block)
    sum = u8(sum + static_cast<std::uint8_t>(ch));
  send(block + static_cast<char>(sum), now, 3);
}

// 0xDD, "REG", the 8 region bytes, 0xAA and the proof of the current region key: the new
// region is kept and a fresh key answered.
void Engine::regionWrite(const std::string& m, std::uint32_t now) {
  const auto want = values::regionCommandValue(regionKey_);
  const std::string proof(want.begin(), want.end());
  if (m.substr(1, 3) != "REG" || byteAt(m, 12) != 0xAA || m.substr(13) != proof) {
    sendByte('-', now);
    return;
  }
  for (std::size_t i = 0; i < 8; ++i)
    cfg_.region[i] = byteAt(m, 4 + i);
  regionKey_ = static_cast<std::uint32_t>(rng_());
  std::string r;
  for (int i = 3; i >= 0; --i)
    r += static_cast<char>(u8(regionKey_ >> (8 * i)));
  send(r, now, 2);
}

void Engine::command(const std::string& m, std::uint32_t now) {
  if (m.empty()) return;
  if (endsHere(phaseOf(m))) return;
  ++commands_;
  if (linkCommand(m, now) || unlockCommand(m, now) || memoryCommand(m, now)) return;
  const std::uint32_t f = cfg_.format;
  const std::uint8_t c = byteAt(m, 0);
  const std::size_t n = m.size();
  if (m == "8V" || m == std::string("6\xAE", 2)) {
    ack(now);
    return;
  }
  if ((f == 0x7000 || f == 0xE000) && m == "5") {
    send("\x05\xAE\x82", now, 2);
    return;
  }
  if (m == "2" && IsGroupC(f)) {
    ack(now);
    return;
  }
  if (c == 0x1D && n == 2) {
    ack(now);
    return;
  }
  optionCommand(m, now);
}

// The key, identification, version, region, block queries, timing word and speed.
bool Engine::linkCommand(const std::string& m, std::uint32_t now) {
  const std::uint8_t c = byteAt(m, 0);
  const std::uint32_t f = cfg_.format;
  const std::size_t n = m.size();
  if (c == 0xC4 && n == 5) {
    frames_.scrambleFrom(static_cast<std::uint32_t>(byteAt(m, 1)) |
                         static_cast<std::uint32_t>(byteAt(m, 2)) << 8 |
                         static_cast<std::uint32_t>(byteAt(m, 3)) << 16 |
                         static_cast<std::uint32_t>(byteAt(m, 4)) << 24);
    ++keyExchanges_;
    sendByte('+', now, 1);
    return true;
  }
  if (c == 'Y' && n == 1) {
    send(idAnswer(), now, 2);
    return true;
  }
  if (c == 'W' && n == 1) {
    versionAnswer(now);
    return true;
  }
  if (c == 0xDD && n == 1) {
    std::string r = "REG";
    for (std::uint8_t b : cfg_.region)
      r += static_cast<char>(b);
    r += '\xAA';
    send(r, now, 2);
    return true;
  }
  if (c == 0xDD && n == 17) {
    regionWrite(m, now);
    return true;
  }
  if ((c == 'L' || c == 'C') && ((n == 3 || n == 4) || SmallLayout(f))) {
    blockQuery(m, now);
    return true;
  }
  if (c == 0x8A && n == 3) {
    timingWord_ = static_cast<std::uint16_t>(
        0x10000u - (byteAt(m, 1) | static_cast<std::uint32_t>(byteAt(m, 2)) << 8));
    ack(now, 1);
    return true;
  }
  if (m == std::string("Z\x08", 2)) {
    ack(now, 1);
    return true;
  }
  if (c == ':' && n == 3) {
    for (const auto& s : kSpeeds)
      if (s.b1 == byteAt(m, 1) && s.b2 == byteAt(m, 2)) {
        ack(now, 1);
        line_.baud = s.baud;
        line_.parity = Parity::None;
        return true;
      }
    sendByte('-', now);
    return true;
  }
  return false;
}

// The completion commands, the erase unlock pairs, the seeded unlock of the two-byte layouts
// and the option unlock keys. Group C passes what it does not know on.
bool Engine::unlockCommand(const std::string& m, std::uint32_t now) {
  const std::uint8_t c = byteAt(m, 0);
  const std::uint32_t f = cfg_.format;
  const std::size_t n = m.size();
  // The completions that end a write, where the layout has one.
  if (m == values::kCompletion19CC7 || m == values::kCompletion103E40) {
    ack(now);
    return true;
  }
  if (!((c == '(' || c == 'T' || c == 0xCC) && (n == 5 || n == 2 || n == 9))) return false;
  const values::UnlockPair pair = PairOf(cfg_.type, f);
  if (SmallLayout(f) && n == 9) {
    if (c == '(') {
      std::uint8_t chk = f == 0x8000 ? 0x3C : 0xC3;
      for (std::size_t i = 1; i <= 7; ++i)
        chk = u8(chk - byteAt(m, i));
      unlockStage_ = chk == byteAt(m, 8) ? 1 : 0;
      seededKey_ = m.substr(1);
      if (unlockStage_ == 1)
        ack(now);
      else
        sendByte('-', now);
    } else if (c == 'T' && unlockStage_ == 1) {
      bool ok = true;
      for (std::size_t i = 0; i < 8; ++i)
        ok = ok && byteAt(m, 1 + i) == inv(byteAt(seededKey_, i));
      unlockStage_ = ok ? 2 : 0;
      if (ok)
        ack(now);
      else
        sendByte('-', now);
    } else {
      sendByte('-', now);
    }
    return true;
  }
  if (c == 0xCC && n == 5 && registers_.takeUnlockKey(m)) {
    ack(now);
    return true;
  }
  if (m == pair.first) {
    unlockStage_ = 1;
    ack(now);
    return true;
  }
  if (m == pair.second && unlockStage_ == 1) {
    unlockStage_ = 2;
    ack(now);
    return true;
  }
  if (!IsGroupC(f) && c != 0xCC) {
    unlockStage_ = 0;
    sendByte('-', now);
    return true;
  }
  return false;
}

// Erase, blank check, block writes and the restart.
bool Engine::memoryCommand(const std::string& m, std::uint32_t now) {
  const std::uint8_t c = byteAt(m, 0);
  const std::size_t n = m.size();
  const bool eraseCmd = newLetters() ? (c == 0x8B) : (c == 'k');
  if (eraseCmd && (n == 1 || (n == 2 && byteAt(m, 1) == 0x0C && cfg_.format == 0xBF184))) {
    // The module is not the microcontroller's memory: neither its unlock nor its protection
    // guards it.
    const bool toModule = writesItsLoader();
    if (!toModule && ((eraseLocked() && unlockStage_ != 2) || registers_.isProtected())) {
      sendByte('-', now);
      return true;
    }
    if (toModule && !deviceAside_) startOnModule();
    if (!SmallLayout(cfg_.format)) unlockStage_ = 0;
    std::fill(mem_.begin(), mem_.end(), 0xFF);
    ++erases_;
    // Erasing takes longer the more memory there is.
    ack(now, 200u + static_cast<std::uint32_t>(mem_.size() / 1024u));
    return true;
  }
  if (c == 0x95 && (n == 1 || (n == 2 && byteAt(m, 1) == 0x0C))) {
    blankOk_ = blank() && !registers_.isProtected();
    if (faultsSeen_.failedBlankChecks < cfg_.faults.failBlankChecks) {
      ++faultsSeen_.failedBlankChecks;
      blankOk_ = false;
    }
    faultsSeen_.garbleBlankAnswer = ++faultsSeen_.blankChecks == cfg_.faults.garbledBlankCheck;
    blankDots_ = static_cast<int>(mem_.size() / 16384u) + 1;
    at(now + kBlankDotMs, kEvBlankDot);
    return true;
  }
  const bool writeCmd = newLetters() ? (c == 0x83) : (c == '#');
  if (writeCmd && (n == 131 || n == 132)) {
    writeBlock(m, now);
    return true;
  }
  if (c == 0xF4 && n == 1) {
    restartCommand(now);
    return true;
  }
  return false;
}

void Engine::restartCommand(std::uint32_t now) {
  ack(now); // then restarts: a confirmed restart command and a plain one both work
  ++restarts_;
  // Devices that finish an update by themselves take a while before they say so.
  const bool finishes = wrote_ && profile_.afterUpdate != AfterUpdate::None;
  if (finishes && profile_.afterUpdate == AfterUpdate::Install) {
    ++reenumerations_;
    usbAwayMs_ = kFinishMs;
  }
  at(now + (finishes ? kFinishMs : kRestartMs), finishes ? kEvUpdated : kEvStartApp);
}

void Engine::blockQuery(const std::string& m, std::uint32_t now) {
  const auto n = BlockFromQuery(cfg_.format, m.substr(1));
  if (!n) {
    sendByte('-', now);
    return;
  }
  // A device that installs its update later answers for the image it received so far.
  const auto& src =
      (profile_.afterUpdate != AfterUpdate::None && !received_.empty()) ? received_ : mem_;
  std::uint32_t v = BlockValue(cfg_.format, src, *n);
  if (registers_.isProtected()) v = 0; // read-out protection hides the memory
  auto armed = faultsSeen_.readbackArmed.find(*n);
  if (armed != faultsSeen_.readbackArmed.end() && armed->second) {
    armed->second = false;
    v ^= 0x01000000u;
  }
  std::string r;
  for (int i = 3; i >= 0; --i)
    r += static_cast<char>(u8(v >> (8 * i)));
  send(r, now, 1);
}

void Engine::writeBlock(const std::string& m, std::uint32_t now) {
  wroteBlock_ = true;
  const std::size_t addrLen = m.size() - 129;
  const auto address = AddressFromWrite(cfg_.format, m.substr(1, addrLen));
  if (registers_.isProtected() || !address || *address % 128 != 0 || *address + 128 > mem_.size()) {
    sendByte('-', now);
    return;
  }
  const std::uint32_t a = *address;
  // A device that finishes its update by itself receives the image into a memory of its own,
  // blank when an update begins, and installs it after the restart. Flash written directly only
  // clears bits.
  const bool resets = ++blocksWritten_ == cfg_.faults.resetAtWrite;
  const std::size_t stored = resets ? 64 : 128;
  if (profile_.afterUpdate != AfterUpdate::None) {
    if (!wrote_) received_.assign(mem_.size(), 0xFF);
    for (std::size_t i = 0; i < stored; ++i)
      received_[a + i] = byteAt(m, 1 + addrLen + i);
  } else if (profile_.memoryWrite) {
    for (std::size_t i = 0; i < stored; ++i)
      mem_[a + i] = byteAt(m, 1 + addrLen + i);
  } else {
    for (std::size_t i = 0; i < stored; ++i)
      mem_[a + i] &= byteAt(m, 1 + addrLen + i);
  }
  if (resets) {
    resetMidWrite(now);
    return;
  }
  const bool dead = static_cast<int>(a / 128) == cfg_.faults.deadBlock;
  if (dead ||
      (static_cast<int>(a / 128) == cfg_.faults.badWriteBlock && !faultsSeen_.badWriteDone)) {
    // A weak cell: the lowest set bit of the block's first non-zero byte is lost. It stays
    // wrong until the block is erased and written again. (In the memory the block went to.)
    auto& cells = profile_.afterUpdate != AfterUpdate::None ? received_ : mem_;
    for (std::size_t i = 0; i < 128; ++i)
      if (cells[a + i] != 0) {
        cells[a + i] = u8(cells[a + i] & (cells[a + i] - 1));
        if (!dead) faultsSeen_.badWriteDone = true;
        break;
      }
  }
  wrote_ = true;
  if (static_cast<int>(a / 128) == cfg_.faults.badReadbackBlock)
    faultsSeen_.readbackArmed.emplace(a / 128, true);
  ack(now, kBlockWriteMs);
}

void Engine::optionCommand(const std::string& m, std::uint32_t now) {
  const auto r = registers_.command(m, loaderVersion(), [this] { return ignoresUnprotect(); });
  if (r.memoryErased) std::fill(mem_.begin(), mem_.end(), 0xFF);
  using Kind = OptionRegisters::Reply::Kind;
  switch (r.kind) {
  case Kind::Refused: sendByte('-', now); break;
  case Kind::Ack: ack(now, r.delayMs); break;
  case Kind::Answer: send(r.answer, now, r.delayMs); break;
  case Kind::Restart:
    timers_.clear();
    ++restarts_;
    enterBootLoader(now, {profile_.restartBaud, Parity::None}, profile_.powerOnGreeting,
                    kRestartMs);
    break;
  }
}

} // namespace isp::devsim
