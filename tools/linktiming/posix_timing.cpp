#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "tools/linktiming/timing.h"

namespace isp::timing {

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool AnswerFrames(const std::string& dir, int n, std::string& why) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    why = "no pseudo-terminal";
    return false;
  }
  const auto link = std::filesystem::path(dir) / ("COM" + std::to_string(n));
  std::error_code ec;
  std::filesystem::remove(link, ec);
  std::filesystem::create_symlink(ptsname(master), link, ec);
  if (ec) {
    why = "cannot make " + link.string() + ": " + ec.message();
    return false;
  }
  std::printf("%s\n", link.c_str());
  std::fflush(stdout);
  std::uint8_t previous = 0xFF;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    std::uint8_t buf[512];
    const ssize_t got = read(master, buf, sizeof buf);
    for (ssize_t i = 0; i < got; ++i) {
      // Every frame ends with 0x00 0x69.
      if (previous == 0x00 && buf[i] == 0x69) {
        const char ack = '+';
        static_cast<void>(write(master, &ack, 1));
      }
      previous = buf[i];
    }
  }
}

} // namespace isp::timing
