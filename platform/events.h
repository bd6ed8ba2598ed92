#pragma once
#include <compare>
#include <cstdint>
#include <functional>

namespace isp {

// A system object that idle() can sleep on until input arrives: a file descriptor on POSIX, a
// handle (an event, a console, a notification) on Windows. Only the platform layer that made
// it looks inside; the default one is none.
class WaitHandle {
public:
  constexpr WaitHandle() = default;
  static constexpr WaitHandle fromNative(std::intptr_t native) {
    WaitHandle h;
    h.native_ = native;
    return h;
  }
  constexpr std::intptr_t native() const { return native_; }
  constexpr bool valid() const { return native_ != kNone; }
  friend constexpr auto operator<=>(const WaitHandle&, const WaitHandle&) = default;

private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t native_ = kNone;
};

// Processing of pending events: user commands (Stop), timers (the 500 ms keep-alive), device
// arrival and removal, HID input reports. Everything runs on the calling thread.
class EventLoop {
public:
  using TimerId = int;
  virtual ~EventLoop() = default;
  // Runs every event and due timer that is pending now, without waiting.
  virtual void processPending() = 0;
  // Blocks until input may be waiting on a watched source, a timer is due or maxMs
  // milliseconds have passed, whichever comes first. 0 returns at once. Waits use this so that
  // a run waiting for a device does not burn a core.
  virtual void idle(std::uint32_t maxMs) = 0;
  // idle() returns as soon as input arrives on a watched source, so a wait may sleep in long
  // slices. A loop that cannot tell (a virtual one) is idled a millisecond at a time.
  virtual bool idleWakesOnInput() const { return false; }
  // A periodic timer fired from processPending(); intervalMs must be above 0.
  virtual TimerId addTimer(std::uint32_t intervalMs, std::function<void()> callback) = 0;
  virtual void removeTimer(TimerId id) = 0;
  // Input sources that idle() wakes up for; an invalid handle is ignored.
  virtual void watch(WaitHandle handle) = 0;
  virtual void unwatch(WaitHandle handle) = 0;
};

} // namespace isp
