#include "platform/posix_serial.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "platform/system.h"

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
  // The character device majors Linux gives to Unix98 pseudo-terminal slaves.
  return m >= 136 && m <= 143;
}

// Within 3 %: what a UART's clock divider can reach for any rate the devices use.
bool RateClose(std::uint32_t asked, std::uint32_t got) {
  // The smaller is taken from the larger, as an unsigned difference would wrap. For 9600 a
  // difference of 288 still passes (28800 <= 28800), 289 does not.
  const std::uint32_t diff = asked > got ? asked - got : got - asked;
  return static_cast<std::uint64_t>(diff) * 100u <= static_cast<std::uint64_t>(asked) * 3u;
}

class PosixSerialLine final : public SerialLine {
public:
  PosixSerialLine(int fd, bool pty) : fd_(fd), pty_(pty) {}
  ~PosixSerialLine() override {
    if (fd_ < 0) return;
    // The exclusive mode stays with the terminal while anyone else holds it open (the master
    // side of a pseudo-terminal): left set, it would refuse the next open of everyone but root.
    ioctl(fd_, TIOCNXCL);
    ::close(fd_);
  }
  PosixSerialLine(const PosixSerialLine&) = delete;
  PosixSerialLine& operator=(const PosixSerialLine&) = delete;

  bool configure(std::uint32_t baud, Parity parity) override {
    if (failed_ || baud == 0) return false;
    LineState got;
    if (!ApplyLine(fd_, baud, parity, got)) return false;
    // Kept even if the checks below refuse the setting, because the driver has already taken it
    // and write() reckons its time from this rate.
    baud_ = baud;
    if (!RateClose(baud, got.baud)) return false;
    // A pseudo-terminal carries no parity bit; a real port that cannot is no port for us.
    return got.parity == parity || pty_;
  }

  // Writes until the driver has taken everything, a hard error fails the line or the time budget
  // is spent. A short count therefore comes from either of the last two, and hungUp() tells them
  // apart.
  std::size_t write(const std::uint8_t* data, std::size_t size) override {
    if (failed_) return 0;
    // Generous bound: twice the time on the wire plus a second for a busy driver.
    const std::uint64_t wireMs = static_cast<std::uint64_t>(size) * 10000u / (baud_ ? baud_ : 9600);
    // Ten bits go over the wire for each byte: 960 bytes at 9600 bit/s take 1000 ms, which gives a
    // budget of 3000 ms. The cap of 60000 ms also keeps the value within int.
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
      // The whole slice is charged even when poll() returns early, so the loop ends after a
      // bounded number of waits although the port keeps reporting room without taking a byte.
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
      const bool emptyBefore = std::exchange(lastReadEmpty_, n <= 0);
      if (n > 0) {
        len_ = static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        fail(); // EIO and friends: the device has gone
        return false;
      } else {
        // A raw terminal returns 0 both for "nothing yet" and after a hang-up; ask which. Only
        // after a second empty read: the first is most often a device not done answering, and
        // a hang-up wakes the wait in between at once, so the next read asks.
        pollfd p{fd_, POLLIN, 0};
        if (n == 0 && emptyBefore && poll(&p, 1, 0) > 0 &&
            (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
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
    // A line without modem signals, such as a pseudo-terminal, fails the ioctl and reads as CTS
    // off.
    if (failed_ || ioctl(fd_, TIOCMGET, &bits) != 0) return false;
    return (bits & TIOCM_CTS) != 0;
  }

  // None once the device has gone, so that nobody waits on its hang-up.
  WaitHandle waitHandle() const override {
    return failed_ ? WaitHandle{} : WaitHandle::fromNative(fd_);
  }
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
  bool lastReadEmpty_ = false;
  // Zero until the first accepted setting; write() then reckons with 9600.
  std::uint32_t baud_ = 0;
  std::uint8_t buf_[256] = {};
  // The unread bytes are buf_[pos_] up to but not including buf_[len_]; equal values mean an empty
  // buffer.
  std::size_t pos_ = 0, len_ = 0;
};

// A file that is missing or unreadable gives an empty string, so callers need no check of their
// own.
std::string ReadFirstLine(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// The process holding a whole-file lock on path, as "process 123 (name)"; empty when none is
// listed in /proc/locks.
std::string LockHolder(const std::string& path) {
  // stat() follows an alias link, so the lock looked for is the one on the device node itself.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    char kind[16] = {};
    long pid = 0;
    unsigned maj = 0, min = 0;
    unsigned long long inode = 0;
    // "1: FLOCK  ADVISORY  WRITE 4321 00:05:87 0 EOF"
    if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &maj, &min,
                    &inode) != 5)
      continue;
    // The table names a file by its file system's device numbers in hex and its inode in decimal:
    // 00:05:87 is major 0, minor 5, inode 87. Hence st_dev is compared here, not the port's own
    // st_rdev. A waiting entry has "->" before its kind, which shifts the fields so that no pid
    // parses, and it is passed over.
    if (maj != major(st.st_dev) || min != minor(st.st_dev) || inode != st.st_ino) continue;
    std::string who = "process " + std::to_string(pid);
    const std::string comm = ReadFirstLine("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty()) who += " (" + comm + ")";
    return who + " holds its " + (std::strcmp(kind, "FLOCK") == 0 ? "flock" : "lock");
  }
  return {};
}

// An exclusive claim made with TIOCEXCL does not appear in /proc/locks, which is why an unknown
// holder gets a wording of its own.
std::string InUse(const std::string& path) {
  const std::string holder = LockHolder(path);
  return path + " is in use by another program (" +
         (holder.empty() ? std::string("it holds the port exclusively") : holder) +
         "); end that program or choose another port";
}

// Tests the prefix only, so COM5 passes and so does a bare COM.
bool IsAliasName(const std::string& name) { return name.rfind("COM", 0) == 0; }

// A port given by its device's path, as a technician may type it.
bool IsDevicePath(const std::string& name) { return !name.empty() && name[0] == '/'; }

} // namespace

// Turns the error number of a failed open into advice. Only ENOENT needs sorting out: a dangling
// link, a missing alias folder, a missing alias and a missing device each call for a different
// remedy.
std::string posix_serial_detail::OpenFailureText(int err, const std::string& name,
                                                 const std::string& path,
                                                 const std::string& aliasDir) {
  std::error_code ec;
  switch (err) {
  case ENOENT: {
    // symlink_status() looks at the link itself; a check that follows it would report a dangling
    // alias as simply absent.
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
      const fs::path target = fs::read_symlink(path, ec);
      return std::string(IsDevicePath(name) ? "the link " : "the alias ") + path + " points to " +
             target.string() + ", which does not exist; is the adapter plugged in?";
    }
    if (IsAliasName(name) && !aliasDir.empty()) {
      if (!fs::is_directory(aliasDir, ec))
        return "the port alias folder " + aliasDir + " does not exist; create it and link " + name +
               " to the device (mkdir -p " + aliasDir + " && ln -s /dev/ttyUSB0 " + aliasDir + "/" +
               name + "), or name the folder in ISP_PORTS_DIR";
      return "there is no alias " + name + " in " + aliasDir + "; link it to the device (ln -s " +
             "/dev/ttyUSB0 " + aliasDir + "/" + name + "); isp --ports lists the ports";
    }
    return "there is no device " + path + "; isp --ports lists the ports";
  }
  case EACCES:
  case EPERM: {
    // Stands in when the node cannot be examined or its group id has no name.
    std::string groupName = "dialout";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
      if (const group* g = getgrgid(st.st_gid); g != nullptr && g->gr_name != nullptr)
        groupName = g->gr_name;
    return "permission denied on " + path + ", which belongs to the group " + groupName +
           "; add your user to it (sudo usermod -aG " + groupName + " $USER) and log in again";
  }
  case EBUSY: return InUse(path);
  case EISDIR: return path + " is not a serial device";
  case ENXIO:
  case ENODEV: return path + " has no device behind it; is the adapter plugged in?";
  default: return path + " did not open: " + std::strerror(err);
  }
}

PosixSerialSystem::PosixSerialSystem(std::string aliasDir, std::string sysTtyDir,
                                     std::string devDir)
    : aliasDir_(std::move(aliasDir)), sysTtyDir_(std::move(sysTtyDir)), devDir_(std::move(devDir)) {
}

// Joins the hardware ports of the system's tty folder with the aliases. A folder that is missing
// or unreadable sets ec and adds nothing, so the result may be empty but no error is raised.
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
      // An alias that bears the name of a system port is listed once; devicePath() resolves that
      // name to the alias.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

bool PosixSerialSystem::portExists(const std::string& name) {
  if (IsDevicePath(name)) {
    std::error_code ec;
    return fs::exists(name, ec);
  }
  return SerialSystem::portExists(name);
}

std::string PosixSerialSystem::devicePath(const std::string& name) const {
  // A NUL inside the name would end the C string early, and open() would reach another path than
  // the one named.
  if (name.find('\0') != std::string::npos) return {};
  if (IsDevicePath(name)) return name;
  // Otherwise a port name is a single path component.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return {};
  std::error_code ec;
  if (!aliasDir_.empty()) {
    const fs::path alias = fs::path(aliasDir_) / name;
    // The link is not followed, so a dangling alias still wins over a device of the same name, and
    // the failure text can say where it points.
    if (fs::exists(fs::symlink_status(alias, ec))) return alias.string();
  }
  return (fs::path(devDir_) / name).string();
}

std::unique_ptr<SerialLine> PosixSerialSystem::open(const std::string& name, std::uint32_t baud,
                                                    Parity parity) {
  return openLine(name, baud, parity, lastFailure_);
}

std::unique_ptr<SerialSystem> MakeSystemSerial(const std::string& aliasDir) {
  return std::make_unique<PosixSerialSystem>(aliasDir);
}

std::vector<SerialSystem::Surveyed> PosixSerialSystem::survey(std::string& problem) {
  problem.clear();
  std::vector<std::string> names = listPorts();
  std::error_code ec;
  if (!aliasDir_.empty() && !fs::is_directory(aliasDir_, ec)) {
    problem = "the port alias folder " + aliasDir_ +
              " does not exist, so there are no COMn ports; create it and link COMn to each "
              "device (ln -s /dev/ttyUSB0 " +
              aliasDir_ + "/COM5), or name the folder in ISP_PORTS_DIR";
  } else if (!aliasDir_.empty()) {
    // The listing leaves out aliases whose device is gone; a survey shows them with why.
    for (fs::directory_iterator it(aliasDir_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.empty() && name[0] != '.' &&
          std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
    }
  }
  std::vector<Surveyed> all;
  for (const auto& n : names) {
    std::string target = devicePath(n);
    if (fs::is_symlink(fs::symlink_status(target, ec)))
      target = fs::read_symlink(target, ec).string();
    all.push_back({n, target});
  }
  return all;
}

std::string PosixSerialSystem::probe(const std::string& name) {
  std::string why;
  // The returned line is discarded on the spot, which closes the port again. The reason goes to a
  // local string, so lastOpenFailure() keeps speaking of the last open().
  openLine(name, 9600, Parity::None, why);
  return why;
}

std::unique_ptr<SerialLine> PosixSerialSystem::openLine(const std::string& name, std::uint32_t baud,
                                                        Parity parity, std::string& why) {
  why.clear();
  const std::string path = devicePath(name);
  if (path.empty()) {
    why = "\"" + name + "\" is no port name; isp --ports lists the ports";
    return nullptr;
  }
  // O_NONBLOCK keeps the open from waiting for a carrier and later reads and writes from blocking.
  // O_NOCTTY stops the port from becoming the controlling terminal, and O_CLOEXEC keeps it out of
  // programs started from here.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // errno is copied into the argument before the file checks inside the function can overwrite
    // it.
    why = posix_serial_detail::OpenFailureText(errno, name, path, aliasDir_);
    return nullptr;
  }
  // Exclusive: a second program (or a second instance) must not share the line.
  if (!isatty(fd)) {
    why = path + " is not a serial device";
  } else if (ioctl(fd, TIOCEXCL) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Two claims, because TIOCEXCL turns away later opens except privileged ones, while flock()
    // shows up any program that already holds the same lock.
    why = InUse(path);
  }
  if (!why.empty()) {
    ::close(fd);
    return nullptr;
  }
  // From here the line object owns the descriptor, so the failure return below closes it without a
  // call of its own.
  auto line = std::make_unique<PosixSerialLine>(fd, IsPseudoTerminal(fd));
  line->setDtr(false);
  line->setRts(false);
  if (!line->configure(baud, parity)) {
    why = path + " refused the line setting (" + std::to_string(baud) + " bit/s); it may be no " +
          "serial port, or its driver cannot run at that speed";
    return nullptr;
  }
  // Whatever waited in the driver from before this open was meant for nobody.
  ::tcflush(fd, TCIFLUSH);
  return line;
}

} // namespace isp
