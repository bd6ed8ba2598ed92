#include "tools/devsim/sim_hid.h"

#include <algorithm>
#include <cerrno>

#include "package/device_values.h"

namespace isp::devsim {

class SimHidSystem::Device final : public HidDevice {
public:
  Device(SimHidSystem& sys, Node& node, HidDeviceInfo info)
      : sys_(&sys), node_(&node), info_(std::move(info)) {}
  ~Device() override {
    if (sys_ != nullptr && node_->device == this) node_->device = nullptr;
  }
  const HidDeviceInfo& info() const override { return info_; }
  std::size_t outputReportLength(std::uint8_t id) const override {
    return sys_ == nullptr ? 0 : ReportLength(node_->engine->config().type, id);
  }
  bool writeReport(const std::vector<std::uint8_t>& report) override {
    if (sys_ == nullptr || !alive_) return false;
    sys_->write(*node_, report);
    return true;
  }
  std::string writeErrorText() const override { return "No such device"; }
  int writeErrorCode() const override { return ENODEV; }
  bool gone() const override { return !alive_; }
  void setInputHandler(std::function<void(const std::vector<std::uint8_t>&)> h) override {
    handler_ = std::move(h);
  }
  void input(const std::vector<std::uint8_t>& report) {
    if (alive_ && handler_) handler_(report);
  }
  void detach() { sys_ = nullptr; }
  void lost() { alive_ = false; } // the device left the bus; this object stays dead

private:
  SimHidSystem* sys_;
  Node* node_;
  HidDeviceInfo info_;
  std::function<void(const std::vector<std::uint8_t>&)> handler_;
  bool alive_ = true;
};

std::size_t SimHidSystem::ReportLength(std::uint16_t type, std::uint8_t id) {
  if (Segmented(type)) return id == 1 ? 64 : 0;
  if (id == 1) return 33;
  if (id == 2) return 133;
  return 0;
}

SimHidSystem::SimHidSystem(Engine& engine, Clock& clock) : clock_(clock) {
  addDevice(engine, "SIM" + std::to_string(engine.config().type));
}

SimHidSystem::~SimHidSystem() {
  for (auto& n : nodes_)
    if (n->device != nullptr) n->device->detach();
}

void SimHidSystem::addDevice(Engine& engine, std::string serialNumber) {
  auto n = std::make_unique<Node>();
  n->engine = &engine;
  n->path = "/sim/hidraw" + std::to_string(nodes_.size());
  n->serial = std::move(serialNumber);
  nodes_.push_back(std::move(n));
}

void SimHidSystem::denyAccess(std::size_t i, bool never, std::uint32_t afterArrivalMs) {
  nodes_.at(i)->noAccess = never;
  nodes_.at(i)->accessAfterMs = afterArrivalMs;
}

void SimHidSystem::setPlugged(std::size_t i, bool plugged) {
  pull(*nodes_.at(i), !plugged);
  pump(clock_.nowMs());
}

void SimHidSystem::pull(Node& n, bool pulled) {
  n.pulled = pulled;
  if (pulled && n.present) {
    n.present = false;
    if (n.device != nullptr) n.device->lost();
    tell(HidChange::Kind::Left, n.path);
  }
}

std::vector<HidDeviceInfo> SimHidSystem::enumerate() {
  pump(clock_.nowMs());
  std::vector<HidDeviceInfo> list;
  for (const auto& n : nodes_) {
    if (!n->present) continue;
    HidDeviceInfo i;
    const std::uint16_t type = n->engine->config().type;
    i.path = n->path;
    i.vendorId = values::kUsbVendorId;
    i.productId = ProductId(type);
    i.product = "Simulated device " + std::to_string(type);
    i.serialNumber = n->serial;
    i.manufacturer = "Simulator";
    list.push_back(std::move(i));
  }
  return list;
}

std::unique_ptr<HidDevice> SimHidSystem::open(const HidDeviceInfo& info) {
  const std::uint32_t now = clock_.nowMs();
  pump(now);
  openFailure_ = {HidOpenError::Gone, ENOENT, info.path};
  for (const auto& n : nodes_) {
    if (n->path != info.path) continue;
    if (!n->present) return nullptr;
    if (n->noAccess || (n->returned && now - n->arrivedAt < n->accessAfterMs)) {
      openFailure_ = {HidOpenError::NoAccess, EACCES, info.path};
      return nullptr;
    }
    openFailure_ = {};
    if (n->device != nullptr) n->device->lost(); // one handle at a time
    auto d = std::make_unique<Device>(*this, *n, info);
    n->device = d.get();
    return d;
  }
  return nullptr;
}

void SimHidSystem::write(Node& n, const std::vector<std::uint8_t>& report) {
  n.written.push_back(report);
  Engine& engine = *n.engine;
  const std::uint16_t type = engine.config().type;
  // A report of another length than its own reaches the device in pieces it cannot use.
  if (report.empty() || report.size() != ReportLength(type, report[0])) return;
  const std::uint32_t now = clock_.nowMs();
  if (!Segmented(type)) {
    // Report ID, then the message; the rest of the report is filler.
    engine.receiveMessage(std::string(report.begin() + 1, report.end()), now);
    pump(now);
    return;
  }
  // Report ID 1, sequence number (bit 7 on the last), 62 bytes of the message buffer whose
  // first two bytes are the content length.
  const std::size_t seq = report[1] & 0x7Fu;
  if (seq == 0) n.inbound.clear();
  if (n.inbound.size() != 62 * seq) { // a segment went missing: drop the message
    n.inbound.clear();
    return;
  }
  n.inbound.append(report.begin() + 2, report.begin() + 64);
  if ((report[1] & 0x80u) == 0) return;
  const std::size_t length = static_cast<std::size_t>(static_cast<std::uint8_t>(n.inbound[0]))
                                 << 8 |
                             static_cast<std::uint8_t>(n.inbound[1]);
  std::string content = n.inbound.substr(2);
  if (length != 0xFFFF) content.resize(std::min(length, content.size()));
  n.inbound.clear();
  engine.receiveMessage(content, now);
  pump(now);
}

void SimHidSystem::deliver(Node& n, const std::string& message) {
  if (n.device == nullptr || !n.present) return;
  if (!Segmented(n.engine->config().type)) {
    const bool small = message.size() <= 32;
    std::vector<std::uint8_t> r(small ? 33 : 133, 0);
    r[0] = small ? 1 : 2;
    std::copy_n(message.begin(), std::min(message.size(), r.size() - 1), r.begin() + 1);
    n.device->input(r);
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
    const std::size_t k = std::min<std::size_t>(62, buffer.size() - seq * 62);
    std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(seq * 62), k, r.begin() + 2);
    if (n.device == nullptr) return; // a handler closed it
    n.device->input(r);
  }
}

void SimHidSystem::tell(HidChange::Kind kind, const std::string& path) {
  if (change_) change_({kind, path});
}

void SimHidSystem::pumpNode(Node& n, std::uint32_t now) {
  Engine& engine = *n.engine;
  engine.runTimers(now);
  auto& out = engine.output();
  while (!out.empty() && static_cast<std::int32_t>(now - out.front().notBefore) >= 0) {
    const OutByte o = out.front();
    out.pop_front();
    n.pending.push_back(static_cast<char>(o.byte));
    if (o.endOfMessage) {
      deliver(n, n.pending);
      n.pending.clear();
    }
  }
  // A device that hangs up has its cable pulled: it leaves the bus for good.
  if (engine.hungUp() && !n.hangUpSeen) {
    n.hangUpSeen = true;
    if (hangUpPulls_) pull(n, true);
  }
  if (engine.reenumerations() != n.seenReenumerations && out.empty()) {
    // Answers already on their way are delivered before it goes.
    n.seenReenumerations = engine.reenumerations();
    n.backAt = now + (awayMs_ != 0 ? awayMs_ : engine.usbAwayMs());
    if (n.present) {
      n.present = false;
      if (n.device != nullptr) n.device->lost();
      tell(HidChange::Kind::Left, n.path);
    }
  }
  if (!n.present && !n.pulled && static_cast<std::int32_t>(now - n.backAt) >= 0) {
    n.present = true;
    n.returned = true;
    n.arrivedAt = now;
    tell(HidChange::Kind::Arrived, n.path); // the same node as before
  }
}

void SimHidSystem::pump(std::uint32_t now) {
  if (pumping_) return;
  pumping_ = true;
  for (auto& n : nodes_)
    pumpNode(*n, now);
  pumping_ = false;
}

} // namespace isp::devsim
