#pragma once
// A simulated device inside the process, for `isp-gui --screenshot` and the window's tests:
// firmware packed into a temporary executable, the simulator on port COM1, and time that moves
// only while the run waits, so that a whole run takes a fraction of a second and goes the same
// way every time.
#include <QTemporaryDir>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/events.h"
#include "platform/hid.h"
#include "platform/system.h"
#include "platform/tcp.h"
#include "tools/devsim/engine.h"
#include "tools/devsim/sim_serial.h"

namespace isp::gui {

// Time that passes only when a wait or a sleep asks for it.
class SteppedClock final : public Clock {
public:
  explicit SteppedClock(std::uint32_t start = 1000) : now_(start) {}
  std::uint32_t nowMs() override { return now_; }
  void sleepMs(std::uint32_t ms) override { advance(ms); }
  void advance(std::uint32_t ms);
  void onAdvance(std::function<void(std::uint32_t)> f) { onAdvance_ = std::move(f); }

private:
  std::uint32_t now_;
  std::function<void(std::uint32_t)> onAdvance_;
};

// Events on the stepped clock: idle() moves time on to the next due timer, at most maxMs.
class SteppedEventLoop final : public EventLoop {
public:
  explicit SteppedEventLoop(SteppedClock& clock) : clock_(clock) {}
  void processPending() override;
  void idle(std::uint32_t maxMs) override;
  TimerId addTimer(std::uint32_t intervalMs, std::function<void()> callback) override;
  void removeTimer(TimerId id) override { timers_.erase(id); }
  void watch(WaitHandle) override {}
  void unwatch(WaitHandle) override {}

private:
  struct Timer {
    std::uint32_t interval;
    std::uint32_t due;
    std::function<void()> callback;
  };
  SteppedClock& clock_;
  std::map<TimerId, Timer> timers_;
  TimerId nextId_ = 1;
};

class NoHid final : public HidSystem {
public:
  std::vector<HidDeviceInfo> enumerate() override { return {}; }
  std::unique_ptr<HidDevice> open(const HidDeviceInfo&) override { return nullptr; }
  void setChangeHandler(std::function<void(const HidChange&)>) override {}
};

// No network on the bench: every host is unknown.
class NoTcp final : public TcpSystem {
public:
  std::unique_ptr<TcpConnection> connect(const std::string&, std::uint16_t) override {
    return nullptr;
  }
};

// The simulated device's port behind a USB adapter that can be pulled out: once unplugged the
// port is gone from the list and does not open, as a real adapter's.
class Unpluggable final : public SerialSystem {
public:
  explicit Unpluggable(SerialSystem& inner) : inner_(inner) {}
  void unplug() { gone_ = true; }
  std::vector<std::string> listPorts() override {
    return gone_ ? std::vector<std::string>{} : inner_.listPorts();
  }
  std::unique_ptr<SerialLine> open(const std::string& name, std::uint32_t baud,
                                   Parity parity) override {
    failure_ = gone_ ? name + " is not there (its adapter is unplugged)" : std::string();
    return gone_ ? nullptr : inner_.open(name, baud, parity);
  }
  std::string lastOpenFailure() const override { return failure_; }

private:
  SerialSystem& inner_;
  bool gone_ = false;
  std::string failure_;
};

using Bytes = std::vector<std::uint8_t>;

// The demonstration: a control panel (type 19) holding firmware 6.15 in region W, and the
// executable carrying 6.20 for it.
Bytes DemoImage();
devsim::DeviceConfig DemoDevice();

class SimBench {
public:
  // images: the packages of the executable; an empty list packs none.
  SimBench(devsim::DeviceConfig device, const std::vector<Bytes>& images);
  SimBench(const SimBench&) = delete;
  SimBench& operator=(const SimBench&) = delete;

  // Empty when the temporary executable could not be written.
  const std::string& executablePath() const { return executablePath_; }
  bool ready() const { return !executablePath_.empty(); }

  SteppedClock clock;
  SteppedEventLoop events{clock};
  StdRandom random{7};
  devsim::Engine engine;
  devsim::SimSerialSystem serial;
  Unpluggable adapter{serial}; // the port the tool sees
  NoHid hid;
  NoTcp tcp;

private:
  QTemporaryDir dir_;
  std::string executablePath_;
};

} // namespace isp::gui
