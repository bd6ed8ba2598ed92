// What a pseudo-terminal itself costs an exchange on this machine: the least the line-time
// bench can see between a device's answer and the tool's next frame when the tool does
// nothing at all in between.
//   isp_pty_floor [SLEEP_US] [TRIPS]      (default 14000 and 100)
// A device process sleeps SLEEP_US (the frame's time on the line), writes a one-byte answer
// and waits for the reply; a tool process sleeps in poll on the other end, reads the answer
// and writes a 139-byte frame at once. Run under a real-time scheduler (chrt), the device side
// keeps it and the tool side drops back to the ordinary one, as isp-devsim and isp do in the
// bench. Prints the mean and median from the answer written to the frame read, in µs, and the
// tool side's CPU time an exchange (the least a tool's round trip can cost at that pace: a
// process woken from a long sleep pays far more than one in a tight ping-pong).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

double NowUs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Reads until `want` bytes have come, sleeping on the descriptor in between.
bool ReadAll(int fd, unsigned char* buf, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return false;
    const ssize_t n = read(fd, buf + got, want - got);
    if (n < 0 && errno != EAGAIN) return false;
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  const long sleepUs = argc > 1 ? std::atol(argv[1]) : 14000;
  const int trips = argc > 2 ? std::atoi(argv[2]) : 100;
  if (sleepUs < 0 || trips <= 0) {
    std::fprintf(stderr, "usage: isp_pty_floor [SLEEP_US] [TRIPS]\n");
    return 2;
  }
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("cannot create a pseudo-terminal");
    return 1;
  }
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  termios t{};
  if (slave < 0 || tcgetattr(slave, &t) != 0) {
    std::perror("cannot open the pseudo-terminal");
    return 1;
  }
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  constexpr std::size_t kFrame = 139;
  int cpuPipe[2];
  if (pipe(cpuPipe) != 0) {
    std::perror("cannot create a pipe");
    return 1;
  }
  const pid_t tool = fork();
  if (tool == 0) {
    close(master);
    close(cpuPipe[0]);
    sched_param ordinary{};
    sched_setscheduler(0, SCHED_OTHER, &ordinary);
    unsigned char buf[kFrame] = {};
    for (int i = 0; i < trips; ++i) {
      if (!ReadAll(slave, buf, 1)) _exit(1);
      if (write(slave, buf, kFrame) != static_cast<ssize_t>(kFrame)) _exit(1);
    }
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    const double cpuUs = static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
                         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
    if (write(cpuPipe[1], &cpuUs, sizeof cpuUs) != sizeof cpuUs) _exit(1);
    _exit(0);
  }
  close(slave);
  close(cpuPipe[1]);
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::vector<double> gaps;
  unsigned char buf[kFrame] = {};
  for (int i = 0; i < trips; ++i) {
    const timespec ts{sleepUs / 1000000, (sleepUs % 1000000) * 1000};
    nanosleep(&ts, nullptr);
    const double t0 = NowUs();
    if (write(master, "+", 1) != 1 || !ReadAll(master, buf, 1)) {
      std::fprintf(stderr, "the pseudo-terminal stopped answering\n");
      return 1;
    }
    gaps.push_back(NowUs() - t0);
    ReadAll(master, buf, kFrame - 1);
  }
  double toolCpuUs = -1;
  if (read(cpuPipe[0], &toolCpuUs, sizeof toolCpuUs) != sizeof toolCpuUs) toolCpuUs = -1;
  int status = 0;
  waitpid(tool, &status, 0);
  double sum = 0;
  for (const double g : gaps)
    sum += g;
  std::sort(gaps.begin(), gaps.end());
  std::printf("pty floor after %ld us asleep: mean %.0f us, median %.0f us (%d exchanges); "
              "the tool side's CPU %.1f us an exchange\n",
              sleepUs, sum / static_cast<double>(trips), gaps[gaps.size() / 2], trips,
              toolCpuUs / static_cast<double>(trips));
  return 0;
}
