#pragma once
// The state one programming run shares with the device procedures. The stop flag, the
// countdown, the last tick, the link scrambler state and the keep-alive counter belong to the
// run clock and link state (link/link.h); everything else the run and the procedures read and
// write lives here, in one plain struct owned by the session.
#include <array>
#include <cstdint>
#include <string>

#include "package/ispstd.h"

namespace isp {

// Indices into RunState::questionCounters: one automatic-Yes counter per question.
enum QuestionCounter : std::size_t {
  kAskRetry = 0,         // "Error - try again ?"
  kAskRestartUnprotect,  // the option registers' restart notice
  kAskOlder,             // older firmware in the file
  kAskContinue,          // "Continue ?"
  kAskModuleUpdate,      // boot loader module update
  kAskSettingsLoss,      // settings lost by the update
  kAskDefaults,          // restore default settings
  kAskNoExpander,        // "No expander was found."
  kAskOlderExpanders,    // older firmware in the file, with Yes to all (several expanders)
  kAskContinueExpanders, // "Continue ?" with Yes to all (several expanders)
  kQuestionCount
};

// What ended a run that did not succeed, when the result code alone does not say it; the word
// on the exit line comes from it.
enum class RunEnd : std::uint8_t {
  None,
  Stopped,         // Stop, Ctrl+C or a termination signal
  Disconnected,    // the port hung up: device or adapter unplugged
  Silent,          // the device stopped answering, or never gave a valid answer
  Conflict,        // version or language conflict
  Declined,        // a question was answered No
  NotSupported,    // this build has no entry for the device's family
  SpeedRefused,    // the device did not take the higher link speed
  NotOpened,       // the USB device is there but does not open (access rights, in use)
  SeveralUsb,      // several USB devices could be meant, and nobody may choose
  NotBack,         // a USB device did not come back after its update
  NothingToUpdate, // the bus search found no expander that could be updated, or none was ticked
  // The device answered and refused, or the run refused it: no cable is at fault.
  Downgrade,       // the firmware is below the device's downgrade limit
  LoaderIncorrect, // the boot loader gave no region or no device code
  NoProgram,       // no program of the packages is for the expander found
  RegionRefused,   // the language server did not grant the region parameter
  RegionNotSet,    // the device did not take the region parameter
  // Failed after the device was reached.
  BlankCheckFailed,    // the memory did not read blank after every attempt
  VerifyFailed,        // the memory did not match the image after every attempt
  OptionsNotWritten,   // the option registers kept values the fix mode could not set
  DefaultsNotRestored, // default settings were asked for and not restored
  PowerCycleNeeded,    // erased to unprotect it, the device must be switched off and on
  Cancelled,           // a choice (program, card address, port) was cancelled
};

struct ExpanderResult {
  std::uint16_t typeCode = 0; // device type code found at that bus address; 0 = none
  std::uint8_t result = 0;    // result code of its update
};

struct RunState {
  // Ending a run.
  bool userStop = false;            // raised only by the Stop command
  std::uint32_t countdownStart = 0; // value the countdown was last loaded with (progress)
  std::int32_t resultCode = 0;      // 0..6, plus the region letter in bits 8..15 at the end
  bool resultSet = false;           // this run set resultCode; else it is an earlier run's
  bool automaticMode = false;       // command line named a port: ask nothing
  bool fullAutoMode = false;        // the modes that also terminate the application
  bool automaticDefaults = false;   // command line asks for default settings
  RunEnd end = RunEnd::None;
  // What failed, and where when known, for the summary ("block 20 at 0x8A00 differs from the
  // image"); empty when nothing failed or nothing more is known than the word.
  std::string failure;

  // Device cycle.
  bool ispReached = false;          // the boot loader answered and was identified
  bool restartMode = false;         // entry by power cycle or restart, not an entry string
  std::uint16_t deviceTypeCode = 0; // of the loaded image; 0 = no usable image
  std::uint16_t packageNumber = 0;  // 1-based; 0 when no further program
  std::int16_t chosenPackageNumber = 0;
  std::uint16_t cardAddress = 255;     // 0..15, 255 = automatic search
  std::uint16_t expanderIndex = 65535; // 0..1023; 65535 when no expanders are updated
  std::array<ExpanderResult, 1024> expanderResults{};
  bool followUpPass = false;
  bool needsFollowUpPass = false;
  bool programmingStarted = false; // per run
  bool written = false;            // per device cycle
  // Erasing or writing began in this device cycle and no verified program followed yet.
  bool memoryTouched = false;
  // A device cycle of this run ended with memoryTouched: that device has no working program
  // now and waits in its boot loader for the next run.
  bool leftWithoutProgram = false;
  std::string withoutProgramHint; // what to do about it; empty while leftWithoutProgram is not set
  bool finishedByFollowUpPass = false; // per run
  bool ispModuleUpdate = false;
  bool ispModuleUpdatePass = false;
  bool powerCyclePromptAllowed = true;
  std::uint8_t entryRetryCounter = 0; // family 30199's one extra entry
  std::string confirmLabel;           // what the command being confirmed is ("block 17")
  // The block the last memory comparison found different and its device address; -1: none.
  std::int32_t differingBlock = -1;
  std::uint32_t differingAddress = 0;

  // Identification and versions.
  std::array<std::uint8_t, 12> runIdentifier{};
  bool substitutedCode = false;              // QueryLoaderId replaced a reported 156 by 131
  std::uint16_t reportedTypeCode = 0;        // from the identification answer; 0 = none
  Text loaderVersion = "000";                // three digits, compared as text
  Text regionText;                           // 16 hex digits and " = W" etc.; empty when unset
  std::uint32_t regionLetter = 0;            // 0 or the ASCII code of the region letter
  std::uint32_t regionKey = 0;               // answer of the last region command
  bool doubleTiming = false;                 // doubles SendTimingWord's value
  bool optionUnlockSent = false;             // block 2's unlock goes out once per run
  bool unprotected = false;                  // this run cleared the read-out protection
  std::array<std::uint8_t, 2> extraRandom{}; // drawn for device types 6 and 57

  // Questions.
  std::array<int, kQuestionCount> questionCounters{};
};

} // namespace isp
