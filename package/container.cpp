#include "package/container.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <thread>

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

namespace {

// The search of one package after another. The marker shares no prefix with any of its
// suffixes, so the byte-wise window matches exactly where the 16 marker bytes lie contiguously
// after the search start; the byte after the marker's last byte is read only while 8 more
// bytes follow it.
class PackageWalk {
public:
  explicit PackageWalk(ByteSource& source)
      : source_(source), marker_(PackageMarker()), searcher_(marker_.begin(), marker_.end()) {}

  // The next package, its search starting after the previous one.
  std::optional<PackageLocation> next() {
    constexpr std::uint64_t kChunk = 1u << 20;
    const std::uint64_t size = source_.size();
    std::uint32_t length = 0;
    while (length == 0) {
      if (size < kMarkerSize + 8 || start_ > size - kMarkerSize - 8) return std::nullopt;
      const std::uint64_t limit = size - 8; // the marker's last byte lies below this
      std::uint64_t pos = start_;
      std::uint64_t at = 0;
      for (;;) {
        const std::uint64_t end = std::min(limit, pos + kChunk);
        chunk_.resize(end - pos);
        if (!source_.read(pos, chunk_)) return std::nullopt;
        const auto hit = std::search(chunk_.begin(), chunk_.end(), searcher_);
        if (hit != chunk_.end()) {
          at = pos + static_cast<std::uint64_t>(hit - chunk_.begin());
          break;
        }
        if (end == limit) return std::nullopt;
        pos = end - (kMarkerSize - 1); // a marker may straddle two chunks
      }
      std::uint8_t len[4];
      if (!source_.read(at + kMarkerSize, len)) return std::nullopt;
      length = le32(len);
      start_ = at + kMarkerSize + 4;
    }
    const PackageLocation found{start_, length};
    start_ += length;
    return found;
  }

private:
  ByteSource& source_;
  std::array<std::uint8_t, kMarkerSize> marker_;
  std::boyer_moore_horspool_searcher<std::array<std::uint8_t, kMarkerSize>::const_iterator>
      searcher_;
  std::vector<std::uint8_t> chunk_;
  std::uint64_t start_ = kPackageSearchStart;
};

} // namespace

std::optional<PackageLocation> FindPackage(ByteSource& source, unsigned n) {
  PackageWalk walk(source);
  std::optional<PackageLocation> found;
  for (unsigned j = 1; j <= n; ++j)
    if (!(found = walk.next())) return std::nullopt;
  return found;
}

std::vector<PackageLocation> FindAllPackages(ByteSource& source) {
  PackageWalk walk(source);
  std::vector<PackageLocation> all;
  while (const auto found = walk.next())
    all.push_back(*found);
  return all;
}

std::vector<PackageLocation> FindAllPackages(std::span<const std::uint8_t> file) {
  SpanSource source(file);
  return FindAllPackages(source);
}

ExecutableBytes::ExecutableBytes(std::vector<std::uint8_t> bytes)
    : bytes_(std::move(bytes)), packages_(FindAllPackages(bytes_)) {}

std::shared_ptr<const ExecutableBytes> ExecutableBytes::Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  if (end < 0) return nullptr;
  in.seekg(0);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (static_cast<std::size_t>(in.gcount()) != bytes.size()) return nullptr;
  return std::make_shared<const ExecutableBytes>(std::move(bytes));
}

OpenedPackages::OpenedPackages(const ExecutableBytes& executable, unsigned threads) {
  const auto file = executable.bytes();
  const auto& where = executable.packages();
  opened_.resize(where.size());
  auto openOne = [&](std::size_t i) {
    const std::uint64_t length = where[i].packageLength;
    const std::uint64_t end = where[i].dataOffset + length;
    if (FormatByPackageLength(where[i].packageLength) == nullptr || end > file.size()) return;
    Opened& o = opened_[i].emplace();
    o.plain.resize(length - 4);
    o.ok = OpenSealedPackage(
        file.subspan(where[i].dataOffset, length),
        file.subspan(end, std::min<std::uint64_t>(kIntegrityRecordSize, file.size() - end)),
        o.plain.data());
  };
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, where.size()));
  // Largest first would balance better, but packages are mostly of a size; take them in turn.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < where.size();)
      openOne(i);
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t)
    helpers.emplace_back(work);
  work();
  for (auto& h : helpers)
    h.join();
}

const OpenedPackages::Opened* OpenedPackages::package(unsigned n) const {
  if (n == 0 || n > opened_.size() || !opened_[n - 1]) return nullptr;
  return &*opened_[n - 1];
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

// Slicing by eight: table k gives the CRC of a byte followed by k zero bytes, so eight bytes
// take eight independent lookups instead of a chain of eight.
constexpr std::array<std::array<std::uint32_t, 256>, 8> kCrcTables = [] {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k)
      c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::uint32_t i = 0; i < 256; ++i)
      t[k][i] = t[0][t[k - 1][i] & 0xFFu] ^ (t[k - 1][i] >> 8);
  return t;
}();

constexpr std::uint8_t kRecordTag[4] = {'I', 'C', 'R', '1'};

std::uint32_t crcByte(std::uint32_t c, std::uint8_t b) {
  return kCrcTables[0][(c ^ b) & 0xFFu] ^ (c >> 8);
}

// CRC-32 register update over bytes (no pre- or post-inversion).
std::uint32_t crcUpdate(std::uint32_t c, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  const auto& t = kCrcTables;
  for (; n >= 8; n -= 8, p += 8) {
    const std::uint32_t lo = c ^ le32(p);
    const std::uint32_t hi = le32(p + 4);
    c = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFFu] ^ t[2][(hi >> 8) & 0xFFu] ^ t[1][(hi >> 16) & 0xFFu] ^ t[0][hi >> 24];
  }
  for (; n > 0; --n, ++p)
    c = crcByte(c, *p);
  return c;
}

bool hasRecord(std::span<const std::uint8_t> following) {
  return following.size() >= kIntegrityRecordSize &&
         std::equal(std::begin(kRecordTag), std::end(kRecordTag), following.begin());
}

bool recordHolds(std::uint32_t crc, std::span<const std::uint8_t> following) {
  return le32(following.data() + 4) == crc;
}

} // namespace

std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
  return crcUpdate(0xFFFFFFFFu, bytes) ^ 0xFFFFFFFFu;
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
  return !hasRecord(following) || recordHolds(Crc32(sealed), following);
}

bool SealedPackageIntact(std::span<const std::uint8_t> sealed,
                         std::span<const std::uint8_t> following) {
  if (sealed.size() < 4) return false;
  if (hasRecord(following)) return recordHolds(Crc32(sealed), following);
  // Without a record only the check value tells.
  std::vector<std::uint8_t> plain(sealed.size() - 4);
  return UnscramblePackage(sealed.first(plain.size()), le32(sealed.data() + plain.size()),
                           plain.data());
}

bool OpenSealedPackage(std::span<const std::uint8_t> sealed,
                       std::span<const std::uint8_t> following, std::uint8_t* out) {
  if (sealed.size() < 4) return false;
  const std::size_t n = sealed.size() - 4;
  const std::uint32_t checkValue = le32(sealed.data() + n);
  if (!hasRecord(following)) return UnscramblePackage(sealed.first(n), checkValue, out);
  // One pass for both: the CRC's chain is independent of the unscrambler's, so the processor
  // runs them side by side and the CRC costs next to nothing.
  PackageScrambler s;
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c = crcByte(c, sealed[i]);
    out[i] = s.unscramble(sealed[i]);
  }
  c = crcUpdate(c, sealed.subspan(n)) ^ 0xFFFFFFFFu;
  return s.checkWord() == checkValue && recordHolds(c, following);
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
