// How much of a CPU core a run uses while it waits for a device that says nothing: a typical
// wait of a few seconds (Tick plus one poll, over a real pseudo-terminal opened as a port) and
// the discard wait of the serial port. Reported as cpu_share = CPU time / wall time.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "link/link.h"
#include "platform/posix.h"
#include "platform/posix_serial.h"

namespace isp {
namespace {

namespace fs = std::filesystem;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct QuietDevice {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  fs::path dir;
  QuietDevice() {
    grantpt(master);
    unlockpt(master);
    std::string tmpl = (fs::temp_directory_path() / "isp-wait-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    fs::create_symlink(ptsname(master), dir / "COM9");
  }
  ~QuietDevice() {
    close(master);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

template <typename Wait> void MeasureWait(benchmark::State& state, Wait wait) {
  QuietDevice device;
  PosixClock clock;
  PosixEventLoop events(clock);
  PosixSerialSystem system(device.dir.string());
  SerialPort port(system, clock, events);
  LinkTarget target;
  Link link(port, clock, events, target);
  port.setChosenPort("COM9");
  if (!port.RSinit(1, 'N')) {
    state.SkipWithError("cannot open the pseudo-terminal as a port");
    return;
  }
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = CpuSeconds();
    const std::uint32_t t0 = clock.nowMs();
    wait(link, port);
    cpu += CpuSeconds() - c0;
    wall += static_cast<double>(clock.nowMs() - t0) / 1000.0;
  }
  state.counters["cpu_share"] = wall > 0 ? cpu / wall : 0;
  state.counters["wall_s"] = wall;
}

// Armed with 3200 ms, waiting for a byte that never comes: about 3 s.
void BM_QuietReceiveWait(benchmark::State& state) {
  MeasureWait(state, [](Link& link, SerialPort&) {
    link.restartClock();
    link.setCountdown(3200);
    link.setStopFlag(false);
    std::uint8_t b = 0;
    while (!link.stopFlag() && link.countdown() >= 200) {
      link.Tick();
      if (link.ReceiveByte(b)) break;
    }
  });
}
BENCHMARK(BM_QuietReceiveWait)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WaitMs(benchmark::State& state) {
  MeasureWait(state, [](Link& link, SerialPort&) {
    link.restartClock();
    link.setCountdown(5000);
    link.setStopFlag(false);
    link.WaitMs(3000);
  });
}
BENCHMARK(BM_WaitMs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DiscardInput(benchmark::State& state) {
  MeasureWait(state, [](Link&, SerialPort& port) { port.RSclear(3000); });
}
BENCHMARK(BM_DiscardInput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace isp
