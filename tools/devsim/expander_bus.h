#pragma once
// Several expanders on one RS-485 line: every byte the tool sends reaches each of them, and
// their answers share the line. Each expander's firmware answers after a latency of its own,
// so answers to one broadcast query start at slightly different moments, and a late answer runs
// into an earlier one. Where two drivers are on the line at once the receiver gets what a real
// one gets: framing errors read as stray values, breaks read as 0x00, bytes lost and bytes
// added where the start bits no longer line up. Only drivers whose bits line up exactly give
// the wired AND of their bytes. The line's random numbers are seeded: the same seed and the
// same traffic give the same bytes.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "tools/devsim/engine.h"

namespace isp::devsim {

class ExpanderBus final : public LinePeer {
public:
  // seed: the line's own random numbers (latencies, what a collision leaves).
  explicit ExpanderBus(const std::vector<DeviceConfig>& expanders, std::uint32_t seed = 1);

  std::size_t size() const { return engines_.size(); }
  Engine& expander(std::size_t i) { return *engines_.at(i); }
  // Answers that ran into another one so far.
  int collisions() const { return collisions_; }

  const LineSetting& line() const override { return engines_.front()->line(); }
  bool hears(const LineSetting& setting) override;
  void receive(std::uint8_t b, std::uint32_t now) override;
  void connected(std::uint32_t now) override;
  std::optional<std::uint32_t> nextTimer() const override;
  void runTimers(std::uint32_t now) override;
  std::deque<OutByte>& output() override { return out_; }
  void powerCycle(std::uint32_t now) override;
  void serviceEntry(std::uint32_t) override {}
  int reenumerations() const override { return 0; }
  bool hungUp() const override;
  // The first expander's memory (what --dump writes).
  const std::vector<std::uint8_t>& memory() const override { return engines_.front()->memory(); }
  int blocksWritten() const override {
    int n = 0;
    for (const auto& e : engines_)
      n += e->blocksWritten();
    return n;
  }

  // How far apart the expanders' firmware answers a query (µs), and how much one answer's start
  // varies beyond that.
  static constexpr std::uint32_t kLatencySpreadUs = 1500;
  static constexpr std::uint32_t kJitterUs = 100;

private:
  // One answer of one expander on the line.
  struct Burst {
    std::size_t from = 0;
    std::uint64_t startUs = 0;
    std::uint64_t byteUs = 0;
    std::vector<OutByte> bytes;
    std::uint64_t endUs() const { return startUs + byteUs * bytes.size(); }
  };

  // Device time of now on the line's own clock, which never wraps.
  std::uint64_t advance(std::uint32_t now);
  // Takes what the expanders sent into the answers on the line.
  void collect();
  // Hands on the answers no later one can run into any more.
  void release();
  // What the receiver makes of answers that overlap.
  void collide(const std::vector<Burst>& group);
  void emit(std::uint8_t byte, std::uint64_t atUs, const LineSetting& setting, bool last);

  std::vector<std::unique_ptr<Engine>> engines_;
  std::vector<std::uint32_t> latencyUs_;  // each expander's own
  std::vector<std::uint64_t> uartFreeUs_; // each expander's transmitter busy until
  std::vector<Burst> pending_;            // by start
  std::deque<OutByte> out_;
  std::mt19937 rng_;
  std::uint32_t lastMs_ = 0;
  std::uint64_t nowUs_ = 0;
  bool clockStarted_ = false;
  int collisions_ = 0;
};

} // namespace isp::devsim
