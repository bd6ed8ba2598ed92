// What a package's integrity record catches that its check value does not, and that losing
// the record is as plain as damaging it.
#include "package/integrity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "package/container.h"
#include "package/listing.h"
#include "package/opened_packages.h"
#include "package/sample_image.h"

namespace isp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

// The smallest image format, so that every bit of a package can be flipped.
Bytes Sample(std::uint16_t code, std::uint32_t seed) {
  SampleImageSpec spec;
  spec.imageLength = 0x1947;
  spec.kind = 3;
  spec.code = code;
  spec.version = "2.00";
  spec.seed = seed;
  return MakeSampleImage(spec);
}

const Bytes kExecutable(64, 0x90);

// Packages as a packer without records makes them: marker, length, sealed bytes.
Bytes WithoutRecords(const std::vector<Bytes>& images, Bytes file = kExecutable) {
  file.resize(std::max<std::size_t>(file.size(), kPackageSearchStart), 0);
  for (const auto& image : images) {
    const Bytes p = BuildPackage(image);
    file.insert(file.end(), p.begin(), p.end() - static_cast<std::ptrdiff_t>(kRecordSize));
  }
  return file;
}

// The file as start-up reads it: what it names as damaged, and which images it would write.
struct Seen {
  std::vector<DamagedPackage> damaged;
  std::vector<Integrity> integrity; // of each package the loader takes
  unsigned taken = 0;
  bool wrongImageTaken = false; // a package it takes differs from every image packed
  std::string causes() const {
    std::string s;
    for (const auto& d : damaged)
      s += std::to_string(d.number) + "@" + std::to_string(d.offset) + ": " + d.cause + "\n";
    return s;
  }
};

Seen Look(const Bytes& file, const std::vector<Bytes>& images) {
  const ExecutableBytes executable(file);
  const OpenedPackages opened(executable, 1);
  Seen seen;
  seen.damaged = FindDamagedPackages(executable, &opened);
  for (unsigned n = 1; n <= executable.packages().size(); ++n) {
    const auto* o = opened.package(n);
    if (o == nullptr || !o->ok) continue;
    ++seen.taken;
    seen.integrity.push_back(o->integrity);
    const auto plain = o->plain();
    seen.wrongImageTaken |= std::none_of(images.begin(), images.end(), [&](const Bytes& i) {
      return std::equal(i.begin(), i.end(), plain.begin(), plain.end());
    });
  }
  return seen;
}

// Copies of the sealed bytes, each with one bit from firstBit on flipped, opened eight side by
// side as start-up opens packages; true for each bit whose copy opens.
std::vector<bool> OpenEachFlip(std::span<const std::uint8_t> sealed,
                               std::span<const std::uint8_t> following, std::size_t firstBit = 0) {
  constexpr std::size_t kBatch = 8;
  const std::size_t bits = sealed.size() * 8;
  std::vector<bool> opens(bits);
  std::vector<Bytes> copies(kBatch, Bytes(sealed.begin(), sealed.end()));
  Bytes out(kBatch * sealed.size());
  for (std::size_t first = firstBit; first < bits; first += kBatch) {
    const std::size_t n = std::min(kBatch, bits - first);
    std::vector<SealedPackageJob> jobs;
    for (std::size_t k = 0; k < n; ++k) {
      copies[k][(first + k) / 8] ^= static_cast<std::uint8_t>(1u << ((first + k) % 8));
      jobs.push_back({copies[k], following, out.data() + k * sealed.size()});
    }
    std::size_t next = 0;
    OpenSealedPackages(
        [&]() -> SealedPackageJob* { return next < jobs.size() ? &jobs[next++] : nullptr; });
    for (std::size_t k = 0; k < n; ++k) {
      opens[first + k] = jobs[k].ok;
      copies[k][(first + k) / 8] ^= static_cast<std::uint8_t>(1u << ((first + k) % 8));
    }
  }
  return opens;
}

std::uint64_t MarkerOf(const PackageLocation& p) { return p.dataOffset - 4 - kMarkerSize; }
std::uint64_t EndOf(const PackageLocation& p) { return p.dataOffset + p.packageLength; }

TEST(Integrity, EveryBitFlipOfOurPackagesIsCaught) {
  const std::vector<Bytes> images{Sample(1, 1), Sample(5, 2)};
  const Bytes file = AppendPackages(kExecutable, images);
  const auto at = FindAllPackages(file);
  ASSERT_EQ(at.size(), 2u);
  ASSERT_EQ(EndOf(at[1]) + kRecordSize, file.size());
  const Seen intact = Look(file, images);
  ASSERT_TRUE(intact.damaged.empty()) << intact.causes();
  EXPECT_THAT(intact.integrity, ::testing::Each(Integrity::Sha256));

  // Headers and records of both packages, through the whole file as start-up reads it.
  for (const PackageLocation& p : at) {
    for (const auto& [from, to] :
         {std::pair{MarkerOf(p), p.dataOffset}, std::pair{EndOf(p), EndOf(p) + kRecordSize}}) {
      for (std::uint64_t bit = from * 8; bit < to * 8; ++bit) {
        Bytes bad = file;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        const Seen seen = Look(bad, images);
        EXPECT_FALSE(seen.damaged.empty()) << "byte " << bit / 8 << " bit " << bit % 8;
        EXPECT_FALSE(seen.wrongImageTaken) << "byte " << bit / 8 << " bit " << bit % 8;
      }
    }
  }
  // Every bit of the last package's image bytes and check value.
  const std::span<const std::uint8_t> all(file);
  const auto opens =
      OpenEachFlip(all.subspan(at[1].dataOffset, at[1].packageLength), all.subspan(EndOf(at[1])));
  EXPECT_EQ(std::count(opens.begin(), opens.end(), true), 0);
}

TEST(Integrity, RandomDamageOfTheRecordAndItsTagIsCaught) {
  const std::vector<Bytes> images{Sample(1, 1), Sample(5, 2)};
  const Bytes file = AppendPackages(kExecutable, images);
  const auto at = FindAllPackages(file);
  std::mt19937 rng(30);
  for (int trial = 0; trial < 1000; ++trial) {
    const PackageLocation& p = at[rng() % 2];
    // Half the trials hit the tag alone, which once decided whether a record was there.
    const std::size_t span = trial % 2 == 0 ? 4 : kRecordSize;
    const std::size_t flips = 2 + rng() % (trial % 2 == 0 ? 31 : 63);
    Bytes bad = file;
    std::vector<std::size_t> bits(span * 8);
    std::iota(bits.begin(), bits.end(), std::size_t{0});
    std::shuffle(bits.begin(), bits.end(), rng);
    for (std::size_t k = 0; k < flips; ++k)
      bad[EndOf(p) + bits[k] / 8] ^= static_cast<std::uint8_t>(1u << (bits[k] % 8));
    const Seen seen = Look(bad, images);
    EXPECT_FALSE(seen.damaged.empty()) << "trial " << trial;
    EXPECT_FALSE(seen.wrongImageTaken) << "trial " << trial;
  }
}

// The check value of a package without a record lets some single flips of its last stored
// bytes through: a flipped stored byte changes the mask of every later byte, and the changes of
// the plain bytes can cancel in the check word. Far from the end they no longer do (a sweep of
// all 51,800 flips of this package found none before its last 8 bytes). This is the format's
// own limit, pinned for one image; the record closes it.
TEST(Integrity, WhatTheCheckValueAloneCannotCatch) {
  const Bytes image = Sample(1, 1);
  const Bytes file = WithoutRecords({image});
  const auto at = FindAllPackages(file);
  ASSERT_EQ(at.size(), 1u);
  const std::span<const std::uint8_t> sealed =
      std::span<const std::uint8_t>(file).subspan(at[0].dataOffset, at[0].packageLength);
  // The last KiB of the image and the check value: two flips pass, bit 4 of the 8th byte from
  // the end and bit 5 of the 6th; flipping the check value itself is always caught.
  const auto opens = OpenEachFlip(sealed, {}, (sealed.size() - 4 - 1024) * 8);
  std::vector<std::pair<std::size_t, int>> escaped; // (bytes from the end of the image, bit)
  for (std::size_t bit = 0; bit < opens.size(); ++bit)
    if (opens[bit]) escaped.emplace_back(image.size() - bit / 8, static_cast<int>(bit % 8));
  const std::vector<std::pair<std::size_t, int>> pinned = {{8, 4}, {6, 5}};
  EXPECT_EQ(escaped, pinned);

  // Through the loader: one such flip loads a wrong image, marked as checked by its check value
  // alone; with our record the same flip is named.
  ASSERT_FALSE(escaped.empty());
  const std::size_t byte = at[0].dataOffset + image.size() - escaped[0].first;
  Bytes bad = file;
  bad[byte] ^= static_cast<std::uint8_t>(1u << escaped[0].second);
  const Seen weak = Look(bad, {image});
  EXPECT_TRUE(weak.damaged.empty());
  EXPECT_TRUE(weak.wrongImageTaken);
  EXPECT_EQ(weak.integrity, std::vector<Integrity>{Integrity::CheckValue});
  Bytes sealedBad = AppendPackages(kExecutable, std::vector<Bytes>{image});
  sealedBad[byte] ^= static_cast<std::uint8_t>(1u << escaped[0].second);
  const Seen strong = Look(sealedBad, {image});
  ASSERT_EQ(strong.damaged.size(), 1u);
  EXPECT_THAT(strong.damaged[0].cause, HasSubstr("integrity record does not match"));
  EXPECT_EQ(strong.taken, 0u);
}

} // namespace
} // namespace isp

namespace isp {
namespace {

// The earlier packer's record: "ICR1" and the CRC-32 of the sealed bytes.
Bytes WithCrcRecords(const std::vector<Bytes>& images) {
  Bytes file = WithoutRecords({});
  for (const auto& image : images) {
    Bytes p = BuildPackage(image);
    p.erase(p.end() - static_cast<std::ptrdiff_t>(kRecordSize), p.end()); // its record goes
    const std::span<const std::uint8_t> sealed =
        std::span<const std::uint8_t>(p).subspan(kMarkerSize + 4);
    file.insert(file.end(), p.begin(), p.end());
    const std::uint32_t crc = Crc32(sealed);
    file.insert(file.end(),
                {'I', 'C', 'R', '1', static_cast<std::uint8_t>(crc),
                 static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc >> 16),
                 static_cast<std::uint8_t>(crc >> 24)});
  }
  return file;
}

// What the layout says of files made by this packer, by older ones, and of damage that hides
// a package from the search or takes a record away.
TEST(Integrity, LayoutNamesWhatTheSearchCannotSee) {
  const std::vector<Bytes> three{Sample(1, 1), Sample(5, 2), Sample(9, 3)};
  const Bytes ours = AppendPackages(kExecutable, three);
  const auto at = FindAllPackages(ours);
  ASSERT_EQ(at.size(), 3u);
  const Bytes legacy = WithoutRecords(three);
  const auto legacyAt = FindAllPackages(legacy);
  const auto damageMarker = [](Bytes f, std::uint64_t marker, int bytes) {
    for (int i = 0; i < bytes; ++i)
      f[marker + 2 * static_cast<std::uint64_t>(i)] ^= 0x5A;
    return f;
  };
  std::mt19937 rng(4);
  Bytes signature(300);
  for (auto& b : signature)
    b = static_cast<std::uint8_t>(rng());
  const auto plus = [](Bytes f, const Bytes& tail) {
    f.insert(f.end(), tail.begin(), tail.end());
    return f;
  };
  struct Case {
    const char* what;
    Bytes file;
    unsigned taken;                      // packages the loader takes
    std::uint64_t offset;                // of the damage named; 0 for none
    unsigned number;                     // its package number, 0 for one the search does not see
    const char* cause;                   // part of what is said
    Integrity first = Integrity::Sha256; // of the first package taken
  };
  Bytes cutRecord = ours;
  cutRecord.resize(EndOf(at[2]));
  Bytes cutAfterRecord = ours;
  cutAfterRecord.resize(EndOf(at[1]) + kRecordSize);
  Bytes zeroLength = ours;
  std::fill_n(zeroLength.begin() + static_cast<std::ptrdiff_t>(at[1].dataOffset - 4), 4, 0);
  Bytes gap = ours;
  gap.insert(gap.begin() + static_cast<std::ptrdiff_t>(EndOf(at[0]) + kRecordSize), 10, 0);
  Bytes legacyThenOurs = AppendPackages(WithoutRecords({three[0]}), std::vector<Bytes>{three[1]});
  Bytes crcTagDamaged = WithCrcRecords({three[0]});
  crcTagDamaged[crcTagDamaged.size() - 7] ^= 0x04;
  Bytes endsInHeader = legacy;
  const auto marker = PackageMarker();
  endsInHeader.insert(endsInHeader.end(), marker.begin(), marker.end());
  endsInHeader.insert(endsInHeader.end(), {7, 0, 0});

  const std::vector<Case> cases = {
      {"ours, whole", ours, 3, 0, 0, ""},
      {"older packer, back to back", legacy, 3, 0, 0, "", Integrity::CheckValue},
      {"earlier packer's CRC record", WithCrcRecords(three), 3, 0, 0, "", Integrity::Crc32},
      {"older packages, then ours", legacyThenOurs, 2, 0, 0, "", Integrity::CheckValue},
      {"a signature after our last package", plus(ours, signature), 3, 0, 0, ""},
      {"bytes after a package without a record", plus(legacy, {1, 2, 3, 4, 5, 6, 7, 8, 9}), 2,
       MarkerOf(legacyAt[2]), 3, "neither an intact integrity record nor a package",
       Integrity::CheckValue},
      {"the CRC record's tag damaged", crcTagDamaged, 0, kPackageSearchStart, 1,
       "neither an intact integrity record"},
      {"our last record cut off", cutRecord, 2, MarkerOf(at[2]), 3,
       "its integrity record is missing"},
      {"cut after a record that says another follows", cutAfterRecord, 2, cutAfterRecord.size(), 0,
       "the file ends there: it was cut short"},
      {"a marker with six bytes damaged", damageMarker(ours, MarkerOf(at[1]), 6), 2,
       MarkerOf(at[1]), 0, "its marker is damaged"},
      {"the first marker damaged, no records", damageMarker(legacy, MarkerOf(legacyAt[0]), 1), 2,
       MarkerOf(legacyAt[0]), 0, "its marker is damaged", Integrity::CheckValue},
      {"the first marker damaged, ours", damageMarker(ours, MarkerOf(at[0]), 3), 2, MarkerOf(at[0]),
       0, "its marker is damaged"},
      {"a length of 0", zeroLength, 2, MarkerOf(at[1]), 0, "its length is 0"},
      {"bytes between two of our packages", gap, 3, EndOf(at[0]) + kRecordSize, 0,
       "the 10 bytes after package 1 are no package"},
      {"the file ends in a header", endsInHeader, 3, legacy.size(), 0,
       "the file ends within its header", Integrity::CheckValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Seen seen = Look(c.file, three);
    EXPECT_EQ(seen.taken, c.taken) << seen.causes();
    EXPECT_FALSE(seen.wrongImageTaken);
    if (seen.taken > 0) {
      EXPECT_EQ(seen.integrity[0], c.first);
    }
    if (c.cause[0] == '\0') {
      EXPECT_TRUE(seen.damaged.empty()) << seen.causes();
      continue;
    }
    ASSERT_EQ(seen.damaged.size(), 1u) << seen.causes();
    EXPECT_EQ(seen.damaged[0].offset, c.offset) << seen.causes();
    EXPECT_EQ(seen.damaged[0].number, c.number) << seen.causes();
    EXPECT_THAT(seen.damaged[0].cause, HasSubstr(c.cause));
  }
}

TEST(Integrity, DamagedHeadersAreFoundUpToSixBadBytes) {
  std::mt19937 rng(8);
  Bytes noise(1 << 20);
  for (auto& b : noise)
    b = static_cast<std::uint8_t>(rng());
  EXPECT_TRUE(FindDamagedHeaders(noise).empty());
  const auto marker = PackageMarker();
  for (int bad = 0; bad <= 7; ++bad) {
    SCOPED_TRACE(bad);
    Bytes b = noise;
    const std::size_t at = 1000 + static_cast<std::size_t>(bad) * 77;
    std::copy(marker.begin(), marker.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at + kMarkerSize), 4, 0); // length 0
    std::vector<std::size_t> which(kMarkerSize);
    std::iota(which.begin(), which.end(), std::size_t{0});
    std::shuffle(which.begin(), which.end(), rng);
    for (int i = 0; i < bad; ++i)
      b[at + which[static_cast<std::size_t>(i)]] ^= 0xFF;
    const auto found = FindDamagedHeaders(b);
    if (bad == 7) {
      EXPECT_TRUE(found.empty());
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].offset, at);
    EXPECT_EQ(found[0].damage, bad == 0 ? HeaderDamage::ZeroLength : HeaderDamage::Marker);
  }
}

TEST(Integrity, AppendingInStepsSealsAsAppendingAtOnce) {
  const std::vector<Bytes> images{Sample(1, 1), Sample(5, 2), Sample(9, 3)};
  const Bytes once = AppendPackages(kExecutable, images);
  const Bytes first = AppendPackages(kExecutable, std::vector<Bytes>{images[0]});
  const Bytes steps = AppendPackages(first, std::vector<Bytes>{images[1], images[2]});
  EXPECT_EQ(steps, once); // the first package's record now says a package follows
  // Nothing may be appended where it could not be told from damage.
  Bytes signed_ = first;
  signed_.push_back(0);
  EXPECT_THROW(AppendPackages(signed_, std::vector<Bytes>{images[1]}), std::invalid_argument);
  Bytes damaged = first;
  damaged[damaged.size() - 1] ^= 1;
  EXPECT_THROW(AppendPackages(damaged, std::vector<Bytes>{images[1]}), std::invalid_argument);
  EXPECT_NO_THROW(AppendPackages(WithoutRecords({images[0]}), std::vector<Bytes>{images[1]}));
}

} // namespace
} // namespace isp
