#pragma once
// One block frame out and its acknowledgement back, as the write phase does for every block:
// what the link benchmark and isp-link-timing time on each system.
#include <cstdint>

#include "link/link.h"

namespace isp {

// A write command with 128 bytes of data: a block frame of the usual size.
inline Text SampleBlockFrame() {
  Text block;
  block.push('W').push(0x12).push(0x34);
  for (int i = 0; i < 128; ++i)
    block.push(static_cast<std::uint8_t>(i * 37));
  return block;
}

// Sends the frame and waits up to 800 ms for the device's '+'; false when none came.
inline bool BlockRoundTrip(Link& link, const Text& block) {
  link.restartClock();
  link.setStopFlag(false);
  link.SendFrame(block);
  link.setCountdown(1000);
  std::uint8_t b = 0;
  while (!link.stopFlag() && link.countdown() >= 200) {
    link.Tick();
    if (link.ReceiveByte(b) && b == '+') return true;
  }
  return false;
}

} // namespace isp
