#pragma once
// Reads a fuzz input front to back: a few leading bytes steer the target (a framing, a length),
// the rest is the outside input itself. Past the end every read gives zeros.
#include <cstdint>
#include <string>
#include <string_view>

namespace isp::fuzz {

class Input {
public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(data ? size : 0) {}

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t word() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  std::size_t left() const { return size_ - pos_; }
  // Up to n bytes, fewer at the end.
  std::string_view take(std::size_t n) {
    const std::size_t k = n < left() ? n : left();
    const std::string_view v(reinterpret_cast<const char*>(data_ + pos_), k);
    pos_ += k;
    return v;
  }
  std::string_view rest() { return take(left()); }

private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// The input as a text, whole.
inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return data ? std::string_view(reinterpret_cast<const char*>(data), size) : std::string_view();
}

} // namespace isp::fuzz
