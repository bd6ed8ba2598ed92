/*
 * Follows a run through the status panel's callbacks and turns it into progress notes, a final
 * record and a printable summary. Added and changed lines supply the versions, and the first
 * progress drawn on a row starts that row's phase, from which the notes work out rate and time
 * left. Call begin() before a run's lines arrive and end() after them, since both work on the same
 * start time, versions and counters. Times are differences of an unsigned millisecond clock, so
 * they survive one wrap: from 0xFFFFFF00 to 0x100 is 512 ms.
 */
#include "shell/run_report.h"

#include <cstdio>
#include <string_view>
#include <vector>

namespace isp {

namespace {

bool StartsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::string Trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// A panel line as plain text: control characters from a device become '?'.
std::string PlainText(const StatusPanel::Line& line) {
  std::string s = line.text;
  // The cast keeps bytes from 0x80 up as they are; where char is signed they would be negative and
  // count as control characters.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return s;
}

std::string Seconds(std::uint32_t ms) {
  char buf[32];
  // Below a minute the time is rounded to the nearest second, so 1499 ms is "1 s" and 1500 ms "2
  // s". From a minute on it is cut off: 119900 ms is "1:59".
  if (ms < 60000)
    std::snprintf(buf, sizeof buf, "%u s", static_cast<unsigned>((ms + 500) / 1000));
  else
    std::snprintf(buf, sizeof buf, "%u:%02u", static_cast<unsigned>(ms / 60000),
                  static_cast<unsigned>(ms / 1000 % 60));
  return buf;
}

std::string Kb(double bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", bytes / 1000.0);
  return buf;
}

// The lines of the write phase (the run's own texts).
constexpr std::string_view kWriteLines[] = {"Programming", "Writing to memory"};
// These labels must match the start of the panel's lines exactly, or no version is recorded.
constexpr std::string_view kDeviceVersion = "Program version in hardware";
constexpr std::string_view kFileVersion = "Program version in file";

} // namespace

std::string SummaryText(const RunRecord& r) {
  // The low byte alone is the result, so an exit code of 0x0106 shows as 6.
  const unsigned result = r.exitCode & 0xFFu;
  std::string s = "Summary: " + (r.ended.empty() ? r.word : r.ended) + " (result " +
                  std::to_string(result) + (r.earlierResult ? " from the run before" : "") +
                  ") in " + Seconds(r.durationMs) + "\n";
  if (!r.versionBefore.empty()) s += "  before: " + r.versionBefore + "\n";
  if (r.leftWithoutProgram)
    s += "  after:  no working program\n  next:   " + r.withoutProgramHint + "\n";
  else if (!r.versionAfter.empty())
    s += "  after:  " + r.versionAfter +
         (result != 6 && r.versionAfter == r.versionBefore ? " (unchanged)" : "") + "\n";
  if (r.bytesWritten != 0) s += "  written: " + std::to_string(r.bytesWritten) + " bytes\n";
  if (r.retries != 0) s += "  retries: " + std::to_string(r.retries) + "\n";
  if (!r.failure.empty()) s += "  failed: " + r.failure + "\n";
  if (!r.reason.empty()) s += "  reason: " + r.reason + "\n";
  return s;
}

RunReport::RunReport(std::function<std::uint32_t()> nowMs,
                     std::function<std::uint32_t()> writeBytes)
    : now_(std::move(nowMs)), writeBytes_(std::move(writeBytes)), startMs_(now_()) {}

void RunReport::begin() {
  startMs_ = now_();
  written_ = 0;
  retries_ = 0;
  phases_.clear();
  // An old device version has to go here, because readVersions() keeps the first one it finds.
  deviceVersion_.clear();
  fileVersion_.clear();
}

void RunReport::lineAdded(const StatusPanel& panel, int row, bool scrolled) {
  // Scrolling moves lines to other rows, so phases stored by row no longer belong to them. A line
  // still in progress gets a new phase, and a new start time, at its next drawing.
  if (scrolled) phases_.clear();
  phases_.erase(row);
  readVersions(PlainText(panel.line(row)));
}

void RunReport::lineChanged(const StatusPanel& panel, int row) {
  readVersions(PlainText(panel.line(row)));
}

// The device's version as first read (a later device cycle reads the new one), the file's as
// last shown.
void RunReport::readVersions(const std::string& text) {
  // A label whose status is still blank leaves the version empty, so a later lineChanged() can
  // fill it in.
  if (StartsWith(text, kDeviceVersion) && deviceVersion_.empty())
    deviceVersion_ = Trimmed(text.substr(kDeviceVersion.size()));
  if (StartsWith(text, kFileVersion)) {
    const std::string v = Trimmed(text.substr(kFileVersion.size()));
    if (!v.empty()) fileVersion_ = v;
  }
}

void RunReport::progressDrawn(const StatusPanel& panel, int row, int percent) {
  static_cast<void>(percent);
  if (phases_.count(row) != 0) return;
  Phase p;
  // The phase began when its line was added; its first step is as good a start as any.
  p.startMs = now_();
  const std::string text = PlainText(panel.line(row));
  for (const auto w : kWriteLines)
    if (StartsWith(text, w)) p.writing = true;
  // A later write phase replaces written_ and does not add to it.
  if (p.writing) p.bytes = written_ = writeBytes_();
  phases_[row] = p;
}

std::string RunReport::progressNote(int row, int percent, std::size_t room) const {
  const auto it = phases_.find(row);
  // Zero percent must stop here, as the time left is divided by percent.
  if (it == phases_.end() || percent <= 0) return {};
  const std::uint32_t spent = now_() - it->second.startMs;
  // In the order shown; the first to go when the line is short is the last in keep order.
  struct Part {
    std::string text;
    int keep; // higher stays longer
  };
  std::vector<Part> parts;
  const std::uint32_t bytes = it->second.bytes;
  if (bytes != 0) {
    // With 6400 bytes at 50 percent after 3000 ms, done is 3200, giving "3.2/6.4 kB", "1.1 kB/s"
    // and 3000 * 50 / 50 ms, "3 s left". The 500 ms minimum also keeps the rate from dividing by
    // zero.
    const double done = static_cast<double>(bytes) * percent / 100.0;
    parts.push_back({Kb(done) + "/" + Kb(bytes) + " kB", 2});
    if (spent >= 500)
      parts.push_back({Kb(done * 1000.0 / static_cast<double>(spent)) + " kB/s", 1});
  } else {
    parts.push_back({Seconds(spent), 2});
  }
  if (spent >= 500 && percent < 100)
    parts.push_back({Seconds(static_cast<std::uint32_t>(static_cast<std::uint64_t>(spent) *
                                                        static_cast<std::uint64_t>(100 - percent) /
                                                        static_cast<std::uint64_t>(percent))) +
                         " left",
                     3});
  // Each pass drops one more level. The example above takes 30 characters in full, 20 without the
  // rate and 8 as time left alone, so room for 25 gets the middle form. The last pass yields an
  // empty note, which fits any room.
  for (int dropBelow = 0; dropBelow <= 3; ++dropBelow) {
    std::string note;
    for (const auto& p : parts)
      if (p.keep > dropBelow) note += (note.empty() ? "" : ", ") + p.text;
    if (note.size() <= room) return note;
  }
  return {};
}

RunRecord RunReport::end(std::uint32_t exitCode, std::string word, std::string reason,
                         std::string withoutProgramHint, bool written) const {
  // Taken before the hint is moved into the record below.
  const bool leftWithoutProgram = !withoutProgramHint.empty();
  RunRecord r;
  r.exitCode = exitCode;
  r.word = std::move(word);
  r.versionBefore = deviceVersion_;
  const unsigned result = exitCode & 0xFFu;
  // A failed run that did not leave the device without a program reports the old version as still
  // there; one that did leaves versionAfter empty. The failure, region, ended and earlierResult
  // fields keep their defaults here.
  if (result == 6 || written) {
    r.versionAfter = fileVersion_;
    r.bytesWritten = written_;
  } else if (!leftWithoutProgram) {
    r.versionAfter = deviceVersion_;
  }
  r.durationMs = now_() - startMs_;
  r.retries = retries_;
  if (result != 5 && result != 6) r.reason = std::move(reason);
  r.leftWithoutProgram = leftWithoutProgram;
  r.withoutProgramHint = std::move(withoutProgramHint);
  return r;
}

} // namespace isp
