/*
 * Lets several engines act as one peer on a shared line. Input, timers and power cycles go to each
 * engine in turn, and after each of these merge() drains the engines' own queues into the single
 * out_ queue that the transport empties. The engines know nothing of each other; their answers
 * meet only in merge().
 */
#include "tools/devsim/expander_bus.h"

#include <algorithm>
#include <stdexcept>

namespace isp::devsim {

ExpanderBus::ExpanderBus(const std::vector<DeviceConfig>& expanders) {
  // line() and memory() read the front engine unchecked, so an empty bus must be refused here.
  if (expanders.empty()) throw std::invalid_argument("a bus needs at least one expander");
  for (const DeviceConfig& d : expanders)
    engines_.push_back(std::make_unique<Engine>(d));
}

bool ExpanderBus::hears(const LineSetting& setting) {
  bool heard = false;
  // The call stands left of || so that it runs even after another engine has heard: hears() may
  // switch an engine's speed, and none may be skipped.
  for (auto& e : engines_)
    heard = e->hears(setting) || heard;
  return heard;
}

void ExpanderBus::receive(std::uint8_t b, std::uint32_t now) {
  for (auto& e : engines_)
    e->receive(b, now);
  merge();
}

std::optional<std::uint32_t> ExpanderBus::nextTimer() const {
  std::optional<std::uint32_t> next;
  // The signed difference keeps the order across the wrap of the 32-bit clock: 5 counts as later
  // than 0xFFFFFFF0, since the difference is 21.
  for (const auto& e : engines_)
    if (const auto t = e->nextTimer(); t && (!next || static_cast<std::int32_t>(*t - *next) < 0))
      next = t;
  return next;
}

void ExpanderBus::runTimers(std::uint32_t now) {
  for (auto& e : engines_)
    e->runTimers(now);
  merge();
}

void ExpanderBus::powerCycle(std::uint32_t now) {
  for (auto& e : engines_)
    e->powerCycle(now);
  merge();
}

bool ExpanderBus::hungUp() const {
  return std::any_of(engines_.begin(), engines_.end(), [](const auto& e) { return e->hungUp(); });
}

void ExpanderBus::merge() {
  // What the expanders sent, as bursts by the moment they start; bursts of different
  // expanders that start together are driven together.
  std::vector<std::pair<std::uint32_t, std::vector<OutByte>>> bursts;
  for (auto& e : engines_) {
    std::vector<std::pair<std::uint32_t, std::vector<OutByte>>> own;
    auto& out = e->output();
    while (!out.empty()) {
      const OutByte o = out.front();
      out.pop_front();
      if (own.empty() || own.back().first != o.notBefore) own.push_back({o.notBefore, {}});
      own.back().second.push_back(o);
    }
    for (auto& [start, bytes] : own) {
      auto same = std::find_if(bursts.begin(), bursts.end(),
                               [start = start](const auto& b) { return b.first == start; });
      if (same == bursts.end()) {
        bursts.emplace_back(start, std::move(bytes));
        continue;
      }
      auto& into = same->second;
      // 0x35 and 0x53 driven together leave 0x11; the tail of a longer answer passes unaltered.
      for (std::size_t k = 0; k < bytes.size(); ++k) {
        if (k < into.size())
          into[k].byte = static_cast<std::uint8_t>(into[k].byte & bytes[k].byte);
        else
          into.push_back(bytes[k]);
      }
    }
  }
  std::stable_sort(bursts.begin(), bursts.end(), [](const auto& a, const auto& b) {
    return static_cast<std::int32_t>(a.first - b.first) < 0;
  });
  for (auto& b : bursts)
    out_.insert(out_.end(), b.second.begin(), b.second.end());
}

} // namespace isp::devsim
