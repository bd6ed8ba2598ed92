/*
 * Tests block parsing, language search, fingerprints, old-image lookup, display text and the
 * device catalogue. The block tests build valid blocks with MakeVersionBlock from a common spec,
 * then either compare the parsed fields or damage a byte and expect the unidentified result. The
 * table tests pin the key order and uniqueness that the lookups depend on.
 */
#include "package/catalogue.h"

#include <gtest/gtest.h>

#include <set>

#include "package/sample_image.h"

namespace isp {
namespace {

// Gives the fixed-size span the parser takes. It only refers to b, so a temporary block may be
// passed only when the span is used within the same full expression, as the tests here do.
std::span<const std::uint8_t, 64> view(const std::array<std::uint8_t, 64>& b) { return b; }

SampleImageSpec spec(int kind, std::uint16_t code = 0) {
  SampleImageSpec s;
  s.kind = kind;
  s.code = code;
  // Kind 6 carries three more version digits than the other kinds.
  s.version = kind == 6 ? "2.04.017" : "2.04";
  s.date = "2025-11-30";
  s.description = "Test release";
  // 4 is GERMAN. The description above names no language, so a result of 4 can only come from the
  // block's own byte.
  s.language = 4;
  return s;
}

TEST(VersionBlock, EachKindGivesItsTextCodeAndLanguage) {
  // Padded to the 32 description bytes that the parser copies for kinds 3 to 6.
  const std::string desc = "Test release                    ";
  struct Case {
    int kind;
    std::uint16_t code;
    std::string text;
    std::uint16_t expectedCode;
    std::uint8_t language;
  };
  // The explicit length 2 is needed because a string made from a plain literal would end at the
  // zero marker. Code 87 appears as 0x57 in the first marker; 0x0105 leaves only 5 there, while
  // r.code is 261.
  const Case cases[] = {
      {1, 0, std::string("\0\3", 2) + "2.04", 0, 255},
      {2, 0, std::string("\0\3", 2) + "2.04 2025-11-30", 0, 255},
      {3, 87, std::string("\x57\3", 2) + "2.04 2025-11-30 " + desc, 87, 255},
      {4, 87, std::string("\x57\3", 2) + "2.04 2025-11-30 " + desc, 87, 4},
      {5, 0x0105, std::string("\x05\3", 2) + "2.04 2025-11-30 " + desc, 261, 4},
      {6, 0x0105, std::string("\x05\3", 2) + "2.04.017 2025-11-30 " + desc, 261, 4},
  };
  for (const auto& c : cases) {
    const auto r = ParseVersionBlock(view(MakeVersionBlock(spec(c.kind, c.code))));
    EXPECT_EQ(r.versionText.str(), c.text) << "kind " << c.kind;
    EXPECT_EQ(r.code, c.expectedCode) << "kind " << c.kind;
    EXPECT_EQ(r.language, c.language) << "kind " << c.kind;
  }
}

TEST(VersionBlock, AnyBrokenCheckLeavesItUnidentified) {
  struct Case {
    int kind;
    std::size_t at;
    std::uint8_t value;
  };
  // Each row changes a single byte of a valid block. Language 7 in place of 4 shifts the expected
  // kind 4 sum by 3, so the stored sum no longer fits.
  const Case cases[] = {
      {1, 5, 0x00},  // sum byte
      {1, 2, ','},   // layout character
      {2, 7, 'x'},   // digit of the date
      {3, 50, 0x00}, // sum byte
      {3, 30, 0x1F}, // description byte below 0x20
      {4, 51, 0x00}, // sum byte includes the language
      {4, 50, 7},    // language byte is part of the sum
      {5, 52, 0x00}, // sum byte includes the kind byte
      {5, 0, 7},     // kind above 6
      {6, 9, 'a'},   // one of the fourteen digits
      {6, 49, 0x00}, // kind 6 has no zero-to-space rule
      {6, 0, 0},     // kind 0
  };
  for (const auto& c : cases) {
    // A new block for each row, so that damage does not add up.
    auto b = MakeVersionBlock(spec(c.kind, 42));
    b[c.at] = c.value;
    const auto r = ParseVersionBlock(view(b));
    EXPECT_EQ(r.versionText, NotIdentifiedText()) << c.kind << " @" << c.at;
    EXPECT_EQ(r.code, 0) << c.kind << " @" << c.at;
    EXPECT_EQ(r.language, 255) << c.kind << " @" << c.at;
  }
}

TEST(VersionBlock, ZeroAtTheLastDescriptionByteReadsAsSpace) {
  // The description ends at byte 49 for kinds 3 and 4, and at 51 for kind 5, whose text starts two
  // bytes later.
  for (auto [kind, at] : {std::pair{3, 49}, {4, 49}, {5, 51}}) {
    auto b = MakeVersionBlock(spec(kind, 42));
    b[static_cast<std::size_t>(at)] = 0;
    const auto r = ParseVersionBlock(view(b));
    EXPECT_EQ(r.code, 42) << kind;
    EXPECT_EQ(r.versionText.at(r.versionText.size() - 1), ' ') << kind;
    b[static_cast<std::size_t>(at) - 1] = 0; // only the last byte has the rule
    EXPECT_EQ(ParseVersionBlock(view(b)).code, 0) << kind;
  }
}

TEST(VersionBlock, LanguageComesFromTheTextWhenTheBlockHasNone) {
  auto s = spec(5, 300);
  s.language = 255;
  s.description = "release german polish";
  // The 255 in the block starts the text search: POLISH matches first as 0, then GERMAN replaces
  // it with 4.
  EXPECT_EQ(ParseVersionBlock(view(MakeVersionBlock(s))).language, 4);
  s.kind = 3;
  s.code = 30;
  s.language = 1; // kind 3 has no language byte: the text decides
  s.description = "NO LANGUAGE NAMED";
  EXPECT_EQ(ParseVersionBlock(view(MakeVersionBlock(s))).language, 255);
}

TEST(Language, LastNameInCodeOrderWinsAndCaseDoesNotMatter) {
  struct Case {
    const char* text;
    std::uint8_t start;
    std::uint8_t expected;
  };
  // The start value shows whether the search wrote anything: 7 stays when no name occurs, while 0
  // gives way to 24.
  const Case cases[] = {
      {"ENGLISH and POLISH", 255, 1}, {"POLISH ENGLISH", 255, 1}, {"german, polish", 255, 4},
      {"POLISH GERMAN", 255, 4},      {"nothing here", 7, 7},     {"XSLOVENIANX", 255, 19},
      {"bulgarian", 0, 24},
  };
  for (const auto& c : cases) {
    std::uint8_t lang = c.start;
    LanguageFromText(c.text, lang);
    EXPECT_EQ(lang, c.expected) << c.text;
  }
  EXPECT_EQ(LanguageNames().size(), 25u);
}

TEST(Fingerprint, FixedStartValuesAndEveryByteCounts) {
  std::array<std::uint8_t, 128> zeros{};
  const std::uint16_t base = ImageFingerprint(zeros);
  // Hand-run of the two-byte step over 128 zero bytes from 0x9B, 0x45.
  std::uint8_t h = 0x9B, l = 0x45;
  // First round: 0x9B rotated left is 0x37, plus 9 gives 0x40; 0x45 plus 0x5B is 0xA0, which
  // rotates to 0x41. The high byte adds after rotating, the low byte before.
  for (int i = 0; i < 128; ++i) {
    h = static_cast<std::uint8_t>(((h << 1) | (h >> 7)) + 9);
    l = static_cast<std::uint8_t>(l + 0x5B);
    l = static_cast<std::uint8_t>((l << 1) | (l >> 7));
  }
  EXPECT_EQ(base, h << 8 | l);
  // First, middle and last byte: a loop that stopped short at either end would leave the value at
  // base.
  for (std::size_t i : {0u, 64u, 127u}) {
    auto changed = zeros;
    changed[i] = 1;
    EXPECT_NE(ImageFingerprint(changed), base) << i;
  }
}

TEST(OldImages, KnownRowsPrototypeAndMisses) {
  // All zeros means kind 0, which the parser refuses, so the fingerprint decides.
  std::array<std::uint8_t, 64> noBlock{};
  struct Case {
    std::uint16_t fingerprint;
    std::string text;
    bool clock24;
  };
  const Case cases[] = {
      {0x0000, std::string("\0\2", 2) + "2.01 24MHz", true},
      {0x012C, std::string("\0\2", 2) + "5.37 12MHz", false},
      {0x0022, std::string("\0\2", 2) + "6.20 24MHz", true},
      {kPrototypeFingerprint, std::string("\0\0", 2) + "prototype", true},
      {0x4242, std::string("\0\1", 2) + "unknown", true},
  };
  for (const auto& c : cases) {
    const auto r = IdentifyOldImage(noBlock, c.fingerprint);
    EXPECT_EQ(r.versionText.str(), c.text);
    EXPECT_EQ(r.clock24MHz, c.clock24);
    EXPECT_EQ(r.code, 0);
  }
  // A valid second block (version kind 3) wins over the table and keeps its code.
  for (int kind : {3, 5}) {
    // Fingerprint 0x0000 is a table row that would give code 0, so code 77 shows that the block
    // was used.
    const auto r = IdentifyOldImage(MakeVersionBlock(spec(kind, 77)), 0x0000);
    EXPECT_EQ(r.code, 77);
    EXPECT_EQ(r.versionText.at(1), 3);
    EXPECT_EQ(r.language, kind == 5 ? 4 : 255);
  }
}

TEST(OldImages, TableKeysAreOrderedAndUnique) {
  const auto table = KnownImages();
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_NE(table[i].fingerprint, kPrototypeFingerprint);
    EXPECT_EQ(table[i].version & 0x7000u, 0u); // bits 12 to 14 are always clear
    if (i > 0) {
      // Strictly less, which also rules out duplicates; the search would return only the first of
      // them.
      EXPECT_LT(table[i - 1].fingerprint, table[i].fingerprint);
    }
  }
}

TEST(DisplayVersion, FromEachKindOfVersionText) {
  // The clock part of a table hit is not shown.
  EXPECT_EQ(DisplayVersion(std::string("\0\2", 2) + "2.01 24MHz"), " v2.01");
  EXPECT_EQ(DisplayVersion(std::string("\5\3", 2) + "1.02 2024-01-01 Desc   "),
            " v1.02 2024-01-01 Desc");
  EXPECT_EQ(DisplayVersion(NotIdentifiedText()), " ???");
  EXPECT_EQ(DisplayVersion(std::string("\0\0", 2) + "prototype"), " ???");
  EXPECT_EQ(DisplayVersion(""), " ???");
}

TEST(Catalogue, KeysNamesAndChipSuffixes) {
  const auto cat = Catalogue();
  EXPECT_EQ(cat.size(), 171u);
  std::set<std::uint16_t> codes;
  int suffixes = 0;
  for (std::size_t i = 0; i < cat.size(); ++i) {
    if (i > 0) {
      // The binary search in DeviceTypeName depends on this order.
      EXPECT_LT(cat[i - 1].code, cat[i].code);
    }
    codes.insert(cat[i].code);
    EXPECT_FALSE(cat[i].name.empty());
    if (!cat[i].chipSuffix.empty()) {
      ++suffixes;
      // The leading space lets a suffix be appended directly to a name.
      EXPECT_EQ(cat[i].chipSuffix.substr(0, 2), " (");
    }
  }
  EXPECT_EQ(suffixes, 10);
  for (int c : {19, 36, 56, 57, 58, 61, 67, 89, 93, 104}) {
    Text suffix;
    auto code = static_cast<std::uint16_t>(c);
    DeviceTypeName(code, suffix);
    EXPECT_FALSE(suffix.empty()) << c;
  }
}

TEST(Catalogue, MissesClearTheCodeAndTheSuffix) {
  // 38 falls in a gap, 0 lies before the first row, and 263 and 30199 lie after the last.
  for (int miss : {38, 106, 145, 156, 162, 192, 208, 256, 263, 0, 30199}) {
    // Code 19 has a suffix, so the variable is filled before each miss and an empty result proves
    // that it was cleared.
    std::uint16_t code = 19;
    Text suffix;
    DeviceTypeName(code, suffix);
    ASSERT_FALSE(suffix.empty());
    code = static_cast<std::uint16_t>(miss);
    EXPECT_EQ(DeviceTypeName(code, suffix), "???") << miss;
    EXPECT_EQ(code, 0) << miss;
    EXPECT_TRUE(suffix.empty()) << miss;
  }
  std::uint16_t code = 254;
  Text suffix = " (x)";
  EXPECT_EQ(DeviceTypeName(code, suffix), "Other 24MHz device");
  EXPECT_EQ(code, 254);
  EXPECT_TRUE(suffix.empty());
  code = 36;
  DeviceTypeName(code, suffix);
  code = 37; // no suffix of its own: the previous one is gone
  DeviceTypeName(code, suffix);
  EXPECT_TRUE(suffix.empty());
  EXPECT_EQ(DeviceTypeName(255), "Other 12MHz device");
}

} // namespace
} // namespace isp
