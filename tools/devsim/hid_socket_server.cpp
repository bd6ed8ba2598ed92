/*
 * Carries a simulated HID system over a Unix-domain socket to one client at a time. Each step()
 * waits on the listener or the client, feeds received bytes to the frame reader, acts on whole
 * frames in handle() and then pumps the simulation, whose change and input callbacks send frames
 * of their own. A failure on that path sets broken_, and step() closes the client at its end, when
 * no callback is running. RunOnHidSocket() sets up the devices, loops over step() until told to
 * stop and then writes the memory dump.
 */
#include "tools/devsim/hid_socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/system.h"

namespace isp::devsim {

HidSocketServer::HidSocketServer(Engine& engine, Clock& clock)
    : engine_(engine), clock_(clock), sim_(engine, clock) {
  sim_.setChangeHandler([this](const HidChange& c) { changed(c); });
  sim_.setHangUpPullsCable(false); // its connection drops instead, below
}

HidSocketServer::~HidSocketServer() {
  closeClient();
  if (listener_ >= 0) {
    ::close(listener_);
    ::unlink(path_.c_str());
  }
}

bool HidSocketServer::listen(const std::string& path, std::string& error) {
  sockaddr_un addr{};
  // One byte of sun_path is kept for the terminating zero, which the zeroed addr supplies.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    error = "the socket path must be 1 to " + std::to_string(sizeof addr.sun_path - 1) +
            " bytes long: " + path;
    return false;
  }
  struct stat st {};
  // lstat() does not follow a symbolic link, so a link is refused as no socket, whatever it points
  // to.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + " exists and is not a socket; name a new path for --hid-socket";
      return false;
    }
    ::unlink(path.c_str()); // left by a simulator that ended without removing it
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The socket file takes its mode from the umask: this user's alone.
  const mode_t mask = ::umask(0077);
  // bind() creates the file, so the mask must be in force here; it is process-wide and put back at
  // once.
  const bool bound =
      fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::umask(mask);
  if (!bound || ::listen(fd, 4) != 0) {
    // Built before the cleanup, whose calls may change errno.
    error = "cannot create the socket " + path + ": " + std::strerror(errno);
    if (bound) ::unlink(path.c_str());
    if (fd >= 0) ::close(fd);
    return false;
  }
  listener_ = fd;
  path_ = path;
  return true;
}

// The reader is replaced so that half a frame from one tool is not joined to the next tool's
// bytes.
void HidSocketServer::closeClient() {
  device_.reset();
  if (client_ >= 0) ::close(client_);
  client_ = -1;
  broken_ = false;
  reader_ = hidsock::FrameReader();
}

// A failed send marks the connection instead of closing it: closeClient() destroys device_, whose
// input handler may be the caller.
void HidSocketServer::send(char kind, std::span<const std::uint8_t> payload) {
  if (client_ < 0 || broken_) return;
  if (!hidsock::SendAll(client_, hidsock::Frame(kind, payload))) broken_ = true;
}

void HidSocketServer::changed(const HidChange& c) {
  if (c.kind == HidChange::Kind::Left && device_ != nullptr && device_->info().path == c.path) {
    device_.reset();
    send('X');
  }
  send(c.kind == HidChange::Kind::Arrived ? '+' : '-',
       std::vector<std::uint8_t>(c.path.begin(), c.path.end()));
}

void HidSocketServer::handle(const hidsock::Bytes& frame) {
  const std::span<const std::uint8_t> payload = std::span(frame).subspan(1);
  switch (frame[0]) {
  case 'E': send('L', hidsock::EncodeList(sim_.enumerate())); return;
  case 'O': {
    const std::string path(payload.begin(), payload.end());
    device_.reset();
    for (const HidDeviceInfo& info : sim_.enumerate())
      if (info.path == path) device_ = sim_.open(info);
    if (device_ == nullptr) {
      // A path that is not listed never reaches open(); with no reason recorded the answer is
      // Gone.
      HidOpenError why = sim_.lastOpenFailure().error;
      if (why == HidOpenError::None) why = HidOpenError::Gone;
      send('R', std::vector<std::uint8_t>{static_cast<std::uint8_t>(why)});
      return;
    }
    device_->setInputHandler([this](const std::vector<std::uint8_t>& r) { send('I', r); });
    std::vector<std::uint8_t> layout{static_cast<std::uint8_t>(device_->numberedReports())};
    // Three bytes for each id with an output report, length high byte first: id 2 with 300 bytes
    // gives 2, 1, 44. The counter is wider than a byte, as a std::uint8_t would never reach 256.
    for (unsigned id = 0; id < 256; ++id)
      if (const std::size_t n = device_->outputReportLength(static_cast<std::uint8_t>(id)))
        layout.insert(layout.end(),
                      {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(n >> 8),
                       static_cast<std::uint8_t>(n)});
    send('A', layout);
    return;
  }
  case 'W':
    if (device_ != nullptr) device_->writeReport({payload.begin(), payload.end()});
    return;
  case 'C': device_.reset(); return;
  default: broken_ = true; // no request of this protocol: the tool cannot be trusted
  }
}

void HidSocketServer::step(std::uint32_t maxWaitMs) {
  std::uint32_t now = clock_.nowMs();
  int timeout = static_cast<int>(maxWaitMs);
  if (!engine_.output().empty()) timeout = std::min(timeout, 1);
  if (auto t = engine_.nextTimer()) {
    // The signed difference survives the clock's wrap: a timer at 5 seen at 0xFFFFFFFB is 10 ms
    // away. An overdue one is negative and becomes a wait of 0.
    const auto left = static_cast<std::int32_t>(*t - now);
    timeout = std::max(0, std::min(left, timeout));
  }
  pollfd p{client_ >= 0 ? client_ : listener_, POLLIN, 0};
  if (p.fd >= 0 && ::poll(&p, 1, timeout) > 0) {
    if (client_ < 0) {
      client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } else {
      std::uint8_t buf[4096];
      const ssize_t n = ::recv(client_, buf, sizeof buf, 0);
      if (n > 0)
        reader_.feed(buf, static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        broken_ = true; // the tool has gone
      while (!broken_) {
        const auto frame = reader_.next();
        if (!frame) break;
        handle(*frame);
      }
      if (reader_.bad()) broken_ = true;
    }
  } else if (p.fd < 0) {
    clock_.sleepMs(static_cast<std::uint32_t>(timeout));
  }
  sim_.pump(clock_.nowMs());
  // A device that hangs up drops the tool's connection; it stays listed (silent) for the next.
  if (engine_.hungUp() && !hungUp_) {
    hungUp_ = true;
    broken_ = true;
  }
  if (broken_) closeClient();
}

int RunOnHidSocket(Engine& engine, const Options& options, std::atomic<bool>& stop,
                   std::atomic<bool>& powerCycle, std::atomic<bool>& service, std::string& error) {
  SystemClock clock;
  int rc = 0;
  {
    HidSocketServer server(engine, clock);
    // The twins are alike but for their serial numbers, each with its own memory.
    std::vector<std::unique_ptr<Engine>> twins;
    SimHidSystem& devices = server.devices();
    for (const std::string& serial : options.usbTwins) {
      twins.push_back(std::make_unique<Engine>(engine.config()));
      devices.addDevice(*twins.back(), serial);
    }
    devices.denyAccess(0, options.usbNoAccess, options.usbAccessAfterMs);
    devices.setAwayMs(options.usbAwayMs);
    if (!server.listen(options.hidSocket, error)) return 2;
    std::printf("%s\n", options.hidSocket.c_str());
    std::fflush(stdout);
    if (options.powerOn) engine.powerCycle(clock.nowMs());
    while (!stop.load()) {
      // exchange() clears the request as it reads it, so several between two steps act as one.
      if (powerCycle.exchange(false)) engine.powerCycle(clock.nowMs());
      if (service.exchange(false)) engine.serviceEntry(clock.nowMs());
      server.step(10);
    }
  }
  // Reached after the server's scope has closed its socket; the dump holds the main engine's
  // memory, not the twins'.
  if (!WriteDump(options, engine.memory(), error)) rc = 1;
  return rc;
}

} // namespace isp::devsim
