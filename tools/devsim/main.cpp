// isp-devsim: one simulated device (or a bus of expanders) on a pseudo-terminal, or a USB HID
// device on a Unix-domain socket (--hid-socket), for the demo and for anyone without hardware.
// SIGUSR1 power-cycles it, SIGUSR2 runs its service functions (the types entered that way);
// SIGTERM or SIGINT end it (writing --dump first). With --fixture its standard input puts
// devices on and takes them off.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/devsim/engine.h"
#include "tools/devsim/expander_bus.h"
#include "tools/devsim/fixture.h"
#include "tools/devsim/hid_socket_server.h"
#include "tools/devsim/options.h"
#include "tools/devsim/pty.h"

namespace {
std::atomic<bool> gStop{false};
std::atomic<bool> gPowerCycle{false};
std::atomic<bool> gService{false};
extern "C" void onStop(int) { gStop = true; }
extern "C" void onPowerCycle(int) { gPowerCycle = true; }
extern "C" void onService(int) { gService = true; }
} // namespace

int main(int argc, char** argv) {
  using namespace isp::devsim;
  std::vector<std::string> args(argv + 1, argv + argc);
  Options options;
  std::string error;
  if (!ParseOptions(args, options, error) || !LoadImage(options, error)) {
    std::fprintf(stderr, "isp-devsim: %s\n%s", error.c_str(), Usage().c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = onPowerCycle;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = onService;
  sigaction(SIGUSR2, &sa, nullptr);
  int rc = 0;
  if (!options.hidSocket.empty()) {
    Engine engine(options.device);
    rc = RunOnHidSocket(engine, options, gStop, gPowerCycle, gService, error);
  } else if (options.fixture) {
    Fixture fixture(options.device);
    rc = RunOnPty(fixture, options, gStop, gPowerCycle, gService, error,
                  [&fixture](std::string_view line, std::uint32_t now) {
                    return fixture.command(line, now);
                  });
  } else if (options.expanders.empty()) {
    Engine engine(options.device);
    rc = RunOnPty(engine, options, gStop, gPowerCycle, gService, error);
    if (!WriteModuleDump(options, engine.cellModule(), error)) rc = 1;
  } else {
    std::vector<DeviceConfig> configs;
    if (!BusConfigs(options, configs, error)) {
      std::fprintf(stderr, "isp-devsim: %s\n", error.c_str());
      return 2;
    }
    ExpanderBus bus(configs, options.device.faults.seed);
    rc = RunOnPty(bus, options, gStop, gPowerCycle, gService, error);
  }
  if (!error.empty()) std::fprintf(stderr, "isp-devsim: %s\n", error.c_str());
  return rc;
}
