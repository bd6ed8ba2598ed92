#pragma once
// The entry procedures that device families share, the region read, the default-settings
// exchange, and the table of which device types use which procedure with which arguments.
#include <cstdint>
#include <optional>
#include <string_view>

#include "devices/context.h"
#include "package/ispstd.h"

namespace isp {

enum class EntryResult : std::uint8_t {
  Prompt,   // the boot loader's "?" came
  NoPrompt, // gave up with the stop flag clear (the run's ready check reports it)
  Stopped,  // the stop flag is set: a limit ran out or the user stopped
};

// Common steps. Discard(0) throws away at most one waiting byte.
void OpenPort(DeviceContext& c, std::uint16_t divisor, char parity = 'N');
void Discard(DeviceContext& c, std::uint16_t ms);
// Ticks until "?" arrives or the stop flag is set; limit 0 waits without a limit. A limit that
// runs out sets the stop flag.
EntryResult WaitForPrompt(DeviceContext& c, std::uint32_t limitMs);

EntryResult EnterWithSpeedWord(DeviceContext& c, const Text& entry, bool speedByteVariant);
// One listening period of EnterBusCard ends after this long or this many bytes even when the
// line never falls quiet.
inline constexpr std::uint32_t kBusListenMaxMs = 3000;
inline constexpr std::uint32_t kBusListenMaxBytes = 4096;
// A card at a fixed address is called until it answers; in the automatic modes, with no Stop
// button, only for this long (ms).
inline constexpr std::uint32_t kFixedCardCallMs = 30000;
EntryResult EnterBusCard(DeviceContext& c, const Text& command, const Text& answer,
                         const Text& altCommand, const Text& altAnswer,
                         std::uint16_t restartDivisor, std::uint16_t normalDivisor);
// divisors: one per attempt; parities: one letter per attempt; words: per attempt, sent high
// byte first.
EntryResult EnterWithSpeedTable(DeviceContext& c, const Text& entry, std::uint16_t restartDivisor,
                                std::string_view divisors, std::string_view parities,
                                const std::uint16_t* words);
EntryResult EnterWithFixedWord(DeviceContext& c, const Text& entry);

struct AnnounceArgs {
  std::uint16_t divisorNoExchange = 1;
  std::uint16_t divisorExchange = 1;
  bool skipExchange = false;
  bool keepPort = false;
  std::uint32_t announceLimitMs = 0; // 0 = none
  bool finalUnlimited = false;
};
EntryResult AwaitAnnounceAndKey(DeviceContext& c, const AnnounceArgs& a);
EntryResult AwaitPromptAndPattern(DeviceContext& c, const AnnounceArgs& a);

// Region register through the boot loader: updates run.regionText and run.regionLetter.
bool ReadRegion(DeviceContext& c);
// Default settings through the application firmware; closes the port.
bool RestoreDefaults(DeviceContext& c);

// --- which device types use which procedure ------------------------------------------------

enum class EntryProcedure : std::uint8_t {
  None,
  SpeedWord,
  SpeedByte,
  BusCard,
  SpeedTable,
  FixedWord,
  AnnounceKey,
  PromptPattern
};

struct BusCardRow {
  std::uint16_t type;
  std::string_view command, answer, altCommand, altAnswer;
  std::uint16_t restartDivisor, normalDivisor;
};
inline constexpr BusCardRow kBusCards[] = {
    {14, "ISP", "isp", "", "", 6, 2},  {15, "ISJ", "isj", "ISP", "isp", 6, 2},
    {16, "IST", "ist", "", "", 12, 4}, {20, "ISS", "iss", "", "", 6, 2},
    {59, "ISA", "isa", "", "", 1, 1},  {60, "ISB", "isb", "", "", 1, 1},
};

struct SpeedTableRow {
  std::uint16_t type;
  std::uint16_t restartDivisor;
  std::string_view divisors; // one byte per attempt
  std::string_view parities;
  std::uint16_t words[2];
  bool emptyEntry; // types sent no entry string, only the word
};
inline constexpr SpeedTableRow kSpeedTables[] = {
    {21, 24, "\x18", "N", {0xDB00}, false},
    {22, 24, "\x03", "N", {0xC000}, false},
    {23, 24, "\x03", "N", {0xC000}, false},
    {35, 1, "\x01", "N", {0x9A0E}, false},
    {49, 24, "\x18\x06", "NN", {0xDB00, 0xC900}, false},
    {52, 24, "\x18", "N", {0xDB00}, false},
    {65, 6, "\x0C", "N", {0xFFB2}, false},
    {92, 24, "\x06\x18", "EE", {0xC900, 0xDB00}, false},
    {102, 1, "\x01", "N", {0x9A0E}, true},
    {103, 1, "\x01", "N", {0x9A0F}, false},
    {123, 1, "\x01", "N", {0x9A0E}, true},
    {127, 1, "\x01", "N", {0x9A10}, false},
};
inline constexpr std::uint16_t kSpeedWordTypes[] = {12, 25, 27, 33, 34, 36, 40, 41, 61};
inline constexpr std::uint16_t kSpeedByteTypes[] = {29, 30, 37, 42};
inline constexpr std::uint16_t kFixedWordTypes[] = {17, 31, 32};

// How an announcement limit is chosen.
enum class Limit : std::uint8_t {
  None,
  Ms1200,
  Ms1500,
  Ms6000,
  Ms6000InFollowUp, // 6000 in a follow-up pass, else none
  Ms6000InFullAuto, // 6000 in full-auto mode, else none
};
// What the run does before the call (outside restart mode).
enum class PreEntry : std::uint8_t {
  None,
  WakeEntry115200, // open 115200, wake, entry string with a 200 ms pause, discard 100 ms
  WakeEntry38400,  // open 38400, wake, entry string
  Entry19200,      // open 19200, entry string
  Open9600,        // open 9600 (the call keeps the port)
  RunOwn,          // the run's own entry, wake-up block or challenge
};
struct AnnounceCall {
  EntryProcedure procedure; // AnnounceKey, PromptPattern, or None (no call)
  PreEntry pre;
  std::uint32_t divisorNoExchange, divisorExchange;
  bool skipExchange, keepPort;
  Limit limit;
  bool finalUnlimited;
};
struct AnnounceRow {
  std::uint16_t first, last; // device type codes, inclusive
  AnnounceCall normal;       // outside restart mode
  AnnounceCall restart;      // in restart mode
};
// clang-format off
namespace announce {
using P = EntryProcedure;
using E = PreEntry;
using L = Limit;
//                                        procedure       pre entry  no-ex ex  skip   keep   limit          final unlimited
inline constexpr AnnounceCall kNoCall       {P::None,        E::RunOwn, 1,    1,  false, false, L::None,       false};
// After the run's own encrypted entry exchange: the port is opened anew.
inline constexpr AnnounceCall kAfterOwn     {P::AnnounceKey, E::RunOwn, 1,    1,  false, false, L::Ms6000,     false};
inline constexpr AnnounceCall kRestart115200{P::AnnounceKey, E::None,   1,    1,  false, false, L::None,       false};
inline constexpr AnnounceCall kFollowUp115200{P::AnnounceKey, E::None,  1,    1,  false, false, L::Ms6000InFollowUp, false};
inline constexpr AnnounceCall kAtPowerOn4800{P::AnnounceKey, E::None,   24,   24, false, false, L::Ms6000InFullAuto, false};
inline constexpr AnnounceCall kEntry115200  {P::AnnounceKey, E::WakeEntry115200, 1, 1, false, false, L::Ms6000, false};
} // namespace announce

inline constexpr AnnounceRow kAnnounceRows[] = {
    // types     outside restart mode, in restart mode
    {26, 26,   announce::kEntry115200, announce::kFollowUp115200},
    {160, 160, announce::kEntry115200, announce::kFollowUp115200},
    {51, 51,   {EntryProcedure::AnnounceKey, PreEntry::None, 6, 2, false, false, Limit::None, false},
               {EntryProcedure::AnnounceKey, PreEntry::None, 6, 2, true,  false, Limit::None, true}},
    {63, 64,   announce::kNoCall, announce::kRestart115200},
    {161, 161, {EntryProcedure::AnnounceKey, PreEntry::WakeEntry38400, 1, 1, false, false, Limit::Ms6000, false},
               announce::kRestart115200},
    {137, 137, {EntryProcedure::AnnounceKey, PreEntry::Entry19200, 1, 1, false, false, Limit::Ms6000, false},
               announce::kRestart115200},
    {146, 148, announce::kAfterOwn, announce::kFollowUp115200},
    {152, 153, announce::kAfterOwn, announce::kFollowUp115200},
    {157, 158, announce::kAfterOwn, announce::kFollowUp115200},
    {81, 82,   announce::kAtPowerOn4800, announce::kAtPowerOn4800},
    {97, 97,   announce::kAtPowerOn4800, announce::kAtPowerOn4800},
    {109, 109, {EntryProcedure::PromptPattern, PreEntry::None, 24, 24, false, false, Limit::Ms6000InFullAuto, false},
               {EntryProcedure::PromptPattern, PreEntry::None, 24, 24, false, false, Limit::Ms6000InFullAuto, false}},
    {101, 101, {EntryProcedure::AnnounceKey, PreEntry::None, 12, 12, false, false, Limit::Ms6000InFullAuto, false},
               {EntryProcedure::AnnounceKey, PreEntry::None, 12, 12, false, false, Limit::Ms6000InFullAuto, false}},
    {114, 115, {EntryProcedure::AnnounceKey, PreEntry::Open9600, 12, 12, false, true, Limit::None, false},
               {EntryProcedure::AnnounceKey, PreEntry::Open9600, 12, 12, false, true, Limit::None, false}},
};
// clang-format on

// Arguments for the types the run wakes up itself (wake-up block): d is the divisor of the type
// (4800 or 115200 or 9600 as the run decides); restart mode without full-auto mode waits with
// no limit.
AnnounceArgs WakeBlockArgs(std::uint16_t family, std::uint16_t divisor, bool restartMode,
                           bool fullAuto);
// After the run's own challenge: (115200, 115200, exchange, keep port, 1200, final 1200).
AnnounceArgs ChallengeArgs();

// The procedure and arguments of a device type, as the run's entry step calls it.
struct EntryPlan {
  EntryProcedure procedure = EntryProcedure::None;
  PreEntry pre = PreEntry::None;
  const BusCardRow* card = nullptr;
  const SpeedTableRow* table = nullptr;
  AnnounceArgs announce;
};
EntryPlan PlanEntry(std::uint16_t type, bool restartMode, bool fullAuto, bool followUp);
// Runs the plan of the loaded image's type: the pre-entry steps this Part's table names, then
// the procedure. Types whose entry the run performs itself get EntryResult::NoPrompt without
// anything sent (plan.procedure is None or pre is RunOwn).
EntryResult RunEntry(DeviceContext& c);

} // namespace isp
