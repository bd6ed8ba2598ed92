#pragma once
// What a person and a station learn of a run besides its status lines: the time a phase has
// taken and has left (with bytes and rate while the firmware is written), and the record of
// the whole run (versions before and after, bytes written, retries, time taken) that the
// summary and the JSON result are made of. Toolkit-free, so that every front end shows the same.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "devices/run_state.h"
#include "ui/status_panel.h"

namespace isp {

// One run of the Program command, as it ended.
struct RunRecord {
  std::uint32_t exitCode = 0;
  std::string word;               // of the exit line ("written", "stopped", ...)
  RunEnd end = RunEnd::None;      // what ended a failed run
  std::string versionBefore;      // the device's version as first read; empty: never read
  std::string versionAfter;       // what the device holds now; empty: not known or none
  std::uint32_t bytesWritten = 0; // 0 unless the firmware was written and verified
  std::uint32_t durationMs = 0;
  int retries = 0;
  std::string reason; // why the run failed and what to do; empty on success
  // What failed, and where when known ("verify: block 20 at 0x9100 differs from the image").
  std::string failure;
  char region = 0; // the region letter the device reported, also when the run failed
  // A run that set no result of its own (a choice cancelled, a Stop before the port opened):
  // what it did ("cancelled", "stopped"); exitCode is then what an earlier run left, and
  // earlierResult says that there was one.
  std::string ended;
  bool earlierResult = false;
  // Erasing had begun and no verified program followed: the device has no working program;
  // withoutProgramHint says what to do then.
  bool leftWithoutProgram = false;
  std::string withoutProgramHint;
};

// The summary for people: a line a fact, each ending in '\n'.
std::string SummaryText(const RunRecord& record);

class RunReport final : public StatusPanelListener {
public:
  // nowMs: a millisecond clock (it may wrap). writeBytes: what the write phase writes (0:
  // unknown), asked when the phase begins, since the image is loaded during the run.
  explicit RunReport(
      std::function<std::uint32_t()> nowMs,
      std::function<std::uint32_t()> writeBytes = [] { return 0u; });

  void lineAdded(const StatusPanel& panel, int row, bool scrolled) override;
  void lineChanged(const StatusPanel& panel, int row) override;
  void progressDrawn(const StatusPanel& panel, int row, int percent) override;

  // A run starts: its time, versions, bytes and retries count from here.
  void begin();
  void countRetry() { ++retries_; }
  // The record of the run begun last; reason: why it failed (empty on success);
  // withoutProgramHint: what to do about a device left without a working program (empty when
  // it was not); written: the firmware was written and verified although the result is not 6
  // (the default settings asked for were not restored).
  RunRecord end(std::uint32_t exitCode, std::string word, std::string reason,
                std::string withoutProgramHint, bool written = false) const;

  // For a line showing progress: "3.2/6.4 kB, 1.1 kB/s, 3 s left" or "12 s, 9 s left", with
  // the parts that do not fit into room characters left out (the rate first, the time left
  // last); empty before there is anything to say or when nothing fits.
  std::string progressNote(int row, int percent, std::size_t room = std::string::npos) const;

private:
  struct Phase {
    std::uint32_t startMs = 0;
    bool writing = false;
    std::uint32_t bytes = 0;
  };
  void readVersions(const std::string& text);

  std::function<std::uint32_t()> now_;
  std::function<std::uint32_t()> writeBytes_;
  std::uint32_t written_ = 0;
  int retries_ = 0;
  std::uint32_t startMs_;
  std::map<int, Phase> phases_; // by row, from the first progress on
  std::string deviceVersion_, fileVersion_;
};

} // namespace isp
