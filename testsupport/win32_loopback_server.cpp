#include <winsock2.h>
// winsock2.h before ws2tcpip.h.
#include <ws2tcpip.h>

#include <thread>

#include "testsupport/loopback_server.h"

namespace isp::test {

struct LoopbackServer::Impl {
  SOCKET s = INVALID_SOCKET;
  std::thread thread;
};

LoopbackServer::LoopbackServer(std::size_t requestSize,
                               std::function<std::string(const std::string&)> answerFor)
    : impl_(std::make_unique<Impl>()) {
  WSADATA data{};
  WSAStartup(MAKEWORD(2, 2), &data);
  impl_->s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(impl_->s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(impl_->s, 8);
  int len = sizeof a;
  getsockname(impl_->s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  impl_->thread = std::thread([this, requestSize, answerFor = std::move(answerFor)] {
    for (;;) {
      const SOCKET c = accept(impl_->s, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      ++connections;
      std::string req;
      char buf[256];
      while (req.size() < requestSize) {
        const int n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const std::string ans = answerFor(req);
      send(c, ans.data(), static_cast<int>(ans.size()), 0);
      closesocket(c);
    }
  });
}

LoopbackServer::~LoopbackServer() {
  shutdown(impl_->s, SD_BOTH);
  closesocket(impl_->s);
  impl_->thread.join();
  WSACleanup();
}

} // namespace isp::test
