// isp-link-timing: what waiting and a block round trip cost the tool on this system, through
// its serial port component and link over a real port.
//   isp-link-timing wait PORT              quiet waits of 3 s each: the CPU share of each
//   isp-link-timing roundtrip PORT [N]     N (2000) write frames of 131 bytes, each
//                                          acknowledged: CPU and time a round trip
//   isp-link-timing answer DIR N           (Linux) the device for roundtrip: a pseudo-terminal
//                                          as DIR/COMn acknowledging each frame at once
// Under Wine, PORT is a pseudo-terminal mapped as COMn; the Wine server's own CPU is not in the
// process's figure (scripts/windows-bench.sh adds it).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "link/block_round_trip.h"
#include "link/link.h"
#include "platform/system.h"
#include "tools/linktiming/timing.h"

namespace {

using namespace isp;

struct Rig {
  SystemClock clock;
  SystemEventLoop events{clock};
  std::unique_ptr<SerialSystem> system =
      MakeSystemSerial(std::getenv("ISP_PORTS_DIR") != nullptr ? std::getenv("ISP_PORTS_DIR") : "");
  SerialPort port{*system, clock, events};
  LinkTarget target;
  Link link{port, clock, events, target};
  bool open(const std::string& name) {
    port.setChosenPort(name);
    if (port.RSinit(1, 'N')) return true;
    std::fprintf(stderr, "isp-link-timing: %s did not open: %s\n", name.c_str(),
                 system->lastOpenFailure().c_str());
    return false;
  }
};

template <typename Wait> void Measure(Rig& rig, const char* name, Wait wait) {
  const double c0 = timing::ProcessCpuSeconds();
  const std::uint32_t t0 = rig.clock.nowMs();
  wait();
  const double cpu = timing::ProcessCpuSeconds() - c0;
  const double wall = static_cast<double>(rig.clock.nowMs() - t0) / 1000.0;
  std::printf("%-16s wall %.2f s  cpu %.3f s  cpu_share %.2f %%\n", name, wall, cpu,
              wall > 0 ? 100.0 * cpu / wall : 0.0);
}

int Wait(const std::string& port) {
  Rig rig;
  if (!rig.open(port)) return 1;
  Link& link = rig.link;
  Measure(rig, "receive wait", [&] {
    link.restartClock();
    link.setCountdown(3200);
    link.setStopFlag(false);
    std::uint8_t b = 0;
    while (!link.stopFlag() && link.countdown() >= 200) {
      link.Tick();
      if (link.ReceiveByte(b)) break;
    }
  });
  Measure(rig, "WaitMs", [&] {
    link.restartClock();
    link.setCountdown(5000);
    link.setStopFlag(false);
    link.WaitMs(3000);
  });
  Measure(rig, "discard", [&] { rig.port.RSclear(3000); });
  return 0;
}

int RoundTrip(const std::string& port, int trips) {
  Rig rig;
  if (!rig.open(port)) return 1;
  Link& link = rig.link;
  const Text block = SampleBlockFrame();
  const double c0 = timing::ProcessCpuSeconds();
  const std::uint32_t t0 = rig.clock.nowMs();
  for (int i = 0; i < trips; ++i) {
    if (!BlockRoundTrip(link, block)) {
      std::fprintf(stderr, "isp-link-timing: round trip %d was not acknowledged\n", i + 1);
      return 1;
    }
  }
  const double cpu = timing::ProcessCpuSeconds() - c0;
  const double wall = static_cast<double>(rig.clock.nowMs() - t0) / 1000.0;
  std::printf("round trips %d  cpu %.1f us each  wall %.1f us each\n", trips, cpu * 1e6 / trips,
              wall * 1e6 / trips);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "wait" && argc == 3) return Wait(argv[2]);
  if (mode == "roundtrip" && (argc == 3 || argc == 4))
    return RoundTrip(argv[2], argc == 4 ? std::atoi(argv[3]) : 2000);
  if (mode == "answer" && argc == 4) {
    std::string why;
    timing::AnswerFrames(argv[2], std::atoi(argv[3]), why);
    std::fprintf(stderr, "isp-link-timing: %s\n", why.c_str());
    return 1;
  }
  std::fprintf(stderr, "usage: isp-link-timing wait PORT | roundtrip PORT [N] | answer DIR N\n");
  return 2;
}
