#include "tools/devsim/sim_hid.h"

#include <algorithm>

#include "package/device_values.h"

namespace isp::devsim {

class SimHidSystem::Device final : public HidDevice {
public:
  Device(SimHidSystem& sys, HidDeviceInfo info) : sys_(&sys), info_(std::move(info)) {}
  ~Device() override {
    if (sys_ != nullptr && sys_->device_ == this) sys_->device_ = nullptr;
  }
  const HidDeviceInfo& info() const override { return info_; }
  std::size_t outputReportLength() const override {
    return Segmented(sys_ == nullptr ? 0 : sys_->engine_.config().type) ? 64 : 133;
  }
  bool writeReport(const std::vector<std::uint8_t>& report) override {
    if (sys_ == nullptr || !alive_) return false;
    sys_->write(report);
    return true;
  }
  void setInputHandler(std::function<void(const std::vector<std::uint8_t>&)> h) override {
    handler_ = std::move(h);
  }
  void input(const std::vector<std::uint8_t>& report) {
    if (alive_ && handler_) handler_(report);
  }
  void detach() { sys_ = nullptr; }
  void gone() { alive_ = false; } // the device left the bus; this object stays dead

private:
  SimHidSystem* sys_;
  HidDeviceInfo info_;
  std::function<void(const std::vector<std::uint8_t>&)> handler_;
  bool alive_ = true;
};

SimHidSystem::SimHidSystem(Engine& engine, Clock& clock) : engine_(engine), clock_(clock) {}

SimHidSystem::~SimHidSystem() {
  if (device_ != nullptr) device_->detach();
}

std::vector<HidDeviceInfo> SimHidSystem::enumerate() {
  pump(clock_.nowMs());
  if (!present_) return {};
  HidDeviceInfo i;
  const std::uint16_t type = engine_.config().type;
  i.path = "sim:" + std::to_string(type);
  i.vendorId = values::kUsbVendorId;
  i.productId = ProductId(type);
  i.product = "Simulated device " + std::to_string(type);
  i.serialNumber = "SIM" + std::to_string(type);
  i.manufacturer = "Simulator";
  return {i};
}

std::unique_ptr<HidDevice> SimHidSystem::open(const HidDeviceInfo& info) {
  pump(clock_.nowMs());
  if (!present_ || info.productId != ProductId(engine_.config().type)) return nullptr;
  if (device_ != nullptr) device_->gone(); // one handle at a time
  auto d = std::make_unique<Device>(*this, info);
  device_ = d.get();
  return d;
}

void SimHidSystem::write(const std::vector<std::uint8_t>& report) {
  written_.push_back(report);
  if (report.size() < 2) return;
  const std::uint32_t now = clock_.nowMs();
  if (!Segmented(engine_.config().type)) {
    // Report ID, then the message; the rest of the report is filler.
    engine_.receiveMessage(std::string(report.begin() + 1, report.end()), now);
    pump(now);
    return;
  }
  // Report ID 1, sequence number (bit 7 on the last), 62 bytes of the message buffer whose
  // first two bytes are the content length.
  if (report[0] != 1 || report.size() < 64) return;
  const std::size_t seq = report[1] & 0x7Fu;
  if (seq == 0) inbound_.clear();
  if (inbound_.size() != 62 * seq) { // a segment went missing: drop the message
    inbound_.clear();
    return;
  }
  inbound_.append(report.begin() + 2, report.begin() + 64);
  if ((report[1] & 0x80u) == 0) return;
  const std::size_t length = static_cast<std::size_t>(static_cast<std::uint8_t>(inbound_[0])) << 8 |
                             static_cast<std::uint8_t>(inbound_[1]);
  std::string content = inbound_.substr(2);
  if (length != 0xFFFF) content.resize(std::min(length, content.size()));
  inbound_.clear();
  engine_.receiveMessage(content, now);
  pump(now);
}

void SimHidSystem::deliver(const std::string& message) {
  if (device_ == nullptr || !present_) return;
  if (!Segmented(engine_.config().type)) {
    const bool small = message.size() <= 32;
    std::vector<std::uint8_t> r(small ? 33 : 133, 0);
    r[0] = small ? 1 : 2;
    std::copy_n(message.begin(), std::min(message.size(), r.size() - 1), r.begin() + 1);
    device_->input(r);
    return;
  }
  std::string buffer;
  buffer += static_cast<char>((message.size() >> 8) & 0xFF);
  buffer += static_cast<char>(message.size() & 0xFF);
  buffer += message.substr(0, 184);
  for (std::size_t seq = 0; seq * 62 < buffer.size(); ++seq) {
    std::vector<std::uint8_t> r(64, 0);
    r[0] = 1;
    const bool last = (seq + 1) * 62 >= buffer.size();
    r[1] = static_cast<std::uint8_t>(seq | (last ? 0x80u : 0u));
    const std::size_t n = std::min<std::size_t>(62, buffer.size() - seq * 62);
    std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(seq * 62), n, r.begin() + 2);
    device_->input(r);
  }
}

void SimHidSystem::changed() {
  if (change_) change_();
}

void SimHidSystem::pump(std::uint32_t now) {
  if (pumping_) return;
  pumping_ = true;
  engine_.runTimers(now);
  auto& out = engine_.output();
  while (!out.empty() && static_cast<std::int32_t>(now - out.front().notBefore) >= 0) {
    const OutByte o = out.front();
    out.pop_front();
    pending_.push_back(static_cast<char>(o.byte));
    if (o.endOfMessage) {
      deliver(pending_);
      pending_.clear();
    }
  }
  if (engine_.reenumerations() != seenReenumerations_ && out.empty()) {
    // Answers already on their way are delivered before it goes.
    seenReenumerations_ = engine_.reenumerations();
    backAt_ = now + engine_.usbAwayMs();
    if (present_) {
      present_ = false;
      if (device_ != nullptr) device_->gone();
      changed();
    }
  }
  if (!present_ && static_cast<std::int32_t>(now - backAt_) >= 0) {
    present_ = true;
    changed();
  }
  pumping_ = false;
}

} // namespace isp::devsim
