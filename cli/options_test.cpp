#include "cli/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace isp::cli {
namespace {

using ::testing::HasSubstr;
using V = std::vector<std::string>;

// A station names its port (or a gang of them) and runs as FULLAUTO; its own options are
// refused anywhere else, so that a mistyped line never programs a device.
TEST(Options, StationsNameTheirPortsAndRunFullAuto) {
  struct Case {
    V args;
    int count;
    std::string error; // its start; empty: taken
  } cases[] = {
      {{"--station", "5"}, 0, ""},
      {{"--station", "5", "FULLAUTODEFAULT", "REG=W=", "--count", "12"}, 12, ""},
      {{"--station", "--gang", "5,6", "--stop-on-fail"}, 0, ""},
      {{"--station", "/dev/ttyUSB0", "--count=3"}, 3, ""},
      {{"--station"}, 0, "--station needs the port"},
      {{"--station", "AUTO"}, 0, "--station needs the port"},
      {{"--station", "5", "AUTO"}, 0, "a station runs every device as FULLAUTO"},
      {{"--station", "--gang", "5,6", "7"}, 0, "--station --gang takes its ports"},
      {{"--station", "5", "--count", "0"}, 0, "--count needs a number"},
      {{"--station", "5", "--count", "x"}, 0, "--count needs a number"},
      {{"5", "FULLAUTO", "--count", "3"}, 3, "--count and --stop-on-fail belong to --station"},
      {{"--gang", "5,6", "FULLAUTO", "--stop-on-fail"}, 0, "--count and --stop-on-fail belong"},
  };
  for (const auto& c : cases) {
    const Options o = ParseOptions(c.args);
    const std::string line = ::testing::PrintToString(c.args);
    if (c.error.empty()) {
      EXPECT_EQ(o.error, "") << line;
      EXPECT_TRUE(o.station) << line;
      EXPECT_EQ(o.count, c.count) << line;
    } else {
      EXPECT_THAT(o.error, ::testing::StartsWith(c.error)) << line;
    }
  }
}

TEST(Options, TakenOutAnywhereAndUnknownOnesRefused) {
  struct Case {
    V args;
    Action action;
    bool strict;
    V rest;
    std::string error;
  } cases[] = {
      {{}, Action::Run, false, {}, ""},
      {{"5", "AUTO", "REG=W="}, Action::Run, false, {"5", "AUTO", "REG=W="}, ""},
      {{"-h"}, Action::Help, false, {}, ""},
      {{"5", "-V"}, Action::Version, false, {"5"}, ""},
      {{"--list", "--ports"}, Action::List, false, {}, ""},
      {{"5", "--strict-settings", "AUTO"}, Action::Run, true, {"5", "AUTO"}, ""},
      // A mistyped option must never become the mode word that programs a device.
      {{"5", "--dry-run"}, Action::Run, false, {"5"}, "unknown option --dry-run"},
      {{"--x", "5", "AUTO"}, Action::Run, false, {"5", "AUTO"}, "unknown option --x"},
      {{"5", "AUTO", "-n"}, Action::Run, false, {"5", "AUTO"}, "unknown option -n"},
      {{"5", "AUTO", "--"}, Action::Run, false, {"5", "AUTO"}, "unknown option --"},
      {{"5", "AUTO", "--log"}, Action::Run, false, {"5", "AUTO"}, "--log needs a file name"},
      {{"5", "--log=", "AUTO"}, Action::Run, false, {"5", "AUTO"}, "--log needs a file name"},
      {{"-5"}, Action::Run, false, {"-5"}, ""}, // no option: a first argument that is no port
      // Help wherever it stands, whatever else the line holds.
      {{"5", "AUTO", "--help"}, Action::Help, false, {"5", "AUTO"}, ""},
      {{"--list", "-h"}, Action::Help, false, {}, ""},
      {{"5", "--x", "--help"}, Action::Help, false, {"5"}, "unknown option --x"},
  };
  for (const auto& c : cases) {
    const Options o = ParseOptions(c.args);
    const std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(o.action, c.action) << line;
    EXPECT_EQ(o.strictSettings, c.strict) << line;
    EXPECT_EQ(o.args, c.rest) << line;
    EXPECT_EQ(o.error, c.error) << line;
  }
  // A region the run cannot read is refused before anything runs; every preset is one.
  for (const char* reg : {"REG=W=", "REG=B=", "REG=G=", "REG=Y=", "REG=0000FCFF07000000="})
    EXPECT_EQ(ParseOptions({"5", "AUTO", reg}).error, "") << reg;
  for (const char* reg : {"REG=zz", "REG=b=", "reg=W=", "REG=", "REG=0100000000000000",
                          "REG=01000000000000a0=", "REG=X="}) {
    SCOPED_TRACE(reg);
    const std::string error = ParseOptions({"5", "AUTO", reg}).error;
    EXPECT_THAT(error, HasSubstr(std::string("\"") + reg + "\" is no region"));
    EXPECT_THAT(error, HasSubstr("REG=W=, REG=B=, REG=G= or REG=Y="));
    EXPECT_NE(ParseOptions({"--gang", "5,6", "AUTO", reg}).error, "");
  }
  // A gang takes its ports from its list and needs a mode word.
  const Options gang = ParseOptions({"--gang", "5,6,7", "AUTO", "REG=W="});
  EXPECT_EQ(gang.gang, (V{"5", "6", "7"}));
  EXPECT_EQ(ParseOptions({"--gang=/dev/ttyUSB0,/dev/ttyUSB1", "FULLAUTO"}).gang,
            (V{"/dev/ttyUSB0", "/dev/ttyUSB1"}));
  EXPECT_EQ(gang.args, (V{"AUTO", "REG=W="}));
  EXPECT_EQ(gang.error, "");
  for (const V& wrong :
       {V{"--gang", "5,6"}, V{"--gang", "5,6", "7", "AUTO"}, V{"--gang", "5,5", "AUTO"},
        V{"--gang=5,x", "AUTO"}, V{"--gang", "5,", "AUTO"}, V{"AUTO", "--gang"},
        V{"--gang", "5,6", "/dev/ttyUSB0", "AUTO"}})
    EXPECT_NE(ParseOptions(wrong).error.find("--gang"), std::string::npos)
        << ::testing::PrintToString(wrong);
  // The log file's name is no argument of the run, even when it looks like a port number.
  const Options log = ParseOptions({"--log", "5", "7", "--json", "AUTO", "--log=/tmp/x.log"});
  EXPECT_EQ(log.args, (V{"7", "AUTO"}));
  EXPECT_EQ(log.logFile, "/tmp/x.log");
  EXPECT_TRUE(log.json);
  EXPECT_EQ(PortOf(log.args), "COM7");
  EXPECT_EQ(PortOf({"5x"}), "");
  EXPECT_EQ(PortOf({"/dev/ttyUSB0", "AUTO"}), "/dev/ttyUSB0");
}

TEST(Options, FirstArgumentThatIsNoPortSaysWhyNothingRan) {
  for (const V& args :
       {V{"0", "AUTO"}, V{"257"}, V{"5x", "FULLAUTO"}, V{"COM5", "AUTO"}, V{"-5"}, V{"ttyUSB0"}}) {
    const auto note = NotAPortNote(args);
    ASSERT_TRUE(note.has_value()) << args[0];
    EXPECT_THAT(*note, HasSubstr("\"" + args[0] + "\" is not a port number"));
    EXPECT_THAT(*note, HasSubstr("no run started"));
  }
  for (const V& args : {V{}, V{"5"}, V{"256", "AUTO"}, V{"overwrite"}, V{"/dev/ttyUSB0"}})
    EXPECT_FALSE(NotAPortNote(args).has_value()) << ::testing::PrintToString(args);
  EXPECT_THAT(NotAPortNote({"/" + std::string(300, 'x'), "AUTO"}).value_or(""),
              HasSubstr("is longer than a port name may be"));
  // Control characters and bytes of 0x80 and above (an 8-bit CSI among them) never reach the
  // terminal, in the note or in a refused option.
  for (const std::string bad : {"5\x1b[2J", "5\x9b[2J", "caf\xc3\xa9"}) {
    SCOPED_TRACE(bad);
    const std::string note = NotAPortNote({bad}).value_or("");
    const std::string refused = ParseOptions({"--" + bad}).error;
    for (const std::string& text : {note, refused}) {
      EXPECT_FALSE(text.empty());
      EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
      })) << text;
    }
  }
}

TEST(Options, PlainTerminalByNoColorOrDumbTerm) {
  EXPECT_FALSE(PlainTerminal(nullptr, nullptr));
  EXPECT_FALSE(PlainTerminal(nullptr, "xterm-256color"));
  EXPECT_FALSE(PlainTerminal("", "xterm")); // an empty NO_COLOR does not count
  EXPECT_TRUE(PlainTerminal("1", "xterm"));
  EXPECT_TRUE(PlainTerminal(nullptr, "dumb"));
}

} // namespace
} // namespace isp::cli
