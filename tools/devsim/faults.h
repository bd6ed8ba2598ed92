#pragma once
// The faults a simulated device can be given: a line that loses, flips, delays or repeats
// bytes, a device that falls silent or hangs up in some phase, weak memory cells, withheld
// acknowledgements and a reset in the middle of a write.
#include <cstdint>
#include <map>
#include <string>

namespace isp::devsim {

struct Faults {
  std::uint32_t seed = 1;
  double lossRate = 0;           // each byte the device sends is lost with this probability
  double corruptRate = 0;        // ... or arrives with one bit flipped
  double inLossRate = 0;         // each byte the device receives is lost with this probability
  double dupRate = 0;            // each byte the device sends arrives twice with this probability
  double inDupRate = 0;          // each byte the device receives is read twice (serial lines)
  bool silent = false;           // the device never sends anything
  std::uint32_t lateMs = 0;      // every answer leaves this much later
  int failBlankChecks = 0;       // the first n blank checks report "-"
  int badReadbackBlock = -1;     // this block's check value reads wrong once after it was written
  int badWriteBlock = -1;        // the first write of this block stores one bit wrong (a weak cell)
  int deadBlock = -1;            // every write of this block stores one bit wrong (a worn-out cell)
  int withheldAcks = 0;          // the first n "+" acknowledgements of commands are not sent
  int stubbornProtection = 0;    // the first n unprotect commands are acknowledged but ignored
  bool stuckOptions = false;     // option register writes are acknowledged and change nothing
  bool failDefaults = false;     // the application refuses to restore its default settings
  int ignoredEntries = 0;        // the application ignores its first n entry strings
  std::uint32_t entryLateMs = 0; // its answer to the encrypted entry request leaves this late
  int garbledBlankCheck = 0;     // the line garbles the first byte of the n-th blank check's answer
  // At the n-th block written the device resets (brown-out, watchdog) with half of the block
  // stored, answers nothing and runs its application from whatever the memory holds.
  int resetAtWrite = 0;
  // At the n-th command of a phase the device falls silent for good (power lost, cable
  // pulled), or its port hangs up (adapter unplugged). Phases: entry (the first byte the
  // application hears), identify, version, erase, blank, write, verify, options, restart.
  enum class Ending : std::uint8_t { None, Silent, HangUp };
  Ending ending = Ending::None;
  std::string endingPhase;
  int endingAt = 1;
};

// How far the faults have come: what was withheld, ignored or armed so far.
struct FaultCounters {
  int withheldAcks = 0;
  int stubbornUnprotects = 0;
  int failedBlankChecks = 0;
  int blankChecks = 0;
  bool garbleBlankAnswer = false; // the next blank check answer's first byte arrives garbled
  int ignoredEntries = 0;
  bool badWriteDone = false;
  std::map<std::uint32_t, bool> readbackArmed; // blocks whose next check value reads wrong
  std::map<std::string, int, std::less<>> phaseCommands;
};

} // namespace isp::devsim
