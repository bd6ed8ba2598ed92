#include "tools/devsim/command_frames.h"

#include "package/device_values.h"
#include "tools/devsim/bytes.h"

namespace isp::devsim {

using namespace bits;

bool CommandFrames::feed(std::uint8_t b) {
  if (zeroPending_) {
    zeroPending_ = false;
    if (b == 0x55) {
      if (inFrame_) frame_.push_back(0);
      return false;
    }
    if (b == 'i') {
      const bool ended = inFrame_;
      inFrame_ = false;
      return ended;
    }
    inFrame_ = true; // 0x00 before anything else marks a frame start
    frame_.clear();
    if (b == 0x00) {
      zeroPending_ = true;
      return false;
    }
  } else if (b == 0x00) {
    zeroPending_ = true;
    return false;
  }
  if (!inFrame_) return false;
  frame_.push_back(b);
  if (frame_.size() > 600) inFrame_ = false;
  return false;
}

std::uint8_t CommandFrames::unscramble(std::uint8_t c) {
  const std::uint8_t s0 = u8(state_), s1 = u8(state_ >> 8), s2 = u8(state_ >> 16),
                     s3 = u8(state_ >> 24);
  const std::uint8_t b = u8(u8(u8(u8(c - s3) ^ s2) - s1) ^ s0);
  state_ = rotl32(~state_ + values::kScramblerStep, 3) + b;
  return b;
}

bool CommandFrames::decode(bool scrambled, std::string& m) {
  m.clear();
  const auto& raw = frame_;
  if (raw.size() < 3 || raw.size() != static_cast<std::size_t>(raw[0]) + 3u) return false;
  const std::size_t n = raw[0];
  Pair ck{0x31, 0xF7};
  ck.step(raw[0]);
  for (std::size_t i = 1; i <= n; ++i) {
    const std::uint8_t b = scrambled ? unscramble(raw[i]) : raw[i];
    m.push_back(static_cast<char>(b));
    ck.step(b);
  }
  const std::uint8_t c1 = scrambled ? unscramble(raw[n + 1]) : raw[n + 1];
  const std::uint8_t c2 = scrambled ? unscramble(raw[n + 2]) : raw[n + 2];
  return c1 == ck.first && c2 == ck.second;
}

std::optional<std::string> CommandFrames::take(bool keyInClear) {
  std::string m;
  const std::uint32_t saved = state_;
  if (decode(scrambling_, m)) return m;
  if (scrambling_) {
    std::string clear;
    const std::uint32_t advanced = state_;
    state_ = saved;
    if (decode(false, clear) && clear.size() == 5 && byteAt(clear, 0) == 0xC4 && keyInClear)
      return clear;
    state_ = advanced;
  }
  return std::nullopt;
}

} // namespace isp::devsim
