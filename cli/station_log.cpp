/*
 * Turns the status panel's events into finished log lines. A new or redrawn line is first held in
 * text_, with its row in row_, and goes to the file when the next line, a cleared panel, a note or
 * a flush pushes it out. A percentage redrawn many times is thus logged once, as it last stood.
 * Until open has succeeded, lines are dropped.
 */
#include "cli/station_log.h"

#include <chrono>
#include <cstdio>

#include "cli/terminal_panel.h"

namespace isp::cli {

std::string UtcTimeStamp() { return UtcTimeStampOf(std::chrono::system_clock::now()); }

std::string UtcTimeStampOf(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds down where a cast would cut toward zero, so a time before 1970 still gets a time
  // of day that is not negative.
  const auto now = floor<milliseconds>(t);
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return buf;
}

StationLog::StationLog(std::string port, std::function<std::string()> now)
    : port_(port.empty() ? "-" : printableInput(port)), now_(std::move(now)) {}

StationLog::~StationLog() = default;

bool StationLog::open(const std::string& path, std::string& why) {
  file_ = OpenAppendFile(path, why);
  return file_ != nullptr;
}

void StationLog::panelCleared(const StatusPanel&) { flush(); }

// The held line must go out first, since row_ and text_ are overwritten here.
void StationLog::lineAdded(const StatusPanel& panel, int row, bool) {
  flush();
  row_ = row;
  text_ = TerminalPanel::render(panel.line(row), false);
}

// With row 7 held, a change to row 7 replaces the text, while one to row 5 is written at once,
// ahead of row 7.
void StationLog::lineChanged(const StatusPanel& panel, int row) {
  if (row == row_)
    text_ = TerminalPanel::render(panel.line(row), false);
  else
    write(TerminalPanel::render(panel.line(row), false)); // an earlier line, as it now stands
}

// A run that ends mid-way leaves its last percentage in the log.
void StationLog::progressDrawn(const StatusPanel& panel, int row, int) {
  if (row == row_) text_ = TerminalPanel::render(panel.line(row), false);
}

void StationLog::note(const std::string& text) {
  flush();
  write(text);
}

// Clearing row_ makes a second flush write nothing.
void StationLog::flush() {
  if (row_ < 0) return;
  row_ = -1;
  write(text_);
}

void StationLog::write(const std::string& full) {
  // Right-aligned panel lines ("program successfully updated") start at the text.
  const std::size_t from = full.find_first_not_of(' ');
  // A blank line is dropped here; substr would throw on npos.
  if (!file_ || from == std::string::npos) return;
  const std::string text = full.substr(from);
  // One append a line: lines of stations sharing the file never mix.
  file_->append(now_() + " " + port_ + " " + printable(text) + "\n");
}

} // namespace isp::cli
