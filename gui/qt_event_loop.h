#pragma once
// The event loop of the window: timers, input sources and waits come from an inner loop (real
// time on the system, or the stepped time of the simulated bench), and every processPending()
// also processes the window's pending messages. A run on the user-interface thread therefore
// keeps the window painted and answering, Stop among it, while it waits for the device.
#include <QTimer>

#include <functional>

#include "platform/events.h"

namespace isp::gui {

class QtEventLoop final : public EventLoop {
public:
  explicit QtEventLoop(EventLoop& inner);
  QtEventLoop(const QtEventLoop&) = delete;
  QtEventLoop& operator=(const QtEventLoop&) = delete;

  void processPending() override;
  void idle(std::uint32_t maxMs) override { inner_.idle(maxMs); }
  bool idleWakesOnInput() const override { return inner_.idleWakesOnInput(); }
  TimerId addTimer(std::uint32_t intervalMs, std::function<void()> callback) override {
    return inner_.addTimer(intervalMs, std::move(callback));
  }
  void removeTimer(TimerId id) override { inner_.removeTimer(id); }
  void watch(WaitHandle handle) override { inner_.watch(handle); }
  void unwatch(WaitHandle handle) override { inner_.unwatch(handle); }

  // Runs before the window's messages at every processPending() (the window brings its
  // controls up to date with the logic here, so that they paint in their new state).
  void setPendingHook(std::function<void()> hook) { hook_ = std::move(hook); }

private:
  EventLoop& inner_;
  std::function<void()> hook_;
  // Fires the inner loop's timers (the 500 ms keep-alive) while nothing runs and the window
  // sits in its own message loop.
  QTimer pump_;
};

} // namespace isp::gui
