#pragma once
// The option registers of the device's microcontroller and its read-out protection, as its
// boot loader reads, unlocks and writes them ("1", "3", "4", "5", 0xA0 to 0xA5, 0xB0 to 0xB3,
// 0xCC), by the chip behind each memory layout.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace isp::devsim {

class OptionRegisters {
public:
  OptionRegisters() = default;
  // The registers of the chip behind this memory layout: the given values, else those the
  // memory's last bytes ask for (group C), else the chip's own.
  OptionRegisters(std::uint32_t format, const std::vector<std::uint8_t>& memory,
                  bool protectedMemory, std::vector<std::uint8_t> given);

  bool isProtected() const { return protected_; }
  // Writes to the registers are acknowledged and change nothing (a worn-out or locked option
  // area): values the tool must write stay as they were.
  void setStuck(bool on) { stuck_ = on; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  // The boot loader starts afresh: the unlock writes it had are forgotten.
  void lock() {
    flashKey_ = optionKey_ = 0;
    unlocked_ = false;
  }
  // The option unlock keys of the chips that take them as plain 0xCC writes; true when m is
  // the next of them.
  bool takeUnlockKey(const std::string& m);

  struct Reply {
    enum class Kind : std::uint8_t { Refused, Ack, Answer, Restart };
    Kind kind = Kind::Refused;
    std::string answer;
    std::uint32_t delayMs = 0;
    bool memoryErased = false; // unprotecting clears the memory
  };
  // One option command; ignoreUnprotect says whether this unprotect is ignored (a fault).
  Reply command(const std::string& m, const std::string& loaderVersion,
                const std::function<bool()>& ignoreUnprotect);

private:
  Reply groupC(const std::string& m, const std::function<bool()>& ignoreUnprotect);
  Reply threeRegisters(const std::string& m, const std::string& loaderVersion);
  Reply sixRegisters(const std::string& m, const std::function<bool()>& ignoreUnprotect);
  Reply protectionOnly(const std::string& m, const std::function<bool()>& ignoreUnprotect);

  std::uint32_t format_ = 0;
  bool protected_ = false;
  std::vector<std::uint8_t> bytes_;
  int flashKey_ = 0, optionKey_ = 0; // progress of the "1" unlock writes (and the 0xCC keys)
  bool unlocked_ = false;
  bool stuck_ = false;
};

} // namespace isp::devsim
