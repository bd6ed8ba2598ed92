#include <fstream>

#include "platform/large_buffer.h"
#include "platform/mapped_file.h"

namespace isp {
namespace {

class Copied final : public FileBytes {
public:
  Copied(LargeBuffer bytes, std::size_t size) : bytes_(std::move(bytes)), size_(size) {}
  std::span<const std::uint8_t> bytes() const override { return {bytes_.get(), size_}; }

private:
  LargeBuffer bytes_;
  std::size_t size_;
};

} // namespace

// Read whole, as before: a mapped view whose file is cut short raises an in-page error in
// whatever thread touches it.
std::unique_ptr<FileBytes> MapWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  if (end < 0) return nullptr;
  in.seekg(0);
  const auto size = static_cast<std::size_t>(end);
  LargeBuffer bytes = AllocateLargeBuffer(size);
  in.read(reinterpret_cast<char*>(bytes.get()), static_cast<std::streamsize>(size));
  if (static_cast<std::size_t>(in.gcount()) != size) return nullptr;
  return std::make_unique<Copied>(std::move(bytes), size);
}

} // namespace isp
