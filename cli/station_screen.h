#pragma once
// What a person at a production station sees: one line a device, the verdict of the last one in
// letters big enough to read from a metre away (PASS green, FAIL red with the reason), the
// counts so far, and what the station waits for. On a terminal the verdict, the counts and the
// state are redrawn in place under the device lines; plain output (not a terminal, NO_COLOR,
// TERM=dumb) gets words, each line once.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace isp::cli {

// The verdict as big letters: five rows of '#', each pixel two characters wide.
std::vector<std::string> BigWord(const std::string& word);

struct StationCounts {
  int devices = 0;
  int passed = 0;
  int failed = 0;
  std::uint64_t elapsedMs = 0; // since the station started
  // Devices an hour so far; nothing before the first device.
  std::optional<long long> perHour() const;
  // "passed 4, failed 1, 212 devices an hour"
  std::string text() const;
};

// One device's line: its number, identity ("-" when none), versions before and after, result
// and word, time taken. "  3  SN 104731   6.15 -> 6.20    6 written          9.1 s"
struct StationLine {
  int number = 0;
  std::string port; // shown only by a gang of stations
  std::string identity;
  std::string before, after;
  int result = 0;
  std::string word;
  std::uint32_t durationMs = 0;
  bool passed = false;
  std::string reason;          // why it failed; empty when it passed
  bool withoutProgram = false; // the device was left with no working program
};
std::string DeviceLineText(const StationLine& line);
// The heading above the device lines, in their columns.
std::string DeviceHeadingText(bool withPort);

class StationScreen {
public:
  // fancy: a terminal that takes colours and redrawn lines; columns: its width.
  StationScreen(std::ostream& out, bool fancy, int columns);

  // What the station does or waits for now; on a terminal the last line, redrawn.
  void state(const std::string& text);
  // The step of the run under way: on a terminal in place of the state; plain output has a
  // line a device and leaves the steps to the log.
  void progress(const std::string& text);
  // One verdict box a port (a gang of stations shows them side by side); empty for a single
  // station.
  void device(const StationLine& line, const StationCounts& counts);
  // A line of its own above the verdict (a problem, what ends the station).
  void note(const std::string& text);
  // The station has ended: the last line.
  void finish(const std::string& summary);

  // A gang of stations: the verdict of each port side by side, in this order.
  void setPorts(std::vector<std::string> ports);
  void portState(const std::string& port, const std::string& text);
  void portCounts(const std::string& port, const StationCounts& counts);

private:
  struct Verdict {
    std::string port;
    bool shown = false;
    bool passed = false;
    std::string caption; // "device 3: written", "device 4: failed - reason"
    std::string counts;
    std::string state;
  };
  Verdict& verdictOf(const std::string& port);
  void erase();
  void draw();
  std::string cut(const std::string& s) const;

  std::ostream& out_;
  bool fancy_;
  int columns_;
  std::vector<Verdict> verdicts_; // one, or one a port of a gang
  bool gang_ = false;
  int drawnLines_ = 0;  // the redrawn region's lines now on the terminal
  bool headed_ = false; // the heading above the device lines is out
};

} // namespace isp::cli
