/*
 * Checks the gang run's helpers without starting a process: the port list parser, the reader of
 * JSON lines, and the member record with its result table. The lines are built with JsonObject,
 * which also writes the real stream, so writer and reader are held to each other. A member takes
 * such lines one by one with a time in milliseconds, and the table is laid out from the members'
 * fields.
 */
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
  // The before and after versions of the table are picked out of these status texts.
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
  // Without a result event the member still gets its row, with a dash and (no result).
  GangMember lost;
  lost.port = "COM7";
  EXPECT_EQ(GangTable({written, silent, lost}),
            "port    result  word             before -> after                    time\n"
            "COM5    6       written          1.00 X -> 2.00 X                   12.3 s\n"
            "COM6    3       no-isp-mode      -                                  60.0 s\n"
            "COM7    -       (no result)      -                                  0.0 s\n");
  // A device path widens the port column; the rows stay aligned.
  GangMember byPath = silent;
  // The path's 13 characters exceed the usual 8 columns, so the column grows to 14, one blank
  // included.
  byPath.port = "/dev/ttyUSB10";
  EXPECT_EQ(GangTable({written, byPath}),
            "port          result  word             before -> after                    time\n"
            "COM5          6       written          1.00 X -> 2.00 X                   12.3 s\n"
            "/dev/ttyUSB10 3       no-isp-mode      -                                  60.0 s\n");
}

} // namespace
} // namespace isp::cli
