#include "cli/gang.h"

#include <gtest/gtest.h>

#include "cli/json_events.h"

namespace isp::cli {
namespace {

TEST(Gang, ListOfPortNumbers) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ParseGangList("5,6,17"), (V{"5", "6", "17"}));
  EXPECT_EQ(ParseGangList("256"), (V{"256"}));
  EXPECT_EQ(ParseGangList("/dev/ttyUSB0,5,/dev/ttyUSB1"), (V{"/dev/ttyUSB0", "5", "/dev/ttyUSB1"}));
  // An entry is a number in 1..256 or a full device path, without blanks or empty entries.
  // Duplicates are found by value: 005 is port 5 again.
  for (const char* wrong : {"", ",", "5,", ",5", "5,,6", "0,5", "5,257", "5,5", "5,005", "COM5",
                            "5 ,6", "/dev/ttyUSB0,/dev/ttyUSB0", "ttyUSB0"})
    EXPECT_FALSE(ParseGangList(wrong)) << wrong;
}

TEST(Gang, ReadsBackWhatTheJsonStreamWrote) {
  const std::string text = "a \"quoted\" \\ text\nwith \x1b and \xe9";
  const std::string object =
      JsonObject({{"event", std::string("error")}, {"text", text}, {"n", -12LL}, {"x", nullptr}});
  EXPECT_EQ(JsonStringField(object, "text"), text);
  EXPECT_EQ(JsonStringField(object, "event"), "error");
  EXPECT_EQ(JsonNumberField(object, "n"), -12);
  EXPECT_FALSE(JsonStringField(object, "x"));
  EXPECT_FALSE(JsonStringField(object, "missing"));
  // Garbled lines give what they can, never an exception.
  EXPECT_EQ(JsonStringField(R"({"text":"a\uZZZZb"})", "text"), std::string("a\0b", 3));
  // With fewer than four characters left the escape is not decoded and only the backslash goes;
  // the four non-hex characters above gave a zero byte.
  EXPECT_EQ(JsonStringField(R"({"text":"a\uZZ)", "text"), "auZZ");
  EXPECT_EQ(JsonStringField(R"({"text":"cut)", "text"), "cut");
  EXPECT_FALSE(JsonNumberField(R"({"n":x})", "n"));
  // A key's name inside a value is no key.
  const std::string tricky = JsonObject({{"text", std::string("\"event\":\"result\"")}});
  EXPECT_FALSE(JsonStringField(tricky, "event"));
}

TEST(Gang, MemberFollowsItsPortAndTheTableShowsEveryPort) {
  auto event = [](const std::string& name, const std::string& text) {
    return JsonObject(
        {{"event", name}, {"port", std::string("COM5")}, {"row", 0LL}, {"text", text}});
  };
  GangMember written;
  written.port = "COM5";
  written.take(event("line", "Program version in hardware     1.00 X"), 0);
  written.take(event("line", "Program version in file         2.00 X"), 0);
  written.take(event("progress", "Programming    40%"), 0);
  EXPECT_EQ(written.state, "Programming    40%");
  written.take(JsonObject({{"event", std::string("result")},
                           {"port", std::string("COM5")},
                           {"exit_code", 6LL},
                           {"result", 6LL},
                           {"word", std::string("written")},
                           {"region", nullptr}}),
               12300);
  EXPECT_TRUE(written.succeeded());
  GangMember silent;
  silent.port = "COM6";
  silent.result = 3;
  silent.word = "no-isp-mode";
  silent.endMs = 60000;
  EXPECT_FALSE(silent.succeeded());
  GangMember lost;
  lost.port = "COM7";
  EXPECT_EQ(written.reason, "");
  silent.reason = "no device answered: check the cable";
  // Columns as wide as their widest entry, the header over them; versions by their numbers.
  EXPECT_EQ(GangTable({written, silent, lost}),
            "port  result  word         before -> after  time\n"
            "COM5  6       written      1.00 -> 2.00     12.3 s\n"
            "COM6  3       no-isp-mode  -                60.0 s\n"
            "COM7  -       (no result)  -                0.0 s\n");
  // A device path widens the port column; a path too long for the line keeps its end.
  GangMember byPath = silent;
  byPath.port = "/dev/ttyUSB10";
  EXPECT_EQ(GangTable({written, byPath}),
            "port           result  word         before -> after  time\n"
            "COM5           6       written      1.00 -> 2.00     12.3 s\n"
            "/dev/ttyUSB10  3       no-isp-mode  -                60.0 s\n");
  byPath.port = "/dev/serial/by-id/usb-Maker_USB_Serial_Adapter_0123456789-if00-port0";
  byPath.word = "not back after update";
  const std::string table = GangTable({written, byPath}, 80);
  for (std::size_t from = 0, nl; (nl = table.find('\n', from)) != std::string::npos; from = nl + 1)
    EXPECT_LT(nl - from, 80u) << table.substr(from, nl - from);
  EXPECT_NE(table.find("\n.."), std::string::npos) << table;
  EXPECT_NE(table.find("-if00-port0  3"), std::string::npos) << table;
}

// On a terminal every port shows its step and percentage: side by side while they fit, else a
// line a port; no line reaches the last column.
TEST(Gang, ViewFitsTheTerminal) {
  auto member = [](const std::string& port, const std::string& state) {
    GangMember m;
    m.port = port;
    m.state = state;
    return m;
  };
  const std::vector<GangMember> two{member("COM5", "Programming                 45%"),
                                    member("COM7", "Verifying                   80%")};
  EXPECT_EQ(GangView(two, 80), (std::vector<std::string>{
                                   "COM5: Programming 45%                   COM7: Verifying 80%"}));
  std::vector<GangMember> three = two;
  three.push_back(member("COM12", "Blank checking              12%"));
  const auto side = GangView(three, 80);
  ASSERT_EQ(side.size(), 1u);
  EXPECT_LT(side[0].size(), 80u);
  EXPECT_NE(side[0].find("COM5: Programming 45%"), std::string::npos) << side[0];
  EXPECT_NE(side[0].find("COM12: Blank checking 12%"), std::string::npos) << side[0];
  // Four do not fit 80 columns side by side with room for their steps: a line each.
  std::vector<GangMember> four = three;
  four.push_back(member("/dev/ttyUSB0", "Erasing"));
  const auto block = GangView(four, 80);
  ASSERT_EQ(block.size(), 4u);
  EXPECT_EQ(block[0], "COM5: Programming 45%");
  EXPECT_EQ(block[3], "/dev/ttyUSB0: Erasing");
  // A narrow terminal cuts the step but keeps its percentage.
  EXPECT_EQ(GangView({two[0]}, 16), (std::vector<std::string>{"COM5: Progr 45%"}));
}

} // namespace
} // namespace isp::cli
