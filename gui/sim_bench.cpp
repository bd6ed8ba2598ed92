/*
 * Supplies a demonstration device with its firmware, and a clock and event loop in which time
 * moves only on request. A wait in idle() advances the clock, the clock pumps the simulated serial
 * port, and the next processPending() calls the timers that have come due.
 */
#include "gui/sim_bench.h"

#include <fstream>

#include "package/container.h"
#include "package/sample_image.h"

namespace isp::gui {

namespace {

Bytes DemoFirmware(const std::string& version, std::uint32_t seed) {
  SampleImageSpec spec;
  spec.imageLength = 0x1947;
  spec.kind = 3;
  spec.code = 19;
  spec.version = version;
  spec.description = "DEMO CONTROL PANEL";
  spec.seed = seed;
  return MakeSampleImage(spec);
}

} // namespace

void SteppedClock::advance(std::uint32_t ms) {
  now_ += ms;
  if (onAdvance_) onAdvance_(now_);
}

void SteppedEventLoop::processPending() {
  const std::uint32_t now = clock_.nowMs();
  // Due ids are gathered first, because a callback may add or remove timers while the map would
  // still be walked.
  std::vector<TimerId> due;
  for (auto& [id, t] : timers_)
    if (static_cast<std::int32_t>(now - t.due) >= 0) due.push_back(id);
  for (TimerId id : due) {
    auto it = timers_.find(id);
    if (it == timers_.end()) continue; // removed by an earlier callback
    // Counted from now, so a late timer fires once and missed beats are dropped.
    it->second.due = now + it->second.interval;
    // A copy, since the callback may remove its own timer and destroy the stored function while it
    // runs.
    auto callback = it->second.callback;
    callback();
  }
}

void SteppedEventLoop::idle(std::uint32_t maxMs) {
  // At least 1 ms, so a waiting loop makes progress. With maxMs 50 and a timer due in 20 ms the
  // step is 20.
  std::uint32_t step = maxMs == 0 ? 1u : maxMs;
  const std::uint32_t now = clock_.nowMs();
  for (auto& [id, t] : timers_) {
    const auto left = static_cast<std::int32_t>(t.due - now);
    if (left > 0) step = std::min(step, static_cast<std::uint32_t>(left));
  }
  clock_.advance(step);
}

EventLoop::TimerId SteppedEventLoop::addTimer(std::uint32_t intervalMs,
                                              std::function<void()> callback) {
  const TimerId id = nextId_++;
  timers_[id] = Timer{intervalMs, clock_.nowMs() + intervalMs, std::move(callback)};
  return id;
}

Bytes DemoImage() { return DemoFirmware("6.20", 1); }

devsim::DeviceConfig DemoDevice() {
  devsim::DeviceConfig d;
  d.type = 19;
  d.format = 0x1947;
  d.memory = DemoFirmware("6.15", 7);
  d.region = {0x01, 0, 0, 0, 0, 0, 0, 0}; // region W
  return d;
}

SimBench::SimBench(devsim::DeviceConfig device, const std::vector<Bytes>& images)
    : engine(std::move(device)), serial(engine, clock, "COM1") {
  clock.onAdvance([this](std::uint32_t now) { serial.pump(now); });
  if (!dir_.isValid()) return;
  const std::string path = dir_.filePath("isp").toStdString();
  const Bytes stub(64, 0x90);
  const Bytes packed = images.empty() ? stub : AppendPackages(stub, images);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(packed.data()),
            static_cast<std::streamsize>(packed.size()));
  out.close();
  // Set only after a successful close, so ready() stays false if any write failed.
  if (!out.fail()) executablePath_ = path;
}

} // namespace isp::gui
