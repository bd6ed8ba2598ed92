#include <gtest/gtest.h>

#include <set>

#include "package/classes.h"
#include "run/entry_table.h"
#include "run/format_table.h"
#include "run/result.h"
#include "run/serial_number.h"
#include "run/type_sets.h"
#include "run/version_rules.h"

namespace isp {
namespace {

// A version text of kind 3 for type t: "d.dd yyyy-mm-dd description".
Text V3(std::string body, std::uint8_t type = 19) {
  std::string s;
  // The type is the first byte and the kind the second; the readable version starts at the third.
  s += static_cast<char>(type);
  s += '\x03';
  return Text(s + body);
}
// The length 2 is needed because the prefix starts with a zero byte, where a plain C string would
// end.
Text V2(std::string body) { return Text(std::string("\x00\x02", 2) + body); }

TEST(ExitCode, RegionLetterRidesInTheSecondByte) {
  EXPECT_EQ(ExitCodeOf(ResultCode::Written, 'W'), 22278u);
  EXPECT_EQ(ExitLine(22278), "isp: exit code 22278 result 6 (written) region W");
  EXPECT_EQ(ExitLine(3), "isp: exit code 3 result 3 (no-isp-mode) region -");
  for (std::uint32_t v : {0u, 1u, 2u, 4u, 5u, 22278u, ExitCodeOf(ResultCode::TheSame, '?')})
    EXPECT_EQ(ParseExitLine(ExitLine(v)), v);
  EXPECT_FALSE(ParseExitLine("isp: exit code 6 result 5 (same) region -"));
  EXPECT_FALSE(ParseExitLine("isp: exit code 6 result 6 (written) region - trailing"));
  // Beyond 32 bits, where a 32-bit long would have wrapped to a valid-looking 6.
  EXPECT_FALSE(ParseExitLine("isp: exit code 4294967302 result 6 (written) region -"));
  EXPECT_FALSE(ParseExitLine("isp: exit code 99999999999999999999 result 6 (written) region -"));
}

// Every end of a run gets a closing line that fits a panel line; the hints say what to do
// where the word alone would leave a person guessing.
TEST(ExitCode, EveryEndHasItsClosingLineAndTheHintsSayWhatToDo) {
  using R = ResultCode;
  struct Case {
    R result;
    RunEnd end;
    const char* closingStart; // the closing line starts so
    const char* hintPart;     // the hint holds this; empty: no hint
  };
  const Case cases[] = {
      {R::Written, RunEnd::None, "program successfully updated", ""},
      {R::TheSame, RunEnd::None, "not changed", ""},
      {R::NoRun, RunEnd::None, "nothing was done", ""},
      {R::NoImage, RunEnd::None, "no firmware in this program", "isp-pack"},
      {R::PortFailed, RunEnd::None, "the port did not open", ""},
      {R::NoIspMode, RunEnd::None, "no device answered: check the cable", "cable"},
      {R::NoIspMode, RunEnd::Silent, "no device answered", "boot loader"},
      {R::NoIspMode, RunEnd::Stopped, "stopped", ""},
      {R::NoIspMode, RunEnd::Disconnected, "disconnected: check the cable", ""},
      {R::NoIspMode, RunEnd::NotSupported, "not supported", ""},
      {R::Failed, RunEnd::None, "failed", ""},
      {R::Failed, RunEnd::Stopped, "stopped", ""},
      {R::Failed, RunEnd::Silent, "device silent", ""},
      {R::Failed, RunEnd::Declined, "not changed", ""},
      {R::Failed, RunEnd::Conflict, "not changed", ""},
      {R::Failed, RunEnd::SpeedRefused, "failed", ""},
      {R::Failed, RunEnd::NothingToUpdate, "not changed: no expander", ""},
      // Refusals: the device answered, so no cable hint; each says what to do instead.
      {R::NoIspMode, RunEnd::Downgrade, "refused", "newer"},
      {R::NoIspMode, RunEnd::LoaderIncorrect, "refused", "service"},
      {R::NoIspMode, RunEnd::NoProgram, "not changed", "isp-pack"},
      {R::NoIspMode, RunEnd::RegionRefused, "refused", "REG="},
      {R::NoIspMode, RunEnd::RegionNotSet, "failed", "REG="},
      {R::NoIspMode, RunEnd::PowerCycleNeeded, "switch the device off and on", "off and on"},
      {R::NoIspMode, RunEnd::Cancelled, "cancelled", ""},
      {R::NoRun, RunEnd::Cancelled, "nothing was done", ""},
      {R::Failed, RunEnd::BlankCheckFailed, "failed", "run the tool again"},
      {R::Failed, RunEnd::VerifyFailed, "failed", "run the tool again"},
      {R::Failed, RunEnd::OptionsNotWritten, "failed", "service"},
      {R::Failed, RunEnd::DefaultsNotRestored, "written, but", "restore them"},
      {R::Failed, RunEnd::NotBack, "not back after update", "plug it in again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ResultWord(c.result)) + " / " + OutcomeWord(c.result, c.end));
    const EndFacts facts(c.result, c.end);
    const std::string closing = ClosingLine(facts);
    EXPECT_EQ(closing.rfind(c.closingStart, 0), 0u) << closing;
    EXPECT_LE(closing.size(), kClosingLineWidth);
    const std::string hint = EndHint(facts);
    if (*c.hintPart == '\0')
      EXPECT_EQ(hint, "");
    else
      EXPECT_NE(hint.find(c.hintPart), std::string::npos) << hint;
  }
  for (RunEnd refusal : {RunEnd::Downgrade, RunEnd::LoaderIncorrect, RunEnd::NoProgram,
                         RunEnd::RegionRefused, RunEnd::RegionNotSet}) {
    const EndFacts facts(R::NoIspMode, refusal);
    EXPECT_EQ(ClosingLine(facts).find("cable"), std::string::npos)
        << OutcomeWord(R::NoIspMode, refusal);
    EXPECT_EQ(EndHint(facts).find("cable"), std::string::npos)
        << OutcomeWord(R::NoIspMode, refusal);
  }
  EndFacts port(R::PortFailed);
  port.portFailure = "there is no alias COM7";
  EXPECT_EQ(ClosingLine(port), "the port did not open: there is no alias COM7");
  EXPECT_EQ(EndHint(port), "the port did not open: there is no alias COM7");
  // A write that was not finished: the lines above say what that means; this one how it ended.
  for (const auto& [end, closing] :
       {std::pair{RunEnd::None, "failed: the write was not finished"},
        std::pair{RunEnd::Stopped, "stopped: the write was not finished"},
        std::pair{RunEnd::Silent, "device silent: the write was not finished"},
        std::pair{RunEnd::VerifyFailed, "verify failed: the memory differs from the program"},
        std::pair{RunEnd::BlankCheckFailed, "blank check failed: the memory did not read blank"}}) {
    EndFacts unfinished(R::Failed, end);
    unfinished.leftWithoutProgram = true;
    EXPECT_EQ(ClosingLine(unfinished), closing);
  }
  EndFacts damaged(R::NoImage);
  damaged.packagesDamaged = true;
  EXPECT_NE(ClosingLine(damaged).find("damaged"), std::string::npos);
  EXPECT_NE(EndHint(damaged).find("damaged"), std::string::npos);
  EXPECT_FALSE(EndIsFailure(R::Written));
  EXPECT_FALSE(EndIsFailure(R::TheSame));
  EXPECT_FALSE(EndIsFailure(R::NoRun));
  EXPECT_TRUE(EndIsFailure(R::NoIspMode));
}

TEST(RegionParameter, PresetsHexAndNear_misses) {
  EXPECT_EQ(ParseRegionParameter("REG=W="), ParseRegionParameter("REG=0100000000000000="));
  const auto y = ParseRegionParameter("REG=Y=");
  ASSERT_TRUE(y);
  EXPECT_EQ((*y)[4], 0xF8);
  // In order: a lower-case preset, no closing "=", a lower-case hex digit, a lower-case prefix, an
  // unknown preset letter and one hex digit too many.
  for (const char* bad : {"REG=w=", "REG=0100000000000000",
                          "REG=01000000000000a0=", "reg=W=", "REG=X=", "REG=01000000000000000="})
    EXPECT_FALSE(ParseRegionParameter(bad)) << bad;
  // "REG=b=" is malformed and passed over, and the search stops at "REG=B=" although "REG=G=" is
  // valid too.
  const auto found = FindRegionParameter({"3", "AUTO", "REG=b=", "REG=B=", "REG=G="});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->arg, "REG=B=");
  const auto wanted = WantedRegion(found->bytes);
  EXPECT_EQ(wanted[0], 'R');
  EXPECT_EQ(wanted[3], 0xFE);
  EXPECT_EQ(wanted[11], 0xAA);
}

TEST(VersionRules, DowngradeLimits) {
  EXPECT_EQ(DowngradeMinimum(19), "6.15");
  EXPECT_EQ(DowngradeMinimum(196), "2.04");
  // Type 6 has no limit, so the result is empty rather than a low version.
  EXPECT_FALSE(DowngradeMinimum(6));
  // The limit itself is allowed: 6.14 fails and 6.15 passes.
  EXPECT_FALSE(MeetsDowngradeMinimum(V3("6.14 2020-01-01"), "6.15"));
  EXPECT_TRUE(MeetsDowngradeMinimum(V3("6.15 2020-01-01"), "6.15"));
  EXPECT_FALSE(MeetsDowngradeMinimum(V2("7.00 24MHz"), "6.15")); // not kind 3
}

TEST(VersionRules, OlderSameAndDiffer) {
  const Text dev = V3("1.10 2021-05-01 PANEL");
  // The question is whether the second version is older than the first. The number decides here:
  // 1.09 is older than 1.10 in spite of its later date.
  EXPECT_TRUE(IsOlder(dev, V3("1.09 2022-01-01 PANEL"), "500"));
  EXPECT_FALSE(IsOlder(dev, V3("1.10 2021-05-01 PANEL"), "500"));
  // Three-part versions line up with two-part ones.
  EXPECT_TRUE(IsOlder(V3("1.10.001 2021-05-01"), V3("1.10 2021-05-01"), "500"));
  // The same pair swapped: a third part makes 1.10.001 newer than 1.10, not older.
  EXPECT_FALSE(IsOlder(V3("1.10 2021-05-01"), V3("1.10.001 2021-05-01"), "500"));
  // Against a kind 3 device a kind 2 image counts as older whatever its number, even 9.99. The
  // next line shows the exception: with an unknown device version nothing is older.
  EXPECT_TRUE(IsOlder(dev, V2("9.99 24MHz"), "500"));
  EXPECT_FALSE(IsOlder(V3(std::string(kUnknownVersion)), V2("1.00 24MHz"), "500"));
  // Both versions stay the same in these two lines; only the third argument, "105" or "106", turns
  // the answer for a kind 2 device and a kind 3 image.
  EXPECT_TRUE(IsOlder(V2("2.01 24MHz"), V3("1.00 2020-01-01"), "105"));
  EXPECT_FALSE(IsOlder(V2("2.01 24MHz"), V3("1.00 2020-01-01"), "106"));

  // For two kind 2 texts the clock is ignored and only the number counts.
  EXPECT_FALSE(VersionsDiffer(V2("2.01 24MHz"), V2("2.01 12MHz"), "500"));
  EXPECT_TRUE(VersionsDiffer(V2("2.01 24MHz"), V2("2.02 24MHz"), "500"));
  EXPECT_FALSE(VersionsDiffer(dev, V3("1.10 2021-05-01 PANEL"), "500"));
  // For kind 3 the date counts as well: one day apart is a difference although both say 1.10.
  EXPECT_TRUE(VersionsDiffer(dev, V3("1.10 2021-05-02 PANEL"), "500"));
  EXPECT_TRUE(VersionsDiffer(dev, V2("1.10 24MHz"), "100"));
  // Mixed kinds normally differ even with equal numbers, but "105" with a kind 2 device is an
  // exception; "106" is not.
  EXPECT_FALSE(VersionsDiffer(V2("1.10 24MHz"), dev, "105"));
  EXPECT_TRUE(VersionsDiffer(V2("1.10 24MHz"), dev, "106"));
}

TEST(VersionRules, LanguageFamilies) {
  // 255 is also the initial value of Programmer's deviceLanguage_, so a language that was not set
  // raises no difference.
  EXPECT_FALSE(LanguageDiffers(255, 4));
  // 3 and 2 count as one language, and so do 15 and 9, but the two groups differ from each other,
  // as the 2 and 9 case below shows.
  EXPECT_FALSE(LanguageDiffers(3, 2));
  EXPECT_FALSE(LanguageDiffers(15, 9));
  EXPECT_TRUE(LanguageDiffers(1, 0));
  EXPECT_TRUE(LanguageDiffers(2, 9));
}

TEST(VersionRules, Compatibility) {
  // One input is changed step by step, so each check depends on the assignments before it; moving
  // a block changes what it tests.
  CompatibilityInput in;
  in.deviceVersion = V3("1.00 2020-01-01");
  in.imageVersion = V3("1.00 2020-01-01");
  in.deviceType = 111;
  in.imageType = 76;
  auto c = CheckCompatibility(in);
  EXPECT_TRUE(c.typePair);
  EXPECT_FALSE(c.incompatible);
  // The direction matters: an image of type 14 is refused on a device of type 15, while the
  // reverse below passes and sets overrideLine.
  in.deviceType = 15;
  in.imageType = 14;
  EXPECT_TRUE(CheckCompatibility(in).incompatible);
  in.deviceType = 14;
  in.imageType = 15;
  c = CheckCompatibility(in);
  EXPECT_TRUE(c.overrideLine);
  EXPECT_FALSE(c.incompatible);
  // Unequal types alone are no refusal: 140 with 135 passes, 6 with 19 does not.
  in.deviceType = 140;
  in.imageType = 135;
  EXPECT_FALSE(CheckCompatibility(in).incompatible);
  in.deviceType = 6;
  in.imageType = 19;
  EXPECT_TRUE(CheckCompatibility(in).incompatible);
  // Nothing is checked when the device's version is unknown and no type was reported.
  in.deviceVersion = Text(std::string("\x00\x01unknown", 9));
  // The types are still 6 and 19, the pair refused just above, so the changed version text alone
  // lifts the refusal.
  EXPECT_FALSE(CheckCompatibility(in).incompatible);
  // Kind-2 versions must agree on the clock.
  in.deviceVersion = V2("2.01 24MHz");
  in.imageVersion = V2("2.05 12MHz");
  // Equal types leave the clock, 24MHz against 12MHz, as the ground for the refusal.
  in.deviceType = in.imageType = 0;
  in.deviceClock = true;
  EXPECT_TRUE(CheckCompatibility(in).incompatible);
}

TEST(VersionRules, TimingAndSpeeds) {
  EXPECT_TRUE(DoubleTiming(false, 3, 40, 3, 40));
  EXPECT_FALSE(DoubleTiming(true, 3, 40, 3, 19));
  EXPECT_TRUE(DoubleTiming(true, 2, 19, 2, 19));
  EXPECT_EQ(SpeedIncreaseFor(25)->word, 0xDD0F);
  EXPECT_EQ(SpeedIncreaseFor(1)->divisor, 3);
  // A type without a speed increase gives an empty result.
  EXPECT_FALSE(SpeedIncreaseFor(19));
}

TEST(EntryTable, RowsReadLikeTheFamilies) {
  // Family 6 sends its entry string in both modes, at 9600 when restarting.
  const auto six = EntryScript(6);
  ASSERT_FALSE(six.empty());
  EXPECT_EQ(six[0].when, EntryWhen::Restart);
  EXPECT_EQ(six[0].a, 12u);
  bool sendsAlways = false;
  for (const auto& s : six)
    sendsAlways |= s.op == EntryOp::SendEntryWord && s.when == EntryWhen::Always;
  EXPECT_TRUE(sendsAlways);

  // In restart mode the device is power-cycled and only the rows that say so send anything;
  // 116 is always restarted and reached only by its switch string.
  const auto sends = [](EntryOp op) {
    return op == EntryOp::Wake || op == EntryOp::SendEntryWord || op == EntryOp::SendEntry ||
           op == EntryOp::SendEntryTyped || op == EntryOp::SendBytewise ||
           op == EntryOp::SendText || op == EntryOp::SendBootFrame || op == EntryOp::FfBurst;
  };
  std::set<int> sendingOnRestart;
  for (int f = 0; f <= 30199; f = f == 262 ? 30199 : f + 1)
    for (const auto& s : EntryScript(static_cast<std::uint16_t>(f)))
      if (s.when != EntryWhen::Normal && sends(s.op)) sendingOnRestart.insert(f);
  EXPECT_EQ(sendingOnRestart, (std::set<int>{6, 57, 116}));
}

// Every family the entry rules name, written out here from those rules rather than from the
// table, so that a family missing from the table cannot fail in silence.
TEST(EntryTable, EveryNamedFamilyHasItsRow) {
  std::set<int> named = {
      1,   58,  2,   45,    3,   8,   4,   44,  110, 5,   6,   57,  7,   9,   10,  11,  12,
      25,  27,  33,  34,    36,  40,  41,  61,  29,  30,  37,  42,  13,  14,  15,  16,  20,
      59,  60,  17,  31,    32,  18,  19,  56,  104, 21,  22,  23,  35,  49,  52,  65,  92,
      102, 103, 123, 127,   24,  86,  26,  160, 137, 157, 158, 161, 146, 147, 148, 152, 153,
      28,  53,  54,  55,    143, 88,  89,  90,  91,  93,  94,  95,  97,  101, 109, 111, 112,
      113, 114, 115, 118,   119, 120, 121, 122, 124, 125, 126, 128, 129, 132, 133, 134, 136,
      149, 150, 151, 30199, 43,  87,  96,  98,  130, 46,  47,  48,  50,  62,  51,  63,  64,
      66,  99,  116, 117,   135, 140, 254, 255, 0,   38,  39,  106, 107, 108, 138, 139, 145,
      155, 156, 159, 100,   105, 141, 142, 262, 131, 144, 154};
  for (int f = 67; f <= 85; ++f)
    named.insert(f);
  for (int f = 193; f <= 207; ++f)
    named.insert(f);
  // Works in both directions: a named family must have a row, and an unnamed code must yield an
  // empty script, so a stray row with steps fails as well.
  for (int f = 0; f <= 262; ++f) {
    const auto code = static_cast<std::uint16_t>(f);
    // Any other code takes no entry action: the device must already sit in its boot loader.
    const bool hasRow = named.count(f) != 0 ? HasEntryRow(code) : EntryScript(code).empty();
    EXPECT_TRUE(hasRow) << f;
  }
  // 30199 lies far beyond the loop's end at 262 and needs its own check.
  EXPECT_TRUE(HasEntryRow(30199));
  // These families are named and have a row, but the row holds no steps. HasEntryRow tells this
  // case from a missing row; EntryScript alone cannot.
  for (int f : {0, 38, 106, 145})
    EXPECT_TRUE(EntryScript(static_cast<std::uint16_t>(f)).empty()) << f;
}

TEST(EntryTable, PromptsAndReadyAnswers) {
  // Family 19 is asked with three flag combinations in this test, giving "Starting ISP mode",
  // "Waiting for ISP mode" and "Restarting". The second text is empty unless the user sees two
  // prompts in turn, as with family 4.
  EXPECT_EQ(IspPromptFor(19, 19, false, true).first, "Starting ISP mode");
  EXPECT_TRUE(IspPromptFor(19, 19, false, true).second.empty());
  const auto svc = IspPromptFor(4, 4, false, true);
  EXPECT_EQ(svc.first, "Enter service mode and run service function 244");
  EXPECT_EQ(svc.second, "Starting ISP mode");
  EXPECT_EQ(IspPromptFor(29, 29, true, true).first, "Power off and next power on the device");
  EXPECT_EQ(IspPromptFor(19, 19, true, true).first, "Waiting for ISP mode");
  EXPECT_EQ(IspPromptFor(19, 19, true, false).first, "Restarting");
  EXPECT_TRUE(IspPromptFor(195, 195, true, true).first.empty());

  // Format 0x80000 tolerates wrong characters before "SP-Ready", while 0x73C0 rejects even one
  // extra character in front. The spelling of the expected answer also depends on the format.
  EXPECT_TRUE(ReadyAnswerMatches(ReadyAnswerFor(0x80000), "xySP-Ready"));
  EXPECT_FALSE(ReadyAnswerMatches(ReadyAnswerFor(0x73C0), "xISP-Ready"));
  EXPECT_TRUE(ReadyAnswerMatches(ReadyAnswerFor(0x73C0), "ISP-Ready"));
  EXPECT_TRUE(ReadyAnswerMatches(ReadyAnswerFor(0x2147), "ISP READY"));
  EXPECT_TRUE(ReadyAnswerMatches(ReadyAnswerFor(0x10000), "ISP ready"));
  EXPECT_EQ(SpeedChangeFor(21)->divisor, 18);
  EXPECT_EQ(SpeedChangeFor(19), nullptr);
}

TEST(FormatTable, BlocksAddressesAndUnlocks) {
  const auto* f2147 = FormatRowFor(0x2147);
  ASSERT_NE(f2147, nullptr);
  EXPECT_EQ(f2147->firstBlock, 20u);
  // The expected addresses fit blocks of 128 bytes, high byte first: 20 * 128 = 0x0A00, plus
  // 0x8000 gives 0x8A00. The explicit lengths keep the zero bytes in the strings.
  EXPECT_EQ(BlockAddressBytes(*f2147, 20), std::string("\x00\x8A\x00", 3));
  const auto* f8867 = FormatRowFor(0x8867);
  // Blocks 255 and 256 sit on either side of a switch: 255 * 128 = 0x7F80 becomes 0xFF80, and 256
  // * 128 = 0x8000 becomes 0x4000.
  EXPECT_EQ(BlockAddressBytes(*f8867, 255), std::string("\x00\xFF\x80", 3)); // A + 0x8000
  EXPECT_EQ(BlockAddressBytes(*f8867, 256), std::string("\x00\x40\x00", 3)); // A - 0x4000
  EXPECT_EQ(BlockAddressBytes(*FormatRowFor(0x1E000), 2), std::string("\x00\x01\x00", 3));
  EXPECT_EQ(BlockAddressBytes(*FormatRowFor(0x7000), 3), std::string("\x80\x81", 2));
  // 0x201 * 128 = 0x10080 needs more than 16 bits, so this case exercises the top address byte.
  EXPECT_EQ(BlockAddressBytes(*FormatRowFor(0x73C0), 0x201), std::string("\x01\x00\x80", 3));
  EXPECT_EQ(FormatRowFor(0x1E000)->blankStep, 17u);
  EXPECT_EQ(FormatRowFor(0x12345), nullptr);

  EXPECT_EQ(UnlockFor(0x73C0, 19)->first[0], '(');
  // The unlock depends on the type as well as the format: 0x73C0 has one for 19 and 262 but none
  // for 100.
  EXPECT_FALSE(UnlockFor(0x73C0, 100));
  EXPECT_EQ(UnlockFor(0x73C0, 262)->first, std::string("(\x55\xAA\x26\x02"));
  // The cast is needed because char may be signed, and 0xCC would then compare as a negative
  // number.
  EXPECT_EQ(static_cast<std::uint8_t>(UnlockFor(0xD6C0, 6)->second[0]), 0xCC);
  EXPECT_FALSE(UnlockFor(0x1CE40, 6));
  EXPECT_TRUE(AlwaysWritesBlocks(0x73C0, 121));
  EXPECT_FALSE(AlwaysWritesBlocks(0x73C0, 19));
  EXPECT_EQ(CompletionFor(0x2147)->command, "2");
  EXPECT_FALSE(CompletionFor(0x73C0));
}

TEST(SerialNumber, ReadAnswerAndWriteCommand) {
  // After "#+" come six hex digits of serial, six of its complement and eight of check value, then
  // a carriage return. 0x0001F4 is 500 and 0xFFFFFF - 0x0001F4 = 0xFFFE0B.
  const auto r = ParseSerialRead("#+0001F4FFFE0B12345678\r");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->serial, 500u);
  EXPECT_TRUE(r->valid());
  EXPECT_EQ(r->text(), "500");
  EXPECT_EQ(r->check, 0x12345678u);
  // A wrong complement, or a number out of range, reads "???".
  EXPECT_EQ(ParseSerialRead("#+0001F4FFFE0C12345678\r")->text(), "???");
  // The complement is right here; 0x100000 = 1048576 fails only because it is one above the
  // highest serial number.
  EXPECT_EQ(ParseSerialRead("#+100000EFFFFF12345678\r")->text(), "???");
  for (const char* bad : {"#+0001F4FFFE0B1234567\r", "#-0001F4FFFE0B12345678\r",
                          "#+0001F4FFFE0B1234567G\r", "#+0001F4FFFE0B12345678\n"})
    EXPECT_FALSE(ParseSerialRead(bad)) << bad;
  EXPECT_EQ(SerialWriteCommand(500, 0xCAFE0001u), "#!0001F4FFFE0BCAFE0001\r");
  EXPECT_EQ(ParseSerialInput("1048575"), 1048575u);
  // Zero and 1048576 lie just outside the range; the others show that signs, blanks and trailing
  // letters are refused.
  for (const char* bad : {"0", "1048576", "", "12a", "-5", " 5"})
    EXPECT_FALSE(ParseSerialInput(bad)) << bad;
}

TEST(SerialNumber, RequestIsTheLastArgumentOnly) {
  EXPECT_TRUE(ParseSerialNumberRequest({"3", "AUTO", "SetSN"}).ask);
  EXPECT_EQ(ParseSerialNumberRequest({"3", "AUTO", "SetSN=1048575"}).value, 1048575u);
  EXPECT_EQ(ParseSerialNumberRequest({"3", "SetSN=1"}).value, 1u);
  // A bad value must not fall back to asking: any() is false, so neither form of the request is
  // set.
  for (const char* bad : {"SetSN=0", "SetSN=1048576", "SetSN=", "SetSN=12a", "setsn", "SetSN=-5"})
    EXPECT_FALSE(ParseSerialNumberRequest({"3", bad}).any()) << bad;
  // A correct word counts for nothing when another argument follows it.
  EXPECT_FALSE(ParseSerialNumberRequest({"3", "SetSN", "AUTO"}).any());
}

} // namespace
} // namespace isp

namespace isp {
namespace {

TEST(TypeSets, RangesAreOrderedAndDisjoint) {
  const std::span<const CodeRange> sets[] = {
      typesets::kRestartInFullAuto,     typesets::kCardAddressed,
      typesets::kCardAddressShown,      typesets::kNoErase,
      typesets::kSelfRestartInFollowUp, typesets::kSettleAfterRestart,
      typesets::kDelayedSuccess,        typesets::kExpander,
      typesets::kDefaultSettingsOffered};
  for (const auto& set : sets) {
    for (std::size_t i = 0; i < set.size(); ++i) {
      EXPECT_LE(set[i].first, set[i].last);
      if (i > 0) {
        // A range ending at 10 must be followed by one starting at 12 or later; a start at 11
        // belongs in the same range.
        EXPECT_GT(set[i].first, set[i - 1].last + 1); // ordered, not touching
      }
    }
  }
  // Card families whose address is shown are card-addressed families.
  for (std::uint16_t t = 0; t < 300; ++t)
    if (typesets::Is(typesets::kCardAddressShown, t)) {
      EXPECT_TRUE(typesets::Is(typesets::kCardAddressed, t)) << t;
    }
  EXPECT_TRUE(typesets::Is(typesets::kDefaultSettingsOffered, 39));
  EXPECT_FALSE(typesets::Is(typesets::kDefaultSettingsOffered, 43));
  // Cut to 16 bits this value would be 193, so the lookup must compare the full number.
  EXPECT_FALSE(typesets::Is(typesets::kExpander, 0x10000u + 193u));
}

} // namespace
} // namespace isp
