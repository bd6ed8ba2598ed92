#pragma once
#include <map>
#include <random>
#include <set>

#include "platform/clock.h"
#include "platform/events.h"
#include "platform/random.h"

namespace isp {

// Monotonic system clock.
class PosixClock final : public Clock {
public:
  std::uint32_t nowMs() override;
  void sleepMs(std::uint32_t ms) override;
};

// Event loop over poll(2): timers fire from processPending(); idle() sleeps in poll() on the
// watched descriptors.
class PosixEventLoop final : public EventLoop {
public:
  explicit PosixEventLoop(Clock& clock) : clock_(clock) {}
  void processPending() override;
  void idle(std::uint32_t maxMs) override;
  bool idleWakesOnInput() const override { return true; }
  TimerId addTimer(std::uint32_t intervalMs, std::function<void()> callback) override;
  void removeTimer(TimerId id) override;
  void watchFd(int fd) override;
  void unwatchFd(int fd) override;

  // Extra work run by processPending() (a front end's input, for example).
  void setPendingHook(std::function<void()> hook) { hook_ = std::move(hook); }

private:
  struct Timer {
    std::uint32_t interval;
    std::uint32_t due;
    std::function<void()> callback;
  };
  std::uint32_t msUntilNextTimer();
  Clock& clock_;
  std::map<TimerId, Timer> timers_;
  std::set<int> fds_;
  TimerId nextId_ = 1;
  std::function<void()> hook_;
};

// Mersenne twister; seeded from the system's entropy unless a seed is given.
class StdRandom final : public Random {
public:
  StdRandom();
  explicit StdRandom(std::uint32_t seed) : gen_(seed) {}
  std::uint32_t next(std::uint32_t bound) override;

private:
  std::mt19937 gen_;
};

} // namespace isp
