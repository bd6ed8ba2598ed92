#include "platform/socket_hid.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/hidapi_hid.h"

namespace isp {

namespace hidsock {

namespace {

std::uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

void PutString(Bytes& out, const std::string& s) {
  const std::size_t n = std::min<std::size_t>(s.size(), 255);
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

// Reads from a payload; every read past its end fails for good.
struct Cursor {
  std::span<const std::uint8_t> p;
  std::size_t at = 0;
  bool ok = true;
  std::uint16_t u16() {
    if (!ok || p.size() - at < 2) {
      ok = false;
      return 0;
    }
    const auto v = static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
    at += 2;
    return v;
  }
  std::string str() {
    if (!ok || at >= p.size() || p.size() - at - 1 < p[at]) {
      ok = false;
      return {};
    }
    const std::size_t n = p[at];
    std::string s(p.begin() + static_cast<std::ptrdiff_t>(at + 1),
                  p.begin() + static_cast<std::ptrdiff_t>(at + 1 + n));
    at += 1 + n;
    return s;
  }
};

} // namespace

Bytes Frame(char kind, std::span<const std::uint8_t> payload) {
  // Sized whole first: GCC's bounds check misreads an insert after a braced list.
  const std::size_t n = 1 + payload.size();
  Bytes f(4 + n);
  for (std::size_t k = 0; k < 4; ++k)
    f[k] = static_cast<std::uint8_t>(n >> (8 * (3 - k)));
  f[4] = static_cast<std::uint8_t>(kind);
  std::copy(payload.begin(), payload.end(), f.begin() + 5);
  return f;
}

Bytes EncodeList(const std::vector<HidDeviceInfo>& devices) {
  Bytes out{static_cast<std::uint8_t>(std::min<std::size_t>(devices.size(), 255))};
  for (std::size_t i = 0; i < out[0]; ++i) {
    const HidDeviceInfo& d = devices[i];
    out.insert(out.end(),
               {static_cast<std::uint8_t>(d.vendorId >> 8), static_cast<std::uint8_t>(d.vendorId),
                static_cast<std::uint8_t>(d.productId >> 8),
                static_cast<std::uint8_t>(d.productId)});
    for (const std::string* s : {&d.path, &d.product, &d.serialNumber, &d.manufacturer})
      PutString(out, *s);
  }
  return out;
}

bool DecodeList(std::span<const std::uint8_t> payload, std::vector<HidDeviceInfo>& out) {
  out.clear();
  if (payload.empty()) return false;
  Cursor c{payload, 1};
  for (std::size_t i = 0; i < payload[0] && c.ok; ++i) {
    HidDeviceInfo d;
    d.vendorId = c.u16();
    d.productId = c.u16();
    d.path = c.str();
    d.product = c.str();
    d.serialNumber = c.str();
    d.manufacturer = c.str();
    out.push_back(std::move(d));
  }
  if (c.ok && c.at == payload.size()) return true;
  out.clear();
  return false;
}

void FrameReader::feed(const std::uint8_t* data, std::size_t size) {
  buf_.insert(buf_.end(), data, data + size);
}

std::optional<Bytes> FrameReader::next() {
  if (bad_ || buf_.size() < 4) return std::nullopt;
  const std::size_t n =
      std::size_t{buf_[0]} << 24 | std::size_t{buf_[1]} << 16 | std::size_t{buf_[2]} << 8 | buf_[3];
  if (n == 0 || n > kMaxFrame) {
    bad_ = true;
    buf_.clear();
    return std::nullopt;
  }
  if (buf_.size() < 4 + n) return std::nullopt;
  Bytes frame(buf_.begin() + 4, buf_.begin() + 4 + static_cast<std::ptrdiff_t>(n));
  buf_.erase(buf_.begin(), buf_.begin() + 4 + static_cast<std::ptrdiff_t>(n));
  return frame;
}

bool SendAll(int fd, const Bytes& frame, std::uint32_t timeoutMs) {
  const std::uint64_t until = NowMs() + timeoutMs;
  std::size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    const std::uint64_t now = NowMs();
    if (now >= until) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(until - now));
  }
  return true;
}

} // namespace hidsock

using hidsock::Bytes;

class SocketHidSystem::Device final : public HidDevice {
public:
  Device(SocketHidSystem& sys, HidDeviceInfo info, bool numbered,
         std::map<std::uint8_t, std::size_t> lengths)
      : sys_(sys), systemAlive_(sys.alive_), info_(std::move(info)), numbered_(numbered),
        lengths_(std::move(lengths)) {}
  ~Device() override {
    *alive_ = false;
    if (!*systemAlive_) return; // closed after its system: nothing left to tell
    sys_.devices_.erase(this);
    if (sys_.current_ == this) {
      sys_.current_ = nullptr;
      if (sys_.fd_ >= 0 && !hidsock::SendAll(sys_.fd_, hidsock::Frame('C'))) sys_.drop();
    }
  }
  const HidDeviceInfo& info() const override { return info_; }
  std::size_t outputReportLength(std::uint8_t id) const override {
    const auto it = lengths_.find(id);
    return it == lengths_.end() ? 0 : it->second;
  }
  bool numberedReports() const override { return numbered_; }
  bool gone() const override { return gone_; }
  bool writeReport(const std::vector<std::uint8_t>& report) override {
    if (gone_ || !*systemAlive_ || sys_.fd_ < 0 || report.empty()) {
      errorCode_ = ENODEV;
      return false;
    }
    if (!hidsock::SendAll(sys_.fd_, hidsock::Frame('W', report))) {
      sys_.drop();
      errorCode_ = EIO;
      return false;
    }
    errorCode_ = 0;
    return true;
  }
  std::string writeErrorText() const override { return std::strerror(errorCode_); }
  int writeErrorCode() const override { return errorCode_; }
  void setInputHandler(std::function<void(const std::vector<std::uint8_t>&)> h) override {
    handler_ = std::move(h);
  }

  void received(Bytes report) {
    if (!gone_) inbox_.push_back(std::move(report));
  }
  void gone() { gone_ = true; }
  // The reports received so far to the handler; a handler may close this device.
  void deliver() {
    const std::shared_ptr<bool> alive = alive_;
    while (!inbox_.empty()) {
      const Bytes r = std::move(inbox_.front());
      inbox_.pop_front();
      if (handler_) handler_(r);
      if (!*alive) return;
    }
  }

private:
  SocketHidSystem& sys_;
  std::shared_ptr<bool> systemAlive_;
  HidDeviceInfo info_;
  bool numbered_;
  std::map<std::uint8_t, std::size_t> lengths_;
  std::function<void(const std::vector<std::uint8_t>&)> handler_;
  std::deque<Bytes> inbox_;
  bool gone_ = false;
  int errorCode_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

SocketHidSystem::SocketHidSystem(EventLoop& events, std::string path)
    : events_(events), path_(std::move(path)) {
  connect();
}

SocketHidSystem::~SocketHidSystem() {
  *alive_ = false;
  if (timer_ != 0) events_.removeTimer(timer_);
  if (fd_ >= 0) ::close(fd_);
}

bool SocketHidSystem::connect() {
  if (fd_ >= 0) return true;
  // A server that just failed is not asked again at once: every wait of the run stays bounded.
  if (hidsock::NowMs() < connectAfterMs_) return false;
  sockaddr_un addr{};
  if (path_.empty() || path_.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A local stream socket connects at once or not at all; only then is it made non-blocking.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    ::close(fd);
    connectAfterMs_ = hidsock::NowMs() + hidsock::kReconnectMs;
    return false;
  }
  fd_ = fd;
  reader_ = hidsock::FrameReader();
  startTimer();
  return true;
}

void SocketHidSystem::drop() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  connectAfterMs_ = hidsock::NowMs() + hidsock::kReconnectMs;
  if (current_ != nullptr) current_->gone();
  current_ = nullptr;
  // Every device it served is gone with it; told from processPending, as any removal.
  for (const std::string& p : std::set<std::string>(known_))
    note(HidChange::Kind::Left, p);
  startTimer();
}

void SocketHidSystem::startTimer() {
  if (timer_ == 0) timer_ = events_.addTimer(kReadEveryMs, [this] { poll(); });
}

bool SocketHidSystem::readAvailable() {
  std::uint8_t buf[4096];
  for (int reads = 0; fd_ >= 0 && reads < 64; ++reads) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      reader_.feed(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // The server hung up: what it sent before still counts.
    while (auto frame = reader_.next())
      if (!event(*frame)) break;
    drop();
    return false;
  }
  return fd_ >= 0;
}

bool SocketHidSystem::event(const Bytes& frame) {
  switch (frame[0]) {
  case 'I':
    if (current_ != nullptr) current_->received(Bytes(frame.begin() + 1, frame.end()));
    return true;
  case '+':
  case '-':
    if (frame.size() == 1) return false;
    note(frame[0] == '+' ? HidChange::Kind::Arrived : HidChange::Kind::Left,
         std::string(frame.begin() + 1, frame.end()));
    return true;
  case 'X':
    // At once: a later 'A' opens another handle, which this must not reach.
    if (current_ != nullptr) current_->gone();
    current_ = nullptr;
    return frame.size() == 1;
  default: return false;
  }
}

std::optional<Bytes> SocketHidSystem::request(char kind, std::span<const std::uint8_t> payload,
                                              std::string_view answers) {
  if (!connect()) return std::nullopt;
  if (!hidsock::SendAll(fd_, hidsock::Frame(kind, payload))) {
    drop();
    return std::nullopt;
  }
  const std::uint64_t until = hidsock::NowMs() + hidsock::kAnswerMs;
  while (fd_ >= 0) {
    while (auto frame = reader_.next()) {
      if (answers.find(static_cast<char>((*frame)[0])) != std::string_view::npos) return frame;
      if (!event(*frame)) {
        drop();
        return std::nullopt;
      }
    }
    if (reader_.bad()) break;
    const std::uint64_t now = hidsock::NowMs();
    if (now >= until) break; // no answer: the server is as good as gone
    const auto left = until - now;
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
    if (!readAvailable()) return std::nullopt;
  }
  drop();
  return std::nullopt;
}

void SocketHidSystem::note(HidChange::Kind kind, const std::string& path) {
  const bool arrived = kind == HidChange::Kind::Arrived;
  if (arrived ? !known_.insert(path).second : known_.erase(path) == 0) return;
  if (change_) {
    pending_.push_back({kind, path});
    startTimer();
  }
}

void SocketHidSystem::setChangeHandler(std::function<void(const HidChange&)> h) {
  change_ = std::move(h);
  if (!change_) pending_.clear();
}

std::vector<HidDeviceInfo> SocketHidSystem::enumerate() {
  std::vector<HidDeviceInfo> list;
  const auto answer = request('E', {}, "L");
  if (answer && !hidsock::DecodeList(std::span(*answer).subspan(1), list)) {
    drop();
    list.clear();
  }
  // What is listed is there: should the connection drop, its leaving is told.
  for (const HidDeviceInfo& d : list)
    known_.insert(d.path);
  return list;
}

std::unique_ptr<HidDevice> SocketHidSystem::open(const HidDeviceInfo& info) {
  const Bytes path(info.path.begin(), info.path.end());
  openFailure_ = {HidOpenError::Gone, 0, info.path};
  const auto answer = request('O', path, "AR");
  if (!answer) return nullptr;
  const Bytes& a = *answer;
  if (a[0] == 'R') {
    if (a.size() != 2 || a[1] < 1 || a[1] > 4) {
      drop();
      return nullptr;
    }
    openFailure_.error = static_cast<HidOpenError>(a[1]);
    return nullptr;
  }
  std::map<std::uint8_t, std::size_t> lengths;
  bool fits = a.size() >= 2 && a[1] <= 1 && (a.size() - 2) % 3 == 0;
  for (std::size_t i = 2; fits && i < a.size(); i += 3)
    fits = lengths.emplace(a[i], std::size_t{a[i + 1]} << 8 | a[i + 2]).second;
  if (!fits) {
    drop();
    return nullptr;
  }
  openFailure_ = {};
  if (current_ != nullptr) current_->gone(); // the server keeps one handle
  auto d = std::make_unique<Device>(*this, info, a[1] == 1, std::move(lengths));
  devices_.insert(d.get());
  current_ = d.get();
  return d;
}

void SocketHidSystem::poll() {
  const std::shared_ptr<bool> alive = alive_; // a handler may end this system
  if (fd_ >= 0 && readAvailable()) {
    while (auto frame = reader_.next())
      if (!event(*frame)) {
        drop();
        break;
      }
    if (reader_.bad()) drop();
  }
  // A handler may close any device: walk a copy.
  for (Device* d : std::vector<Device*>(devices_.begin(), devices_.end())) {
    if (devices_.count(d) != 0) d->deliver();
    if (!*alive) return;
  }
  while (!pending_.empty()) {
    const HidChange c = pending_.front();
    pending_.pop_front();
    if (change_) change_(c);
    if (!*alive) return;
  }
  if (fd_ < 0 && pending_.empty() && timer_ != 0) {
    events_.removeTimer(timer_);
    timer_ = 0;
  }
}

std::unique_ptr<HidSystem> FrontEndHidSystem(EventLoop& events, const char* socketPath) {
  if (socketPath != nullptr && *socketPath != 0)
    return std::make_unique<SocketHidSystem>(events, socketPath);
  return std::make_unique<HidapiSystem>(events);
}

} // namespace isp
