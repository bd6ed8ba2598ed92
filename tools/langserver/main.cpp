// isp-langserver: answers the tool's permission requests on a TCP port. Policy: grant every
// request whose check value holds, unless told to refuse all of them or only the language
// permission requests. One line per request on stdout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "package/settings.h"
#include "run/language_server.h"
#include "shell/settings_file.h"

namespace {

volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

enum class Policy { Grant, Refuse, RefuseLanguage };

void Usage() {
  std::printf("usage: isp-langserver [--host ADDR] [--port N] [--port-file PATH] [--refuse | "
              "--refuse-language] [--max N] [--settings FILE]\n"
              "  --host ADDR       address to listen on (default 127.0.0.1)\n"
              "  --port N          TCP port (default 60789; 0 picks a free one)\n"
              "  --port-file PATH  write the port listened on to PATH once ready\n"
              "  --refuse          refuse every request\n"
              "  --refuse-language refuse the language permission requests only\n"
              "  --max N           exit after N requests\n"
              "  --settings FILE   the tool's settings file (server secrets and port)\n");
}

std::string Printable(std::string s) {
  while (!s.empty() && s.back() == ' ')
    s.pop_back();
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '.';
  return s;
}

// Reads the 224-byte request, giving the client 5 seconds.
std::string ReadRequest(int fd) {
  std::string req;
  char buf[256];
  while (req.size() < isp::kServerRequestSize) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, static_cast<std::size_t>(n));
  }
  return req;
}

} // namespace

int main(int argc, char** argv) {
  isp::Settings settings;
  std::string host = "127.0.0.1";
  long port = settings.serverPort;
  bool portGiven = false;
  std::string portFile;
  Policy policy = Policy::Grant;
  long maxRequests = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--host" && more) {
      host = argv[++i];
    } else if (a == "--port" && more) {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      portGiven = true;
      if (*end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "isp-langserver: bad port %s\n", argv[i]);
        return 2;
      }
    } else if (a == "--port-file" && more) {
      portFile = argv[++i];
    } else if (a == "--refuse") {
      policy = Policy::Refuse;
    } else if (a == "--refuse-language") {
      policy = Policy::RefuseLanguage;
    } else if (a == "--max" && more) {
      maxRequests = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--settings" && more) {
      const std::filesystem::path file = argv[++i];
      const isp::SettingsLoad load = isp::loadSettingsFile(file, file.parent_path());
      for (const auto& e : load.errors)
        std::fprintf(stderr, "isp-langserver: %s\n", e.c_str());
      if (!load.used) return 2;
      settings = load.settings;
      if (!portGiven) port = settings.serverPort;
    } else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "isp-langserver: unknown argument %s\n", a.c_str());
      Usage();
      return 2;
    }
  }

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "isp-langserver: bad address %s\n", host.c_str());
    return 2;
  }
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(lfd, 8) != 0) {
    std::fprintf(stderr, "isp-langserver: cannot listen on %s:%ld: %s\n", host.c_str(), port,
                 std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  const unsigned actual = ntohs(addr.sin_port);
  if (!portFile.empty()) {
    const std::string tmp = portFile + ".tmp";
    std::ofstream(tmp) << actual << "\n";
    std::rename(tmp.c_str(), portFile.c_str());
  }
  std::printf("isp-langserver: listening on %s:%u\n", host.c_str(), actual);
  std::fflush(stdout);

  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  const isp::ServerSecrets secrets = isp::ServerSecrets::From(settings);
  long served = 0;
  while (!gStop && (maxRequests < 0 || served < maxRequests)) {
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const auto req = isp::ParseServerRequest(ReadRequest(fd), secrets);
    ++served;
    if (!req) {
      std::printf("isp-langserver: malformed request ignored\n");
    } else {
      const bool language = req->firstField.rfind(isp::kPermissionPhrase, 0) == 0;
      const bool grant = policy == Policy::Grant || (policy == Policy::RefuseLanguage && !language);
      std::printf("isp-langserver: %s %s%s%s\n", grant ? "granted" : "refused",
                  Printable(req->firstField).c_str(), req->secondField.empty() ? "" : " -> ",
                  Printable(req->secondField).c_str());
      if (grant) {
        const std::string answer = isp::BuildServerAnswer(req->id, secrets);
        send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
    std::fflush(stdout);
    close(fd);
  }
  close(lfd);
  return 0;
}
