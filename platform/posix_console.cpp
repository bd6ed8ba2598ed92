#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/posix_console.h"

namespace isp {

namespace {

int FdOf(StdStream s) {
  switch (s) {
  case StdStream::Input: return STDIN_FILENO;
  case StdStream::Output: return STDOUT_FILENO;
  case StdStream::Error: return STDERR_FILENO;
  }
  return -1;
}

void (*gInterrupt)() = nullptr;
void (*gTerminate)() = nullptr;
extern "C" void OnInterrupt(int) {
  if (gInterrupt != nullptr) gInterrupt();
}
extern "C" void OnTerminate(int) {
  if (gTerminate != nullptr) gTerminate();
}

// A descriptor read after poll() says so, so that a read never blocks; the descriptor keeps
// its own flags (standard input is shared with the shell).
class FdInput final : public InputStream {
public:
  FdInput(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdInput() override {
    if (owned_) ::close(fd_);
  }
  std::ptrdiff_t read(char* data, std::size_t size) override {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return -1;
      if (ready == 0) return 0;
      const ssize_t n = ::read(fd_, data, size);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return n > 0 ? n : -1;
    }
  }
  WaitHandle waitHandle() const override { return WaitHandle::fromNative(fd_); }

private:
  int fd_;
  bool owned_;
};

class FdWriter final : public LocalPipe::Writer {
public:
  explicit FdWriter(int fd) : fd_(fd) {}
  ~FdWriter() override { close(); }
  bool write(const std::string& bytes) override {
    std::size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
  }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_;
};

class FdAppendFile final : public AppendFile {
public:
  explicit FdAppendFile(int fd) : fd_(fd) {}
  ~FdAppendFile() override { ::close(fd_); }
  bool append(const std::string& text) override {
    // One write(2) on a file opened with O_APPEND: the kernel places it at the end whole.
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

private:
  int fd_;
};

} // namespace

void PrepareConsole() {}

bool IsTerminal(StdStream s) { return ::isatty(FdOf(s)) == 1; }

int TerminalColumns(StdStream s, int fallback) {
  winsize ws{};
  if (::ioctl(FdOf(s), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return fallback;
}

bool EnableTerminalEscapes(StdStream) { return true; }

void InstallStopHandlers(void (*interrupt)(), void (*terminate)()) {
  gInterrupt = interrupt;
  gTerminate = terminate;
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = OnTerminate;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

void TreatInterruptAsTerminate() {
  struct sigaction sa {};
  sa.sa_handler = OnTerminate;
  sigaction(SIGINT, &sa, nullptr);
}

std::string ExecutablePath(const char* argv0) {
  std::error_code ec;
  const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return p.string();
  return std::filesystem::absolute(argv0, ec).string();
}

std::unique_ptr<InputStream> MakeFdInput(int fd, bool owned) {
  return std::make_unique<FdInput>(fd, owned);
}

std::unique_ptr<InputStream> StandardInputStream() {
  return std::make_unique<FdInput>(STDIN_FILENO, false);
}

LocalPipe MakeLocalPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  return {std::make_unique<FdInput>(fds[0], true), std::make_unique<FdWriter>(fds[1])};
}

std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = "cannot open the log file " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<FdAppendFile>(fd);
}

} // namespace isp
