/*
 * Timers fire inside processPending(), on the thread that polls. It runs the hook, collects the
 * ids that are due and then calls their callbacks, so a callback that adds or removes timers does
 * not disturb the walk over the map. idle() only sleeps, until input or the nearest due time, so
 * the caller has to poll again afterwards.
 */
#include "platform/system.h"

#include <algorithm>
#include <vector>

namespace isp {

void SystemEventLoop::processPending() {
  if (hook_) hook_();
  const std::uint32_t now = clock_.nowMs();
  due_.clear();
  for (auto& [id, t] : timers_) {
    // Signed difference copes with the wrap of the tick count.
    if (static_cast<std::int32_t>(now - t.due) >= 0) due_.push_back(id);
  }
  if (due_.empty()) return;
  // A callback may poll again (the keep-alive waits for its answer), which refills due_.
  const std::vector<TimerId> due = std::move(due_);
  due_.clear();
  for (TimerId id : due) {
    auto it = timers_.find(id);
    if (it == timers_.end()) continue; // removed by an earlier callback
    // The next due time counts from this poll: interval 100, due at 1000 and polled at 1250 fires
    // once and is next due at 1350. Set before the callback, so a nested poll does not fire the
    // timer again at once.
    it->second.due = now + it->second.interval;
    auto callback = it->second.callback; // the callback may remove its own timer
    callback();
  }
}

std::uint32_t SystemEventLoop::msUntilNextTimer() {
  // Without timers this stays the maximum, and idle() sleeps for its own limit.
  std::uint32_t best = UINT32_MAX;
  const std::uint32_t now = clock_.nowMs();
  for (auto& [id, t] : timers_) {
    const auto left = static_cast<std::int32_t>(t.due - now);
    const std::uint32_t wait = left <= 0 ? 0u : static_cast<std::uint32_t>(left);
    if (wait < best) best = wait;
  }
  return best;
}

void SystemEventLoop::idle(std::uint32_t maxMs) {
  if (maxMs == 0) return;
  const std::uint32_t wait = std::min(maxMs, msUntilNextTimer());
  WaitForInput(watched_, wait);
}

EventLoop::TimerId SystemEventLoop::addTimer(std::uint32_t intervalMs,
                                             std::function<void()> callback) {
  const TimerId id = nextId_++;
  timers_[id] = Timer{intervalMs, clock_.nowMs() + intervalMs, std::move(callback)};
  return id;
}

void SystemEventLoop::removeTimer(TimerId id) { timers_.erase(id); }

void SystemEventLoop::watch(WaitHandle handle) {
  if (handle.valid() && std::find(watched_.begin(), watched_.end(), handle) == watched_.end())
    watched_.push_back(handle);
}

void SystemEventLoop::unwatch(WaitHandle handle) {
  watched_.erase(std::remove(watched_.begin(), watched_.end(), handle), watched_.end());
}

StdRandom::StdRandom() : gen_(std::random_device{}()) {}

std::uint32_t StdRandom::next(std::uint32_t bound) {
  const std::uint32_t v = static_cast<std::uint32_t>(gen_());
  return bound == 0 ? v : v % bound;
}

} // namespace isp
