#include "package/integrity.h"

#include <algorithm>

#include "package/formats.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace isp {
namespace {

constexpr std::uint8_t kStrongTag[4] = {'I', 'S', 'R', '2'};
constexpr std::uint8_t kCrcTag[4] = {'I', 'C', 'R', '1'};
constexpr std::uint8_t kNextHasRecord = 0x01;
constexpr std::size_t kDigestAt = 8;
constexpr std::size_t kCrcAt = 40;
// A marker with at least this many of its 16 bytes in place is a damaged header: six damaged
// bytes still leave random data a chance of about 2^-67 per position to look like one.
constexpr int kMarkerBytesInPlace = 10;

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::array<std::uint8_t, 4> le32Bytes(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

bool startsWith(std::span<const std::uint8_t> bytes, const std::uint8_t (&tag)[4]) {
  return bytes.size() >= 4 && std::equal(std::begin(tag), std::end(tag), bytes.begin());
}

int markerBytesInPlace(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kMarkerSize) return 0;
  static const auto marker = PackageMarker();
  int same = 0;
  for (std::size_t i = 0; i < kMarkerSize; ++i)
    same += bytes[i] == marker[i] ? 1 : 0;
  return same;
}

const char* damageText(HeaderDamage d) {
  switch (d) {
  case HeaderDamage::Marker: return "its marker is damaged, so the search passes over it";
  case HeaderDamage::ZeroLength: return "its length is 0, so the search passes over it";
  case HeaderDamage::CutShort: return "the file ends within its header: it was cut short";
  case HeaderDamage::None: break;
  }
  return "";
}

} // namespace

const char* IntegrityText(Integrity i) {
  switch (i) {
  case Integrity::Sha256: return "SHA-256";
  case Integrity::Crc32: return "CRC-32 only";
  case Integrity::CheckValue: break;
  }
  return "check value only";
}

const char* IntegrityWord(Integrity i) {
  switch (i) {
  case Integrity::Sha256: return "sha256";
  case Integrity::Crc32: return "crc32";
  case Integrity::CheckValue: break;
  }
  return "check value";
}

RecordRead ReadRecord(std::span<const std::uint8_t> following) {
  RecordRead r;
  if (following.empty() || markerBytesInPlace(following) >= kMarkerBytesInPlace) return r;
  if (startsWith(following, kStrongTag) && following.size() >= kRecordSize &&
      (following[6] & ~kNextHasRecord) == 0 && following[7] == 0) {
    r.index = static_cast<std::uint16_t>(following[4] | following[5] << 8);
    if (r.index != 0) {
      r.form = RecordRead::Form::Sha256;
      r.size = kRecordSize;
      r.nextHasRecord = (following[6] & kNextHasRecord) != 0;
      r.crc = le32(following.data() + kCrcAt);
      std::copy_n(following.begin(), kRecordSize, r.bytes.begin());
      return r;
    }
  }
  if (startsWith(following, kCrcTag) && following.size() >= kCrcRecordSize) {
    r.form = RecordRead::Form::Crc32;
    r.size = kCrcRecordSize;
    r.crc = le32(following.data() + 4);
    return r;
  }
  r.form = RecordRead::Form::Unreadable;
  return r;
}

Integrity IntegrityOf(RecordRead::Form form) {
  switch (form) {
  case RecordRead::Form::Sha256: return Integrity::Sha256;
  case RecordRead::Form::Crc32: return Integrity::Crc32;
  default: return Integrity::CheckValue;
  }
}

std::uint32_t RecordCrcStart(const RecordRead& record, std::uint32_t packageLength) {
  const auto length = le32Bytes(packageLength);
  return CrcUpdate(CrcUpdate(0xFFFFFFFFu, std::span(record.bytes).first(kCrcAt)), length);
}

bool SealHolds(const RecordRead& record, std::span<const std::uint8_t> image) {
  if (record.form != RecordRead::Form::Sha256) return false;
  Sha256 h;
  h.update(std::span(record.bytes).first(kDigestAt));
  h.update(le32Bytes(static_cast<std::uint32_t>(image.size() + 4)));
  h.update(image);
  const Sha256Digest d = h.finish();
  return std::equal(d.begin(), d.end(), record.bytes.begin() + kDigestAt);
}

std::array<std::uint8_t, kRecordSize> MakeRecord(std::span<const std::uint8_t> image,
                                                 std::uint16_t index, bool nextHasRecord) {
  std::array<std::uint8_t, kRecordSize> r{};
  std::copy(std::begin(kStrongTag), std::end(kStrongTag), r.begin());
  r[4] = static_cast<std::uint8_t>(index);
  r[5] = static_cast<std::uint8_t>(index >> 8);
  r[6] = nextHasRecord ? kNextHasRecord : 0;
  const auto length = le32Bytes(static_cast<std::uint32_t>(image.size() + 4));
  Sha256 h;
  h.update(std::span(r).first(kDigestAt));
  h.update(length);
  h.update(image);
  const Sha256Digest d = h.finish();
  std::copy(d.begin(), d.end(), r.begin() + kDigestAt);
  const std::uint32_t crc =
      CrcUpdate(CrcUpdate(CrcUpdate(0xFFFFFFFFu, std::span(r).first(kCrcAt)), length), image) ^
      0xFFFFFFFFu;
  const auto crcBytes = le32Bytes(crc);
  std::copy(crcBytes.begin(), crcBytes.end(), r.begin() + kCrcAt);
  return r;
}

HeaderDamage DamagedHeaderAt(std::span<const std::uint8_t> bytes) {
  const int same = markerBytesInPlace(bytes);
  if (same < kMarkerBytesInPlace) return HeaderDamage::None;
  if (same < static_cast<int>(kMarkerSize)) return HeaderDamage::Marker;
  // The search takes a whole marker only with 8 bytes after it, and then only its length if
  // that is not 0.
  if (bytes.size() < kMarkerSize + 8) return HeaderDamage::CutShort;
  return le32(bytes.data() + kMarkerSize) == 0 ? HeaderDamage::ZeroLength : HeaderDamage::None;
}

namespace {

#if defined(__SSE2__)
// Whether none of the 16 bytes at b is the first byte of one of the marker's pairs: then no
// pair starts there, and the byte-by-byte look can pass over all 16 at once. Machine code
// holds such a byte about once in 80, so most of the tool's own bytes go by 16 at a time.
bool noPairStartsIn16(const std::uint8_t* b) {
  struct Firsts {
    __m128i v[kMarkerSize / 2];
  };
  static const Firsts firsts = [] {
    Firsts f{};
    const auto m = PackageMarker();
    for (std::size_t j = 0; j < kMarkerSize / 2; ++j)
      f.v[j] = _mm_set1_epi8(static_cast<char>(m[2 * j]));
    return f;
  }();
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  __m128i any = _mm_setzero_si128();
  for (const __m128i& f : firsts.v)
    any = _mm_or_si128(any, _mm_cmpeq_epi8(v, f));
  return _mm_movemask_epi8(any) == 0;
}
#endif

} // namespace

std::vector<DamagedHeader> FindDamagedHeaders(std::span<const std::uint8_t> bytes) {
  // A window with at most seven damaged bytes has one of the marker's eight byte pairs whole
  // in its place, so only windows around a matching pair need counting: one table look-up a
  // byte instead of sixteen comparisons.
  static const auto pairs = [] {
    std::vector<std::uint8_t> t(65536, 0);
    const auto m = PackageMarker();
    for (std::size_t j = 0; j < kMarkerSize / 2; ++j)
      t[static_cast<std::size_t>(m[2 * j] | m[2 * j + 1] << 8)] |=
          static_cast<std::uint8_t>(1u << j);
    return t;
  }();
  std::vector<DamagedHeader> found;
  if (bytes.size() < kMarkerSize) return found;
  std::uint64_t next = 0; // windows before this overlap one already found
  const std::uint8_t* b = bytes.data();
  for (std::size_t p = 0; p + 1 < bytes.size(); ++p) {
#if defined(__SSE2__)
    if ((p & 15u) == 0) {
      while (p + kMarkerSize < bytes.size() && noPairStartsIn16(b + p))
        p += kMarkerSize;
      if (p + 1 >= bytes.size()) break;
    }
#endif
    const std::uint8_t hits = pairs[static_cast<std::size_t>(b[p] | b[p + 1] << 8)];
    if (hits == 0) continue;
    // The leftmost window first, so that overlapping candidates report the earlier one.
    for (int j = static_cast<int>(kMarkerSize / 2) - 1; j >= 0; --j) {
      const auto back = static_cast<std::size_t>(2 * j);
      if ((hits & (1u << j)) == 0 || p < back || p - back < next) continue;
      const std::size_t w = p - back;
      const HeaderDamage d = DamagedHeaderAt(bytes.subspan(w));
      if (d == HeaderDamage::None) continue;
      found.push_back({w, d});
      next = w + kMarkerSize;
    }
  }
  return found;
}

LayoutVerdict JudgeLayout(std::span<const std::uint8_t> file,
                          std::span<const PackageLocation> packages) {
  LayoutVerdict v;
  v.packages.resize(packages.size());
  const auto markerOf = [](const PackageLocation& p) { return p.dataOffset - 4 - kMarkerSize; };
  const auto endOf = [](const PackageLocation& p) { return p.dataOffset + p.packageLength; };
  const auto usable = [&](const PackageLocation& p) {
    return FormatByPackageLength(p.packageLength) != nullptr && endOf(p) <= file.size();
  };
  for (std::size_t i = 0; i < packages.size(); ++i) {
    if (!usable(packages[i])) continue;
    const std::uint64_t end = endOf(packages[i]);
    v.packages[i].record =
        ReadRecord(file.subspan(end, std::min<std::uint64_t>(kFollowingBytes, file.size() - end)));
  }
  // Headers the search passed over, in [from, to); `place` counts the packages met so far.
  std::size_t place = 0;
  const auto headersIn = [&](std::uint64_t from, std::uint64_t to) {
    std::size_t n = 0;
    if (from >= to) return n;
    for (const auto& h : FindDamagedHeaders(file.subspan(from, to - from))) {
      v.unseen.push_back({from + h.offset, damageText(h.damage)});
      ++n;
    }
    place += n;
    return n;
  };

  // Our packer's first package knows it is the first; otherwise the search may have passed
  // over a damaged one before it.
  const bool firstIsFirst = !packages.empty() &&
                            v.packages[0].record.form == RecordRead::Form::Sha256 &&
                            v.packages[0].record.index == 1;
  if (!firstIsFirst && file.size() > kPackageSearchStart)
    headersIn(kPackageSearchStart, packages.empty() ? file.size() : markerOf(packages[0]));

  bool recordDue = false; // the package before said this one carries a record
  for (std::size_t i = 0; i < packages.size(); ++i) {
    const PackageLocation& at = packages[i];
    PackageVerdict& p = v.packages[i];
    const RecordRead& r = p.record;
    ++place;
    const bool due = recordDue;
    recordDue = false;
    if (!usable(at)) break; // the loader refuses it for its length, and reading stops there
    if (r.form == RecordRead::Form::Unreadable) {
      p.fault = "the bytes after its check value are neither an intact integrity record nor a "
                "package";
      continue;
    }
    if (due && r.form != RecordRead::Form::Sha256)
      p.fault = "its integrity record is missing (the package before it says it carries one)";
    if (r.form == RecordRead::Form::Sha256) {
      if (r.index != place) {
        v.unseen.push_back(
            {markerOf(at), "package " + std::to_string(i + 1) + " was packed as package " +
                               std::to_string(r.index) + " of the file, so " +
                               (r.index > place ? "a package before it was lost"
                                                : "the packages before it are not those it was "
                                                  "packed with")});
        place = r.index;
      }
      recordDue = r.nextHasRecord;
    }
    // What lies between this package and the next one the search found, or the end.
    const std::uint64_t after = endOf(at) + r.size;
    const std::uint64_t next = i + 1 < packages.size() ? markerOf(packages[i + 1]) : file.size();
    if (after < next) {
      const std::size_t before = v.unseen.size();
      const bool header = headersIn(after, next) > 0 && v.unseen[before].offset == after;
      // Other bytes there were never ours, unless a package should follow: a signature after
      // the last package is left alone.
      if (!header && (i + 1 < packages.size() || recordDue))
        v.unseen.insert(v.unseen.begin() + static_cast<std::ptrdiff_t>(before),
                        {after, "the " + std::to_string(next - after) + " bytes after package " +
                                    std::to_string(i + 1) + " are no package"});
    } else if (after >= file.size() && recordDue) {
      v.unseen.push_back({file.size(), "package " + std::to_string(i + 1) +
                                           " says another package follows, but the file ends " +
                                           "there: it was cut short"});
    }
  }
  return v;
}

} // namespace isp
