/*
 * Appends status lines to a log file, each with a time stamp and the port name. The latest text of
 * the current line is held in text_ with its row in row_, and is written when another line is
 * added, the panel is cleared, or note() or flush() is called. open() must have succeeded first,
 * since without a descriptor lines are dropped silently.
 */
#include "cli/station_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli/terminal_panel.h"

namespace isp::cli {

std::string UtcTimeStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Seconds and milliseconds come from the same reading, so they cannot belong to different
  // seconds.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

StationLog::StationLog(std::string port, std::function<std::string()> now)
    : port_(port.empty() ? "-" : std::move(port)), now_(std::move(now)) {}

// Closes without flushing: a line still held reaches the file only if flush() or note() was called
// before.
StationLog::~StationLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool StationLog::open(const std::string& path, std::string& why) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) why = "cannot open the log file " + path + ": " + std::strerror(errno);
  return fd_ >= 0;
}

void StationLog::panelCleared(const StatusPanel&) { flush(); }

void StationLog::lineAdded(const StatusPanel& panel, int row, bool) {
  flush();
  row_ = row;
  text_ = TerminalPanel::render(panel.line(row), false);
}

void StationLog::lineChanged(const StatusPanel& panel, int row) {
  // After a flush row_ is -1, so a status for a line already written also takes the second branch
  // and is logged at once.
  if (row == row_)
    text_ = TerminalPanel::render(panel.line(row), false);
  else
    write(TerminalPanel::render(panel.line(row), false)); // an earlier line, as it now stands
}

// A run that ends mid-way leaves its last percentage in the log.
void StationLog::progressDrawn(const StatusPanel& panel, int row, int) {
  // Once a note has flushed the line, its further progress is not kept; its final status still is,
  // through lineChanged().
  if (row == row_) text_ = TerminalPanel::render(panel.line(row), false);
}

void StationLog::note(const std::string& text) {
  flush();
  write(text);
}

void StationLog::flush() {
  if (row_ < 0) return;
  // Cleared before writing so that a second flush() does not repeat the line.
  row_ = -1;
  write(text_);
}

void StationLog::write(const std::string& full) {
  // Right-aligned panel lines ("program successfully updated") start at the text.
  const std::size_t from = full.find_first_not_of(' ');
  // Blank lines are skipped as well.
  if (fd_ < 0 || from == std::string::npos) return;
  const std::string text = full.substr(from);
  // One write(2) per line on a file opened for appending: lines of stations sharing the file
  // never mix.
  const std::string line = now_() + " " + port_ + " " + printable(text) + "\n";
  std::size_t done = 0;
  // Continues after a partial write and retries when a signal interrupts; on another error the
  // rest of the line is given up without a report.
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

} // namespace isp::cli
