#pragma once
// Several expanders on one RS-485 line: every byte the tool sends reaches each of them, and
// their answers share the line. Answers that start at the same moment (two expanders at one
// address, or every expander that a broadcast query concerns) collide byte by byte: the line
// carries the AND of the bytes driven together, as a bus whose idle level is the high one.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "tools/devsim/engine.h"

namespace isp::devsim {

class ExpanderBus final : public LinePeer {
public:
  explicit ExpanderBus(const std::vector<DeviceConfig>& expanders);

  std::size_t size() const { return engines_.size(); }
  Engine& expander(std::size_t i) { return *engines_.at(i); }

  const LineSetting& line() const override { return engines_.front()->line(); }
  bool hears(const LineSetting& setting) override;
  void receive(std::uint8_t b, std::uint32_t now) override;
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

private:
  // Moves what the expanders sent since the last call onto the line.
  void merge();

  std::vector<std::unique_ptr<Engine>> engines_;
  std::deque<OutByte> out_;
};

} // namespace isp::devsim
