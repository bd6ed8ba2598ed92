// TCP client over non-blocking winsock sockets, as the POSIX one over BSD sockets.
#include <winsock2.h>
// winsock2.h before ws2tcpip.h and windows.h.
#include <ws2tcpip.h>

#include <string>
#include <vector>

#include "platform/system.h"

namespace isp {

namespace {

// Winsock for the whole process, started at the first connection.
bool WinsockReady() {
  static const bool ready = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

class Win32TcpConnection final : public TcpConnection {
public:
  Win32TcpConnection(SOCKET s, bool connected) : s_(s), connected_(connected) {}
  ~Win32TcpConnection() override { close(); }

  bool active() override {
    update();
    return s_ != INVALID_SOCKET && connected_;
  }
  bool connecting() override {
    update();
    return s_ != INVALID_SOCKET && !connected_;
  }
  bool send(const std::string& bytes) override {
    if (!active()) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const int n = ::send(s_, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
        // The request is small; wait briefly for room rather than dropping part of it.
        WSAPOLLFD p{s_, POLLWRNORM, 0};
        if (WSAPoll(&p, 1, 1000) > 0) continue;
      }
      close();
      return false;
    }
    return true;
  }
  std::string receive() override {
    std::string out;
    if (!active()) return out;
    char buf[512];
    for (;;) {
      const int n = ::recv(s_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) close(); // closed or failed
      break;
    }
    return out;
  }
  void close() override {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
    s_ = INVALID_SOCKET;
    connected_ = false;
  }

private:
  // Completes a pending connect once the socket turns writable; a refused one reports an error.
  void update() {
    if (s_ == INVALID_SOCKET || connected_) return;
    WSAPOLLFD p{s_, POLLWRNORM, 0};
    if (WSAPoll(&p, 1, 0) <= 0) return;
    int err = 0;
    int len = sizeof err;
    if ((p.revents & (POLLERR | POLLHUP)) != 0 ||
        ::getsockopt(s_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 ||
        err != 0) {
      close();
      return;
    }
    connected_ = true;
  }

  SOCKET s_;
  bool connected_;
};

class Win32TcpSystem final : public TcpSystem {
public:
  std::unique_ptr<TcpConnection> connect(const std::string& host, std::uint16_t port) override {
    if (host.empty() || !WinsockReady()) return nullptr;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr)
      return nullptr;
    // IPv4 first: "localhost" servers commonly listen on 127.0.0.1 only.
    std::vector<addrinfo*> order;
    for (addrinfo* a = list; a; a = a->ai_next)
      if (a->ai_family == AF_INET) order.push_back(a);
    for (addrinfo* a = list; a; a = a->ai_next)
      if (a->ai_family != AF_INET) order.push_back(a);
    SOCKET s = INVALID_SOCKET;
    bool connected = false;
    for (addrinfo* a : order) {
      s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      if (s == INVALID_SOCKET) continue;
      u_long nonBlocking = 1;
      const BOOL noDelay = TRUE;
      ::ioctlsocket(s, static_cast<long>(FIONBIO), &nonBlocking);
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                   sizeof noDelay);
      // Not inherited by the processes a gang starts.
      SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
        connected = true;
        break;
      }
      if (WSAGetLastError() == WSAEWOULDBLOCK) break;
      ::closesocket(s);
      s = INVALID_SOCKET;
    }
    ::freeaddrinfo(list);
    return std::make_unique<Win32TcpConnection>(s, connected);
  }
};

} // namespace

std::unique_ptr<TcpSystem> MakeSystemTcp() { return std::make_unique<Win32TcpSystem>(); }

} // namespace isp
