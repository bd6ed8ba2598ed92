/*
 * Gives the program time, sleeps, timers, waits on descriptors and random numbers.
 * processPending() runs the hook and then the timers that are due; idle() runs neither and merely
 * sleeps until the next timer, input on a watched descriptor or the caller's limit, so the work
 * that ends a sleep is left to the next processPending(). Timer times are 32-bit millisecond
 * counts that wrap, so they are compared by signed difference.
 */
#include "platform/posix.h"

#include <poll.h>
#include <time.h>

#include <vector>

namespace isp {

std::uint32_t PosixClock::nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                  static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

void PosixClock::sleepMs(std::uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
  // nanosleep() leaves the unslept time in ts, so an interrupted sleep goes on with the remainder.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void PosixEventLoop::processPending() {
  if (hook_) hook_();
  const std::uint32_t now = clock_.nowMs();
  // Ids are collected first, because a callback may add or remove timers while the map is being
  // walked.
  std::vector<TimerId> due;
  for (auto& [id, t] : timers_) {
    // Signed difference copes with the wrap of the tick count.
    if (static_cast<std::int32_t>(now - t.due) >= 0) due.push_back(id);
  }
  for (TimerId id : due) {
    auto it = timers_.find(id);
    if (it == timers_.end()) continue; // removed by an earlier callback
    // Counted from now, so a late timer does not catch up: due 100, interval 10, now 135 gives
    // 145, one call instead of four.
    it->second.due = now + it->second.interval;
    auto callback = it->second.callback; // the callback may remove its own timer
    callback();
  }
}

std::uint32_t PosixEventLoop::msUntilNextTimer() {
  std::uint32_t best = UINT32_MAX;
  const std::uint32_t now = clock_.nowMs();
  for (auto& [id, t] : timers_) {
    const auto left = static_cast<std::int32_t>(t.due - now);
    const std::uint32_t wait = left <= 0 ? 0u : static_cast<std::uint32_t>(left);
    if (wait < best) best = wait;
  }
  return best;
}

void PosixEventLoop::idle(std::uint32_t maxMs) {
  if (maxMs == 0) return;
  const std::uint32_t wait = std::min(maxMs, msUntilNextTimer());
  std::vector<pollfd> pfds;
  pfds.reserve(fds_.size());
  for (int fd : fds_)
    pfds.push_back(pollfd{fd, POLLIN, 0});
  poll(pfds.data(), pfds.size(), static_cast<int>(std::min<std::uint32_t>(wait, INT32_MAX)));
}

EventLoop::TimerId PosixEventLoop::addTimer(std::uint32_t intervalMs,
                                            std::function<void()> callback) {
  const TimerId id = nextId_++;
  timers_[id] = Timer{intervalMs, clock_.nowMs() + intervalMs, std::move(callback)};
  return id;
}

void PosixEventLoop::removeTimer(TimerId id) { timers_.erase(id); }

void PosixEventLoop::watchFd(int fd) {
  if (fd >= 0) fds_.insert(fd);
}

void PosixEventLoop::unwatchFd(int fd) { fds_.erase(fd); }

StdRandom::StdRandom() : gen_(std::random_device{}()) {}

std::uint32_t StdRandom::next(std::uint32_t bound) {
  const std::uint32_t v = static_cast<std::uint32_t>(gen_());
  return bound == 0 ? v : v % bound;
}

} // namespace isp
