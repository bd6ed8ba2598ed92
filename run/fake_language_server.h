#pragma once
// A language server inside the process, for tests on the virtual clock: its connections answer
// as soon as the request has been sent. Grants or refuses by a flag; counts what it was asked.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/tcp.h"
#include "run/language_server.h"

namespace isp::test {

class FakeLanguageServer final : public TcpSystem {
public:
  explicit FakeLanguageServer(ServerSecrets secrets) : secrets_(std::move(secrets)) {}

  bool grant = true;
  std::vector<ServerTarget> connects;
  std::vector<ServerRequest> requests;

  std::unique_ptr<TcpConnection> connect(const std::string& host, std::uint16_t port) override {
    connects.push_back({host, port});
    return std::make_unique<Connection>(*this);
  }

private:
  class Connection final : public TcpConnection {
  public:
    explicit Connection(FakeLanguageServer& s) : s_(s) {}
    bool active() override { return open_; }
    bool connecting() override { return false; }
    bool send(const std::string& bytes) override {
      if (const auto r = ParseServerRequest(bytes, s_.secrets_)) {
        s_.requests.push_back(*r);
        if (s_.grant) answer_ = BuildServerAnswer(r->id, s_.secrets_);
      }
      return true;
    }
    std::string receive() override { return std::exchange(answer_, std::string()); }
    void close() override { open_ = false; }

  private:
    FakeLanguageServer& s_;
    bool open_ = true;
    std::string answer_;
  };
  ServerSecrets secrets_;
};

} // namespace isp::test
