// The station's course against scripted presence checks and runs, on its own time: what is
// run, counted, shown and written, and where the station ends.
#include "cli/station.h"

#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <sstream>

#include "cli/gang.h"

namespace isp::cli {
namespace {

RunRecord Record(int result, std::string word, std::string reason = {}) {
  RunRecord r;
  r.exitCode = static_cast<std::uint32_t>(result) | (result >= 5 ? 'W' << 8 : 0);
  r.word = std::move(word);
  r.versionBefore = "6.15";
  r.versionAfter = result == 6 ? "6.20" : "6.15";
  r.durationMs = 9100;
  r.reason = std::move(reason);
  return r;
}

// What the fixture holds at each look, and what each run ends with.
class Script final : public StationSeams {
public:
  std::deque<PresenceCheck> looks; // after the last one: nothing on the fixture
  struct Run {
    RunRecord record;
    std::vector<std::string> stream; // the run's JSON objects before its result
  };
  std::deque<Run> runs;
  int checks = 0;
  std::vector<std::string> ranUsb;
  int stopAtCheck = -1; // a stop comes during this look (1 for the first)
  std::uint64_t now = 0;

  std::vector<PresenceLook> lookKinds;
  PresenceCheck check(PresenceLook look) override {
    lookKinds.push_back(look);
    ++checks;
    now += 800;
    if (checks == stopAtCheck) stopped = true;
    if (looks.empty()) {
      exhausted = true;
      return {Presence::Silent, {}};
    }
    PresenceCheck c = looks.front();
    looks.pop_front();
    return c;
  }
  std::string portFailure() override { return "no such alias"; }
  RunRecord run(const std::string& usb,
                const std::function<void(const std::string&)>& seen) override {
    ranUsb.push_back(usb);
    if (runs.empty()) return Record(3, "no-isp-mode");
    Run r = runs.front();
    runs.pop_front();
    for (const auto& o : r.stream)
      seen(o);
    now += r.record.durationMs;
    return r.record;
  }
  void pause(std::uint32_t ms) override { now += ms; }
  // Once nothing is left to happen on the fixture, a person presses Ctrl+C.
  bool stopRequested() override { return stopped || (exhausted && idleStop); }
  std::uint64_t nowMs() override { return now; }

  bool stopped = false;
  bool exhausted = false;
  bool idleStop = true;
};

PresenceCheck On() { return {Presence::Answered, {}}; }
PresenceCheck Off() { return {Presence::Silent, {}}; }

struct Outcome {
  int status = -1;
  std::string screen, json;
  std::vector<std::string> objects(const std::string& event) const {
    std::vector<std::string> found;
    std::istringstream in(json);
    for (std::string l; std::getline(in, l);)
      if (JsonStringField(l, "event").value_or("") == event) found.push_back(l);
    return found;
  }
};

Outcome Drive(Script& script, StationConfig config = {}) {
  if (config.port.empty()) config.port = "COM5";
  std::ostringstream screenText, json;
  StationScreen screen(screenText, false, 80);
  StationReport report(config.port, &screen, &json, nullptr);
  Outcome o;
  o.status = RunStation(config, script, report);
  o.screen = screenText.str();
  o.json = json.str();
  return o;
}

// Five devices in a row, the third left on the fixture for a while: each is run once.
TEST(Station, EachDeviceIsRunOnceHoweverLongItStays) {
  Script s;
  s.looks = {Off(), On(),  Off(),                    // 1 comes and goes at once
             On(),  On(),  Off(),                    // 2 stays for one look
             Off(), On(),  On(),  On(), On(), Off(), // 3 stays for four
             On(),  Off(), On(),  Off()};
  for (int i = 0; i < 5; ++i)
    s.runs.push_back({Record(6, "written"), {}});
  const Outcome o = Drive(s);
  EXPECT_EQ(s.ranUsb.size(), 5u);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.objects("result").size(), 5u);
  const auto summary = o.objects("station");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(JsonNumberField(summary[0], "devices"), 5);
  EXPECT_EQ(JsonNumberField(summary[0], "passed"), 5);
  EXPECT_EQ(JsonStringField(summary[0], "ended"), "stopped");
  EXPECT_NE(o.screen.find("PASS: device 5 written"), std::string::npos) << o.screen;
  EXPECT_NE(o.screen.find("Device 3 passed: take it off"), std::string::npos);
  EXPECT_NE(o.screen.find("ended (stopped): 5 devices, passed 5, failed 0"), std::string::npos);
}

// A failing device that stays in its boot loader is answered at every look: shown and counted
// once, and its result is the station's exit status.
TEST(Station, AFailedDeviceIsReportedOnceAndSetsTheExitStatus) {
  Script s;
  s.looks = {On(), On(), On(), On(), Off(), On(), Off()};
  s.runs = {{Record(4, "failed", "verification failed three times"), {}},
            {Record(6, "written"), {}}};
  const Outcome o = Drive(s);
  EXPECT_EQ(s.ranUsb.size(), 2u);
  EXPECT_EQ(o.status, 4);
  // The failed one is looked for at every speed its run may have left it at.
  using L = PresenceLook;
  EXPECT_EQ(s.lookKinds, (std::vector<L>{L::Arrival, L::StayFailed, L::StayFailed, L::StayFailed,
                                         L::StayFailed, L::Arrival, L::Stay, L::Arrival}));
  const auto results = o.objects("result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(JsonNumberField(results[0], "device"), 1);
  EXPECT_EQ(JsonNumberField(results[0], "result"), 4);
  EXPECT_EQ(JsonStringField(results[0], "reason"), "verification failed three times");
  EXPECT_EQ(JsonStringField(results[1], "version_after"), "6.20");
  EXPECT_EQ(JsonNumberField(results[1], "exit_code"), 6 + 256 * 'W');
  EXPECT_NE(o.screen.find("FAIL: device 1 failed - verification failed three times"),
            std::string::npos);
  EXPECT_NE(o.screen.find("passed 1, failed 1"), std::string::npos);
}

TEST(Station, CountStopOnFailAndStopEndWhereTheyShould) {
  struct Case {
    const char* name;
    int count;
    bool stopOnFail;
    int stopAtCheck;
    int runs, status;
    const char* ended;
  } cases[] = {
      {"count 2", 2, false, -1, 2, 4, "count"},
      {"stop on fail", 0, true, -1, 2, 4, "failure"},
      {"stop while waiting", 0, false, 3, 1, 0, "stopped"},
  };
  for (const Case& c : cases) {
    Script s;
    s.idleStop = false;
    s.looks = {On(), Off(), On(), Off(), On(), Off(), On(), Off()};
    s.runs = {{Record(6, "written"), {}},
              {Record(4, "failed"), {}},
              {Record(6, "written"), {}},
              {Record(6, "written"), {}}};
    s.stopAtCheck = c.stopAtCheck;
    StationConfig config;
    config.count = c.count;
    config.stopOnFail = c.stopOnFail;
    const Outcome o = Drive(s, config);
    EXPECT_EQ(static_cast<int>(s.ranUsb.size()), c.runs) << c.name;
    EXPECT_EQ(o.status, c.status) << c.name;
    const auto summary = o.objects("station");
    ASSERT_EQ(summary.size(), 1u) << c.name;
    EXPECT_EQ(JsonStringField(summary[0], "ended"), c.ended) << c.name;
    EXPECT_EQ(JsonNumberField(summary[0], "exit_code"), c.status) << c.name;
  }
}

TEST(Station, ADeviceOfAnotherTypeEndsTheStation) {
  Script s;
  s.idleStop = false;
  s.looks = {On(), Off(), On(), Off(), On()};
  s.runs = {{Record(6, "written"), {}},
            {Record(4, "conflict", "not changed: this program does not fit the device"),
             {R"({"event":"line","port":"COM5","row":7,"text":"Hardware"})",
              R"({"event":"status","port":"COM5","row":7,"text":"Hardware    OTHER KEYPAD"})"}},
            {Record(6, "written"), {}}};
  const Outcome o = Drive(s);
  EXPECT_EQ(s.ranUsb.size(), 2u);
  EXPECT_EQ(o.status, 4);
  EXPECT_NE(o.screen.find("device 2 on COM5 is a OTHER KEYPAD"), std::string::npos) << o.screen;
  EXPECT_EQ(JsonStringField(o.objects("station").at(0), "ended"), "type changed");
}

TEST(Station, APortThatNeverOpenedEndsItOneThatWentIsWaitedFor) {
  Script s;
  s.looks = {{Presence::PortGone, {}}};
  Outcome o = Drive(s);
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.screen.find("COM5 does not open: no such alias"), std::string::npos);
  EXPECT_TRUE(s.ranUsb.empty());

  Script later;
  later.looks = {Off(), {Presence::PortGone, {}}, {Presence::PortGone, {}}, On(), Off()};
  later.runs = {{Record(6, "written"), {}}};
  o = Drive(later);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(later.ranUsb.size(), 1u);
  EXPECT_NE(o.screen.find("COM5 has gone (no such alias); waiting for it to come back"),
            std::string::npos);
}

// Switched on for its run: only a run finds it, and a run that found none was no device.
TEST(Station, DevicesFoundByTheirRunsAreCountedWhenARunFoundOne) {
  Script s;
  const PresenceCheck byRun{Presence::FoundByRun, {}};
  s.looks = {byRun, byRun, byRun};
  s.runs = {
      {Record(3, "no-isp-mode"), {}},
      {Record(6, "written"),
       {R"({"event":"status","port":"COM5","row":11,"text":"Reading serial number  ok"})",
        R"({"event":"status","port":"COM5","row":11,"text":"Reading serial number  SN = 104729"})"}},
      {Record(3, "device silent"), {}}};
  const Outcome o = Drive(s);
  EXPECT_EQ(s.ranUsb.size(), 3u);
  const auto results = o.objects("result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(JsonStringField(results[0], "identity"), "104729"); // the number it read back
  EXPECT_EQ(s.checks, 4); // no look for its leaving in between
}

// A USB device is run by its serial number and has gone once it is no longer listed.
TEST(Station, AUsbDeviceIsRunByNameAndGoneWhenNotListed) {
  Script s;
  s.looks = {{Presence::Answered, {"A1"}},
             {Presence::Answered, {"A1", "B2"}},
             {Presence::Answered, {"B2"}},
             {Presence::Answered, {"B2"}},
             Off()};
  s.runs = {{Record(6, "written"), {}}, {Record(5, "same"), {}}};
  const Outcome o = Drive(s);
  EXPECT_EQ(s.ranUsb, (std::vector<std::string>{"A1", "B2"}));
  EXPECT_EQ(JsonStringField(o.objects("result").at(0), "identity"), "A1");
}

TEST(StationScreen, BigVerdictsAndRedrawnLinesStayWithinTheTerminal) {
  const auto pass = BigWord("PASS");
  ASSERT_EQ(pass.size(), 5u);
  EXPECT_EQ(pass[0].substr(0, 10), "########  ");
  std::ostringstream out;
  StationScreen screen(out, true, 60);
  StationLine line;
  line.number = 12;
  line.identity = "104731";
  line.before = "6.15 2026-01-15 DEMO CONTROL PANEL";
  line.after = "6.20 2026-01-15 DEMO CONTROL PANEL";
  line.result = 4;
  line.word = "failed";
  line.reason = "verification failed three times; the device holds no working program now";
  screen.state("Waiting for a device on COM5");
  screen.device(line, {});
  screen.state("Device 12 failed: take it off the fixture");
  // Every line as the terminal shows it: no escape sequences, never wider than 59 columns.
  std::string visible;
  const std::string s = out.str();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      while (i < s.size() && !std::isalpha(static_cast<unsigned char>(s[i])))
        ++i;
      continue;
    }
    visible += s[i] == '\r' ? '\n' : s[i];
  }
  std::istringstream lines(visible);
  for (std::string l; std::getline(lines, l);)
    EXPECT_LE(l.size(), 59u) << l;
  EXPECT_NE(s.find("\x1b[1;31m"), std::string::npos); // FAIL in red
  EXPECT_NE(visible.find("device 12: failed - verification"), std::string::npos);
}

} // namespace
} // namespace isp::cli
