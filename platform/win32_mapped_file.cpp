#include <fstream>

#include "platform/mapped_file.h"

namespace isp {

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
  return HeldFileBytes(std::move(bytes), size);
}

} // namespace isp
