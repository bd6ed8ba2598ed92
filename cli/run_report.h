#pragma once
// What a person reads besides the status lines: the time a phase has taken and has left, with
// bytes and rate while the firmware is written, and a summary after the run.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "ui/status_panel.h"

namespace isp::cli {

class RunReport final : public StatusPanelListener {
public:
  // nowMs: a steady millisecond clock. writeBytes: what the write phase writes (0: unknown),
  // asked when the phase begins, since the image is loaded during start-up.
  explicit RunReport(
      std::function<std::uint64_t()> nowMs,
      std::function<std::uint32_t()> writeBytes = [] { return 0u; });

  void lineAdded(const StatusPanel& panel, int row, bool scrolled) override;
  void lineChanged(const StatusPanel& panel, int row) override;
  void progressDrawn(const StatusPanel& panel, int row, int percent) override;

  // For a line showing progress: "3.2/6.4 kB, 1.1 kB/s, 3 s left" or "12 s, 9 s left"; empty
  // before there is anything to say.
  std::string progressNote(int row, int percent) const;

  // The lines after the run: versions before and after, bytes written, retries, time taken.
  std::string summary(int result, const std::string& word) const;
  void countRetry() { ++retries_; }

private:
  struct Phase {
    std::uint64_t startMs = 0;
    bool writing = false;
    std::uint32_t bytes = 0;
  };
  std::function<std::uint64_t()> now_;
  std::function<std::uint32_t()> writeBytes_;
  std::uint32_t written_ = 0;
  int retries_ = 0;
  std::uint64_t startMs_;
  std::map<int, Phase> phases_; // by row, from the first progress on
  void readVersions(const std::string& text);

  std::string deviceVersion_, fileVersion_;
};

} // namespace isp::cli
