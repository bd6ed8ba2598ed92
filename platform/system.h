#pragma once
// The system's own services, one implementation for each operating system (posix_*.cpp,
// win32_*.cpp; the build takes the files of the system it builds for).
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/events.h"
#include "platform/random.h"
#include "platform/serial.h"
#include "platform/tcp.h"

namespace isp {

// Monotonic system clock.
class SystemClock final : public Clock {
public:
  std::uint32_t nowMs() override;
  void sleepMs(std::uint32_t ms) override;
};

// Event loop of real time: timers fire from processPending(); idle() sleeps until a watched
// source has input, the next timer is due or the time is up.
class SystemEventLoop final : public EventLoop {
public:
  explicit SystemEventLoop(Clock& clock) : clock_(clock) {}
  void processPending() override;
  void idle(std::uint32_t maxMs) override;
  bool idleWakesOnInput() const override { return true; }
  TimerId addTimer(std::uint32_t intervalMs, std::function<void()> callback) override;
  void removeTimer(TimerId id) override;
  void watch(WaitHandle handle) override;
  void unwatch(WaitHandle handle) override;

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
  std::vector<WaitHandle> watched_; // a few at most, in the order watched
  std::vector<TimerId> due_;        // processPending's, kept so that a poll allocates nothing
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

// The system's serial ports. aliasDir: the folder of COMn links where the system has no COMn
// names of its own (POSIX); Windows ports are COMn themselves and ignore it.
std::unique_ptr<SerialSystem> MakeSystemSerial(const std::string& aliasDir);
// TCP connections through the system's sockets.
std::unique_ptr<TcpSystem> MakeSystemTcp();

// Sleeps until one of handles has input or ms milliseconds have passed (0: returns at once).
void WaitForInput(std::span<const WaitHandle> handles, std::uint32_t ms);

} // namespace isp
