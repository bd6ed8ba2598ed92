// isp-langserver: answers the tool's permission requests on a TCP port. Policy: grant every
// request whose check value holds, unless told to refuse all of them or only the language
// permission requests. One line per request on stdout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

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

// A client has this long from its connection to send its whole request, however it trickles.
constexpr auto kRequestDeadline = std::chrono::seconds(5);
// Clients served at once; more wait in the listen queue.
constexpr std::size_t kMaxClients = 64;

struct Client {
  int fd = -1;
  std::chrono::steady_clock::time_point deadline;
  std::string request;
};

// Answers one request (a grant only when the policy allows), logs it and ends the connection.
void Serve(Client& c, Policy policy, const isp::ServerSecrets& secrets) {
  const auto req = isp::ParseServerRequest(c.request, secrets);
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
      send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }
  std::fflush(stdout);
  close(c.fd);
  c.fd = -1;
}

// A whole number of 1 or more.
bool ParseCount(const char* text, long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && errno == 0 && value >= 1;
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
      if (!ParseCount(argv[++i], maxRequests)) {
        std::fprintf(stderr,
                     "isp-langserver: --max needs a whole number of requests, 1 or more: "
                     "%s\n",
                     argv[i]);
        return 2;
      }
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
  // Every client has its own deadline, so a slow one never holds up the others.
  std::vector<Client> clients;
  const auto done = [&] { return maxRequests >= 0 && served >= maxRequests; };
  while (!gStop && !done()) {
    std::vector<pollfd> fds;
    fds.push_back({clients.size() < kMaxClients ? lfd : -1, POLLIN, 0});
    for (const Client& c : clients)
      fds.push_back({c.fd, POLLIN, 0});
    poll(fds.data(), fds.size(), 200);
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < clients.size() && !done(); ++i) {
      Client& c = clients[i];
      bool ready = false;
      if ((fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buf[256];
        const ssize_t n =
            recv(c.fd, buf, std::min(sizeof buf, isp::kServerRequestSize - c.request.size()), 0);
        if (n > 0)
          c.request.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
          ready = true; // closed or failed: what came is all there is
      }
      if (ready || c.request.size() >= isp::kServerRequestSize || now >= c.deadline) {
        Serve(c, policy, secrets);
        ++served;
      }
    }
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
    if ((fds[0].revents & POLLIN) != 0 && !done()) {
      const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) clients.push_back({fd, now + kRequestDeadline, {}});
    }
  }
  for (Client& c : clients)
    close(c.fd);
  close(lfd);
  return 0;
}
