#include "package/container.h"
#include "package/integrity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "package/sample_image.h"

namespace isp {
namespace {

void putLe32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i)
    v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

TEST(Scrambler, RoundTripAndEveryFlippedBitIsCaught) {
  std::vector<std::uint8_t> image(200);
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<std::uint8_t>(i * 7);
  const auto payload = BuildPayload(image);
  const std::size_t sealedSize = image.size() + 4;
  ASSERT_EQ(payload.size(), sealedSize + kRecordSize);
  EXPECT_NE(std::vector<std::uint8_t>(payload.begin(), payload.begin() + 200), image);
  std::vector<std::uint8_t> out(image.size());
  const auto open = [&](const std::vector<std::uint8_t>& p, bool withRecord) {
    const std::span<const std::uint8_t> all(p);
    return OpenSealedPackage(all.first(sealedSize),
                             withRecord ? all.subspan(sealedSize) : all.subspan(p.size()),
                             out.data());
  };
  ASSERT_TRUE(open(payload, true));
  EXPECT_EQ(out, image);
  // Without the record (a package from a packer that writes none) the check value alone
  // decides; it lets a few flips near the end through, the record catches every one.
  int missedByCheckValue = 0;
  for (std::size_t byte = 0; byte < sealedSize; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      auto bad = payload;
      bad[byte] ^= static_cast<std::uint8_t>(1u << bit);
      EXPECT_FALSE(open(bad, true)) << byte << ":" << bit;
      if (open(bad, false)) ++missedByCheckValue;
    }
  }
  EXPECT_GT(missedByCheckValue, 0);
  EXPECT_TRUE(open(payload, false));
  auto badRecord = payload;
  badRecord.back() ^= 1;
  EXPECT_FALSE(open(badRecord, true));
}

TEST(Scrambler, Crc32OfTheUsualCheckString) {
  const std::string s = "123456789";
  EXPECT_EQ(Crc32({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}), 0xCBF43926u);
}

// Bit by bit, the textbook way: the reference for the folded and table CRCs.
std::uint32_t Crc32BitByBit(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (auto b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k)
      c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

TEST(Scrambler, Crc32AgreesWithTheBitwiseRuleAtEveryLength) {
  // Lengths around each of the folded path's block sizes and its threshold, at odd offsets.
  std::mt19937 rng(5);
  std::vector<std::uint8_t> data(5000);
  for (auto& b : data)
    b = static_cast<std::uint8_t>(rng());
  for (std::size_t length = 0; length <= 300; ++length)
    for (std::size_t offset : {0u, 1u, 7u}) {
      const auto bytes = std::span<const std::uint8_t>(data).subspan(offset, length);
      ASSERT_EQ(Crc32(bytes), Crc32BitByBit(bytes)) << length << "+" << offset;
    }
  EXPECT_EQ(Crc32(data), Crc32BitByBit(data));
  const std::vector<std::uint8_t> ones(4096, 0xFF);
  EXPECT_EQ(Crc32(ones), Crc32BitByBit(ones));
}

// Packages of several lengths (some not a multiple of four, one empty, one too short to hold
// its check value, one damaged, one without a record) opened side by side, against
// PackageScrambler one byte at a time.
TEST(Scrambler, PackagesOpenedSideBySideMatchOneAtATime) {
  const std::vector<std::size_t> lengths = {5000, 4097, 4096, 0,  1,    70000, 9000,
                                            4095, 3,    8191, 12, 5000, 5000,  4099};
  std::mt19937 rng(9);
  std::vector<std::vector<std::uint8_t>> images, payloads;
  for (auto n : lengths) {
    std::vector<std::uint8_t> image(n);
    for (auto& b : image)
      b = static_cast<std::uint8_t>(rng());
    payloads.push_back(BuildPayload(image));
    images.push_back(std::move(image));
  }
  payloads[6][4321] ^= 0x10;                            // damaged
  payloads[7].resize(payloads[7].size() - kRecordSize); // no record
  const std::vector<std::uint8_t> tooShort = {1, 2, 3};

  for (const auto how : {Unscrambler::Fastest, Unscrambler::Portable}) {
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<SealedPackageJob> jobs;
    for (std::size_t k = 0; k < payloads.size(); ++k) {
      out.emplace_back(lengths[k] + 1, 0xEE);
      const std::span<const std::uint8_t> all(payloads[k]);
      jobs.push_back({all.first(lengths[k] + 4), all.subspan(lengths[k] + 4), out[k].data()});
    }
    jobs.push_back({tooShort, {}, nullptr, true});
    // Handed out in an order that mixes the lengths within a group.
    std::vector<std::size_t> order(jobs.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::shuffle(order.begin(), order.end(), rng);
    std::size_t next = 0;
    OpenSealedPackages(
        [&]() -> SealedPackageJob* { return next < order.size() ? &jobs[order[next++]] : nullptr; },
        how);
    for (std::size_t k = 0; k < lengths.size(); ++k) {
      SCOPED_TRACE(testing::Message()
                   << "package " << k << (how == Unscrambler::Fastest ? " fastest" : " portable"));
      PackageScrambler s;
      std::vector<std::uint8_t> expected(lengths[k]);
      for (std::size_t i = 0; i < lengths[k]; ++i)
        expected[i] = s.unscramble(payloads[k][i]);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out[k].begin()));
      EXPECT_EQ(out[k].back(), 0xEE) << "wrote past the end";
      EXPECT_EQ(jobs[k].ok, k != 6);
      if (k != 6) {
        EXPECT_EQ(expected, images[k]);
      }
    }
    EXPECT_FALSE(jobs.back().ok);
  }
}

TEST(Scrambler, MarkerIsBuiltAtRunTime) {
  const auto m = PackageMarker();
  // Kept inverted, and turned back through a volatile, so that this test's own executable does
  // not carry the marker that the test below looks for.
  const std::uint8_t inverted[] = {0x0F, 0x13, 0x58, 0x57, 0x53, 0x0B, 0x47, 0x5A,
                                   0x46, 0x53, 0x5B, 0x39, 0x48, 0x51, 0x3A, 0x35};
  volatile std::uint8_t flip = 0xFF;
  for (std::size_t i = 0; i < m.size(); ++i)
    EXPECT_EQ(m[i], static_cast<std::uint8_t>(inverted[i] ^ flip)) << i;
}

// A file of filler up to the search start and then whatever the case appends.
struct Fixture {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kPackageSearchStart, 0x11);
  Fixture& marker(std::uint32_t length) {
    const auto m = PackageMarker();
    bytes.insert(bytes.end(), m.begin(), m.end());
    putLe32(bytes, length);
    return *this;
  }
  Fixture& filler(std::size_t n, std::uint8_t b = 0x22) {
    bytes.insert(bytes.end(), n, b);
    return *this;
  }
};

void expectBothFind(const std::vector<std::uint8_t>& file, unsigned n,
                    std::optional<PackageLocation> expected) {
  for (auto* find : {FindPackage, FindPackageBytewise}) {
    const auto got = find(file, n);
    ASSERT_EQ(got.has_value(), expected.has_value()) << "package " << n;
    if (got) {
      EXPECT_EQ(got->dataOffset, expected->dataOffset);
      EXPECT_EQ(got->packageLength, expected->packageLength);
    }
  }
}

TEST(PackageSearch, EdgeCases) {
  const std::uint64_t s = kPackageSearchStart;
  // No package at all.
  expectBothFind(Fixture().filler(100).bytes, 1, std::nullopt);
  // A marker before the search start does not count.
  {
    Fixture f;
    const auto m = PackageMarker();
    std::copy(m.begin(), m.end(), f.bytes.begin() + 100);
    expectBothFind(f.filler(100).bytes, 1, std::nullopt);
  }
  // Length 0 after the first marker: it is ignored and the second one is used.
  expectBothFind(Fixture().marker(0).marker(12).filler(12).bytes, 1, PackageLocation{s + 40, 12});
  // A marker ending within the last 8 bytes is not found; one byte earlier it is.
  {
    auto f = Fixture().filler(50).marker(5).bytes; // marker's last byte 4 bytes before the end
    f.resize(f.size() + 3);
    expectBothFind(f, 1, std::nullopt);
    f.resize(f.size() + 1);
    expectBothFind(f, 1, PackageLocation{s + 50 + 20, 5});
  }
  // Package n+1 starts searching after package n; a gap between them is skipped.
  {
    auto f = Fixture().filler(7).marker(8).filler(8).filler(30).marker(10).filler(10).bytes;
    expectBothFind(f, 1, PackageLocation{s + 7 + 20, 8});
    expectBothFind(f, 2, PackageLocation{s + 7 + 20 + 8 + 30 + 20, 10});
    expectBothFind(f, 3, std::nullopt);
  }
  // A length that runs past the end leaves nothing to find after it.
  expectBothFind(Fixture().marker(1000).filler(40).marker(4).filler(20).bytes, 2, std::nullopt);
  // A marker across the buffered reader's chunk boundary.
  for (std::size_t before : {65536u - 8u, 65536u - 16u, 65536u - 15u, 65536u}) {
    auto f = Fixture().filler(before).marker(4).filler(4).marker(4).filler(4).bytes;
    expectBothFind(f, 1, PackageLocation{s + before + 20, 4});
    expectBothFind(f, 2, PackageLocation{s + before + 44, 4});
  }
  // A file shorter than the search start hides everything.
  {
    std::vector<std::uint8_t> small(1000);
    const auto pkg = BuildPackage(std::vector<std::uint8_t>(10, 1));
    small.insert(small.end(), pkg.begin(), pkg.end());
    expectBothFind(small, 1, std::nullopt);
  }
}

TEST(PackageSearch, BufferedSearchAgreesWithTheByteRuleOnRandomLayouts) {
  std::mt19937 rng(1234);
  const auto m = PackageMarker();
  for (int round = 0; round < 150; ++round) {
    Fixture f;
    const int pieces = static_cast<int>(rng() % 6);
    for (int p = 0; p < pieces; ++p) {
      switch (rng() % 5) {
      case 0: f.marker(0); break;
      case 1: f.marker(rng() % 64); break;
      case 2: f.filler(rng() % 40, static_cast<std::uint8_t>(rng())); break;
      case 3: // a partial marker
        f.bytes.insert(f.bytes.end(), m.begin(), m.begin() + rng() % 16);
        break;
      default: f.marker(rng() % 3 == 0 ? 0x7FFFFFFF : 4); break;
      }
    }
    f.filler(rng() % 24);
    // The one-pass walk of start-up finds the same chain.
    const auto all = FindAllPackages(f.bytes);
    for (unsigned n = 1; n <= 4; ++n) {
      const auto bytewise = FindPackageBytewise(f.bytes, n);
      const auto buffered = FindPackage(f.bytes, n);
      ASSERT_EQ(bytewise.has_value(), buffered.has_value()) << round << "/" << n;
      ASSERT_EQ(bytewise.has_value(), n <= all.size()) << round << "/" << n;
      if (bytewise) {
        EXPECT_EQ(bytewise->dataOffset, buffered->dataOffset) << round << "/" << n;
        EXPECT_EQ(bytewise->packageLength, buffered->packageLength) << round << "/" << n;
        EXPECT_EQ(bytewise->dataOffset, all[n - 1].dataOffset) << round << "/" << n;
        EXPECT_EQ(bytewise->packageLength, all[n - 1].packageLength) << round << "/" << n;
      }
    }
  }
}

TEST(PackageSearch, AppendedImagesAreFoundInOrder) {
  std::vector<std::vector<std::uint8_t>> images;
  for (std::uint32_t len : {0x1947u, 0x8000u, 0x2147u}) {
    SampleImageSpec s;
    s.imageLength = len;
    images.push_back(MakeSampleImage(s));
  }
  const std::vector<std::uint8_t> exe(5000, 0x90);
  const auto file = AppendPackages(exe, images);
  std::uint64_t at = kPackageSearchStart;
  for (unsigned n = 1; n <= 3; ++n) {
    const auto loc = FindPackage(file, n);
    ASSERT_TRUE(loc);
    EXPECT_EQ(loc->dataOffset, at + 20);
    EXPECT_EQ(loc->packageLength, images[n - 1].size() + 4);
    std::vector<std::uint8_t> out(images[n - 1].size());
    const std::span<const std::uint8_t> all(file);
    EXPECT_TRUE(OpenSealedPackage(all.subspan(loc->dataOffset, loc->packageLength),
                                  all.subspan(loc->dataOffset + loc->packageLength), out.data()));
    EXPECT_EQ(out, images[n - 1]);
    at = loc->dataOffset + loc->packageLength + kRecordSize;
  }
  EXPECT_EQ(at, file.size());
  EXPECT_FALSE(FindPackage(file, 4));

  images.push_back(std::vector<std::uint8_t>(0x1948));
  EXPECT_THROW(AppendPackages(exe, images), std::invalid_argument);
}

// Our own executables must carry no marker, or the search would stop at a false package. The
// packaging tool's tests check isp and isp-pack; this one checks a binary that links the
// whole package library.
TEST(PackageSearch, OwnExecutableHoldsNoMarker) {
  const auto m = PackageMarker();
  const auto file = ReadWholeFile("/proc/self/exe");
  ASSERT_TRUE(file);
  EXPECT_EQ(std::search(file->begin(), file->end(), m.begin(), m.end()), file->end());
  EXPECT_FALSE(FindPackage(*file, 1));
}

} // namespace
} // namespace isp
