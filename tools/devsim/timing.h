#pragma once
// The device's own timing: the events it schedules for itself and how long things take.
#include <cstdint>

namespace isp::devsim {

enum Event : int {
  kEvBoot = 1,    // the boot loader greets
  kEvAnnounce,    // it announces itself again
  kEvBlankDot,    // a blank check goes on
  kEvStartApp,    // the application starts
  kEvBootTimeout, // nobody spoke to the boot loader after power on
  kEvChallenge,   // the application offers its challenge
  kEvUpdated,     // a device that installs its update is done
  kEvReadyAgain,  // the ready text again
  kEvPromptAgain, // the prompt again
  kEvWakeOver,    // an expander's boot loader waited for the tool in vain
};

inline constexpr std::uint32_t kPromptDelayMs = 50;
inline constexpr std::uint32_t kAnnounceEveryMs = 1000; // room for the key request in between
inline constexpr int kAnnounceCount = 6;
inline constexpr std::uint32_t kPowerOnWindowMs = 3000;
inline constexpr std::uint32_t kBlankDotMs = 20;
inline constexpr std::uint32_t kRestartMs = 100;
// An expander's application restarting on 0xF4 is deaf this long; a late waker then takes the
// wake byte for kWakeWindowMs more.
inline constexpr std::uint32_t kAppRestartMs = 2000;
inline constexpr std::uint32_t kWakeWindowMs = 4000;
// An expander's boot loader started by the wake byte waits this long for the tool after each
// wake byte or scan query it hears; once it has answered the tool it stays.
inline constexpr std::uint32_t kLoaderWaitMs = 1500;
inline constexpr std::uint32_t kChallengeEveryMs = 500;
inline constexpr std::uint32_t kChallengeLifeMs = 4000;
inline constexpr std::uint32_t kReadyEveryMs = 250;
// A device finishing its update by itself: installing takes a while, well past the tool's pause
// with its port closed after the restart (what it says meanwhile is lost, as on a real line).
inline constexpr std::uint32_t kFinishMs = 6000;
inline constexpr std::uint32_t kUsbAwayMs = 1500; // a USB device restarting as another one

} // namespace isp::devsim
