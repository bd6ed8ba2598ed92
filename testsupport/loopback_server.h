#pragma once
// A TCP server on a loopback port for tests: it reads each connection's request (requestSize
// bytes, or until the peer stops), sends what answerFor returns and closes the connection.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace isp::test {

class LoopbackServer {
public:
  LoopbackServer(std::size_t requestSize, std::function<std::string(const std::string&)> answerFor);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port = 0;
  std::atomic<int> connections{0};

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace isp::test
