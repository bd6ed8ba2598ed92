#include "platform/posix_tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/system.h"

namespace isp {

namespace {

class PosixTcpConnection final : public TcpConnection {
public:
  explicit PosixTcpConnection(int fd, bool connected) : fd_(fd), connected_(connected) {}
  ~PosixTcpConnection() override { close(); }

  bool active() override {
    update();
    return fd_ >= 0 && connected_;
  }
  bool connecting() override {
    update();
    return fd_ >= 0 && !connected_;
  }
  bool send(const std::string& bytes) override {
    if (!active()) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The request is small; wait briefly for room rather than dropping part of it.
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 1000) > 0) continue;
      }
      fail();
      return false;
    }
    return true;
  }
  std::string receive() override {
    std::string out;
    if (!active()) return out;
    char buf[512];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) fail(); // closed or failed
      break;
    }
    return out;
  }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connected_ = false;
  }

private:
  // Completes a pending connect once the socket turns writable.
  void update() {
    if (fd_ < 0 || connected_) return;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      fail();
      return;
    }
    connected_ = true;
  }
  void fail() { close(); }

  int fd_;
  bool connected_;
};

} // namespace

std::unique_ptr<TcpConnection> PosixTcpSystem::connect(const std::string& host,
                                                       std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (host.empty() || ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || !list)
    return nullptr;
  // IPv4 first: "localhost" servers commonly listen on 127.0.0.1 only, and a refused IPv6
  // attempt would only show up later as a silent connection.
  std::vector<addrinfo*> order;
  for (addrinfo* a = list; a; a = a->ai_next)
    if (a->ai_family == AF_INET) order.push_back(a);
  for (addrinfo* a = list; a; a = a->ai_next)
    if (a->ai_family != AF_INET) order.push_back(a);
  int fd = -1;
  bool connected = false;
  // The first address that accepts a connection attempt; a refused one shows up later as an
  // inactive connection.
  for (addrinfo* a : order) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      connected = true;
      break;
    }
    if (errno == EINPROGRESS) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(list);
  return std::make_unique<PosixTcpConnection>(fd, connected);
}

std::unique_ptr<TcpSystem> MakeSystemTcp() { return std::make_unique<PosixTcpSystem>(); }

} // namespace isp
