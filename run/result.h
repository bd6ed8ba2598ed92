#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "devices/run_state.h"

namespace isp {

// Result of a programming run, the low byte of the exit code.
enum class ResultCode : std::uint8_t {
  NoRun = 0,      // the program ended without a programming run
  NoImage = 1,    // no firmware image, or one with device type code 0
  PortFailed = 2, // the serial port did not open
  NoIspMode = 3,  // the device was not brought into ISP mode
  Failed = 4,     // failed or declined after ISP mode was reached
  TheSame = 5,    // the device already holds this firmware
  Written = 6,    // written and verified
};

// The process exit code: result code in bits 0..7, for results 5 and 6 the device's region
// letter in bits 8..15.
inline std::uint32_t ExitCodeOf(ResultCode r, std::uint32_t regionLetter = 0) {
  return static_cast<std::uint32_t>(r) | ((regionLetter & 0xFFu) << 8);
}
inline ResultCode ResultOf(std::uint32_t exitCode) {
  return static_cast<ResultCode>(exitCode & 0xFFu);
}
inline char RegionOf(std::uint32_t exitCode) { return static_cast<char>((exitCode >> 8) & 0xFFu); }

// One word per result code, for people and scripts: "none", "no-image", "port-failed",
// "no-isp-mode", "failed", "same", "written".
const char* ResultWord(ResultCode r);
// The word of a run's end: what happened when the run failed for a reason the result code
// does not tell ("stopped", "disconnected", "device silent", "conflict", "declined",
// "not supported", "speed refused", "not opened", "several devices", "not back after update",
// the refusals "downgrade", "region refused", ..., the failures "verify failed", "options not
// written", ...: RunEnd); a success is always "same" or "written".
const char* OutcomeWord(ResultCode r, RunEnd end);

// What a person is told once a run has ended, the same in the window and on the terminal.
struct EndFacts {
  explicit EndFacts(ResultCode r = ResultCode::NoRun, RunEnd e = RunEnd::None)
      : result(r), end(e) {}
  ResultCode result;
  RunEnd end;
  std::string portFailure;         // why the port did not open; empty when not known
  bool packagesDamaged = false;    // the damaged packages were named already
  bool leftWithoutProgram = false; // erased and not written again (the panel said so above)
  const char* tool = "isp";        // the executable, as the hints name it
};

// The panel's closing line: how the run ended and, after a failure, what to do; at most
// kClosingLineWidth characters, so that it fits the window's panel and a terminal's line (a
// port failure's reason may make it longer: it is wrapped where it is shown).
inline constexpr std::size_t kClosingLineWidth = 80;
std::string ClosingLine(const EndFacts& facts);

// What happened and what to do, for the ends whose exit line alone leaves a person guessing;
// empty for the others. One sentence, without the tool's name in front.
std::string EndHint(const EndFacts& facts);

// Results 5 and 6 are successes; every other end is shown as a failure, except a run that
// did nothing (result 0).
bool EndIsFailure(ResultCode r);

// The region letter to report: the exit code's, else the one the device reported in a run that
// did not succeed (the exit code carries it for results 5 and 6 only); 0 when none.
inline char ReportedRegion(std::uint32_t exitCode, char deviceRegion) {
  return RegionOf(exitCode) != 0 ? RegionOf(exitCode) : deviceRegion;
}

// The last line of the terminal front end, the one a script parses, for example
// "isp: exit code 22278 result 6 (written) region W". The region is "-" when there is none.
// word: the word in parentheses; the result code's own when null. deviceRegion: the region
// letter the device reported, shown when the exit code carries none.
std::string ExitLine(std::uint32_t exitCode, const char* word = nullptr, char deviceRegion = 0);

// Reads an exit line back; nothing when the text is no exit line.
std::optional<std::uint32_t> ParseExitLine(const std::string& line);

} // namespace isp
