#include "package/container.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "package/formats.h"
#include "package/integrity.h"

#include "package/device_values.h"
#include "package/ispstd.h"

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <immintrin.h>
#include <wmmintrin.h>
#endif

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
  explicit PackageWalk(ByteSource& source) : source_(source), marker_(PackageMarker()) {}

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
        std::span<const std::uint8_t> window = source_.inMemory();
        if (window.empty()) {
          chunk_.resize(end - pos);
          if (!source_.read(pos, chunk_)) return std::nullopt;
          window = chunk_;
        } else {
          window = window.subspan(pos, end - pos);
        }
        if (const auto hit = find(window)) {
          at = pos + *hit;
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
  // The marker's first place in bytes. memchr looks for its byte that is rarest in machine
  // code (the search crosses the tool's own megabytes), several times faster than a skip
  // table; the whole marker is compared where it turns up.
  std::optional<std::size_t> find(std::span<const std::uint8_t> bytes) const {
    constexpr std::size_t kKey = 2; // 0xA7
    if (bytes.size() < kMarkerSize) return std::nullopt;
    const std::uint8_t* const first = bytes.data();
    const std::uint8_t* const last = first + (bytes.size() - kMarkerSize) + kKey;
    for (const std::uint8_t* p = first + kKey; p <= last; ++p) {
      p = static_cast<const std::uint8_t*>(
          std::memchr(p, marker_[kKey], static_cast<std::size_t>(last - p) + 1));
      if (p == nullptr) return std::nullopt;
      if (std::memcmp(p - kKey, marker_.data(), kMarkerSize) == 0)
        return static_cast<std::size_t>(p - kKey - first);
    }
    return std::nullopt;
  }

  ByteSource& source_;
  std::array<std::uint8_t, kMarkerSize> marker_;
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

namespace {

class HeldBytes final : public FileBytes {
public:
  explicit HeldBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::span<const std::uint8_t> bytes() const override { return bytes_; }

private:
  std::vector<std::uint8_t> bytes_;
};

} // namespace

ExecutableBytes::ExecutableBytes(std::unique_ptr<FileBytes> file)
    : file_(std::move(file)), packages_(FindAllPackages(bytes())) {}

ExecutableBytes::ExecutableBytes(std::vector<std::uint8_t> bytes)
    : ExecutableBytes(std::make_unique<HeldBytes>(std::move(bytes))) {}

std::shared_ptr<const ExecutableBytes> ExecutableBytes::Read(const std::string& path) {
  auto file = MapWholeFile(path);
  if (!file) return nullptr;
  return std::shared_ptr<const ExecutableBytes>(new ExecutableBytes(std::move(file)));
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

std::uint32_t crcByte(std::uint32_t c, std::uint8_t b) {
  return kCrcTables[0][(c ^ b) & 0xFFu] ^ (c >> 8);
}

// CRC-32 register update over bytes (no pre- or post-inversion), eight bytes a table step.
std::uint32_t crcUpdateByTable(std::uint32_t c, std::span<const std::uint8_t> bytes) {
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

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define ISP_FOLDED_CRC 1

// x^n mod the CRC polynomial, as the 64-bit operand of a carry-less multiply in the CRC's
// bit-reflected order (bit 63 - d holds the coefficient of x^d).
constexpr std::uint64_t foldConstant(unsigned n) {
  std::uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i)
    r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;
  std::uint64_t k = 0;
  for (unsigned d = 0; d < 32; ++d)
    if (((r >> d) & 1u) != 0) k |= std::uint64_t{1} << (63 - d);
  return k;
}

// A 128-bit block X = Q0 x^64 + Q1 (Q0 in its low half, the reflected order) moved `bits`
// later is congruent to Q0 x^(bits+64) + Q1 x^bits; a carry-less product carries one factor x
// of its own, hence the exponents one lower.
template <unsigned Bits>
__attribute__((target("pclmul"), always_inline)) inline __m128i fold(__m128i x, __m128i into) {
  constexpr std::uint64_t kLow = foldConstant(Bits + 63), kHigh = foldConstant(Bits - 1);
  const __m128i k = _mm_set_epi64x(static_cast<long long>(kHigh), static_cast<long long>(kLow));
  return _mm_xor_si128(
      into, _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)));
}

// The register update folded with carry-less multiplies, four blocks of 16 bytes abreast,
// until one block is left whose CRC the table finishes: a tenth of the table's time.
__attribute__((target("pclmul"))) std::uint32_t
crcUpdateFolded(std::uint32_t c, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  auto load = [](const std::uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  };
  // The register joins the message: it is XORed into the first four bytes.
  __m128i a0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i a1 = load(p + 16), a2 = load(p + 32), a3 = load(p + 48);
  for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
    a0 = fold<512>(a0, load(p));
    a1 = fold<512>(a1, load(p + 16));
    a2 = fold<512>(a2, load(p + 32));
    a3 = fold<512>(a3, load(p + 48));
  }
  __m128i a = fold<128>(fold<128>(fold<128>(a0, a1), a2), a3);
  for (; n >= 16; p += 16, n -= 16)
    a = fold<128>(a, load(p));
  alignas(16) std::uint8_t last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), a);
  return crcUpdateByTable(crcUpdateByTable(0, last), {p, n});
}
#endif

std::uint32_t crcUpdate(std::uint32_t c, std::span<const std::uint8_t> bytes) {
#ifdef ISP_FOLDED_CRC
  static const bool folds = __builtin_cpu_supports("pclmul");
  if (folds && bytes.size() >= 64) return crcUpdateFolded(c, bytes);
#endif
  return crcUpdateByTable(c, bytes);
}

} // namespace

std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
  return crcUpdate(0xFFFFFFFFu, bytes) ^ 0xFFFFFFFFu;
}

std::uint32_t CrcUpdate(std::uint32_t reg, std::span<const std::uint8_t> bytes) {
  return crcUpdate(reg, bytes);
}

namespace {

// Rotation left by one. GCC and Clang emit the one-operand form for the portable expression,
// which Intel cores split into two micro-operations on the two ports that rotate; a rotation
// right by 31 is the same value in one. With chains interleaved the rotations are what limits
// the rate, so this alone makes the portable steps a third faster there.
inline std::uint32_t rotl1(std::uint32_t v) {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  asm("rorl $31, %0" : "+r"(v) : : "cc");
  return v;
#else
  return Rotl32(v, 1);
#endif
}

// The plain byte of a stored byte (below 256) under the mask's low byte. On x86 the exclusive
// or goes into the low byte alone, so no zero extension follows it on the chain: one step of
// ten fewer a byte.
inline std::uint32_t plainByte(std::uint32_t stored, std::uint32_t mask) {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
  asm("xorb %b1, %b0" : "+q"(stored) : "q"(mask) : "cc");
  return stored;
#else
  return (stored ^ mask) & 0xFFu;
#endif
}

// The value as it stands, computed before it is used: the compiler would otherwise fold the
// index's own additions into the chain, one more step a byte.
inline std::uint32_t settled(std::uint32_t v) {
#if defined(__GNUC__) || defined(__clang__)
  asm("" : "+r"(v));
#endif
  return v;
}

// One package in the middle of being opened: PackageScrambler's state, its record's CRC so
// far, where its bytes are and how far it has got. Every lane keeps its own position, so a lane
// whose package ends takes the next one at once.
struct Lane {
  SealedPackageJob* job = nullptr;
  std::size_t length = 0; // scrambled image bytes
  std::size_t done = 0;   // of them unscrambled
  const std::uint8_t* in = nullptr;
  std::uint8_t* out = nullptr;
  std::uint32_t mask = values::kMaskWordSeed;
  std::uint32_t check = values::kCheckWordSeed;
  RecordRead record;
  std::uint32_t crc = 0xFFFFFFFFu;
};

Lane startLane(SealedPackageJob& job) {
  Lane lane;
  lane.job = &job;
  lane.length = job.sealed.size() - 4;
  lane.in = job.sealed.data();
  lane.out = job.out;
  lane.record = ReadRecord(job.following);
  if (lane.record.form == RecordRead::Form::Sha256)
    lane.crc = RecordCrcStart(lane.record, static_cast<std::uint32_t>(job.sealed.size()));
  return lane;
}

// The record's CRC over the lane's next n bytes: the plain image for ours, the stored bytes for
// the earlier packer's.
void crcLane(Lane& lane, std::size_t n) {
  if (lane.record.form == RecordRead::Form::Sha256)
    lane.crc = crcUpdate(lane.crc, {lane.out + lane.done, n});
  else if (lane.record.form == RecordRead::Form::Crc32)
    lane.crc = crcUpdate(lane.crc, {lane.in + lane.done, n});
}

// Packages opened side by side: the vector unscrambler's width.
constexpr std::size_t kLanes = 8;
// Below this many chains the portable steps are faster than the vector's eight-wide ones.
constexpr std::size_t kFewestVectorLanes = 6;

// The n bytes after the next `skip` of each of the first L lanes, interleaved, each from its
// own position. The steps are PackageScrambler's, written out so that every chain stays in a
// register.
template <std::size_t L> void runLanes(Lane* lanes, std::size_t skip, std::size_t n) {
  std::uint32_t mask[L], check[L];
  const std::uint8_t* in[L];
  std::uint8_t* out[L];
  std::uint32_t base[L];
  for (std::size_t l = 0; l < L; ++l) {
    mask[l] = lanes[l].mask;
    check[l] = lanes[l].check;
    in[l] = lanes[l].in + lanes[l].done + skip;
    out[l] = lanes[l].out + lanes[l].done + skip;
    base[l] = static_cast<std::uint32_t>(lanes[l].done + skip);
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t l = 0; l < L; ++l) {
      const std::uint32_t stored = in[l][i];
      const std::uint32_t plain = plainByte(stored, mask[l]);
      out[l][i] = static_cast<std::uint8_t>(plain);
      check[l] = rotl1(check[l] + plain);
      mask[l] = rotl1(mask[l] + check[l]);
      mask[l] = rotl1(mask[l] + settled(base[l]++));
      mask[l] = rotl1(mask[l] + stored);
    }
  }
  for (std::size_t l = 0; l < L; ++l) {
    lanes[l].mask = mask[l];
    lanes[l].check = check[l];
  }
}

// Three chains at a time at most: a fourth's state no longer fits in the registers, and four
// ran slower than two and two.
void runPortable(Lane* lanes, std::size_t count, std::size_t skip, std::size_t n) {
  while (count > 0) {
    const std::size_t group = count == 4 ? 2 : std::min<std::size_t>(count, 3);
    switch (group) {
    case 1: runLanes<1>(lanes, skip, n); break;
    case 2: runLanes<2>(lanes, skip, n); break;
    default: runLanes<3>(lanes, skip, n); break;
    }
    lanes += group;
    count -= group;
  }
}

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define ISP_VECTOR_UNSCRAMBLER 1

// The same steps on eight lanes at once in 256-bit registers, for processors that have them
// (checked at run time). A step costs about as many instructions for eight lanes as the
// portable one does for one, which matters most when two threads share a core.
#define ISP_AVX2 __attribute__((target("avx2"), always_inline)) inline

ISP_AVX2 __m256i rotl1x8(__m256i v) {
  return _mm256_or_si256(_mm256_slli_epi32(v, 1), _mm256_srli_epi32(v, 31));
}

// Byte K of the four read from each lane; plain4 collects the unscrambled bytes.
template <int K>
ISP_AVX2 void vectorStep(__m256i stored4, __m256i& mask, __m256i& check, __m256i& plain4,
                         __m256i index) {
  const __m256i low = _mm256_set1_epi32(0xFF);
  const __m256i stored = _mm256_and_si256(_mm256_srli_epi32(stored4, 8 * K), low);
  const __m256i plain = _mm256_and_si256(_mm256_xor_si256(stored, mask), low);
  plain4 = _mm256_or_si256(plain4, _mm256_slli_epi32(plain, 8 * K));
  check = rotl1x8(_mm256_add_epi32(check, plain));
  mask = rotl1x8(_mm256_add_epi32(mask, check));
  mask = rotl1x8(_mm256_add_epi32(mask, _mm256_add_epi32(index, _mm256_set1_epi32(K))));
  mask = rotl1x8(_mm256_add_epi32(mask, stored));
}

// The next n bytes, four at a time, of the first `count` lanes, each from its own position
// (unused lanes repeat the first lane's input and are not stored). Returns how many it did; the
// portable steps finish the rest.
__attribute__((target("avx2"))) std::size_t runVector(Lane* lanes, std::size_t count,
                                                      std::size_t n) {
  const std::uint8_t* in[kLanes];
  alignas(32) std::uint32_t mask[kLanes], check[kLanes], base[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) {
    const Lane& lane = lanes[l < count ? l : 0];
    in[l] = lane.in + lane.done;
    mask[l] = lane.mask;
    check[l] = lane.check;
    base[l] = static_cast<std::uint32_t>(lane.done);
  }
  std::uint8_t* out[kLanes];
  for (std::size_t l = 0; l < count; ++l)
    out[l] = lanes[l].out + lanes[l].done;
  __m256i m = _mm256_load_si256(reinterpret_cast<const __m256i*>(mask));
  __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(check));
  __m256i index = _mm256_load_si256(reinterpret_cast<const __m256i*>(base));
  const __m256i four = _mm256_set1_epi32(4);
  alignas(32) std::uint32_t words[kLanes];
  std::size_t i = 0;
  for (; n - i >= 4; i += 4) {
    // Eight loads rather than a gather, which is slower here.
    std::uint32_t words4[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l)
      std::memcpy(&words4[l], in[l] + i, 4);
    const __m256i stored4 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words4));
    __m256i plain4 = _mm256_setzero_si256();
    vectorStep<0>(stored4, m, c, plain4, index);
    vectorStep<1>(stored4, m, c, plain4, index);
    vectorStep<2>(stored4, m, c, plain4, index);
    vectorStep<3>(stored4, m, c, plain4, index);
    index = _mm256_add_epi32(index, four);
    _mm256_store_si256(reinterpret_cast<__m256i*>(words), plain4);
    for (std::size_t l = 0; l < count; ++l)
      std::memcpy(out[l] + i, &words[l], 4);
  }
  _mm256_store_si256(reinterpret_cast<__m256i*>(mask), m);
  _mm256_store_si256(reinterpret_cast<__m256i*>(check), c);
  for (std::size_t l = 0; l < count; ++l) {
    lanes[l].mask = mask[l];
    lanes[l].check = check[l];
  }
  return i;
}

bool vectorUnscramblerRuns() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif

// The next n bytes of each of the first `count` lanes. The CRC follows the unscrambler, so
// that it reads bytes that are still in the cache (n is at most a slice).
void runLanes(Lane* lanes, std::size_t count, std::size_t n, Unscrambler how) {
  std::size_t vectored = 0;
#ifdef ISP_VECTOR_UNSCRAMBLER
  // Fewer chains run faster in the portable steps.
  if (how == Unscrambler::Fastest && count >= kFewestVectorLanes && vectorUnscramblerRuns())
    vectored = runVector(lanes, count, n);
#else
  (void)how;
#endif
  if (vectored < n) runPortable(lanes, count, vectored, n - vectored);
  for (std::size_t l = 0; l < count; ++l) {
    crcLane(lanes[l], n);
    lanes[l].done += n;
  }
}

// The check value, and the integrity record's CRC when one follows.
void finish(Lane& lane) {
  SealedPackageJob& job = *lane.job;
  job.checkValueHolds = lane.check == le32(job.sealed.data() + lane.length);
  switch (lane.record.form) {
  case RecordRead::Form::None: job.recordHolds = true; break;
  case RecordRead::Form::Crc32:
    // The earlier packer's CRC also covers the check value.
    job.recordHolds =
        (crcUpdate(lane.crc, job.sealed.subspan(lane.length)) ^ 0xFFFFFFFFu) == lane.record.crc;
    break;
  case RecordRead::Form::Sha256:
    job.recordHolds = (lane.crc ^ 0xFFFFFFFFu) == lane.record.crc;
    break;
  case RecordRead::Form::Unreadable: job.recordHolds = false; break;
  }
  job.ok = job.checkValueHolds && job.recordHolds;
}

} // namespace

void OpenSealedPackages(const std::function<SealedPackageJob*()>& next, Unscrambler how) {
  // A lane whose package ends takes the next at once, so the lanes stay full until the jobs run
  // out; each step runs every lane up to the nearest end (a slice at most).
  constexpr std::size_t kSlice = 4096;
  Lane lanes[kLanes];
  std::size_t active = 0;
  bool more = true;
  for (;;) {
    while (more && active < kLanes) {
      SealedPackageJob* job = next();
      if (job == nullptr) {
        more = false;
      } else if (job->sealed.size() < 4) {
        job->ok = job->checkValueHolds = job->recordHolds = false;
      } else {
        lanes[active++] = startLane(*job);
      }
    }
    if (active == 0) return;
    std::size_t n = kSlice;
    for (std::size_t l = 0; l < active; ++l)
      n = std::min(n, lanes[l].length - lanes[l].done);
    runLanes(lanes, active, n, how);
    for (std::size_t l = 0; l < active;) {
      if (lanes[l].done == lanes[l].length) {
        finish(lanes[l]);
        lanes[l] = lanes[--active];
      } else {
        ++l;
      }
    }
  }
}

bool OpenSealedPackage(std::span<const std::uint8_t> sealed,
                       std::span<const std::uint8_t> following, std::uint8_t* out) {
  SealedPackageJob job{sealed, following, out};
  bool handedOut = false;
  OpenSealedPackages([&]() -> SealedPackageJob* {
    if (handedOut) return nullptr;
    handedOut = true;
    return &job;
  });
  return job.ok;
}

namespace {

// Scrambled image bytes and the check value.
std::vector<std::uint8_t> seal(std::span<const std::uint8_t> image) {
  std::vector<std::uint8_t> out(image.size());
  out.reserve(image.size() + 4 + kRecordSize);
  PackageScrambler s;
  std::transform(image.begin(), image.end(), out.begin(),
                 [&s](std::uint8_t b) { return s.scramble(b); });
  putLe32(out, s.checkWord());
  return out;
}

} // namespace

std::vector<std::uint8_t> BuildPayload(std::span<const std::uint8_t> image) {
  auto out = seal(image);
  const auto record = MakeRecord(image, 1, false);
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

std::vector<std::uint8_t> BuildPackage(std::span<const std::uint8_t> image, std::uint16_t index,
                                       bool nextHasRecord) {
  const auto marker = PackageMarker();
  std::vector<std::uint8_t> out(marker.begin(), marker.end());
  putLe32(out, static_cast<std::uint32_t>(image.size() + 4));
  const auto sealed = seal(image);
  out.insert(out.end(), sealed.begin(), sealed.end());
  const auto record = MakeRecord(image, index, nextHasRecord);
  out.insert(out.end(), record.begin(), record.end());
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
  // The new packages follow the last one there is, which must be whole with nothing after it:
  // bytes between them would read as its damaged record.
  const auto existing = FindAllPackages(executable);
  if (existing.size() + images.size() > 0xFFFF)
    throw std::invalid_argument("an executable holds at most 65535 packages");
  std::optional<std::array<std::uint8_t, kRecordSize>> resealed;
  std::uint64_t lastEnd = executable.size();
  if (!existing.empty()) {
    const PackageLocation& last = existing.back();
    const std::string which = "its last package (" + std::to_string(existing.size()) + ")";
    const std::uint64_t end = last.dataOffset + last.packageLength;
    if (FormatByPackageLength(last.packageLength) == nullptr || end > executable.size())
      throw std::invalid_argument(which + " is damaged: its length is wrong");
    const auto sealed = executable.subspan(last.dataOffset, last.packageLength);
    const auto following =
        executable.subspan(end, std::min<std::uint64_t>(kFollowingBytes, executable.size() - end));
    const RecordRead record = ReadRecord(following);
    std::vector<std::uint8_t> plain(last.packageLength - 4);
    if (record.form == RecordRead::Form::Unreadable ||
        !OpenSealedPackage(sealed, following, plain.data()))
      throw std::invalid_argument(which + " is damaged");
    lastEnd = end + record.size;
    if (lastEnd != executable.size())
      throw std::invalid_argument(std::to_string(executable.size() - lastEnd) + " bytes follow " +
                                  which +
                                  " (a signature?): append to the "
                                  "executable as it was before");
    // It now has a successor with a record of its own, which its record must say.
    if (record.form == RecordRead::Form::Sha256) {
      if (!SealHolds(record, plain)) throw std::invalid_argument(which + " is damaged");
      resealed = MakeRecord(plain, record.index, true);
    }
  }
  // Sized once: growing an executable of megabytes package by package copies it again each time.
  std::size_t total = std::max<std::size_t>(executable.size(), kPackageSearchStart);
  for (const auto& img : images)
    total += kMarkerSize + 4 + img.size() + 4 + kRecordSize;
  std::vector<std::uint8_t> out;
  out.reserve(total);
  out.assign(executable.begin(), executable.end());
  if (resealed)
    std::copy(resealed->begin(), resealed->end(),
              out.begin() + static_cast<std::ptrdiff_t>(lastEnd - kRecordSize));
  if (out.size() < kPackageSearchStart) out.resize(kPackageSearchStart, 0);
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto pkg = BuildPackage(images[i], static_cast<std::uint16_t>(existing.size() + i + 1),
                                  i + 1 < images.size());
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
