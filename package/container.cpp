#include "package/container.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "package/formats.h"

#include "package/device_values.h"
#include "package/ispstd.h"

namespace isp {
namespace {

// The marker XORed with a key read through a volatile, so the compiler cannot fold the real
// bytes into our own code or data, where the search would find them.
constexpr std::uint8_t kMarkerMasked[kMarkerSize] = {
    0xAA, 0xB6, 0xFD, 0xF2, 0xF6, 0xAE, 0xE2, 0xFF, 0xE3, 0xF6, 0xFE, 0x9C, 0xED, 0xF4, 0x9F, 0x90};
volatile std::uint8_t gMarkerKey = 0x5A;

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void putLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

} // namespace

std::array<std::uint8_t, kMarkerSize> PackageMarker() {
  std::array<std::uint8_t, kMarkerSize> m{};
  const std::uint8_t key = gMarkerKey;
  for (std::size_t i = 0; i < kMarkerSize; ++i)
    m[i] = static_cast<std::uint8_t>(kMarkerMasked[i] ^ key);
  return m;
}

PackageScrambler::PackageScrambler()
    : mask_(values::kMaskWordSeed), check_(values::kCheckWordSeed) {}

void PackageScrambler::step(std::uint8_t plain, std::uint8_t stored) {
  AddWrap32(check_, plain);
  check_ = Rotl32(check_, 1);
  AddWrap32(mask_, check_);
  mask_ = Rotl32(mask_, 1);
  AddWrap32(mask_, index_);
  mask_ = Rotl32(mask_, 1);
  AddWrap32(mask_, stored);
  mask_ = Rotl32(mask_, 1);
  AddWrap32(index_, 1);
}

std::uint8_t PackageScrambler::unscramble(std::uint8_t stored) {
  const auto plain = static_cast<std::uint8_t>(stored ^ (mask_ & 0xFFu));
  step(plain, stored);
  return plain;
}

std::uint8_t PackageScrambler::scramble(std::uint8_t plain) {
  const auto stored = static_cast<std::uint8_t>(plain ^ (mask_ & 0xFFu));
  step(plain, stored);
  return stored;
}

std::optional<PackageLocation> FindPackageBytewise(std::span<const std::uint8_t> file, unsigned n) {
  const auto marker = PackageMarker();
  const std::uint64_t size = file.size();
  std::uint64_t pos = kPackageSearchStart;
  std::uint64_t previous = 0;
  std::optional<PackageLocation> found;
  for (unsigned j = 1; j <= n; ++j) {
    pos += previous;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> window;
    do {
      if (pos >= size) return std::nullopt; // a read at the end delivers nothing
      window.push_back(file[pos++]);
      if (window.size() > kMarkerSize) window.erase(window.begin());
      if (window.size() == kMarkerSize &&
          std::equal(window.begin(), window.end(), marker.begin())) {
        if (pos + 4 > size) return std::nullopt;
        length = le32(&file[pos]);
        pos += 4;
      }
    } while (length == 0 && pos + 8 < size);
    if (length == 0) return std::nullopt;
    found = PackageLocation{pos, length};
    previous = length;
  }
  return found;
}

bool SpanSource::read(std::uint64_t offset, std::span<std::uint8_t> into) {
  if (offset > bytes_.size() || into.size() > bytes_.size() - offset) return false;
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
  return true;
}

FileSource::FileSource(const std::string& path) : in_(path, std::ios::binary) {
  if (!in_) return;
  in_.seekg(0, std::ios::end);
  const auto end = in_.tellg();
  if (end < 0) return;
  size_ = static_cast<std::uint64_t>(end);
  opened_ = true;
}

bool FileSource::read(std::uint64_t offset, std::span<std::uint8_t> into) {
  if (!opened_ || offset > size_ || into.size() > size_ - offset) return false;
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(offset));
  in_.read(reinterpret_cast<char*>(into.data()), static_cast<std::streamsize>(into.size()));
  if (static_cast<std::size_t>(in_.gcount()) != into.size()) {
    failed_ = true;
    return false;
  }
  return true;
}

std::optional<PackageLocation> FindPackage(ByteSource& source, unsigned n) {
  // The marker shares no prefix with any of its suffixes, so the byte-wise window matches
  // exactly where the 16 marker bytes lie contiguously after the search start; the byte after
  // the marker's last byte is read only while 8 more bytes follow it.
  constexpr std::uint64_t kChunk = 1u << 16;
  const auto marker = PackageMarker();
  const std::boyer_moore_horspool_searcher searcher(marker.begin(), marker.end());
  const std::uint64_t size = source.size();
  std::vector<std::uint8_t> chunk;
  std::uint64_t start = kPackageSearchStart;
  std::optional<PackageLocation> found;
  for (unsigned j = 1; j <= n; ++j) {
    std::uint32_t length = 0;
    while (length == 0) {
      if (size < kMarkerSize + 8 || start > size - kMarkerSize - 8) return std::nullopt;
      const std::uint64_t limit = size - 8; // the marker's last byte lies below this
      std::uint64_t pos = start;
      std::uint64_t at = 0;
      for (;;) {
        const std::uint64_t end = std::min(limit, pos + kChunk);
        chunk.resize(end - pos);
        if (!source.read(pos, chunk)) return std::nullopt;
        const auto hit = std::search(chunk.begin(), chunk.end(), searcher);
        if (hit != chunk.end()) {
          at = pos + static_cast<std::uint64_t>(hit - chunk.begin());
          break;
        }
        if (end == limit) return std::nullopt;
        pos = end - (kMarkerSize - 1); // a marker may straddle two chunks
      }
      std::uint8_t len[4];
      if (!source.read(at + kMarkerSize, len)) return std::nullopt;
      length = le32(len);
      start = at + kMarkerSize + 4;
    }
    found = PackageLocation{start, length};
    start += length;
  }
  return found;
}

std::optional<PackageLocation> FindPackage(std::span<const std::uint8_t> file, unsigned n) {
  SpanSource source(file);
  return FindPackage(source, n);
}

bool UnscramblePackage(std::span<const std::uint8_t> scrambled, std::uint32_t checkValue,
                       std::uint8_t* out) {
  PackageScrambler s;
  for (std::size_t i = 0; i < scrambled.size(); ++i)
    out[i] = s.unscramble(scrambled[i]);
  return s.checkWord() == checkValue;
}

namespace {

constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k)
      c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}();

constexpr std::uint8_t kRecordTag[4] = {'I', 'C', 'R', '1'};

} // namespace

std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (auto b : bytes)
    c = kCrcTable[(c ^ b) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::array<std::uint8_t, kIntegrityRecordSize>
IntegrityRecord(std::span<const std::uint8_t> sealed) {
  std::array<std::uint8_t, kIntegrityRecordSize> r{};
  std::copy(std::begin(kRecordTag), std::end(kRecordTag), r.begin());
  const std::uint32_t crc = Crc32(sealed);
  for (std::size_t i = 0; i < 4; ++i)
    r[4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  return r;
}

bool IntegrityRecordAccepts(std::span<const std::uint8_t> sealed,
                            std::span<const std::uint8_t> following) {
  if (following.size() < kIntegrityRecordSize ||
      !std::equal(std::begin(kRecordTag), std::end(kRecordTag), following.begin()))
    return true;
  const auto expected = IntegrityRecord(sealed);
  return std::equal(expected.begin(), expected.end(), following.begin());
}

bool OpenSealedPackage(std::span<const std::uint8_t> sealed,
                       std::span<const std::uint8_t> following, std::uint8_t* out) {
  if (sealed.size() < 4) return false;
  const std::size_t n = sealed.size() - 4;
  return UnscramblePackage(sealed.first(n), le32(sealed.data() + n), out) &&
         IntegrityRecordAccepts(sealed, following);
}

std::vector<std::uint8_t> BuildPayload(std::span<const std::uint8_t> image) {
  std::vector<std::uint8_t> out;
  out.reserve(image.size() + 4 + kIntegrityRecordSize);
  PackageScrambler s;
  for (auto b : image)
    out.push_back(s.scramble(b));
  putLe32(out, s.checkWord());
  const auto record = IntegrityRecord(out);
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

std::vector<std::uint8_t> BuildPackage(std::span<const std::uint8_t> image) {
  const auto marker = PackageMarker();
  std::vector<std::uint8_t> out(marker.begin(), marker.end());
  putLe32(out, static_cast<std::uint32_t>(image.size() + 4));
  const auto payload = BuildPayload(image);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<std::uint8_t> AppendPackages(std::span<const std::uint8_t> executable,
                                         std::span<const std::vector<std::uint8_t>> images) {
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (FormatByImageLength(static_cast<std::uint32_t>(
            std::min<std::size_t>(images[i].size(), 0xFFFFFFFFu))) == nullptr ||
        images[i].size() > kImageBufferSize)
      throw std::invalid_argument("image " + std::to_string(i + 1) + " has " +
                                  std::to_string(images[i].size()) +
                                  " bytes, which is no image format");
  }
  std::vector<std::uint8_t> out(executable.begin(), executable.end());
  if (out.size() < kPackageSearchStart) out.resize(kPackageSearchStart, 0);
  for (const auto& img : images) {
    const auto pkg = BuildPackage(img);
    out.insert(out.end(), pkg.begin(), pkg.end());
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  char chunk[1 << 16];
  // Chunked rather than sized up front: /proc files and pipes report no size.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    if (!in) break;
  }
  if (in.bad()) return std::nullopt;
  return bytes;
}

} // namespace isp

namespace isp {
namespace resources {
extern const std::uint8_t kCellfw[];
extern const std::size_t kCellfwSize;
} // namespace resources

std::span<const std::uint8_t> ResourcePayload(std::string_view name) {
  if (name == "CELLFW") return {resources::kCellfw, resources::kCellfwSize};
  return {};
}

} // namespace isp
