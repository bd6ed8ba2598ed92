#include "platform/posix_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace isp {

namespace fs = std::filesystem;
using posix_serial_detail::ApplyLine;
using posix_serial_detail::LineState;

namespace {

// Pseudo-terminal slaves: the kernel drops parity on them and they have no modem lines.
bool IsPseudoTerminal(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned m = major(st.st_rdev);
  return m >= 136 && m <= 143;
}

// Within 3 %: what a UART's clock divider can reach for any rate the devices use.
bool RateClose(std::uint32_t asked, std::uint32_t got) {
  const std::uint32_t diff = asked > got ? asked - got : got - asked;
  return static_cast<std::uint64_t>(diff) * 100u <= static_cast<std::uint64_t>(asked) * 3u;
}

class PosixSerialLine final : public SerialLine {
public:
  PosixSerialLine(int fd, bool pty) : fd_(fd), pty_(pty) {}
  ~PosixSerialLine() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixSerialLine(const PosixSerialLine&) = delete;
  PosixSerialLine& operator=(const PosixSerialLine&) = delete;

  bool configure(std::uint32_t baud, Parity parity) override {
    if (failed_ || baud == 0) return false;
    LineState got;
    if (!ApplyLine(fd_, baud, parity, got)) return false;
    baud_ = baud;
    if (!RateClose(baud, got.baud)) return false;
    // A pseudo-terminal carries no parity bit; a real port that cannot is no port for us.
    return got.parity == parity || pty_;
  }

  std::size_t write(const std::uint8_t* data, std::size_t size) override {
    if (failed_) return 0;
    // Generous bound: twice the time on the wire plus a second for a busy driver.
    const std::uint64_t wireMs = static_cast<std::uint64_t>(size) * 10000u / (baud_ ? baud_ : 9600);
    int budget = static_cast<int>(std::min<std::uint64_t>(1000u + 2u * wireMs, 60000u));
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        fail();
        break;
      }
      if (budget <= 0) break;
      pollfd p{fd_, POLLOUT, 0};
      const int slice = std::min(budget, 50);
      const int r = poll(&p, 1, slice);
      budget -= slice;
      if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        fail();
        break;
      }
    }
    return done;
  }

  bool readByte(std::uint8_t& byte) override {
    if (failed_) return false;
    if (pos_ == len_) {
      pos_ = len_ = 0;
      const ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n > 0) {
        len_ = static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        fail(); // EIO and friends: the device has gone
        return false;
      } else {
        // A raw terminal returns 0 both for "nothing yet" and after a hang-up; ask which.
        pollfd p{fd_, POLLIN, 0};
        if (n == 0 && poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
          fail();
        return false;
      }
    }
    byte = buf_[pos_++];
    return true;
  }

  void setDtr(bool on) override { modem(TIOCM_DTR, on); }
  void setRts(bool on) override { modem(TIOCM_RTS, on); }

  bool cts() override {
    int bits = 0;
    if (failed_ || ioctl(fd_, TIOCMGET, &bits) != 0) return false;
    return (bits & TIOCM_CTS) != 0;
  }

  // -1 once the device has gone, so that nobody waits on its hang-up.
  int pollFd() const override { return failed_ ? -1 : fd_; }
  bool hungUp() const override { return failed_; }

private:
  void modem(int bit, bool on) {
    // Pseudo-terminals have no modem lines; the ioctl failing there is expected.
    if (!failed_) ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit);
  }
  void fail() { failed_ = true; }

  int fd_;
  bool pty_;
  bool failed_ = false;
  std::uint32_t baud_ = 0;
  std::uint8_t buf_[256] = {};
  std::size_t pos_ = 0, len_ = 0;
};

std::string ReadFirstLine(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

} // namespace

PosixSerialSystem::PosixSerialSystem(std::string aliasDir, std::string sysTtyDir,
                                     std::string devDir)
    : aliasDir_(std::move(aliasDir)), sysTtyDir_(std::move(sysTtyDir)), devDir_(std::move(devDir)) {
}

std::vector<std::string> PosixSerialSystem::listPorts() {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(sysTtyDir_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (!fs::exists(p / "device" / "driver", ec)) continue; // virtual consoles, ptys
    // Legacy UART slots the driver reserves without hardware report type 0.
    const auto type = p / "type";
    if (fs::exists(type, ec) && ReadFirstLine(type) == "0") continue;
    names.push_back(p.filename().string());
  }
  if (!aliasDir_.empty()) {
    for (fs::directory_iterator it(aliasDir_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name[0] == '.') continue;
      std::error_code sec;
      if (!fs::exists(it->path(), sec)) continue; // a dangling alias: its device is gone
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

std::string PosixSerialSystem::devicePath(const std::string& name) const {
  // A port name is a single path component; anything else is not a port.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return {};
  std::error_code ec;
  if (!aliasDir_.empty()) {
    const fs::path alias = fs::path(aliasDir_) / name;
    if (fs::exists(fs::symlink_status(alias, ec))) return alias.string();
  }
  return (fs::path(devDir_) / name).string();
}

std::unique_ptr<SerialLine> PosixSerialSystem::open(const std::string& name, std::uint32_t baud,
                                                    Parity parity) {
  const std::string path = devicePath(name);
  if (path.empty()) return nullptr;
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // Exclusive: a second program (or a second instance) must not share the line.
  if (!isatty(fd) || ioctl(fd, TIOCEXCL) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto line = std::make_unique<PosixSerialLine>(fd, IsPseudoTerminal(fd));
  line->setDtr(false);
  line->setRts(false);
  if (!line->configure(baud, parity)) return nullptr;
  return line;
}

} // namespace isp
