// How much of a CPU core a run uses while it waits for a device that says nothing: a typical
// wait of a few seconds (Tick plus one poll, over a real pseudo-terminal opened as a port) and
// the discard wait of the serial port. Reported as cpu_share = CPU time / wall time.
// And what one block round trip costs the tool (its own thread's CPU time) when the device
// answers at once: a 131-byte write frame out, the acknowledgement back.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "link/block_round_trip.h"
#include "link/link.h"
#include "platform/posix_serial.h"
#include "platform/system.h"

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
  SystemClock clock;
  SystemEventLoop events(clock);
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

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A device that acknowledges each frame the moment its end (0x00 0x69) arrives.
void BM_BlockRoundTrip(benchmark::State& state) {
  QuietDevice device;
  std::atomic<bool> stop{false};
  std::thread answering([&] {
    std::uint8_t previous = 0xFF;
    while (!stop.load()) {
      pollfd p{device.master, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      std::uint8_t buf[512];
      const ssize_t got = read(device.master, buf, sizeof buf);
      for (ssize_t i = 0; i < got; ++i) {
        if (previous == 0x00 && buf[i] == 0x69) {
          const char ack = '+';
          static_cast<void>(write(device.master, &ack, 1));
        }
        previous = buf[i];
      }
    }
  });
  SystemClock clock;
  SystemEventLoop events(clock);
  PosixSerialSystem system(device.dir.string());
  SerialPort port(system, clock, events);
  LinkTarget target;
  Link link(port, clock, events, target);
  port.setChosenPort("COM9");
  if (!port.RSinit(1, 'N')) {
    stop = true;
    answering.join();
    state.SkipWithError("cannot open the pseudo-terminal as a port");
    return;
  }
  const Text block = SampleBlockFrame();
  double cpu = 0;
  std::int64_t trips = 0;
  for (auto _ : state) {
    const double c0 = ThreadCpuSeconds();
    const bool acknowledged = BlockRoundTrip(link, block);
    cpu += ThreadCpuSeconds() - c0;
    if (!acknowledged) {
      state.SkipWithError("the device did not acknowledge");
      break;
    }
    ++trips;
  }
  stop = true;
  answering.join();
  state.counters["tool_cpu_us"] = trips > 0 ? cpu * 1e6 / static_cast<double>(trips) : 0;
}
BENCHMARK(BM_BlockRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
} // namespace isp
