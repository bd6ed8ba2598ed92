/*
 * Keeps one port busy with device after device: it looks for one, runs it, reports the result,
 * waits until it is taken off and starts again. RunStation is that loop; it reaches the clock, the
 * port and the runs through StationSeams, and hands what happens to StationReport, which spreads
 * it over a screen, a log and a JSON stream. During a run, RunWatch picks the current step, the
 * type and the serial number out of the run's JSON objects. The loop is left through one closing
 * step, so the summary comes last.
 */
#include "cli/station.h"

#include <algorithm>

#include "cli/gang.h"
#include "cli/json_events.h"
#include "cli/station_log.h"
#include "cli/terminal_panel.h"
#include "run/result.h"

namespace isp::cli {

namespace {

// Removes spaces only, not tabs or line ends. A string of nothing but spaces has no first
// character to start from and gives an empty one.
std::string Trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// compare clips the length to what s has, so a string shorter than the prefix is simply not equal.
bool StartsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The run's own lines that name what the station shows beside its result: the type it found,
// and a serial number, taken from the image's identity ("SN  01-02-...") or read back from the
// device after its restart ("Reading serial number   SN = 104729"; "???" when it is invalid).
constexpr std::string_view kHardwareLine = "Hardware";
constexpr std::string_view kSerialLine = "SN ";
constexpr std::string_view kSerialRead = " SN = ";
constexpr std::string_view kSerialInvalid = "???";

// What the station learns of a run from its stream as it comes.
struct RunWatch {
  std::string line;     // the step under way
  std::string hardware; // the device's type, when the run refused it as another
  std::string serial;   // the serial number the run showed

  void take(const std::string& object) {
    const std::string event = JsonStringField(object, "event").value_or("");
    const std::string text = Trimmed(JsonStringField(object, "text").value_or(""));
    // An empty text keeps the step shown before. Progress adds its percentage, so "Erasing" at 40
    // becomes "Erasing 40%".
    if (event == "line" && !text.empty()) line = text;
    if (event == "progress" && !text.empty())
      line = text + " " + std::to_string(JsonNumberField(object, "percent").value_or(0)) + "%";
    if (event != "status") return;
    // Unlike the two above, an empty status clears the step, and RunStation then shows no progress
    // for it.
    line = text;
    // This is set by whatever status line begins so, whether or not the run accepted the type.
    // RunStation therefore also asks for the word "conflict" before it speaks of another type.
    if (StartsWith(text, kHardwareLine)) hardware = Trimmed(text.substr(kHardwareLine.size()));
    // "SN  01-02-..." matches at its start and gives "01-02-...". "Reading serial number   SN =
    // 104729" does not, so the second form is searched for and gives "104729".
    std::string sn;
    if (StartsWith(text, kSerialLine))
      sn = Trimmed(text.substr(kSerialLine.size()));
    else if (const auto at = text.find(kSerialRead); at != std::string::npos)
      sn = Trimmed(text.substr(at + kSerialRead.size()));
    // A later number replaces an earlier one, but an empty or invalid reading leaves the known one
    // in place.
    if (!sn.empty() && sn != kSerialInvalid) serial = sn;
  }
};

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

} // namespace

// These words appear in the summary and as "ended" in the JSON stream, so readers of either depend
// on them. The last return serves a value outside the enumeration.
const char* StationEndWord(StationEnd e) {
  switch (e) {
  case StationEnd::Stopped: return "stopped";
  case StationEnd::Count: return "count";
  case StationEnd::Failure: return "failure";
  case StationEnd::TypeChanged: return "type changed";
  case StationEnd::PortMissing: return "port";
  case StationEnd::NotOne: return "bus";
  }
  return "stopped";
}

bool StationDevice::passed() const { return result() == 5 || result() == 6; }

// Fields that are missing become empty or 0, except the exit code: it becomes 4, which is not a
// passing result, so an object without one is not counted as a pass.
RunRecord RecordFromResult(const std::string& object) {
  RunRecord r;
  r.exitCode = static_cast<std::uint32_t>(JsonNumberField(object, "exit_code").value_or(4));
  r.word = JsonStringField(object, "word").value_or("");
  r.versionBefore = JsonStringField(object, "version_before").value_or("");
  r.versionAfter = JsonStringField(object, "version_after").value_or("");
  r.bytesWritten = static_cast<std::uint32_t>(JsonNumberField(object, "bytes_written").value_or(0));
  r.durationMs = static_cast<std::uint32_t>(JsonNumberField(object, "duration_ms").value_or(0));
  r.retries = static_cast<int>(JsonNumberField(object, "retries").value_or(0));
  r.reason = JsonStringField(object, "reason").value_or("");
  // Found by searching the text, so it depends on the object being written without a space after
  // the colon.
  r.leftWithoutProgram = object.find("\"left_without_program\":true") != std::string::npos;
  return r;
}

// For five devices with one failure on COM5 this begins "isp: station COM5 ended (stopped): 5
// devices, passed 4, failed 1".
std::string StationSummary(const std::string& port, const std::string& ended, int status,
                           const StationCounts& counts) {
  return "isp: station " + printable(port) + " ended (" + printable(ended) +
         "): " + std::to_string(counts.devices) +
         (counts.devices == 1 ? " device, " : " devices, ") + counts.text() + "; exit status " +
         std::to_string(status);
}

// A null screen, stream or log switches that output off. Those given are used up to the last call,
// so they must outlive the report.
StationReport::StationReport(std::string port, StationScreen* screen, std::ostream* json,
                             StationLog* log)
    : port_(std::move(port)), screen_(screen), json_(json), log_(log) {}

void StationReport::begin(const std::string& text) {
  if (screen_ != nullptr) screen_->note(text);
  if (log_ != nullptr) log_->note(text);
}

void StationReport::state(const std::string& text) {
  // RunStation names its waiting state on each pass, and this turns the repeats into one line for
  // each wait.
  if (text == state_) return;
  state_ = text;
  if (screen_ != nullptr) screen_->state(text);
  if (log_ != nullptr) log_->note(text);
  if (json_ != nullptr)
    *json_ << JsonObject({{"event", std::string("state")}, {"port", port_}, {"text", text}}) << '\n'
           << std::flush;
}

void StationReport::progress(const std::string& text) {
  if (screen_ != nullptr) screen_->progress(text);
  // Progress has replaced the state on the screen, so the state is forgotten and will be reported
  // again even with the same words. Progress itself goes neither to the log nor to the JSON
  // stream.
  state_.clear();
}

void StationReport::device(const StationDevice& d, const StationCounts& counts) {
  StationLine line;
  line.number = d.number;
  line.identity = d.identity;
  line.before = d.record.versionBefore;
  line.after = d.record.versionAfter;
  line.result = d.result();
  // A record without a word gets the one that belongs to its exit code.
  line.word = d.record.word.empty() ? ResultWord(ResultOf(d.record.exitCode)) : d.record.word;
  line.durationMs = d.record.durationMs;
  line.passed = d.passed();
  line.reason = d.record.reason;
  line.withoutProgram = d.record.leftWithoutProgram;
  if (screen_ != nullptr) screen_->device(line, counts);
  if (log_ != nullptr) {
    log_->note(DeviceLineText(line));
    log_->note(std::string(line.passed ? "PASS" : "FAIL") + ": device " + std::to_string(d.number) +
               " " + line.word + (line.passed || line.reason.empty() ? "" : " - " + line.reason));
    log_->note(counts.text());
  }
  if (json_ != nullptr) {
    std::vector<std::pair<std::string, JsonValue>> fields{{"event", std::string("result")},
                                                          {"port", port_}};
    // The run's own fields come first, then the two that the station adds. A device without an
    // identity gets null, so a reader can tell it from one with a name.
    for (auto& f : ResultFields(d.record))
      fields.push_back(std::move(f));
    fields.emplace_back("device", static_cast<long long>(d.number));
    fields.emplace_back("identity",
                        d.identity.empty() ? JsonValue(nullptr) : JsonValue(d.identity));
    *json_ << JsonObject(fields) << '\n' << std::flush;
  }
}

// Unlike a state, a problem is written each time, even with the same text.
void StationReport::problem(const std::string& text) {
  if (screen_ != nullptr) screen_->note(text);
  if (log_ != nullptr) log_->note(text);
  if (json_ != nullptr)
    *json_ << JsonObject({{"event", std::string("error")}, {"port", port_}, {"text", text}}) << '\n'
           << std::flush;
}

void StationReport::end(StationEnd why, int status, const StationCounts& counts) {
  const std::string summary = StationSummary(port_, StationEndWord(why), status, counts);
  if (screen_ != nullptr) screen_->finish(summary);
  if (log_ != nullptr) log_->note(summary);
  if (json_ != nullptr) {
    const auto perHour = counts.perHour();
    *json_ << JsonObject({{"event", std::string("station")},
                          {"port", port_},
                          {"exit_code", static_cast<long long>(status)},
                          {"devices", static_cast<long long>(counts.devices)},
                          {"passed", static_cast<long long>(counts.passed)},
                          {"failed", static_cast<long long>(counts.failed)},
                          {"per_hour", perHour ? JsonValue(*perHour) : JsonValue(nullptr)},
                          {"ended", std::string(StationEndWord(why))}})
           << '\n'
           << std::flush;
  }
}

// Returns the exit status: 2 when the port never opened or the firmware is for a bus, otherwise
// the result of the last failed device, or 0 when none failed.
int RunStation(const StationConfig& config, StationSeams& seams, StationReport& report) {
  const std::uint64_t start = seams.nowMs();
  StationCounts counts;
  int status = 0; // the result of the last device that failed
  // A port that has not opened yet ends the station, while one that was seen before is waited for.
  // portGone makes the loss be told once and holds back the waiting message until the port is
  // back.
  bool portSeen = false;
  bool portGone = false;
  const std::string waiting = "Waiting for a device on " + printable(config.port);
  report.begin("isp: station on " + printable(config.port) +
               ": each device put on is run as FULLAUTO; Ctrl+C ends the station");
  // All ways out pass through here, so the elapsed time is brought up to date and the summary is
  // reported once.
  const auto finish = [&](StationEnd why, int code) {
    counts.elapsedMs = seams.nowMs() - start;
    report.end(why, code, counts);
    return code;
  };

  for (;;) {
    if (seams.stopRequested()) return finish(StationEnd::Stopped, status);
    if (!portGone) report.state(waiting);
    const std::uint64_t looked = seams.nowMs();
    const PresenceCheck found = seams.check(PresenceLook::Arrival);
    // A look can take a while. A stop asked for during it counts before the answer does, so a
    // device just found is not started any more.
    if (seams.stopRequested()) return finish(StationEnd::Stopped, status);
    if (found.presence == Presence::NotOne) {
      report.problem("isp: the firmware is for expanders on an RS-485 bus, which one run updates "
                     "together: run isp " +
                     printable(config.port) + " FULLAUTO for each bus instead of a station");
      return finish(StationEnd::NotOne, 2);
    }
    if (found.presence == Presence::PortGone) {
      const std::string why = seams.portFailure();
      if (!portSeen) {
        report.problem("isp: " + printable(config.port) + " does not open" +
                       (why.empty() ? "" : ": " + why) + "; no device was run");
        return finish(StationEnd::PortMissing, 2);
      }
      // An adapter pulled out: a person puts it back.
      if (!portGone)
        report.state(printable(config.port) + " has gone" + (why.empty() ? "" : " (" + why + ")") +
                     "; waiting for it to come back");
      portGone = true;
      seams.pause(kStationPortEveryMs);
      continue;
    }
    portSeen = true;
    portGone = false;
    if (found.presence == Presence::Silent) {
      // A look that takes no time (the USB device list) is not repeated at once.
      const std::uint64_t took = seams.nowMs() - looked;
      // Looks begin at least one interval apart: the pause is what the look left of it. The
      // comparison also keeps the unsigned subtraction from wrapping when the look took longer.
      if (took < kStationLookEveryMs)
        seams.pause(static_cast<std::uint32_t>(kStationLookEveryMs - took));
      continue;
    }

    const bool byRun = found.presence == Presence::FoundByRun;
    // When several devices are listed, the first is the one run, and its identity is what the wait
    // for removal looks for later.
    const std::string usb = found.identities.empty() ? std::string() : found.identities.front();
    RunWatch watch;
    // Taken before the run but counted after it, so a run that found nobody does not use up a
    // number.
    const int number = counts.devices + 1;
    // The callback refers to variables of this pass, so it must not be called after run has
    // returned.
    const RunRecord record = seams.run(usb, [&](const std::string& object) {
      watch.take(object);
      if (!watch.line.empty())
        report.progress("Device " + std::to_string(number) + ": " + printable(watch.line));
    });
    // The result is the low byte of the exit code.
    const int result = static_cast<int>(record.exitCode & 0xFFu);
    // A run that waited for a device to be switched on and found none: nobody came yet.
    if (byRun && result == 3) continue;
    // No device was reached, so none is counted; the next look finds out whether the port has
    // gone.
    if (result == 2) {
      report.problem("isp: the run on " + printable(config.port) + " could not open the port");
      continue;
    }

    StationDevice device;
    device.number = number;
    // A USB device is known by its identity on the bus, others by the serial number the run
    // showed, which may be empty.
    device.identity = usb.empty() ? watch.serial : usb;
    device.hardware = watch.hardware;
    device.record = record;
    ++counts.devices;
    if (device.passed()) {
      ++counts.passed;
    } else {
      ++counts.failed;
      status = result;
    }
    // Set before the report, which writes the counts out together with the device.
    counts.elapsedMs = seams.nowMs() - start;
    report.device(device, counts);

    // Checked ahead of the other ends, so with stop-on-fail a device of another type still gives
    // "type changed" and not "failure".
    if (!device.hardware.empty() && record.word == "conflict") {
      report.problem("isp: device " + std::to_string(number) + " on " + printable(config.port) +
                     " is a " + printable(device.hardware) +
                     ", not a device this firmware is for; the station ends so that the "
                     "fixture and the devices can be checked");
      return finish(StationEnd::TypeChanged, status);
    }
    if (seams.stopRequested()) return finish(StationEnd::Stopped, status);
    if (config.stopOnFail && !device.passed()) return finish(StationEnd::Failure, status);
    // A count of 0 sets no limit. Failed devices count as well as passed ones.
    if (config.count > 0 && counts.devices >= config.count)
      return finish(StationEnd::Count, status);
    // Switched on for its run, it is found by the next device's run only when switched on.
    if (byRun) continue;

    report.state("Device " + std::to_string(number) + (device.passed() ? " passed" : " failed") +
                 ": take it off the fixture");
    // The first look waits its own time after the run, the later ones follow at the usual
    // interval.
    for (std::uint32_t wait = kStationAfterRunMs;; wait = kStationLookEveryMs) {
      seams.pause(wait);
      if (seams.stopRequested()) return finish(StationEnd::Stopped, status);
      const PresenceCheck still =
          seams.check(device.passed() ? PresenceLook::Stay : PresenceLook::StayFailed);
      if (seams.stopRequested()) return finish(StationEnd::Stopped, status);
      // A USB device must still be listed under its own identity, so another one on the bus does
      // not hold the station up. Without an identity an answer is needed; silence or a lost port
      // ends this wait, and the outer loop then deals with it.
      const bool there =
          usb.empty() ? still.presence == Presence::Answered : Contains(still.identities, usb);
      if (!there) break;
    }
  }
}

} // namespace isp::cli
