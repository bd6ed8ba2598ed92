/*
 * Plays the option registers and read-out protection of the simulated chip. The constructor fills
 * bytes_ to the size the memory layout calls for, and command() passes a message to the one
 * handler for that layout. Handlers that write registers want the unlock first, gathered over
 * several messages in flashKey_, optionKey_ and unlocked_ until lock() forgets it. Lifting
 * protection does not touch the memory here: the Reply carries memoryErased for the caller to act
 * on.
 */
#include "tools/devsim/option_registers.h"

#include "tools/devsim/bytes.h"
#include "tools/devsim/memory_map.h"

namespace isp::devsim {
namespace {

using namespace bits;
using Reply = OptionRegisters::Reply;
using Kind = Reply::Kind;

// A default Reply has the kind Refused and no answer.
Reply Refused() { return {}; }
Reply Ack(std::uint32_t delay = 0) { return {Kind::Ack, {}, delay, false}; }
Reply Answer(std::string a, std::uint32_t delay) {
  return {Kind::Answer, std::move(a), delay, false};
}

} // namespace

// Given values win over the defaults, including the protected variant of the first register. For
// group C without given values, memory must hold at least format bytes, since the last seven are
// read.
OptionRegisters::OptionRegisters(std::uint32_t format, const std::vector<std::uint8_t>& memory,
                                 bool protectedMemory, std::vector<std::uint8_t> given)
    : format_(format), protected_(protectedMemory), bytes_(std::move(given)) {
  if (bytes_.empty()) {
    if (IsGroupC(format)) {
      for (std::uint32_t i = 0; i < 7; ++i) {
        const std::uint8_t v = memory[format - 7 + i];
        bytes_.push_back(v);
        // Each register is followed by its complement, so seven memory bytes become fourteen
        // entries.
        if (!PlainOptions(format)) bytes_.push_back(inv(v));
      }
    } else if (format == 0xD6C0) {
      bytes_ = {0x01, 0xF8, 0xF8};
    } else if (format == 0x3FF40) {
      bytes_ = {0x01, 0xF8, 0xFC};
    } else if (format == 0x3FFC4 || format == 0xBF184) {
      bytes_ = {0xD9, 0x02, 0xFF, 0xFF, 0xFF, 0xFC};
      // With protection on, the first register reads differently; sixRegisters() puts 0xD9 back
      // when it lifts the protection.
      if (protected_) bytes_[0] = 0xBB;
    }
  }
  // The registers the microcontroller has, whatever the configuration gave.
  std::size_t registers = 0;
  if (IsGroupC(format)) registers = PlainOptions(format) ? 7 : 14;
  if (format == 0xD6C0 || format == 0x3FF40) registers = 3;
  if (format == 0x3FFC4 || format == 0xBF184) registers = 6;
  // Cuts or pads given values to the chip's count, which lets threeRegisters() index bytes_[0] to
  // bytes_[2] without a check. Layouts without registers end up with none.
  bytes_.resize(registers, 0xFF);
}

bool OptionRegisters::takeUnlockKey(const std::string& m) {
  if (format_ != 0xD6C0 && format_ != 0x3FF40) return false;
  // The option unlock keys differ from the erase pair; both are plain 0xCC writes.
  if (m == std::string("\xCC\x23\x01\x67\x45", 5)) {
    // Here one step of progress is enough, while groupC() counts the same field up to 2. A message
    // that is no key leaves the progress as it was.
    optionKey_ = 1;
    return true;
  }
  // Counts only after the first key; sent alone it returns false and unlocks nothing.
  if (m == std::string("\xCC\xAB\x89\xEF\xCD", 5) && optionKey_ == 1) {
    unlocked_ = true;
    return true;
  }
  return false;
}

Reply OptionRegisters::command(const std::string& m, const std::string& loaderVersion,
                               const std::function<bool()>& ignoreUnprotect) {
  const std::uint32_t f = format_;
  if (IsGroupC(f)) return groupC(m, ignoreUnprotect);
  if (f == 0xD6C0 || f == 0x3FF40) return threeRegisters(m, loaderVersion);
  if (f == 0x3FFC4 || f == 0xBF184) return sixRegisters(m, ignoreUnprotect);
  if (f == 0x103E40 || f == 0x104EC0 || f == 0x20BE40) return protectionOnly(m, ignoreUnprotect);
  return Refused();
}

// "1" unlock writes to two key addresses, "4" protection, "3" the registers, "5" read back.
Reply OptionRegisters::groupC(const std::string& m, const std::function<bool()>& ignoreUnprotect) {
  const bool plain = PlainOptions(format_);
  const auto c = byteAt(m, 0);
  // The command byte and two triples of address high, address low and value.
  if (c == '1' && m.size() == 7) {
    const std::uint32_t flashKey = plain ? 0x5053 : 0x5064, optKey = plain ? 0x5052 : 0x5062;
    for (std::size_t i = 1; i + 2 < m.size(); i += 3) {
      const std::uint32_t addr = static_cast<std::uint32_t>(byteAt(m, i)) << 8 | byteAt(m, i + 1);
      const std::uint8_t v = byteAt(m, i + 2);
      // Two values must arrive in order; a wrong one, or a further write after both, returns the
      // progress to 0. The option key takes the same two values in the opposite order, so one
      // message can advance both keys and two messages unlock.
      if (addr == flashKey)
        flashKey_ = (flashKey_ == 0 && v == 0xAE) ? 1 : (flashKey_ == 1 && v == 0x56) ? 2 : 0;
      if (addr == optKey)
        optionKey_ = (optionKey_ == 0 && v == 0x56) ? 1 : (optionKey_ == 1 && v == 0xAE) ? 2 : 0;
    }
    // Worked out again after every "1" message, so another key write after the unlock locks the
    // registers again. The answer is an Ack whether or not the keys were right.
    unlocked_ = flashKey_ == 2 && optionKey_ == 2;
    return Ack();
  }
  if (c == '4' && m.size() == 2) {
    if (!unlocked_) return Refused();
    Reply r = Ack(5);
    if (!ignoreUnprotect()) {
      // The value 0xAA has opposite meanings: it protects the plain chips and unprotects the
      // others.
      const bool unprotect = plain ? byteAt(m, 1) != 0xAA : byteAt(m, 1) == 0xAA;
      // Must come before protected_ changes: the memory is lost only when protection was on and is
      // now lifted.
      r.memoryErased = protected_ && unprotect;
      protected_ = !unprotect;
    }
    return r;
  }
  // The command byte plus 7 or 14 registers, so the assignment keeps the size of bytes_.
  if (c == '3' && m.size() == (plain ? 8u : 15u)) {
    // Protection blocks register writes even after the unlock, so it has to be lifted first.
    if (!unlocked_ || protected_) return Refused();
    if (!stuck_) bytes_.assign(m.begin() + 1, m.end());
    return Ack(5);
  }
  if (c == '5' && m.size() == 1) {
    std::string r;
    // The protection state is coded as in the "4" command. The registers and a two-byte checksum
    // over all that follow, 10 bytes in total for the plain chips and 17 for the others. Neither
    // unlock nor protection matters for reading.
    r += static_cast<char>(plain ? (protected_ ? 0xAA : 0x00) : (protected_ ? 0x00 : 0xAA));
    for (std::uint8_t b : bytes_)
      r += static_cast<char>(b);
    Pair p{155, 69};
    for (char ch : r)
      p.step(static_cast<std::uint8_t>(ch));
    r += static_cast<char>(p.first);
    r += static_cast<char>(p.second);
    return Answer(r, 2);
  }
  return Refused();
}

// Read (0xA0, or 0xB1 before loader "200") and set (0xA1 to 0xA3, 0xB2, 0xB3) after the 0xCC
// keys.
Reply OptionRegisters::threeRegisters(const std::string& m, const std::string& loaderVersion) {
  const auto c = byteAt(m, 0);
  const std::uint8_t expected3 = format_ == 0xD6C0 ? 0xF8 : 0xFC;
  // Versions are compared as text, which orders them rightly as long as they have the same number
  // of digits.
  if (c == 0xA0 && m.size() == 1 && loaderVersion >= "200")
    return Answer(std::string(bytes_.begin(), bytes_.end()), 2);
  // The older read gives the first and third registers only; the second has no 0xB-series set
  // command either.
  if (c == 0xB1 && m.size() == 1 && loaderVersion < "200")
    return Answer(std::string{static_cast<char>(bytes_[0]), static_cast<char>(bytes_[2])}, 2);
  if (c == 0xA1 || c == 0xB2 || c == 0xA2 || c == 0xA3 || c == 0xB3) {
    // Tested before stuck_, so a locked chip refuses even when its registers are stuck.
    if (!unlocked_) return Refused();
    if (stuck_) return Ack(5);
    // A set command carries no value that is used: each one stores the fixed value for its
    // register.
    if (c == 0xA1 || c == 0xB2) bytes_[0] = 0x01;
    if (c == 0xA2) bytes_[1] = 0xF8;
    if (c == 0xA3 || c == 0xB3) bytes_[2] = expected3;
    return Ack(5);
  }
  return Refused();
}

// 0xB0 reads; 0xB1 with the key twice resets the registers, lifts the protection and restarts
// the boot loader.
Reply OptionRegisters::sixRegisters(const std::string& m,
                                    const std::function<bool()>& ignoreUnprotect) {
  const auto c = byteAt(m, 0);
  if (c == 0xB0 && m.size() == 1) return Answer(std::string(bytes_.begin(), bytes_.end()), 2);
  // The command byte, two copies of the 8-byte key and six more bytes, which are not looked at.
  if (c == 0xB1 && m.size() == 23) {
    const std::string keys("\x45\x67\x01\x23\xCD\xEF\x89\xAB", 8);
    if (m.substr(1, 8) != keys || m.substr(9, 8) != keys) return Refused();
    // The loader restarts even when the unprotect is ignored; registers and protection then stay
    // as they were.
    Reply r{Kind::Restart, {}, 0, false};
    if (!ignoreUnprotect()) {
      bytes_ = {0xD9, 0x02, 0xFF, 0xFF, 0xFF, 0xFC};
      // Read before protected_ is cleared, so a chip that was not protected keeps its memory.
      r.memoryErased = protected_;
      protected_ = false;
    }
    return r;
  }
  return Refused();
}

// 0xA4 asks whether the memory is protected; 0xA5 with its key lifts the protection.
Reply OptionRegisters::protectionOnly(const std::string& m,
                                      const std::function<bool()>& ignoreUnprotect) {
  const auto c = byteAt(m, 0);
  // '-' means protected, '+' means open.
  if (c == 0xA4 && m.size() == 1) return Answer(std::string(1, protected_ ? '-' : '+'), 2);
  // The comparison covers the whole message, so a longer or shorter one is refused. On an open
  // chip the key is acknowledged and nothing is erased.
  if (c == 0xA5 && m == std::string("\xA5\x3B\x2A\x19\x08\x7F\x6E\x5D\x4C", 9)) {
    Reply r = Ack(5);
    if (!ignoreUnprotect()) {
      r.memoryErased = protected_;
      protected_ = false;
    }
    return r;
  }
  return Refused();
}

} // namespace isp::devsim
