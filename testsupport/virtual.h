#pragma once
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/events.h"
#include "platform/random.h"
#include "platform/ui.h"

namespace isp::test {

// Time that moves only when told to: sleeps and idle waits advance it, so timeouts of many
// seconds run in microseconds and exactly.
class VirtualClock final : public Clock {
public:
  explicit VirtualClock(std::uint32_t start = 0) : now_(start) {}
  std::uint32_t nowMs() override { return now_; }
  void sleepMs(std::uint32_t ms) override { advance(ms); }
  void advance(std::uint32_t ms);
  // Called after every advance with the new time (a simulated device runs here).
  void onAdvance(std::function<void(std::uint32_t)> f) { listeners_.push_back(std::move(f)); }

private:
  std::uint32_t now_;
  std::vector<std::function<void(std::uint32_t)>> listeners_;
};

// Event loop on a virtual clock. idle() advances the clock by at most its argument, stopping
// early at the next due timer or hook. Hooks queued with post() run at the next processPending().
class VirtualEventLoop final : public EventLoop {
public:
  explicit VirtualEventLoop(VirtualClock& clock) : clock_(clock) {}
  void processPending() override;
  void idle(std::uint32_t maxMs) override;
  TimerId addTimer(std::uint32_t intervalMs, std::function<void()> callback) override;
  void removeTimer(TimerId id) override { timers_.erase(id); }
  void watch(WaitHandle) override {}
  void unwatch(WaitHandle) override {}
  // Runs f once from the next processPending() (a user pressing Stop, say).
  void post(std::function<void()> f) { posted_.push_back(std::move(f)); }
  // Runs f from processPending() once the clock has reached atMs.
  void at(std::uint32_t atMs, std::function<void()> f) { scheduled_.emplace(atMs, std::move(f)); }
  std::uint64_t idleCalls() const { return idleCalls_; }

private:
  struct Timer {
    std::uint32_t interval;
    std::uint32_t due;
    std::function<void()> callback;
  };
  VirtualClock& clock_;
  std::map<TimerId, Timer> timers_;
  std::deque<std::function<void()>> posted_;
  std::multimap<std::uint32_t, std::function<void()>> scheduled_;
  TimerId nextId_ = 1;
  std::uint64_t idleCalls_ = 0;
};

// A virtual loop that wakes on input as the real one does, so the tool's waits sleep in slices
// instead of single milliseconds: seconds of line time take tens of steps, not thousands. Input
// must only arrive when untilInput() says (the default: only on the tool's own writes, which
// never happen during an idle). Each idle still moves the clock at least a millisecond.
class WakingEventLoop final : public EventLoop {
public:
  explicit WakingEventLoop(VirtualEventLoop& inner,
                           std::function<std::uint32_t()> untilInput = nullptr)
      : inner_(inner), untilInput_(std::move(untilInput)) {}
  void processPending() override { inner_.processPending(); }
  void idle(std::uint32_t maxMs) override;
  bool idleWakesOnInput() const override { return true; }
  TimerId addTimer(std::uint32_t intervalMs, std::function<void()> callback) override {
    return inner_.addTimer(intervalMs, std::move(callback));
  }
  void removeTimer(TimerId id) override { inner_.removeTimer(id); }
  void watch(WaitHandle) override {}
  void unwatch(WaitHandle) override {}

private:
  VirtualEventLoop& inner_;
  std::function<std::uint32_t()> untilInput_;
};

// Repeatable random numbers: a linear congruential sequence from a seed.
class SeqRandom final : public Random {
public:
  explicit SeqRandom(std::uint32_t seed = 1) : state_(seed) {}
  std::uint32_t next(std::uint32_t bound) override;

private:
  std::uint32_t state_;
};

// A user interface that answers from a script and records what it was shown. Unscripted
// questions get the default answer (No / Cancel), so a test never hangs on a dialog.
class ScriptedUi final : public UserInterface {
public:
  struct Shown {
    std::string kind; // "box", "one", "many", "text", "input", "port"
    std::string text;
  };
  std::deque<Answer> boxAnswers;
  std::deque<std::optional<int>> oneAnswers;
  std::deque<std::optional<std::vector<int>>> manyAnswers;
  std::deque<std::optional<std::string>> inputAnswers;
  std::deque<bool> portAnswers;
  // Acts on the port dialog before its answer is taken (ticks boxes, picks a port).
  std::function<void(PortDialog&)> onPortDialog;
  std::vector<Shown> shown;
  std::vector<ChoiceItem> lastOneItems; // offered by the last single choice
  int lastOnePreselect = -1;            // and its preselected row
  std::string title;
  bool terminated = false;
  bool attended = true; // canAsk(): a person answers the unscripted calls too

  Answer messageBox(const std::string& text, BoxKind kind, unsigned buttons) override;
  std::optional<int> chooseOne(const std::string& caption, const std::string& info,
                               const std::vector<ChoiceItem>& items, bool sorted,
                               int preselect) override;
  std::optional<std::vector<int>> chooseMany(const std::string& caption,
                                             const std::vector<ChoiceItem>& items) override;
  void showText(const std::string& caption, const std::string& text) override;
  std::optional<std::string> inputBox(const std::string& caption, const std::string& prompt,
                                      const std::string& preset) override;
  bool showPortDialog(PortDialog& dialog) override;
  void setTitle(const std::string& t) override { title = t; }
  void terminate() override { terminated = true; }
  bool canAsk() const override { return attended; }

  std::size_t count(const std::string& kind) const;
};

} // namespace isp::test
