#pragma once
// `isp --log FILE`: the status lines, each once it is complete, appended to a file with a time
// stamp and the port name, so that several stations can share one file.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/console.h"
#include "ui/status_panel.h"

namespace isp::cli {

// The time as "2026-12-16T13:55:02.123Z".
std::string UtcTimeStampOf(std::chrono::system_clock::time_point t);
// Now.
std::string UtcTimeStamp();

class StationLog final : public StatusPanelListener {
public:
  // port: the port name, empty when none ("-" is written then). now: the time stamp source.
  explicit StationLog(std::string port, std::function<std::string()> now = UtcTimeStamp);
  ~StationLog() override;
  StationLog(const StationLog&) = delete;
  StationLog& operator=(const StationLog&) = delete;

  // Opens the file for appending, creating it when missing; false with the reason otherwise.
  bool open(const std::string& path, std::string& why);

  void panelCleared(const StatusPanel& panel) override;
  void lineAdded(const StatusPanel& panel, int row, bool scrolled) override;
  void lineChanged(const StatusPanel& panel, int row) override;
  void progressDrawn(const StatusPanel& panel, int row, int percent) override;

  // A line of its own (a notice, an error, the exit line); the open status line goes first.
  void note(const std::string& text);
  // Writes the status line still open.
  void flush();

private:
  void write(const std::string& text);

  std::string port_;
  std::function<std::string()> now_;
  std::unique_ptr<AppendFile> file_;
  int row_ = -1; // the status line not yet written
  std::string text_;
};

} // namespace isp::cli
