#include "testsupport/virtual.h"

#include <algorithm>

namespace isp::test {

void VirtualClock::advance(std::uint32_t ms) {
  // Listeners get one call for the whole step, after the new time is set. They must not register
  // further listeners, which could move the vector during this loop.
  now_ += ms;
  for (auto& f : listeners_)
    f(now_);
}

void VirtualEventLoop::processPending() {
  // Each hook leaves the queue before it runs, so it may post others; those run in this same call.
  while (!posted_.empty()) {
    auto f = std::move(posted_.front());
    posted_.pop_front();
    f();
  }
  const std::uint32_t now = clock_.nowMs();
  while (!scheduled_.empty() && static_cast<std::int32_t>(now - scheduled_.begin()->first) >= 0) {
    auto f = std::move(scheduled_.begin()->second);
    scheduled_.erase(scheduled_.begin());
    f();
  }
  // The due ids are gathered first because a callback may add or remove timers. One removed by an
  // earlier callback is skipped below.
  std::vector<TimerId> due;
  // The signed difference survives the wrap of the 32-bit clock: now = 5 and due = 0xFFFFFFFE give
  // 7, which is due.
  for (auto& [id, t] : timers_)
    if (static_cast<std::int32_t>(now - t.due) >= 0) due.push_back(id);
  for (TimerId id : due) {
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    // The next run counts from now, so missed periods are not made up: interval 100, due at 100
    // and now 350 give one call and the next at 450. The callback is copied because it may remove
    // its own timer.
    it->second.due = now + it->second.interval;
    auto callback = it->second.callback;
    callback();
  }
}

void VirtualEventLoop::idle(std::uint32_t maxMs) {
  ++idleCalls_;
  // A wait of 0 still moves the clock 1 ms, or a polling loop would never reach its timeout.
  // Entries already due do not shorten the step.
  std::uint32_t step = maxMs == 0 ? 1u : maxMs;
  const std::uint32_t now = clock_.nowMs();
  for (auto& [id, t] : timers_) {
    const auto left = static_cast<std::int32_t>(t.due - now);
    if (left > 0) step = std::min(step, static_cast<std::uint32_t>(left));
  }
  if (!scheduled_.empty()) {
    const auto left = static_cast<std::int32_t>(scheduled_.begin()->first - now);
    if (left > 0) step = std::min(step, static_cast<std::uint32_t>(left));
  }
  clock_.advance(step);
}

void WakingEventLoop::idle(std::uint32_t maxMs) {
  const std::uint32_t until = untilInput_ ? untilInput_() : maxMs;
  // The wait ends at the expected input if that comes first; an answer of 0 still gives 1 ms.
  inner_.idle(std::max<std::uint32_t>(1, std::min(maxMs, until)));
}

EventLoop::TimerId VirtualEventLoop::addTimer(std::uint32_t intervalMs,
                                              std::function<void()> callback) {
  const TimerId id = nextId_++;
  timers_[id] = Timer{intervalMs, clock_.nowMs() + intervalMs, std::move(callback)};
  return id;
}

std::uint32_t SeqRandom::next(std::uint32_t bound) {
  state_ = state_ * 1664525u + 1013904223u;
  // With a modulus of 2^32 the low bits repeat after short periods, and v % bound depends on them,
  // so the word is rotated to bring higher bits down.
  const std::uint32_t v = state_ >> 8 | state_ << 24;
  return bound == 0 ? v : v % bound;
}

Answer ScriptedUi::messageBox(const std::string& text, BoxKind, unsigned buttons) {
  shown.push_back({"box", text});
  if (!boxAnswers.empty()) {
    const Answer a = boxAnswers.front();
    boxAnswers.pop_front();
    return a;
  }
  // The order decides when several buttons are offered: a box with both No and Cancel is answered
  // No.
  if (buttons & kNo) return Answer::No;
  if (buttons & kCancel) return Answer::Cancel;
  if (buttons & kAbort) return Answer::Abort;
  return Answer::Ok;
}

std::optional<int> ScriptedUi::chooseOne(const std::string& caption, const std::string&,
                                         const std::vector<ChoiceItem>& items, bool,
                                         int preselect) {
  shown.push_back({"one", caption});
  lastOneItems = items;
  lastOnePreselect = preselect;
  if (oneAnswers.empty()) return std::nullopt;
  auto a = oneAnswers.front();
  oneAnswers.pop_front();
  return a;
}

std::optional<std::vector<int>> ScriptedUi::chooseMany(const std::string& caption,
                                                       const std::vector<ChoiceItem>&) {
  shown.push_back({"many", caption});
  if (manyAnswers.empty()) return std::nullopt;
  auto a = manyAnswers.front();
  manyAnswers.pop_front();
  return a;
}

void ScriptedUi::showText(const std::string& caption, const std::string& text) {
  shown.push_back({"text", caption + "\n" + text});
}

std::optional<std::string> ScriptedUi::inputBox(const std::string& caption,
                                                const std::string& prompt, const std::string&) {
  shown.push_back({"input", caption + ": " + prompt});
  if (inputAnswers.empty()) return std::nullopt;
  auto a = inputAnswers.front();
  inputAnswers.pop_front();
  return a;
}

bool ScriptedUi::showPortDialog(PortDialog& dialog) {
  shown.push_back({"port", ""});
  if (onPortDialog) onPortDialog(dialog);
  if (portAnswers.empty()) return false;
  const bool a = portAnswers.front();
  portAnswers.pop_front();
  return a;
}

std::size_t ScriptedUi::count(const std::string& kind) const {
  return static_cast<std::size_t>(
      std::count_if(shown.begin(), shown.end(), [&](const Shown& s) { return s.kind == kind; }));
}

} // namespace isp::test
