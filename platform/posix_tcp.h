#pragma once
#include "platform/tcp.h"

namespace isp {

// TCP client over non-blocking sockets. Errors never raise: a failed connection just stays
// inactive, and its user notices the silence.
class PosixTcpSystem final : public TcpSystem {
public:
  std::unique_ptr<TcpConnection> connect(const std::string& host, std::uint16_t port) override;
};

} // namespace isp
