#pragma once
// The boot loader's command frames: 0x00 0x00 starts one, 0x00 'i' ends it, 0x00 0x55 stands
// for a zero inside; length, body and a two-byte check, unscrambled with the link scrambler
// once a key is in force.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace isp::devsim {

class CommandFrames {
public:
  // One byte of the stream; true when it ended a frame (take it with take()).
  bool feed(std::uint8_t b);
  // Drops a frame half read.
  void drop() { inFrame_ = zeroPending_ = false; }
  // The frame that just ended, when its check holds. keyInClear: a key frame (0xC4 and four
  // bytes) is also taken in the clear while scrambling, since the break before it may be lost.
  std::optional<std::string> take(bool keyInClear);

  // The scrambler: on from this state, or off.
  void scrambleFrom(std::uint32_t state) {
    state_ = state;
    scrambling_ = true;
  }
  void plain() { scrambling_ = false; }
  bool scrambling() const { return scrambling_; }
  std::uint32_t state() const { return state_; }

private:
  std::uint8_t unscramble(std::uint8_t c);
  bool decode(bool scrambled, std::string& message);

  bool zeroPending_ = false;
  bool inFrame_ = false;
  std::vector<std::uint8_t> frame_;
  bool scrambling_ = false;
  std::uint32_t state_ = 0;
};

} // namespace isp::devsim
