#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "testsupport/loopback_server.h"

namespace isp::test {

struct LoopbackServer::Impl {
  int fd = -1;
  std::thread thread;
};

LoopbackServer::LoopbackServer(std::size_t requestSize,
                               std::function<std::string(const std::string&)> answerFor)
    : impl_(std::make_unique<Impl>()) {
  impl_->fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(impl_->fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(impl_->fd, 8);
  socklen_t len = sizeof a;
  getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  impl_->thread = std::thread([this, requestSize, answerFor = std::move(answerFor)] {
    for (;;) {
      const int c = accept(impl_->fd, nullptr, nullptr);
      if (c < 0) return;
      ++connections;
      std::string req;
      char buf[256];
      while (req.size() < requestSize) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const std::string ans = answerFor(req);
      send(c, ans.data(), ans.size(), MSG_NOSIGNAL);
      close(c);
    }
  });
}

LoopbackServer::~LoopbackServer() {
  shutdown(impl_->fd, SHUT_RDWR);
  close(impl_->fd);
  impl_->thread.join();
}

} // namespace isp::test
