#pragma once
// The simulated USB HID device served on a Unix-domain socket (the protocol is in
// platform/socket_hid.h), in real time, for end-to-end tests of the real executables.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/socket_hid.h"
#include "tools/devsim/engine.h"
#include "tools/devsim/options.h"
#include "tools/devsim/sim_hid.h"

namespace isp::devsim {

// One tool at a time; another that connects is taken once the first has gone.
class HidSocketServer {
public:
  HidSocketServer(Engine& engine, Clock& clock);
  ~HidSocketServer(); // closes the connections and removes the socket
  HidSocketServer(const HidSocketServer&) = delete;
  HidSocketServer& operator=(const HidSocketServer&) = delete;

  // Creates the socket at path, readable and writable by this user alone. A stale socket there
  // is replaced; any other file is left alone and refused.
  bool listen(const std::string& path, std::string& error);
  // Serves for at most maxWaitMs (less when the device has something due): takes a tool,
  // carries its requests, runs the device and sends what it has to tell.
  void step(std::uint32_t maxWaitMs);
  bool clientConnected() const { return client_ >= 0; }
  // The simulated devices (more may be added before a tool connects).
  SimHidSystem& devices() { return sim_; }

private:
  void handle(const hidsock::Bytes& frame);
  void send(char kind, std::span<const std::uint8_t> payload = {});
  void closeClient();
  void changed(const HidChange& c);

  Engine& engine_;
  Clock& clock_;
  SimHidSystem sim_;
  std::string path_;
  int listener_ = -1;
  int client_ = -1;
  bool broken_ = false; // the connection failed inside a callback; closed after it
  bool hungUp_ = false; // the device hung up: the connection was dropped
  hidsock::FrameReader reader_;
  std::unique_ptr<HidDevice> device_;
};

// Serves the device until stop becomes true (powerCycle and service as for the pty); prints
// the socket's path on stdout once a tool may connect. Returns the process exit code.
int RunOnHidSocket(Engine& engine, const Options& options, std::atomic<bool>& stop,
                   std::atomic<bool>& powerCycle, std::atomic<bool>& service, std::string& error);

} // namespace isp::devsim
