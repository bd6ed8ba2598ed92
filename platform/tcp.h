#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace isp {

// Non-blocking TCP client connection; polled by its user.
class TcpConnection {
public:
  virtual ~TcpConnection() = default;
  // True once connected and not closed or failed.
  virtual bool active() = 0;
  // False while the connection attempt is still under way.
  virtual bool connecting() = 0;
  virtual bool send(const std::string& bytes) = 0;
  // Whatever has arrived so far (possibly empty); never blocks.
  virtual std::string receive() = 0;
  virtual void close() = 0;
};

class TcpSystem {
public:
  virtual ~TcpSystem() = default;
  // Starts a connection attempt; nullptr when the host cannot be resolved.
  virtual std::unique_ptr<TcpConnection> connect(const std::string& host, std::uint16_t port) = 0;
};

} // namespace isp
