// The JSON stream and the station log as a station reads them.
#include "cli/json_events.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/station_log.h"
#include "testsupport/virtual.h"

namespace isp::cli {
namespace {

TEST(Json, AnyTextMakesValidJson) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"line\nnext", R"("line\nnext")"},
      {"\x1b[2J\t", R"("\u001b[2J\u0009")"},
      {"\xe9\x7f", R"("\u00e9\u007f")"}, // device bytes that are no UTF-8
  };
  for (const auto& [text, json] : cases)
    EXPECT_EQ(JsonString(text), json);
  EXPECT_EQ(JsonObject({{"a", 1LL}, {"b", nullptr}, {"c", std::string("x")}}),
            R"({"a":1,"b":null,"c":"x"})");
}

TEST(Json, PanelStepsQuestionsAndResultOneObjectALine) {
  std::ostringstream out;
  JsonEvents events(out, "COM5");
  StatusPanel panel;
  panel.setGeometry({20, 10, 1, 1});
  panel.addListener(&events);
  panel.LXinit();
  panel.LXadd("Writing");
  panel.LXprogress(50, 100, 1);
  panel.LXprogress(50, 100, 1); // the same step again: not repeated
  panel.LXstatus("ok", 4, kAttrBoldGreen);
  events.question("Continue ?", Answer::No);
  RunRecord written;
  written.exitCode = 22278;
  written.word = "written";
  written.versionBefore = "6.15 X";
  written.versionAfter = "6.20 X";
  written.bytesWritten = 6400;
  written.durationMs = 1820;
  written.retries = 2;
  events.result(written);
  RunRecord stopped;
  stopped.exitCode = 4;
  stopped.word = "stopped";
  stopped.versionBefore = "6.15 X";
  stopped.durationMs = 900;
  stopped.reason = "stopped";
  stopped.leftWithoutProgram = true;
  events.result(stopped);
  // A Program command cancelled before it had a result: the code is the run before's.
  RunRecord cancelled;
  cancelled.exitCode = 22277;
  cancelled.word = "same";
  cancelled.ended = "cancelled";
  cancelled.earlierResult = true;
  events.result(cancelled);
  EXPECT_EQ(
      out.str(),
      R"({"event":"line","port":"COM5","row":0,"text":"Writing"})"
      "\n"
      R"({"event":"progress","port":"COM5","row":0,"percent":50,"text":"Writing          50%"})"
      "\n"
      R"({"event":"status","port":"COM5","row":0,"text":"Writing           ok"})"
      "\n"
      R"({"event":"question","port":"COM5","text":"Continue ?","answer":"no"})"
      "\n"
      R"({"event":"result","port":"COM5","exit_code":22278,"result":6,"word":"written","region":"W",)"
      R"("version_before":"6.15 X","version_after":"6.20 X","bytes_written":6400,"duration_ms":1820,)"
      R"("retries":2,"reason":null,"failure":null,"left_without_program":false,"last_run":null,)"
      R"("result_from_earlier_run":false})"
      "\n"
      R"({"event":"result","port":"COM5","exit_code":4,"result":4,"word":"stopped","region":null,)"
      R"("version_before":"6.15 X","version_after":null,"bytes_written":0,"duration_ms":900,)"
      R"("retries":0,"reason":"stopped","failure":null,"left_without_program":true,"last_run":null,)"
      R"("result_from_earlier_run":false})"
      "\n"
      R"({"event":"result","port":"COM5","exit_code":22277,"result":5,"word":"same","region":"W",)"
      R"("version_before":null,"version_after":null,"bytes_written":0,"duration_ms":0,)"
      R"("retries":0,"reason":null,"failure":null,"left_without_program":false,)"
      R"("last_run":"cancelled","result_from_earlier_run":true})"
      "\n");
  panel.removeListener(&events);
}

TEST(StationLogTest, CompleteLinesOnceWithStampAndPort) {
  const auto path =
      std::filesystem::temp_directory_path() /
      ("isp-station-log-" +
       std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log");
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary) << "earlier line\n"; // appended to, never truncated
  {
    StationLog log("COM5", [] { return std::string("T"); });
    std::string why;
    ASSERT_TRUE(log.open(path.string(), why)) << why;
    StatusPanel panel;
    panel.setGeometry({20, 10, 1, 1});
    panel.addListener(&log);
    panel.LXinit();
    panel.LXadd("Erasing");
    panel.LXstatus("ok", 4, kAttrBoldGreen);
    panel.LXadd("Writing");
    panel.LXprogress(40, 100, 1);
    log.note("(Continue ? No)");
    panel.LXadd("Stopped\x1b[2J");
    log.flush();
    panel.removeListener(&log);
  }
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  EXPECT_EQ(text.str(), "earlier line\n"
                        "T COM5 Erasing           ok\n"
                        "T COM5 Writing          40%\n"
                        "T COM5 (Continue ? No)\n"
                        "T COM5 Stopped?[2J\n");
  std::filesystem::remove(path);

  StationLog nowhere("");
  std::string why;
  const std::string missing =
      (std::filesystem::temp_directory_path() / "isp-no-folder" / "x.log").string();
  EXPECT_FALSE(nowhere.open(missing, why));
  EXPECT_NE(why.find("cannot open the log file " + missing), std::string::npos) << why;
}

TEST(StationLogTest, TimeStampIsUtcWithMilliseconds) {
  const std::string t = UtcTimeStamp();
  ASSERT_EQ(t.size(), 24u) << t;
  EXPECT_EQ(t[10], 'T');
  EXPECT_EQ(t[19], '.');
  EXPECT_EQ(t.back(), 'Z');
  using namespace std::chrono;
  // 2026-12-16 13:55:02.123 UTC, and the last millisecond of a leap year's last day.
  EXPECT_EQ(UtcTimeStampOf(system_clock::time_point(milliseconds(1797429302123))),
            "2026-12-16T13:55:02.123Z");
  EXPECT_EQ(UtcTimeStampOf(system_clock::time_point(milliseconds(1735689599999))),
            "2024-12-31T23:59:59.999Z");
}

TEST(Json, UiReportsEachAnswerGiven) {
  std::ostringstream out;
  JsonEvents events(out, "");
  test::ScriptedUi inner;
  // The scripted answer must come back through the wrapper unchanged and also appear in the event.
  inner.boxAnswers.push_back(Answer::Yes);
  JsonUi ui(inner, &events);
  EXPECT_EQ(ui.messageBox("Write ?", BoxKind::Confirmation, kYes | kNo), Answer::Yes);
  EXPECT_EQ(out.str(), R"({"event":"question","port":null,"text":"Write ?","answer":"yes"})"
                       "\n");
}

} // namespace
} // namespace isp::cli
