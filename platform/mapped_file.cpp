#include "platform/mapped_file.h"

namespace isp {
namespace {

class Held final : public FileBytes {
public:
  Held(LargeBuffer bytes, std::size_t size) : bytes_(std::move(bytes)), size_(size) {}
  std::span<const std::uint8_t> bytes() const override { return {bytes_.get(), size_}; }

private:
  LargeBuffer bytes_;
  std::size_t size_;
};

} // namespace

std::unique_ptr<FileBytes> HeldFileBytes(LargeBuffer bytes, std::size_t size) {
  return std::make_unique<Held>(std::move(bytes), size);
}

} // namespace isp
