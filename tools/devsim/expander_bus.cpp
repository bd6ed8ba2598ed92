#include "tools/devsim/expander_bus.h"

#include <algorithm>
#include <stdexcept>

namespace isp::devsim {
namespace {

std::uint64_t ByteUs(const LineSetting& s) {
  const std::uint64_t bits = s.parity == Parity::None ? 10u : 11u;
  return bits * 1000000u / std::max<std::uint32_t>(s.baud, 1u);
}

} // namespace

ExpanderBus::ExpanderBus(const std::vector<DeviceConfig>& expanders, std::uint32_t seed)
    : rng_(seed) {
  if (expanders.empty()) throw std::invalid_argument("a bus needs at least one expander");
  for (const DeviceConfig& d : expanders) {
    engines_.push_back(std::make_unique<Engine>(d));
    latencyUs_.push_back(std::uniform_int_distribution<std::uint32_t>(0, kLatencySpreadUs)(rng_));
  }
  uartFreeUs_.assign(engines_.size(), 0);
}

bool ExpanderBus::hears(const LineSetting& setting) {
  bool heard = false;
  // The call stands left of || so that it runs even after another engine has heard: hears() may
  // switch an engine's speed, and none may be skipped.
  for (auto& e : engines_)
    heard = e->hears(setting) || heard;
  return heard;
}

std::uint64_t ExpanderBus::advance(std::uint32_t now) {
  if (!clockStarted_) {
    clockStarted_ = true;
    lastMs_ = now;
    nowUs_ = std::uint64_t{now} * 1000u;
  }
  const auto diff = static_cast<std::int32_t>(now - lastMs_);
  if (diff > 0) {
    nowUs_ += static_cast<std::uint64_t>(diff) * 1000u;
    lastMs_ = now;
  }
  return nowUs_;
}

void ExpanderBus::receive(std::uint8_t b, std::uint32_t now) {
  advance(now);
  for (auto& e : engines_)
    e->receive(b, now);
  collect();
  release();
}

void ExpanderBus::connected(std::uint32_t now) {
  advance(now);
  for (auto& e : engines_)
    e->connected(now);
  collect();
  release();
}

std::optional<std::uint32_t> ExpanderBus::nextTimer() const {
  std::optional<std::uint32_t> next;
  for (const auto& e : engines_)
    if (const auto t = e->nextTimer(); t && (!next || static_cast<std::int32_t>(*t - *next) < 0))
      next = t;
  if (!pending_.empty()) {
    // The first group of answers goes on once nothing can run into it any more: at its end.
    std::uint64_t end = pending_.front().endUs();
    for (const Burst& b : pending_)
      if (b.startUs < end) end = std::max(end, b.endUs());
    const std::uint64_t ahead = end > nowUs_ ? end - nowUs_ : 0;
    const auto at = static_cast<std::uint32_t>(lastMs_ + (ahead + 999u) / 1000u);
    if (!next || static_cast<std::int32_t>(at - *next) < 0) next = at;
  }
  return next;
}

void ExpanderBus::runTimers(std::uint32_t now) {
  advance(now);
  for (auto& e : engines_)
    e->runTimers(now);
  collect();
  release();
}

void ExpanderBus::powerCycle(std::uint32_t now) {
  advance(now);
  for (auto& e : engines_)
    e->powerCycle(now);
  collect();
  release();
}

bool ExpanderBus::hungUp() const {
  return std::any_of(engines_.begin(), engines_.end(), [](const auto& e) { return e->hungUp(); });
}

void ExpanderBus::collect() {
  std::uniform_int_distribution<std::uint32_t> jitter(0, kJitterUs);
  for (std::size_t i = 0; i < engines_.size(); ++i) {
    auto& out = engines_[i]->output();
    while (!out.empty()) {
      // One answer: the bytes sent together; the transmitter sends them back to back, after the
      // firmware's latency and after whatever it is still sending.
      Burst b;
      b.from = i;
      const std::uint32_t notBefore = out.front().notBefore;
      while (!out.empty() && out.front().notBefore == notBefore) {
        b.bytes.push_back(out.front());
        out.pop_front();
      }
      b.byteUs = ByteUs(b.bytes.front().setting);
      const auto diff = static_cast<std::int64_t>(static_cast<std::int32_t>(notBefore - lastMs_));
      const std::int64_t due = static_cast<std::int64_t>(nowUs_) + diff * 1000 +
                               static_cast<std::int64_t>(latencyUs_[i] + jitter(rng_));
      b.startUs = std::max<std::uint64_t>(
          static_cast<std::uint64_t>(std::max<std::int64_t>(due, 0)), uartFreeUs_[i]);
      uartFreeUs_[i] = b.endUs();
      pending_.push_back(std::move(b));
    }
  }
  std::stable_sort(pending_.begin(), pending_.end(),
                   [](const Burst& a, const Burst& b) { return a.startUs < b.startUs; });
}

void ExpanderBus::release() {
  // Groups of answers that overlap, one after the other; a group is done once the line is past
  // its end, since every answer still to come starts now or later.
  while (!pending_.empty()) {
    std::size_t n = 1;
    std::uint64_t end = pending_.front().endUs();
    while (n < pending_.size() && pending_[n].startUs < end)
      end = std::max(end, pending_[n++].endUs());
    if (end > nowUs_) return;
    std::vector<Burst> group(std::make_move_iterator(pending_.begin()),
                             std::make_move_iterator(pending_.begin() + static_cast<long>(n)));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
    if (group.size() == 1) {
      const Burst& b = group.front();
      for (std::size_t k = 0; k < b.bytes.size(); ++k)
        emit(b.bytes[k].byte, b.startUs + k * b.byteUs, b.bytes[k].setting,
             k + 1 == b.bytes.size());
    } else {
      collide(group);
    }
  }
}

void ExpanderBus::collide(const std::vector<Burst>& group) {
  ++collisions_;
  // Every byte on the line with its time; a byte another driver's byte overlaps is hit.
  struct Slot {
    std::uint64_t startUs, endUs;
    std::uint8_t byte;
    std::size_t burst;
    bool hit;
  };
  std::vector<Slot> slots;
  for (std::size_t g = 0; g < group.size(); ++g)
    for (std::size_t k = 0; k < group[g].bytes.size(); ++k) {
      const std::uint64_t s = group[g].startUs + k * group[g].byteUs;
      slots.push_back({s, s + group[g].byteUs, group[g].bytes[k].byte, g, false});
    }
  for (std::size_t a = 0; a < slots.size(); ++a)
    for (std::size_t b = a + 1; b < slots.size(); ++b)
      if (slots[a].burst != slots[b].burst && slots[a].startUs < slots[b].endUs &&
          slots[b].startUs < slots[a].endUs)
        slots[a].hit = slots[b].hit = true;
  std::stable_sort(slots.begin(), slots.end(),
                   [](const Slot& a, const Slot& b) { return a.startUs < b.startUs; });

  struct Out {
    std::uint64_t atUs;
    std::uint8_t byte;
  };
  std::vector<Out> line;
  const std::uint64_t byteUs = group.front().byteUs;
  // Start bits within a quarter of a bit of each other: every bit is sampled where both
  // drivers hold it.
  const std::uint64_t together = byteUs / 40u;
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::uniform_int_distribution<int> anyByte(0, 255);
  for (std::size_t i = 0; i < slots.size();) {
    if (!slots[i].hit) {
      line.push_back({slots[i].startUs, slots[i].byte});
      ++i;
      continue;
    }
    // A stretch where drivers fought, up to where the line is one driver's again.
    std::size_t j = i;
    std::uint64_t end = slots[i].endUs;
    bool aligned = true;
    while (j < slots.size() && slots[j].hit && slots[j].startUs <= end) {
      end = std::max(end, slots[j].endUs);
      ++j;
    }
    for (std::size_t a = i; a < j && aligned; ++a)
      for (std::size_t b = a + 1; b < j && aligned; ++b)
        if (slots[a].burst != slots[b].burst && slots[a].startUs < slots[b].endUs &&
            slots[b].startUs < slots[a].endUs)
          aligned = (slots[b].startUs - slots[a].startUs) <= together &&
                    group[slots[a].burst].byteUs == group[slots[b].burst].byteUs;
    if (aligned) {
      // Bits in step: the dominant low level wins, byte by byte.
      for (std::size_t a = i; a < j;) {
        std::uint8_t v = slots[a].byte;
        std::size_t b = a + 1;
        for (; b < j && slots[b].startUs - slots[a].startUs <= together; ++b)
          v = static_cast<std::uint8_t>(v & slots[b].byte);
        line.push_back({slots[a].startUs, v});
        a = b;
      }
    } else {
      // Start bits out of step: the receiver frames what it can. Framing errors read as stray
      // values, a long low stretch as a break (0x00), and a byte is lost or one added where it
      // takes a data bit for a start bit.
      const std::uint64_t span = end - slots[i].startUs;
      auto count = static_cast<std::int64_t>((span + byteUs / 2) / byteUs);
      const double r = chance(rng_);
      count += r < 0.2 ? -1 : r < 0.4 ? 1 : 0;
      count = std::max<std::int64_t>(count, 0);
      for (std::int64_t k = 0; k < count; ++k) {
        const std::uint64_t at = slots[i].startUs + span * static_cast<std::uint64_t>(k) /
                                                        static_cast<std::uint64_t>(count);
        line.push_back(
            {at, chance(rng_) < 0.15 ? std::uint8_t{0} : static_cast<std::uint8_t>(anyByte(rng_))});
      }
    }
    i = j;
  }
  std::stable_sort(line.begin(), line.end(),
                   [](const Out& a, const Out& b) { return a.atUs < b.atUs; });
  const LineSetting setting = group.front().bytes.front().setting;
  for (std::size_t k = 0; k < line.size(); ++k)
    emit(line[k].byte, line[k].atUs, setting, k + 1 == line.size());
}

void ExpanderBus::emit(std::uint8_t byte, std::uint64_t atUs, const LineSetting& setting,
                       bool last) {
  // In device time: the transport lets it leave from then on.
  const auto behind = static_cast<std::int64_t>(nowUs_) - static_cast<std::int64_t>(atUs);
  const std::int64_t msBehind = behind > 0 ? (behind + 999) / 1000 : -((-behind) / 1000);
  out_.push_back({byte, static_cast<std::uint32_t>(lastMs_ - static_cast<std::uint32_t>(msBehind)),
                  setting, last});
}

} // namespace isp::devsim
