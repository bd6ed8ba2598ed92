#include "tools/devsim/sim_serial.h"

#include <algorithm>

namespace isp::devsim {

class SimSerialSystem::Line final : public SerialLine {
public:
  explicit Line(SimSerialSystem& sys) : sys_(&sys) {}
  ~Line() override {
    if (sys_ != nullptr) {
      sys_->open_ = false;
      sys_->line_ = nullptr;
      sys_->rx_.clear();
    }
  }
  bool configure(std::uint32_t baud, Parity parity) override {
    if (sys_ == nullptr || baud == 0) return false;
    sys_->pump(sys_->clock_.nowMs());
    sys_->host_ = {baud, parity};
    return true;
  }
  std::size_t write(const std::uint8_t* data, std::size_t size) override {
    return sys_ == nullptr ? 0 : sys_->write(data, size);
  }
  bool readByte(std::uint8_t& b) override { return sys_ != nullptr && sys_->readByte(b); }
  void setDtr(bool on) override {
    if (sys_ != nullptr) sys_->dtr_ = on;
  }
  void setRts(bool on) override {
    if (sys_ != nullptr) sys_->rts_ = on;
  }
  bool cts() override { return sys_ != nullptr; }
  bool hungUp() const override { return sys_ == nullptr; }
  void detach() { sys_ = nullptr; }
  void gone() { sys_ = nullptr; } // the port left: this handle stays dead

private:
  SimSerialSystem* sys_;
};

SimSerialSystem::SimSerialSystem(LinePeer& engine, Clock& clock, std::string portName)
    : engine_(engine), clock_(clock), name_(std::move(portName)) {
  lastMs_ = clock_.nowMs();
  nowUs_ = static_cast<std::uint64_t>(lastMs_) * 1000u;
  engine_.connected(lastMs_);
}

SimSerialSystem::~SimSerialSystem() {
  if (line_ != nullptr) line_->detach();
}

std::vector<std::string> SimSerialSystem::listPorts() {
  pump(clock_.nowMs());
  if (!present_) return {};
  return {name_};
}

std::unique_ptr<SerialLine> SimSerialSystem::open(const std::string& name, std::uint32_t baud,
                                                  Parity parity) {
  pump(clock_.nowMs());
  if (name != name_ || open_ || baud == 0 || !present_) return nullptr;
  open_ = true;
  host_ = {baud, parity};
  dtr_ = rts_ = false;
  rx_.clear();
  auto line = std::make_unique<Line>(*this);
  line_ = line.get();
  return line;
}

std::uint64_t SimSerialSystem::extend(std::uint32_t nowMs) {
  nowUs_ += static_cast<std::uint64_t>(static_cast<std::uint32_t>(nowMs - lastMs_)) * 1000u;
  lastMs_ = nowMs;
  return nowUs_;
}

std::uint64_t SimSerialSystem::byteUs(const LineSetting& s) {
  const std::uint64_t bits = s.parity == Parity::None ? 10u : 11u;
  return bits * 1000000u / std::max<std::uint32_t>(s.baud, 1u);
}

void SimSerialSystem::collectOutput() {
  auto& out = engine_.output();
  while (!out.empty()) {
    const OutByte o = out.front();
    out.pop_front();
    // notBefore may lie in the past of now: the byte that caused it arrived earlier.
    const auto diff = static_cast<std::int32_t>(o.notBefore - lastMs_);
    const std::int64_t at = static_cast<std::int64_t>(nowUs_) + std::int64_t{diff} * 1000;
    const std::uint64_t ready = std::max<std::uint64_t>(
        static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0)), freeToHostUs_);
    freeToHostUs_ = ready + byteUs(o.setting);
    toHost_.push_back({o.byte, freeToHostUs_, o.setting});
  }
}

void SimSerialSystem::pump(std::uint32_t nowMs) {
  if (pumping_) return;
  pumping_ = true;
  const std::uint64_t now = extend(nowMs);
  // Device time in ms for an instant in the past of now.
  auto msAt = [&](std::uint64_t us) {
    return static_cast<std::uint32_t>(nowMs - static_cast<std::uint32_t>((now - us) / 1000u));
  };
  for (;;) {
    collectOutput();
    const auto timer = engine_.nextTimer();
    const bool timerDue = timer && static_cast<std::int32_t>(nowMs - *timer) >= 0;
    const std::uint64_t timerUs =
        timerDue ? now - static_cast<std::uint32_t>(nowMs - *timer) * 1000ull : 0;
    const bool byteDue = !toDevice_.empty() && toDevice_.front().arriveUs <= now;
    if (!timerDue && !byteDue) break;
    if (byteDue && (!timerDue || toDevice_.front().arriveUs <= timerUs)) {
      Wire w = toDevice_.front();
      toDevice_.pop_front();
      if (!engine_.hears(w.setting)) {
        w.byte = Garble(w.byte);
        ++garbledIn_;
      }
      engine_.receive(w.byte, msAt(w.arriveUs));
    } else {
      engine_.runTimers(*timer);
    }
  }
  while (!toHost_.empty() && toHost_.front().arriveUs <= now) {
    const Wire w = toHost_.front();
    toHost_.pop_front();
    if (open_) rx_.push_back(w.setting == host_ ? w.byte : Garble(w.byte));
  }
  const bool unplug = engine_.hungUp() && !unplugged_;
  if (unplug) { // for good: the port never comes back
    unplugged_ = true;
    unpluggedMs_ = nowMs;
  }
  if (unplug || engine_.reenumerations() != seenReenumerations_) {
    // The port vanishes with whatever was on its way; an open handle stays dead.
    seenReenumerations_ = engine_.reenumerations();
    present_ = false;
    backAt_ = nowMs + kAwayMs;
    toDevice_.clear();
    toHost_.clear();
    rx_.clear();
    if (line_ != nullptr) {
      line_->gone();
      line_ = nullptr;
    }
    open_ = false;
  }
  if (!present_ && !unplugged_ && static_cast<std::int32_t>(nowMs - backAt_) >= 0) present_ = true;
  pumping_ = false;
}

std::size_t SimSerialSystem::write(const std::uint8_t* data, std::size_t size) {
  pump(clock_.nowMs());
  for (std::size_t i = 0; i < size; ++i) {
    freeToDeviceUs_ = std::max(freeToDeviceUs_, nowUs_) + byteUs(host_);
    toDevice_.push_back({data[i], freeToDeviceUs_, host_});
    log_.push_back(static_cast<char>(data[i]));
  }
  fromHost_ += size;
  return size;
}

bool SimSerialSystem::readByte(std::uint8_t& b) {
  pump(clock_.nowMs());
  if (rx_.empty()) return false;
  b = rx_.front();
  rx_.pop_front();
  lastReadMs_ = clock_.nowMs();
  return true;
}

} // namespace isp::devsim
