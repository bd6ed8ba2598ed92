/*
 * Listens to the status panel and turns its lines into progress notes and a closing summary. The
 * versions are picked out of the rendered line texts, and the first progress drawn on a row
 * records a phase with its start time and, for a write phase, its byte count. progressNote() works
 * from that record, so it has nothing to say about a row until progressDrawn() has seen it.
 * summary() combines the versions, the bytes of the last write phase and the retries counted.
 */
#include "cli/run_report.h"

#include <cstdio>

#include "cli/terminal_panel.h"

namespace isp::cli {

namespace {

bool StartsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::string Trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Rounds to the nearest second below one minute (2600 ms is "3 s") and drops the fraction from
// there on (72900 ms is "1:12").
std::string Seconds(std::uint64_t ms) {
  char buf[32];
  if (ms < 60000)
    std::snprintf(buf, sizeof buf, "%llu s", static_cast<unsigned long long>((ms + 500) / 1000));
  else
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(ms / 60000),
                  static_cast<unsigned long long>(ms / 1000 % 60));
  return buf;
}

std::string Kb(double bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", bytes / 1000.0);
  return buf;
}

// The lines of the write phase (the run's own texts).
constexpr std::string_view kWriteLines[] = {"Programming", "Writing to memory"};
constexpr std::string_view kDeviceVersion = "Program version in hardware";
constexpr std::string_view kFileVersion = "Program version in file";

} // namespace

// startMs_ is read through now_, which works because now_ is declared, and so initialised, before
// it.
RunReport::RunReport(std::function<std::uint64_t()> nowMs,
                     std::function<std::uint32_t()> writeBytes)
    : now_(std::move(nowMs)), writeBytes_(std::move(writeBytes)), startMs_(now_()) {}

void RunReport::lineAdded(const StatusPanel& panel, int row, bool scrolled) {
  // Scrolling moves lines to other rows, so phases stored by row no longer match. Without
  // scrolling only the reused row is forgotten, which lets its new line start a phase.
  if (scrolled) phases_.clear();
  phases_.erase(row);
  readVersions(TerminalPanel::render(panel.line(row), false));
}

void RunReport::lineChanged(const StatusPanel& panel, int row) {
  readVersions(TerminalPanel::render(panel.line(row), false));
}

// The device's version as first read (a later device cycle reads the new one), the file's as
// last shown.
void RunReport::readVersions(const std::string& text) {
  // A line added before its status has only the label; the version then stays empty and the later
  // lineChanged() fills it.
  if (StartsWith(text, kDeviceVersion) && deviceVersion_.empty())
    deviceVersion_ = Trimmed(text.substr(kDeviceVersion.size()));
  if (StartsWith(text, kFileVersion)) {
    const std::string v = Trimmed(text.substr(kFileVersion.size()));
    if (!v.empty()) fileVersion_ = v;
  }
}

void RunReport::progressDrawn(const StatusPanel& panel, int row, int percent) {
  // Later progress on the row must not restart the clock of its phase.
  if (phases_.count(row) != 0) return;
  Phase p;
  // The phase began when its line was added; its first step is as good a start as any.
  p.startMs = now_();
  const std::string text = TerminalPanel::render(panel.line(row), false);
  for (const auto w : kWriteLines)
    if (StartsWith(text, w)) p.writing = true;
  if (p.writing) p.bytes = written_ = writeBytes_();
  phases_[row] = p;
  static_cast<void>(percent);
}

std::string RunReport::progressNote(int row, int percent) const {
  const auto it = phases_.find(row);
  // Besides having nothing to report, 0 percent would divide by zero in the time left.
  if (it == phases_.end() || percent <= 0) return {};
  const std::uint64_t spent = now_() - it->second.startMs;
  std::string note;
  const std::uint32_t bytes = it->second.bytes;
  if (bytes != 0) {
    const double done = static_cast<double>(bytes) * percent / 100.0;
    note = Kb(done) + "/" + Kb(bytes) + " kB";
    // Under half a second the rate and the time left would be guesses, and a spent time of 0 would
    // divide by zero. For 6400 bytes at 50 percent after 2000 ms: 3200 bytes done, 1.6 kB/s, and
    // 2000 * 50 / 50 ms gives 2 s left.
    if (spent >= 500) note += ", " + Kb(done * 1000.0 / static_cast<double>(spent)) + " kB/s";
  } else {
    note = Seconds(spent);
  }
  if (spent >= 500 && percent < 100)
    note += ", " +
            Seconds(spent * static_cast<std::uint64_t>(100 - percent) /
                    static_cast<std::uint64_t>(percent)) +
            " left";
  return note;
}

std::string RunReport::summary(int result, const std::string& word) const {
  std::string s = "Summary: " + word + " (result " + std::to_string(result) + ") in " +
                  Seconds(now_() - startMs_) + "\n";
  if (!deviceVersion_.empty()) s += "  before: " + deviceVersion_ + "\n";
  // Result 6 takes the file's version as the one now in the device, result 5 repeats the device's
  // own; other results claim no version afterwards.
  if (result == 6 && !fileVersion_.empty())
    s += "  after:  " + fileVersion_ + "\n";
  else if (result == 5 && !deviceVersion_.empty())
    s += "  after:  " + deviceVersion_ + " (unchanged)\n";
  if (result == 6 && written_ != 0) s += "  written: " + std::to_string(written_) + " bytes\n";
  if (retries_ != 0) s += "  retries: " + std::to_string(retries_) + "\n";
  return s;
}

} // namespace isp::cli
