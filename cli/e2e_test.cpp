// The real isp executable, packed with sample firmware, against isp-devsim on a pseudo-terminal
// registered as a COM port: exit codes, the last line and the simulated device's memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <span>
#include <sstream>
#include <thread>

#include "cli/gang.h"
#include "cli/json_events.h"
#include "package/container.h"
#include "package/integrity.h"
#include "package/ispstd.h"
#include "package/sample_image.h"
#include "run/format_table.h"
#include "run/language_server.h"
#include "run/result.h"
#include "shell/service_mode.h"
#include "testsupport/posix_files.h"

extern char** environ;

namespace isp {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using test::BinaryDir;
using test::ReadFile;
using test::WriteFile;

Bytes Image(std::uint16_t code, const std::string& version, std::uint32_t seed = 1,
            std::uint32_t format = 0x1947, int language = -1) {
  SampleImageSpec spec;
  spec.imageLength = format;
  spec.kind = code > 255 ? 5 : language < 0 ? 3 : 4; // kinds 3 and 4 carry a one-byte code
  spec.language = static_cast<std::uint8_t>(language < 0 ? 1 : language);
  spec.code = code;
  spec.version = version;
  spec.description = "BENCH PANEL";
  spec.seed = seed;
  return MakeSampleImage(spec);
}

std::string OffsetText(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The bytes a run writes: every block of the format (the tail past them stays the tool's).
bool Programmed(const Bytes& memory, const Bytes& image) {
  const std::size_t n =
      std::size_t{FormatRowFor(static_cast<std::uint32_t>(image.size()))->blocks} * 128u;
  return memory.size() >= n &&
         std::equal(image.begin(), image.begin() + static_cast<long>(n), memory.begin());
}

struct Result {
  int status = -1; // exit status, or -1 when killed
  std::string out;
  std::string err; // when the test keeps stderr apart (separateStderr)
  double seconds = 0;
  std::string lastLine() const {
    std::string s = out;
    while (!s.empty() && s.back() == '\n')
      s.pop_back();
    return s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
  }
  bool has(const std::string& text) const { return out.find(text) != std::string::npos; }
  int count(const std::string& text) const {
    int n = 0;
    for (auto p = out.find(text); p != std::string::npos; p = out.find(text, p + 1))
      ++n;
    return n;
  }
};

class E2e : public ::testing::Test {
protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("isp-e2e-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "ports");
    std::ofstream(dir / "isp.ini") << "";
    isp = BinaryDir() / "cli" / "isp";
    devsim = BinaryDir() / "tools" / "devsim" / "isp-devsim";
    ASSERT_TRUE(fs::exists(isp)) << isp;
    ASSERT_TRUE(fs::exists(devsim)) << devsim;
  }
  void TearDown() override {
    stopDevice();
    fs::remove_all(dir);
  }

  // isp with these images appended, as the packer makes it.
  fs::path Packed(const std::vector<Bytes>& images) {
    const fs::path p = dir / "isp";
    WriteFile(p, images.empty() ? ReadFile(isp) : AppendPackages(ReadFile(isp), images));
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  // The simulated device on COMn of this test's port folder; memory is what it holds.
  void StartDevice(int com, std::uint16_t type, const Bytes& memory,
                   std::vector<std::string> extra = {}) {
    WriteFile(dir / "device.bin", memory);
    std::vector<std::string> args{devsim.string(),
                                  "--type",
                                  std::to_string(type),
                                  "--image",
                                  (dir / "device.bin").string(),
                                  "--port-dir",
                                  (dir / "ports").string(),
                                  "--com",
                                  std::to_string(com),
                                  "--dump",
                                  (dir / "dump.bin").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    devicePid = Spawn(args, "/dev/null");
    const fs::path alias = dir / "ports" / ("COM" + std::to_string(com));
    for (int i = 0; i < 300 && !fs::exists(alias); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(alias));
  }

  // Ends the simulator; its memory lands in dump.bin.
  Bytes stopDevice() {
    if (devicePid <= 0) return {};
    ::kill(devicePid, SIGTERM);
    int st = 0;
    ::waitpid(devicePid, &st, 0);
    devicePid = -1;
    return ReadFile(dir / "dump.bin");
  }

  // Runs the packed tool; interruptAfterMs sends Ctrl+C (SIGINT), or signal, once that long has
  // passed.
  Result Run(const fs::path& exe, std::vector<std::string> args, int interruptAfterMs = -1,
             const std::string& input = {}, int signal = SIGINT) {
    const fs::path out = dir / "out.txt";
    const fs::path in = dir / "in.txt";
    std::ofstream(in) << input;
    args.insert(args.begin(), exe.string());
    const auto start = std::chrono::steady_clock::now();
    const fs::path err = dir / "err.txt";
    const pid_t pid = Spawn(args, out.string(), in.string(), separateStderr ? err.string() : "");
    Result r;
    int st = 0;
    bool interrupted = false;
    for (;;) {
      const pid_t w = ::waitpid(pid, &st, WNOHANG);
      if (w == pid) break;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
      // The signal goes once the run has shown its first line, so that a slow start (a
      // sanitized build on a busy machine) does not turn it into a signal during start-up.
      if (interruptAfterMs >= 0 && !interrupted && ms >= interruptAfterMs && fs::exists(out) &&
          fs::file_size(out) > 0) {
        ::kill(pid, signal);
        interrupted = true;
      }
      if (ms > 120000) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    const Bytes b = ReadFile(out);
    r.out.assign(b.begin(), b.end());
    if (separateStderr) {
      const Bytes e = ReadFile(err);
      r.err.assign(e.begin(), e.end());
    }
    return r;
  }

  pid_t Spawn(const std::vector<std::string>& args, const std::string& output,
              const std::string& input = "/dev/null", const std::string& errors = "",
              const std::vector<std::string>& extraEnv = {}) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (errors.empty())
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else
      posix_spawn_file_actions_addopen(&fa, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = SpawnWith(args, fa, extraEnv);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  // The same with the standard streams as the actions make them.
  pid_t SpawnWith(const std::vector<std::string>& args, const posix_spawn_file_actions_t& fa,
                  const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env{"ISP_PORTS_DIR=" + (dir / "ports").string(), "PATH=/usr/bin:/bin",
                                 "ISP_SETTINGS=" + (dir / "isp.ini").string()};
    env.insert(env.end(), runEnv.begin(), runEnv.end());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv, envp;
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    EXPECT_EQ(rc, 0) << args[0];
    return pid;
  }

  // Runs the packed tool with its output (stdout and stderr) on a pseudo-terminal of the given
  // width, input from /dev/null; env: added variables (TERM, NO_COLOR). The terminal passes
  // bytes as written (no CR before LF), so every CR in the output is the tool's own.
  Result RunOnTerminal(const fs::path& exe, std::vector<std::string> args,
                       const std::vector<std::string>& env, unsigned short columns = 100) {
    Result r;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return r;
    termios t{};
    tcgetattr(master, &t);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(master, TCSANOW, &t);
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = columns;
    ioctl(master, TIOCSWINSZ, &ws);
    args.insert(args.begin(), exe.string());
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = Spawn(args, ptsname(master), "/dev/null", "", env);
    int st = 0;
    bool exited = false;
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) {
          r.out.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (exited) break; // EIO: the last writer is gone and everything was read
      } else if (exited) {
        break;
      }
      if (!exited && ::waitpid(pid, &st, WNOHANG) == pid) exited = true;
      if (!exited && std::chrono::steady_clock::now() - start > std::chrono::seconds(120))
        ::kill(pid, SIGKILL);
    }
    ::close(master);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }

  fs::path dir, isp, devsim;
  pid_t devicePid = -1;
  bool separateStderr = false;
  std::vector<std::string> runEnv; // given to every process the test starts
};

TEST_F(E2e, WrittenAndVerified) {
  const Bytes image = Image(1, "2.00");
  const fs::path exe = Packed({image});
  StartDevice(5, 1, Image(1, "1.00", 7), {"--loader", "499"});
  const Result r = Run(exe, {"5", "AUTO"});
  EXPECT_EQ(r.status, 6) << r.out;
  EXPECT_EQ(r.lastLine(), "isp: exit code 6 result 6 (written) region -") << r.out;
  EXPECT_TRUE(r.has("program successfully updated")) << r.out;
  EXPECT_TRUE(Programmed(stopDevice(), image));
  // The summary before the last line: versions before and after, bytes written.
  EXPECT_TRUE(r.has("Summary: written (result 6) in ")) << r.out;
  EXPECT_TRUE(r.has("  before: 1.00 2026-01-15 BENCH PANEL\n  after:  2.00 2026-01-15 BENCH PANEL\n"
                    "  written: 6400 bytes\n"))
      << r.out;
  EXPECT_TRUE(r.has("/6.4 kB")) << r.out; // the write phase's progress in bytes
}

TEST_F(E2e, RegionLetterRidesOnTheLastLine) {
  const Bytes image = Image(19, "6.20");
  const fs::path exe = Packed({image});
  StartDevice(12, 19, Image(19, "6.15", 7), {"--region", "0100000000000000"});
  const Result r = Run(exe, {"12", "fullauto"});
  EXPECT_EQ(r.status, 6) << r.out;
  EXPECT_EQ(ParseExitLine(r.lastLine()), 22278u) << r.out;
  EXPECT_TRUE(r.has("5.00 / 0100000000000000 = W")) << r.out;
  EXPECT_TRUE(Programmed(stopDevice(), image));
}

TEST_F(E2e, SameFirmwareIsNotWritten) {
  const Bytes image = Image(1, "2.00");
  const fs::path exe = Packed({image});
  StartDevice(5, 1, image);
  const Result r = Run(exe, {"5", "AUTO"});
  EXPECT_EQ(r.status, 5) << r.out;
  EXPECT_TRUE(r.has("the same")) << r.out;
  EXPECT_FALSE(r.has("Erasing")) << r.out;
  EXPECT_EQ(r.lastLine(), "isp: exit code 5 result 5 (same) region -");
}

// -q leaves the problems and the last line; -v adds the link's frames and answers with times.
TEST_F(E2e, QuietAndVerbose) {
  const Bytes image = Image(1, "2.00");
  const fs::path exe = Packed({image});
  StartDevice(5, 1, image);
  const Result quiet = Run(exe, {"-q", "5", "AUTO"});
  EXPECT_EQ(quiet.status, 5) << quiet.out;
  EXPECT_EQ(quiet.out, "isp: exit code 5 result 5 (same) region -\n");
  const Result verbose = Run(exe, {"5", "AUTO", "--verbose"});
  EXPECT_EQ(verbose.status, 5) << verbose.out;
  EXPECT_TRUE(std::regex_search(verbose.out, std::regex("\n +[0-9]+\\.[0-9]{3} s  frame 59\n")))
      << verbose.out; // the identification query
  EXPECT_TRUE(std::regex_search(verbose.out, std::regex("\n +[0-9]+\\.[0-9]{3} s  answer 2B\n")))
      << verbose.out;
  EXPECT_TRUE(verbose.has("Summary: same (result 5)")) << verbose.out;
  stopDevice();
  const Result both = Run(exe, {"-q", "-v", "5", "AUTO"});
  EXPECT_EQ(both.status, 2) << both.out;
  EXPECT_TRUE(both.has("--quiet and --verbose")) << both.out;
}

TEST_F(E2e, DeviceThatNeverEntersIspModeTriesEveryProgram) {
  const fs::path exe = Packed({Image(1, "2.00"), Image(5, "2.00", 3)});
  StartDevice(5, 1, Image(1, "1.00", 7), {"--silent"});
  const Result r = Run(exe, {"5", "AUTO"});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_EQ(r.count("Starting ISP mode"), 2) << r.out;
  EXPECT_TRUE(r.has("no device answered; check the cable")) << r.out;
  EXPECT_EQ(r.lastLine(), "isp: exit code 3 result 3 (no-isp-mode) region -");
}

TEST_F(E2e, NextProgramOfThePackagesIsTried) {
  const Bytes image = Image(1, "2.00");
  const fs::path exe = Packed({Image(5, "2.00", 3), image});
  StartDevice(5, 1, Image(1, "1.00", 7));
  const Result r = Run(exe, {"5", "AUTO"});
  EXPECT_EQ(r.status, 6) << r.out;
  EXPECT_EQ(r.count("Starting ISP mode"), 2) << r.out;
  EXPECT_TRUE(Programmed(stopDevice(), image));
}

TEST_F(E2e, PortThatDoesNotOpen) {
  const fs::path exe = Packed({Image(1, "2.00")});
  const Result r = Run(exe, {"7", "FULLAUTO"});
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_TRUE(r.has("the port did not open: there is no alias COM7 in " + (dir / "ports").string()))
      << r.out;
  EXPECT_EQ(r.lastLine(), "isp: exit code 2 result 2 (port-failed) region -");
}

TEST_F(E2e, NoFirmwareEndsAtOnceInFullAuto) {
  const fs::path exe = Packed({});
  const Result r = Run(exe, {"5", "FULLAUTO"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_LT(r.seconds, 5.0);
  EXPECT_TRUE(r.has("carries no firmware; add it with isp-pack")) << r.out;
  EXPECT_EQ(r.lastLine(), "isp: exit code 1 result 1 (no-image) region -");
}

TEST_F(E2e, DamagedPackageIsNamedAtStartUpAndInTheList) {
  const fs::path exe = Packed({Image(1, "2.00"), Image(5, "2.00", 3)});
  Bytes bytes = ReadFile(exe);
  const auto first = FindPackage(std::span<const std::uint8_t>(bytes), 1);
  ASSERT_TRUE(first.has_value());
  bytes[first->dataOffset + 200] ^= 0x10;
  WriteFile(exe, bytes);
  const std::string where = "package 1 at offset " + OffsetText(first->dataOffset - 20) +
                            " is damaged: its check value does not match its bytes.";
  const Result run = Run(exe, {"5", "FULLAUTO"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_TRUE(run.has(where + " The packages after it were not read.")) << run.out;
  const Result list = Run(exe, {"--list"});
  EXPECT_TRUE(list.has(where)) << list.out;
}

// A flip the check value lets through, and one more in the record's tag (which once made the
// tool ignore its record): named by --list, and never written.
TEST_F(E2e, DamageTheCheckValueMissesIsNeverWritten) {
  // A flip in the last bytes of an image that the check value does not catch (a few images
  // may have none).
  Bytes image;
  std::size_t flipAt = 0;
  int flipBit = -1;
  for (std::uint32_t seed = 1; seed < 40 && flipBit < 0; ++seed) {
    image = Image(1, "2.00", seed);
    Bytes sealed = BuildPackage(image);
    sealed = Bytes(sealed.begin() + 20, sealed.end() - static_cast<long>(kRecordSize));
    const std::uint32_t check = static_cast<std::uint32_t>(sealed[image.size()]) |
                                static_cast<std::uint32_t>(sealed[image.size() + 1]) << 8 |
                                static_cast<std::uint32_t>(sealed[image.size() + 2]) << 16 |
                                static_cast<std::uint32_t>(sealed[image.size() + 3]) << 24;
    Bytes plain(image.size());
    for (std::size_t at = image.size() - 64; at < image.size() && flipBit < 0; ++at)
      for (int bit = 0; bit < 8 && flipBit < 0; ++bit) {
        sealed[at] ^= static_cast<std::uint8_t>(1u << bit);
        if (UnscramblePackage(std::span<const std::uint8_t>(sealed).first(image.size()), check,
                              plain.data())) {
          flipAt = at;
          flipBit = bit;
        }
        sealed[at] ^= static_cast<std::uint8_t>(1u << bit);
      }
  }
  ASSERT_GE(flipBit, 0);
  const Bytes old = Image(1, "1.00", 7);
  const fs::path exe = Packed({image});
  Bytes bytes = ReadFile(exe);
  const auto where = FindPackage(std::span<const std::uint8_t>(bytes), 1);
  ASSERT_TRUE(where.has_value());
  bytes[where->dataOffset + flipAt] ^= static_cast<std::uint8_t>(1u << flipBit);
  const std::string named = "package 1 at offset " + OffsetText(where->dataOffset - 20) +
                            " is damaged: its integrity record does not match its bytes.";
  for (const bool tagToo : {false, true}) {
    SCOPED_TRACE(tagToo ? "and the record's tag" : "the image alone");
    Bytes damaged = bytes;
    if (tagToo) damaged[where->dataOffset + where->packageLength + 1] ^= 0x10;
    WriteFile(exe, damaged);
    const Result list = Run(exe, {"--list"});
    EXPECT_EQ(list.status, 1) << list.out;
    EXPECT_TRUE(list.has(tagToo ? "package 1 at offset " + OffsetText(where->dataOffset - 20) +
                                      " is damaged: the bytes after its check value are neither "
                                      "an intact integrity record nor a package."
                                : named))
        << list.out;
    StartDevice(5, 1, old);
    const Result run = Run(exe, {"5", "FULLAUTO"});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.lastLine(), "isp: exit code 1 result 1 (no-image) region -") << run.out;
    EXPECT_TRUE(Programmed(stopDevice(), old));
  }
  // Whole, the listing says what vouches for it.
  Packed({image});
  const Result list = Run(exe, {"--list"});
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_TRUE(list.has("Integrity:\n  package 1: SHA-256 record\n")) << list.out;
}

// A package the search passes over (its header damaged) is named with its offset, not only
// as "no firmware".
TEST_F(E2e, DamagedHeaderIsNamedWithItsOffset) {
  const fs::path exe = Packed({Image(1, "2.00")});
  const Bytes whole = ReadFile(exe);
  const auto where = FindPackage(std::span<const std::uint8_t>(whole), 1);
  ASSERT_TRUE(where.has_value());
  const std::uint64_t marker = where->dataOffset - 20;
  for (const bool zeroLength : {false, true}) {
    Bytes bytes = whole;
    if (zeroLength)
      std::fill_n(bytes.begin() + static_cast<long>(where->dataOffset - 4), 4, 0);
    else
      bytes[marker + 3] ^= 0x40;
    WriteFile(exe, bytes);
    const Result run = Run(exe, {"5", "FULLAUTO"});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(run.has("isp: a package at offset " + OffsetText(marker) + " is damaged: " +
                        (zeroLength ? "its length is 0" : "its marker is damaged")))
        << run.out;
    EXPECT_TRUE(run.has("the package named above is damaged")) << run.out;
  }
}

// `isp 5 FULLAUTO | head -1`, `2>&1 | head -1` and `>&-`: the run goes on to its end with its
// honest status, and its last line reaches what is still open.
TEST_F(E2e, ClosedOutputNeverEndsTheRun) {
  const Bytes image = Image(1, "2.00");
  const fs::path exe = Packed({image});
  enum class Out { PipeClosedAfterALine, BothIntoThatPipe, Closed };
  for (const Out how : {Out::PipeClosedAfterALine, Out::BothIntoThatPipe, Out::Closed}) {
    SCOPED_TRACE(static_cast<int>(how));
    StartDevice(5, 1, Image(1, "1.00", 7));
    const fs::path log = dir / "station.log";
    const fs::path err = dir / "err.txt";
    fs::remove(log);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (how == Out::Closed)
      posix_spawn_file_actions_addclose(&fa, 1);
    else
      posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
    if (how == Out::BothIntoThatPipe)
      posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 2);
    else
      posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = SpawnWith({exe.string(), "--log", log.string(), "5", "FULLAUTO"}, fa);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipeFds[1]);
    // head -1: one line, then the reader is gone.
    std::string first;
    for (char c = 0; first.find('\n') == std::string::npos && ::read(pipeFds[0], &c, 1) == 1;)
      first += c;
    ::close(pipeFds[0]);
    int st = 0;
    const auto start = std::chrono::steady_clock::now();
    while (::waitpid(pid, &st, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(120))
        ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 6);
    const std::string lastLine = "isp: exit code 6 result 6 (written) region -";
    const Bytes logged = ReadFile(log);
    EXPECT_NE(std::string(logged.begin(), logged.end()).find(lastLine), std::string::npos);
    if (how != Out::BothIntoThatPipe) {
      const Bytes e = ReadFile(err);
      EXPECT_NE(std::string(e.begin(), e.end()).find(lastLine + "\n"), std::string::npos);
    }
    EXPECT_TRUE(Programmed(stopDevice(), image));
  }
}

TEST_F(E2e, CommandLineMistakesSayWhyNothingRan) {
  const Bytes old = Image(1, "1.00", 7);
  const fs::path exe = Packed({Image(1, "2.00")});
  StartDevice(5, 1, old);
  // A mistyped option is never taken for the mode word that programs the device.
  for (const auto& args : {std::vector<std::string>{"5", "--dry-run"}, {"--x", "5", "AUTO"}}) {
    const Result r = Run(exe, args);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(r.has("unknown option " + (args[0] == "5" ? args[1] : args[0]))) << r.out;
    EXPECT_FALSE(r.has("Starting ISP mode")) << r.out;
  }
  // A region the run could not read would be passed over, and the device programmed.
  const Result region = Run(exe, {"5", "AUTO", "REG=zz"});
  EXPECT_EQ(region.status, 2) << region.out;
  EXPECT_TRUE(region.has("\"REG=zz\" is no region")) << region.out;
  EXPECT_FALSE(region.has("Starting ISP mode")) << region.out;
  EXPECT_EQ(region.lastLine(), "isp: exit code 2 result 2 (usage) region -") << region.out;
  for (const std::string first : {"0", "257", "5x", "COM5"}) {
    const Result r = Run(exe, {first, "AUTO"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.has("\"" + first + "\" is not a port number")) << r.out;
    EXPECT_FALSE(r.has("Starting ISP mode")) << r.out;
    EXPECT_EQ(r.lastLine(), "isp: exit code 0 result 0 (none) region -") << r.out;
  }
  EXPECT_TRUE(Programmed(stopDevice(), old));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST_F(E2e, JsonStreamCarriesEveryStepAndEndsWithTheResult) {
  separateStderr = true;
  const Bytes image = Image(19, "6.20");
  const fs::path exe = Packed({image});
  StartDevice(12, 19, Image(19, "6.15", 7), {"--region", "0100000000000000"});
  const Result r = Run(exe, {"--json", "12", "AUTO"});
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  const auto lines = Lines(r.out);
  ASSERT_FALSE(lines.empty()) << r.err;
  // Only JSON on stdout, one object a line, each with its event and port.
  for (const auto& l : lines) {
    EXPECT_EQ(l.rfind("{\"event\":\"", 0), 0u) << l;
    EXPECT_NE(l.find(",\"port\":\"COM12\","), std::string::npos) << l;
    EXPECT_EQ(l.back(), '}') << l;
  }
  // The fields a station had before come first, under their names; then what the run did.
  const std::string& result = lines.back();
  EXPECT_EQ(result.rfind("{\"event\":\"result\",\"port\":\"COM12\",\"exit_code\":22278,"
                         "\"result\":6,\"word\":\"written\",\"region\":\"W\","
                         "\"version_before\":\"6.15 2026-01-15 BENCH PANEL\","
                         "\"version_after\":\"6.20 2026-01-15 BENCH PANEL\","
                         "\"bytes_written\":6400,\"duration_ms\":",
                         0),
            0u)
      << result;
  EXPECT_GT(cli::JsonNumberField(result, "duration_ms").value_or(0), 100);
  EXPECT_TRUE(
      std::regex_search(result, std::regex(",\"retries\":0,\"reason\":null,\"failure\":null,"
                                           "\"left_without_program\":false,\"last_run\":null,"
                                           "\"result_from_earlier_run\":false\\}$")))
      << result;
  auto has = [&](const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("{\"event\":\"line\",\"port\":\"COM12\",\"row\":")) << r.out;
  EXPECT_TRUE(has("\"text\":\"Erasing")) << r.out;
  EXPECT_TRUE(has("{\"event\":\"status\"")) << r.out;
  EXPECT_TRUE(has("{\"event\":\"progress\"")) << r.out;
  EXPECT_TRUE(has("\"percent\":100")) << r.out;
  // People's text went to stderr, the exit line too.
  EXPECT_NE(r.err.find("isp: exit code 22278 result 6 (written) region W"), std::string::npos)
      << r.err;
  EXPECT_TRUE(Programmed(stopDevice(), image));
}

TEST_F(E2e, JsonStreamCarriesQuestionsWithTheirAnswersAndErrors) {
  separateStderr = true;
  const fs::path exe = Packed({Image(1, "2.00")});
  StartDevice(5, 1, Image(1, "1.00", 7));
  const Result asked = Run(exe, {"5", "--json"}); // nobody answers: No
  EXPECT_EQ(asked.status, 4) << asked.out << asked.err;
  EXPECT_TRUE(asked.has("{\"event\":\"question\",\"port\":\"COM5\",\"text\":\"")) << asked.out;
  EXPECT_TRUE(asked.has("\"answer\":\"no\"}")) << asked.out;
  stopDevice();
  const Result failed = Run(exe, {"7", "FULLAUTO", "--json"});
  EXPECT_EQ(failed.status, 2);
  EXPECT_TRUE(failed.has("{\"event\":\"error\",\"port\":\"COM7\",\"text\":\"isp: the port did "
                         "not open: there is no alias COM7"))
      << failed.out;
  const std::string result = Lines(failed.out).back();
  EXPECT_EQ(result.rfind("{\"event\":\"result\",\"port\":\"COM7\",\"exit_code\":2,\"result\":2,"
                         "\"word\":\"port-failed\",\"region\":null,\"version_before\":null,"
                         "\"version_after\":null,\"bytes_written\":0,",
                         0),
            0u)
      << result;
  EXPECT_EQ(
      cli::JsonStringField(result, "reason")
          .value_or("")
          .rfind("the port did not open: there is no alias COM7 in " + (dir / "ports").string(), 0),
      0u)
      << result;
}

TEST_F(E2e, LogFileCollectsTheLinesOfEveryRunWithTimeAndPort) {
  const fs::path exe = Packed({Image(1, "2.00")});
  StartDevice(5, 1, Image(1, "1.00", 7));
  const fs::path log = dir / "station.log";
  EXPECT_EQ(Run(exe, {"5", "AUTO", "--log", log.string()}).status, 6);
  EXPECT_EQ(Run(exe, {"--log=" + log.string(), "5", "AUTO"}).status, 6);
  stopDevice();
  EXPECT_EQ(Run(exe, {"5", "FULLAUTO", "--log", log.string()}).status, 2);
  const Bytes b = ReadFile(log);
  const auto lines = Lines(std::string(b.begin(), b.end()));
  const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z COM5 \S.*)");
  ASSERT_GT(lines.size(), 10u);
  for (const auto& l : lines)
    EXPECT_TRUE(std::regex_match(l, stamped)) << l;
  auto count = [&](const std::string& part) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_EQ(count("COM5 Erasing"), 2);
  EXPECT_EQ(count("COM5 program successfully updated"), 2);
  EXPECT_EQ(count("isp: exit code 6 result 6 (written) region -"), 2);
  EXPECT_EQ(count("isp: the port did not open"), 1);
  EXPECT_EQ(count("isp: exit code 2 result 2 (port-failed) region -"), 1);
  EXPECT_EQ(lines.back().substr(lines.back().find(" COM5 ") + 6),
            "isp: exit code 2 result 2 (port-failed) region -");
}

TEST_F(E2e, GangOfThreeWhereOneFails) {
  const Bytes image = Image(1, "2.00");
  const fs::path exe = Packed({image});
  // Three simulated devices; the one on COM6 never answers.
  std::vector<pid_t> devices;
  for (const int com : {5, 6, 7}) {
    StartDevice(com, 1, Image(1, "1.00", 7),
                com == 6 ? std::vector<std::string>{"--silent"} : std::vector<std::string>{});
    devices.push_back(devicePid);
    devicePid = -1;
  }
  const fs::path log = dir / "gang.log";
  const Result r = Run(exe, {"--gang", "5,6,7", "FULLAUTO", "--log", log.string()});
  separateStderr = true;
  const Result json = Run(exe, {"--json", "--gang=5,7", "AUTO"});
  separateStderr = false;
  for (const pid_t pid : devices) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(r.has("[COM5] Erasing")) << r.out;
  EXPECT_TRUE(r.has("[COM7] program successfully updated")) << r.out;
  EXPECT_TRUE(r.has("[COM6] result 3 (no-isp-mode)")) << r.out;
  EXPECT_TRUE(r.has("\nport  result  word         before -> after  time\n")) << r.out;
  EXPECT_TRUE(r.has("\nCOM5  6       written      1.00 -> 2.00     ")) << r.out;
  EXPECT_TRUE(r.has("\nCOM6  3       no-isp-mode  -                ")) << r.out;
  EXPECT_TRUE(r.has("\nCOM7  6       written      1.00 -> 2.00     ")) << r.out;
  EXPECT_EQ(r.lastLine(), "isp: gang of 3: 2 succeeded, 1 failed; exit status 1");
  // Each port's process wrote its own lines into the shared log.
  const Bytes b = ReadFile(log);
  const std::string logText(b.begin(), b.end());
  for (const std::string port : {"COM5", "COM6", "COM7"})
    EXPECT_NE(logText.find(" " + port + " isp: exit code "), std::string::npos) << port << logText;

  // The devices hold the new firmware now: the same, so every one succeeds.
  EXPECT_EQ(json.status, 0) << json.out;
  const auto lines = Lines(json.out);
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines)
    EXPECT_EQ(l.rfind("{\"event\":\"", 0), 0u) << l;
  EXPECT_TRUE(json.has("{\"event\":\"result\",\"port\":\"COM5\",\"exit_code\":")) << json.out;
  EXPECT_TRUE(json.has("{\"event\":\"result\",\"port\":\"COM7\",\"exit_code\":")) << json.out;
  EXPECT_EQ(lines.back(),
            "{\"event\":\"gang\",\"port\":null,\"exit_code\":0,\"ports\":2,\"failed\":0}");
  // People still get the table and the closing line, on stderr.
  EXPECT_TRUE(std::regex_search(json.err, std::regex("\nCOM7  [56]       "))) << json.err;
  EXPECT_NE(json.err.find("isp: gang of 2: 2 succeeded, 0 failed; exit status 0\n"),
            std::string::npos)
      << json.err;
}

// The device's own path serves as the port, with no alias; it names the port everywhere.
TEST_F(E2e, DevicePathIsThePort) {
  separateStderr = true;
  const Bytes image = Image(1, "2.00");
  const fs::path exe = Packed({image});
  StartDevice(5, 1, Image(1, "1.00", 7));
  const std::string path = fs::read_symlink(dir / "ports" / "COM5").string();
  ASSERT_EQ(path.rfind("/dev/", 0), 0u) << path;
  fs::remove(dir / "ports" / "COM5"); // only the path leads to the device now
  const fs::path log = dir / "station.log";
  const Result r = Run(exe, {"--json", path, "AUTO", "--log", log.string()});
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  const auto lines = Lines(r.out);
  ASSERT_FALSE(lines.empty()) << r.err;
  for (const auto& l : lines)
    EXPECT_NE(l.find(",\"port\":" + cli::JsonString(path) + ","), std::string::npos) << l;
  EXPECT_EQ(
      lines.back().rfind("{\"event\":\"result\",\"port\":" + cli::JsonString(path) +
                             ",\"exit_code\":6,\"result\":6,\"word\":\"written\",\"region\":null,",
                         0),
      0u)
      << lines.back();
  const Bytes logBytes = ReadFile(log);
  const auto logLines = Lines(std::string(logBytes.begin(), logBytes.end()));
  ASSERT_FALSE(logLines.empty());
  for (const auto& l : logLines)
    EXPECT_NE(l.find("Z " + path + " "), std::string::npos) << l;
  EXPECT_TRUE(Programmed(stopDevice(), image));

  separateStderr = false;
  const std::string gone = (dir / "no-such-tty").string();
  const Result missing = Run(exe, {gone, "FULLAUTO"});
  EXPECT_EQ(missing.status, 2) << missing.out;
  EXPECT_TRUE(missing.has("the port did not open: there is no device " + gone)) << missing.out;
  EXPECT_FALSE(missing.has("is not a port number")) << missing.out;
}

TEST_F(E2e, GangOfDevicePaths) {
  const Bytes image = Image(1, "2.00");
  const fs::path exe = Packed({image});
  std::vector<pid_t> devices;
  std::vector<std::string> paths;
  for (const int com : {5, 6}) {
    StartDevice(com, 1, Image(1, "1.00", 7));
    devices.push_back(devicePid);
    devicePid = -1;
    paths.push_back(fs::read_symlink(dir / "ports" / ("COM" + std::to_string(com))).string());
  }
  const Result r = Run(exe, {"--gang", paths[0] + "," + paths[1], "FULLAUTO"});
  for (const pid_t pid : devices) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(r.status, 0) << r.out;
  for (const auto& p : paths) {
    EXPECT_TRUE(r.has("[" + p + "] program successfully updated")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\n" + p + " +6 +written +1.00 -> 2.00 ")))
        << r.out;
  }
  EXPECT_EQ(r.lastLine(), "isp: gang of 2: 2 succeeded, 0 failed; exit status 0");
}

// --list, --ports and --version under --json: objects only on stdout, one a line.
TEST_F(E2e, ListingsAsJson) {
  separateStderr = true;
  const fs::path exe = Packed({Image(1, "2.00"), Image(5, "3.10", 3)});
  auto jsonLines = [](const Result& r) {
    const auto lines = Lines(r.out);
    for (const auto& l : lines)
      EXPECT_TRUE(l.rfind("{\"event\":\"", 0) == 0 && l.back() == '}') << l;
    return lines;
  };

  const Result version = Run(exe, {"--version", "--json"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(jsonLines(version),
            std::vector<std::string>{
                "{\"event\":\"version\",\"port\":null,\"program\":\"isp\",\"version\":\"0.1.0\"}"});

  const Result list = Run(exe, {"--json", "--list"});
  EXPECT_EQ(list.status, 0) << list.err;
  const auto programs = jsonLines(list);
  ASSERT_EQ(programs.size(), 4u) << list.out;
  for (const int i : {0, 1}) {
    EXPECT_EQ(programs[static_cast<std::size_t>(i)].rfind(
                  "{\"event\":\"program\",\"port\":null,\"number\":" + std::to_string(i + 1) +
                      ",\"text\":\"",
                  0),
              0u)
        << programs[static_cast<std::size_t>(i)];
  }
  EXPECT_NE(programs[0].find(" v2.00 "), std::string::npos) << programs[0];
  EXPECT_EQ(cli::JsonStringField(programs[0], "integrity"), "sha256") << programs[0];
  EXPECT_NE(programs[1].find(" v3.10 "), std::string::npos) << programs[1];
  EXPECT_EQ(programs[2].rfind("{\"event\":\"package\",\"port\":null,\"text\":\"", 0), 0u);
  EXPECT_EQ(programs[3].rfind("{\"event\":\"package\",\"port\":null,\"text\":\"", 0), 0u);
  // The same programs as the listing for people.
  const Result plain = Run(exe, {"--list"});
  EXPECT_TRUE(plain.has(" 1: " + *cli::JsonStringField(programs[0], "text") + "\n")) << plain.out;

  const Result empty = Run(Packed({}), {"--json", "--list"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(jsonLines(empty), std::vector<std::string>{"{\"event\":\"error\",\"port\":null,"
                                                       "\"text\":\"No firmware image could be "
                                                       "loaded.\"}"});
  EXPECT_NE(empty.err.find("No firmware image could be loaded."), std::string::npos);

  StartDevice(5, 1, Image(1, "1.00", 7));
  const std::string device = fs::read_symlink(dir / "ports" / "COM5").string();
  fs::create_symlink(dir / "gone", dir / "ports" / "COM6");
  const Result ports = Run(exe, {"--ports", "--json"});
  EXPECT_EQ(ports.status, 0) << ports.err;
  const auto portLines = jsonLines(ports);
  EXPECT_NE(std::find(portLines.begin(), portLines.end(),
                      "{\"event\":\"port\",\"port\":\"COM5\",\"device\":" +
                          cli::JsonString(device) + ",\"opens\":true,\"reason\":null}"),
            portLines.end())
      << ports.out;
  EXPECT_NE(std::find(portLines.begin(), portLines.end(),
                      "{\"event\":\"port\",\"port\":\"COM6\",\"device\":" +
                          cli::JsonString((dir / "gone").string()) +
                          ",\"opens\":false,\"reason\":\"the alias " +
                          (dir / "ports" / "COM6").string() + " points to " +
                          (dir / "gone").string() +
                          ", which does not exist; is the adapter plugged in?\"}"),
            portLines.end())
      << ports.out;
  // A missing alias folder is an error object and a line for people.
  fs::remove_all(dir / "ports");
  const Result noFolder = Run(exe, {"--ports", "--json"});
  const auto noFolderLines = jsonLines(noFolder);
  ASSERT_FALSE(noFolderLines.empty()) << noFolder.err;
  EXPECT_EQ(noFolderLines[0].rfind("{\"event\":\"error\",\"port\":null,\"text\":\"isp: the port "
                                   "alias folder ",
                                   0),
            0u)
      << noFolder.out;
  EXPECT_NE(noFolder.err.find("alias folder"), std::string::npos);
}

// On a terminal the run is drawn with colours and redrawn lines; NO_COLOR (not empty) or
// TERM=dumb gets the plain lines of a log.
TEST_F(E2e, TerminalLooksPlainUnderNoColorOrDumbTerm) {
  const fs::path exe = Packed({Image(1, "2.00")});
  StartDevice(5, 1, Image(1, "1.00", 7));
  struct Case {
    std::vector<std::string> env;
    bool fancy;
  };
  const Case cases[] = {
      {{"TERM=xterm"}, true},
      {{"TERM=xterm", "NO_COLOR=1"}, false},
      {{"TERM=dumb"}, false},
      {{"TERM=xterm", "NO_COLOR="}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    const Result r = RunOnTerminal(exe, {"5", "FULLAUTO"}, c.env);
    EXPECT_TRUE(r.status == 5 || r.status == 6) << r.out;
    EXPECT_TRUE(r.has("isp: exit code ")) << r.out;
    if (c.fancy) {
      EXPECT_TRUE(r.has("\x1b[")) << r.out; // colours
      EXPECT_TRUE(r.has("\r")) << r.out;    // a line redrawn in place
    } else {
      EXPECT_FALSE(r.has("\x1b")) << r.out;
      EXPECT_FALSE(r.has("\r")) << r.out;
      EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)Starting ISP mode +ok\n"))) << r.out;
    }
  }
}

// Every line drawn on a terminal of each width fits it (a wider one would wrap, and every redraw
// would scroll); the notes beside the progress drop what does not fit. One device a width, all
// at once.
TEST_F(E2e, ProgressLinesFitTheTerminalsWidth) {
  const fs::path exe = Packed({Image(1, "2.00")});
  const std::vector<int> widths{80, 110, 120, 140, 200};
  std::vector<pid_t> devices;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    // Answers a little late, so that the write lasts long enough for a rate and a time left.
    StartDevice(static_cast<int>(5 + i), 1, Image(1, "1.00", 7), {"--late", "15"});
    devices.push_back(devicePid);
    devicePid = -1;
  }
  std::vector<Result> results(widths.size());
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < widths.size(); ++i)
    runs.emplace_back([&, i] {
      results[i] = RunOnTerminal(exe, {std::to_string(5 + i), "FULLAUTO"}, {"TERM=xterm"},
                                 static_cast<unsigned short>(widths[i]));
    });
  for (auto& t : runs)
    t.join();
  for (const pid_t pid : devices) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  for (std::size_t i = 0; i < widths.size(); ++i) {
    const int columns = widths[i];
    const Result& r = results[i];
    SCOPED_TRACE(columns);
    EXPECT_EQ(r.status, 6) << r.out;
    int drawn = 0;
    for (std::size_t p = 0; (p = r.out.find("\x1b[K", p)) != std::string::npos; p += 3, ++drawn) {
      const std::size_t from = r.out.find_last_of("\r\n", p);
      const std::string visible = std::regex_replace(r.out.substr(from + 1, p - from - 1),
                                                     std::regex("\x1b\\[[0-9;]*m"), "");
      EXPECT_LT(visible.size(), static_cast<std::size_t>(columns)) << visible;
    }
    EXPECT_GT(drawn, 20) << r.out;
    EXPECT_EQ(r.has("/6.4 kB"), columns >= 110) << r.out;
  }
}

// A gang on a terminal keeps one line with every port's last step and percentage, redrawn in
// place and never as wide as the terminal; its table fits the terminal too, and a failed port
// says why. NO_COLOR gets the tagged lines instead.
TEST_F(E2e, GangOnATerminalShowsThePortsSideBySide) {
  const fs::path exe = Packed({Image(1, "2.00")});
  std::vector<pid_t> devices;
  for (const int com : {5, 7}) {
    StartDevice(com, 1, Image(1, "1.00", 7));
    devices.push_back(devicePid);
    devicePid = -1;
  }
  // COM9 has no alias: its run ends at once, and the terminal must say why.
  const Result fancy = RunOnTerminal(exe, {"--gang", "5,7,9", "FULLAUTO"}, {"TERM=xterm"}, 80);
  const Result plain =
      RunOnTerminal(exe, {"--gang", "5,7", "FULLAUTO"}, {"TERM=xterm", "NO_COLOR=1"}, 60);
  for (const pid_t pid : devices) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(fancy.status, 1) << fancy.out;
  EXPECT_FALSE(fancy.has("[COM5]")) << fancy.out;
  const std::regex sideBySide("\rCOM5: [^\r\n]*  COM7: [^\r\n]*  COM9: ([^\r\n\x1b]*)\x1b\\[K");
  EXPECT_TRUE(std::regex_search(fancy.out, sideBySide)) << fancy.out;
  EXPECT_TRUE(std::regex_search(fancy.out, std::regex("\rCOM5: Programming [0-9]+%"))) << fancy.out;
  // Every redraw fits the 80 columns, so the next one lands on the same line.
  for (std::size_t p = fancy.out.find('\r'); p != std::string::npos;
       p = fancy.out.find('\r', p + 1)) {
    const std::size_t end = fancy.out.find("\x1b[K", p);
    ASSERT_NE(end, std::string::npos) << fancy.out;
    EXPECT_LE(end - p - 1, 79u) << fancy.out.substr(p, end - p);
  }
  // The table: its header over its columns, every line within the terminal.
  const std::size_t table = fancy.out.find("\nport  ");
  ASSERT_NE(table, std::string::npos) << fancy.out;
  for (const auto& line : Lines(fancy.out.substr(table + 1)))
    if (line.rfind("port  ", 0) == 0 || std::regex_search(line, std::regex("^COM[0-9]+  "))) {
      EXPECT_LT(line.size(), 80u) << line;
    }
  EXPECT_TRUE(fancy.has("\nport  result  word         before -> after  time\n")) << fancy.out;
  EXPECT_TRUE(fancy.has("\nCOM5  6       written      1.00 -> 2.00     ")) << fancy.out;
  EXPECT_TRUE(fancy.has("\nCOM9: the port did not open: there is no alias COM9")) << fancy.out;
  EXPECT_TRUE(fancy.has("isp: gang of 3: 2 succeeded, 1 failed; exit status 1")) << fancy.out;

  EXPECT_EQ(plain.status, 0) << plain.out;
  EXPECT_TRUE(plain.has("[COM5] Starting ISP mode")) << plain.out;
  EXPECT_TRUE(std::regex_search(plain.out, std::regex("\n\\[COM7\\] result [56] "))) << plain.out;
  EXPECT_FALSE(plain.has("\r")) << plain.out;
  EXPECT_FALSE(plain.has("\x1b")) << plain.out;
}

TEST_F(E2e, SettingsFileWithErrorsWarnsEverywhereAndStopsWhenStrict) {
  const fs::path exe = Packed({Image(1, "2.00")});
  std::ofstream(dir / "isp.ini") << "[server]\nport = 0\n";
  for (const std::string opt : {"--version", "-V", "--list"}) {
    const Result r = Run(exe, {opt});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.has("server.port")) << opt << r.out;
    EXPECT_TRUE(r.has("was not used")) << opt << r.out;
  }
  // A name the tool does not know is a warning, not an error: the file is used.
  std::ofstream(dir / "isp.ini") << "[run]\nfuture_setting = 1\n";
  separateStderr = true;
  const Result warned = Run(exe, {"--json", "--version"});
  EXPECT_TRUE(warned.has("{\"event\":\"warning\",\"port\":null,\"text\":\"isp: ")) << warned.out;
  EXPECT_TRUE(warned.has("future_setting")) << warned.out;
  EXPECT_FALSE(warned.has("\"event\":\"error\"")) << warned.out;
  separateStderr = false;
  std::ofstream(dir / "isp.ini") << "[server]\nport = 0\n";
  const Result strict = Run(exe, {"--strict-settings", "5", "AUTO"});
  EXPECT_EQ(strict.status, 2) << strict.out;
  EXPECT_FALSE(strict.has("Starting ISP mode")) << strict.out;
  EXPECT_EQ(strict.lastLine(), "isp: exit code 2 result 2 (settings) region -");
}

TEST_F(E2e, ContinueAnsweredNoWithoutATerminal) {
  const Bytes old = Image(1, "1.00", 7);
  const fs::path exe = Packed({Image(1, "2.00")});
  StartDevice(5, 1, old);
  const Result r = Run(exe, {"5"}); // interactive: the question is asked, nobody answers
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_TRUE(r.has("Continue ?")) << r.out;
  EXPECT_FALSE(r.has("Erasing")) << r.out;
  EXPECT_TRUE(Programmed(stopDevice(), old));
}

TEST_F(E2e, FailedBlankCheckIsHealedByTheNextAttempt) {
  const Bytes image = Image(1, "2.00");
  const fs::path exe = Packed({image});
  // One blank check answers "-"; one block reads back wrong once after it was written.
  StartDevice(5, 1, Image(1, "1.00", 7), {"--fail-blank", "1", "--bad-block", "30"});
  const Result r = Run(exe, {"5", "AUTO"});
  EXPECT_EQ(r.status, 6) << r.out;
  EXPECT_EQ(r.count("Erasing"), 2) << r.out;
  EXPECT_EQ(r.count("Blank checking"), 2) << r.out;
  // The failed check keeps its line, with its status.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nBlank checking +ERROR\nblank check: memory "
                                                  "not blank, retrying 2/3\n")))
      << r.out;
  // The verification reads the weak block again, and says so.
  EXPECT_TRUE(r.has("verify block 30: differs from the image, retrying 2/3\n")) << r.out;
  EXPECT_TRUE(r.has("  retries: 2\n")) << r.out;
  EXPECT_TRUE(Programmed(stopDevice(), image));
}

TEST_F(E2e, VerifyMismatchIsHealedByTheNextAttempt) {
  const Bytes image = Image(1, "2.00");
  const fs::path exe = Packed({image});
  // The first write of block 20 loses a bit: the first verification fails, the second attempt
  // erases and writes again.
  StartDevice(5, 1, Image(1, "1.00", 7), {"--bad-write", "20"});
  const Result r = Run(exe, {"5", "AUTO"});
  EXPECT_EQ(r.status, 6) << r.out;
  EXPECT_EQ(r.count("Erasing"), 2) << r.out;
  EXPECT_EQ(r.count("ERROR"), 1) << r.out;
  EXPECT_TRUE(r.has("verify: memory differs from the image, retrying 2/3\n")) << r.out;
  EXPECT_TRUE(Programmed(stopDevice(), image));
}

// An acknowledgement that never comes: the command goes again, and the station sees it.
TEST_F(E2e, RetriesAreShownAsTheyHappen) {
  const Bytes image = Image(19, "2.00");
  const fs::path exe = Packed({image});
  StartDevice(5, 19, Image(19, "1.00", 7), {"--withhold", "2"});
  separateStderr = true;
  const Result r = Run(exe, {"5", "AUTO", "--json"});
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  EXPECT_TRUE(r.has("\"event\":\"retry\"")) << r.out;
  EXPECT_TRUE(r.has("\"reason\":\"no answer\",\"attempt\":2,\"of\":4")) << r.out;
  EXPECT_NE(r.err.find("no answer, retrying 2/4"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  retries: 2\n"), std::string::npos) << r.err;
  EXPECT_TRUE(Programmed(stopDevice(), image));
}

TEST_F(E2e, StopDuringTheWait) {
  const fs::path exe = Packed({Image(2, "2.00"), Image(1, "2.00", 3)});
  StartDevice(5, 2, Image(2, "1.00", 7), {"--silent"});
  const Result r = Run(exe, {"5", "AUTO"}, 1500);
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_LT(r.seconds, 10.0);
  EXPECT_EQ(r.count("Enter service mode"), 1) << r.out; // no repetition after a Stop
  EXPECT_EQ(r.lastLine(), "isp: exit code 3 result 3 (stopped) region -");
}

TEST_F(E2e, WithoutAPortTheToolTakesCommands) {
  const fs::path exe = Packed({Image(1, "2.00")});
  StartDevice(5, 1, Image(1, "1.00", 7));
  // Nobody at a terminal to pick the port: the dialog is cancelled and nothing is written. An
  // unknown command is echoed as printable text only (no escape sequence or bell reaches the
  // terminal), and cut short: a line of 8 MB costs neither the memory nor the screen.
  const Result r = Run(exe, {}, -1,
                       "help\nprogram\nfrobnicate\n\x1b]0;owned\x07\x9b"
                       "2Jx\n" +
                           std::string(8 << 20, 'y') + "\nquit\n");
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
  EXPECT_TRUE(r.has("commands: program, info, quit")) << r.out;
  EXPECT_TRUE(r.has("(no terminal: port choice cancelled")) << r.out;
  EXPECT_TRUE(r.has("unknown command: frobnicate")) << r.out;
  EXPECT_TRUE(r.has("unknown command: ?]0;owned??2Jx (program")) << r.out;
  EXPECT_TRUE(r.has("unknown command: " + std::string(40, 'y') + "... (program")) << r.out;
  EXPECT_LT(r.out.size(), 4096u);
  EXPECT_TRUE(std::none_of(r.out.begin(), r.out.end(), [](char c) {
    return c == '\x1b' || c == '\x07' || static_cast<unsigned char>(c) >= 0x80;
  }));
  EXPECT_EQ(r.lastLine(), "isp: exit code 0 result 0 (none) region -");
}

// Each run of the Program command ends with its own summary, timed from its own start: the
// time at the prompt counts for none of them. A command that ends before its run has a result
// (nobody at a terminal to choose the port) says so, and whose result the code still is.
TEST_F(E2e, EveryRunEndsWithItsSummary) {
  const Bytes image = Image(1, "2.00");
  const fs::path exe = Packed({image});
  StartDevice(5, 1, image);
  const fs::path fifo = dir / "commands";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread typist([&] {
    std::ofstream in(fifo); // opens once the tool reads its input
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    in << "program\n" << std::flush;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    in << "quit\n" << std::flush;
  });
  const fs::path out = dir / "out.txt";
  const fs::path log = dir / "station.log";
  const pid_t pid = Spawn({exe.string(), "--log", log.string(), "5"}, out.string(), fifo.string());
  int st = 0;
  ::waitpid(pid, &st, 0);
  typist.join();
  const Bytes b = ReadFile(out);
  const std::string text(b.begin(), b.end());
  EXPECT_EQ(WEXITSTATUS(st), 5) << text;
  const std::regex summary(
      "Summary: ([a-z]+) \\(result 5( from the run before)?\\) in ([0-9]+) s\n");
  std::vector<std::string> words;
  for (std::sregex_iterator it(text.begin(), text.end(), summary), end; it != end; ++it) {
    words.push_back((*it)[1].str() + (*it)[2].str());
    EXPECT_LE(std::stoi((*it)[3]), 2) << text;
  }
  // The command line's run, then the program command's.
  EXPECT_EQ(words, (std::vector<std::string>{"same", "cancelled from the run before"})) << text;
  // The first summary comes before the tool waits for commands.
  EXPECT_LT(text.find("Summary:"), text.find("(no terminal: port")) << text;
  const Bytes logBytes = ReadFile(log);
  const std::string logText(logBytes.begin(), logBytes.end());
  EXPECT_NE(logText.find("COM5 Summary: cancelled (result 5 from the run before) in "),
            std::string::npos)
      << logText;
  EXPECT_NE(text.find("isp: exit code 5 result 5 (same) region -"), std::string::npos) << text;
}

TEST_F(E2e, PortAloneRunsInteractivelyAndStaysForCommands) {
  const Bytes image = Image(1, "2.00");
  const fs::path exe = Packed({image});
  StartDevice(5, 1, image);
  // The same firmware: nothing to ask; then the end of the input ends the tool.
  const Result r = Run(exe, {"5"});
  EXPECT_EQ(r.status, 5) << r.out;
  EXPECT_EQ(r.lastLine(), "isp: exit code 5 result 5 (same) region -");
}

TEST_F(E2e, OtherLanguageNeedsTheLanguageServerOfTheAddressFile) {
  for (bool grant : {true, false}) {
    SCOPED_TRACE(grant ? "granted" : "refused");
    const Bytes image = Image(1, "2.00", 1, 0x1947, 1); // ENGLISH
    const fs::path exe = Packed({image});
    // Service mode: the settings name the code's digest, the marker file holds the code.
    std::string hex;
    for (auto b : sha256("SVC2026"))
      hex += HexText(b, 2).str();
    std::ofstream(dir / "isp.ini") << "[service]\ncode_sha256 = " << hex << "\n";
    std::ofstream(dir / "isp-service.txt") << "SVC2026\r\n";
    // The language server on a free port, named by the address file next to the tool.
    const fs::path portFile = dir / "server.port";
    fs::remove(portFile);
    std::vector<std::string> server{
        (BinaryDir() / "tools" / "langserver" / "isp-langserver").string(), "--port", "0",
        "--port-file", portFile.string()};
    if (!grant) server.push_back("--refuse-language");
    const pid_t serverPid = Spawn(server, (dir / "server.log").string());
    for (int i = 0; i < 300 && !fs::exists(portFile); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string port;
    std::ifstream(portFile) >> port;
    std::ofstream(dir / "ISS.txt") << "127.0.0.1:" << port << "\r\n";

    StartDevice(5, 1, Image(1, "1.00", 7, 0x1947, 4), {"--language", "4"}); // GERMAN
    const Result r = Run(exe, {"5", "AUTO"});
    ::kill(serverPid, SIGTERM);
    ::waitpid(serverPid, nullptr, 0);
    EXPECT_TRUE(r.has("Connecting to 127.0.0.1:" + port)) << r.out;
    if (grant) {
      EXPECT_EQ(r.status, 6) << r.out;
      EXPECT_TRUE(Programmed(stopDevice(), image));
    } else {
      EXPECT_EQ(r.status, 4) << r.out;
      EXPECT_TRUE(r.has("Language versions conflict !!!")) << r.out;
      stopDevice();
    }
    const Bytes logBytes = ReadFile(dir / "server.log");
    const std::string log(logBytes.begin(), logBytes.end());
    EXPECT_NE(log.find(grant ? "granted Please let me go" : "refused Please let me go"),
              std::string::npos)
        << log;
  }
}

// One client trickling a byte a second holds nobody up and is cut off at its own deadline;
// a permission request beside it is answered at once. A bad --max is refused.
TEST_F(E2e, LanguageServerServesClientsSideBySide) {
  const fs::path server = BinaryDir() / "tools" / "langserver" / "isp-langserver";
  for (const std::string bad : {"abc", "0", "-3", "5x", ""}) {
    const Result r = Run(server, {"--max", bad});
    EXPECT_EQ(r.status, 2) << "\"" << bad << "\" " << r.out;
    EXPECT_TRUE(r.has("--max needs a whole number")) << r.out;
  }
  const fs::path portFile = dir / "server.port";
  const pid_t pid = Spawn({server.string(), "--port", "0", "--port-file", portFile.string()},
                          (dir / "server.log").string());
  for (int i = 0; i < 300 && !fs::exists(portFile); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int port = 0;
  std::ifstream(portFile) >> port;
  ASSERT_GT(port, 0);
  const auto connectToServer = [port] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  const auto start = std::chrono::steady_clock::now();
  const int slow = connectToServer();
  double slowCutAfter = -1;
  std::thread trickle([&] {
    for (int i = 0; i < 15; ++i) {
      if (::send(slow, "x", 1, MSG_NOSIGNAL) != 1) break;
      pollfd p{slow, POLLIN, 0};
      if (::poll(&p, 1, 1000) > 0) {
        char c;
        if (::recv(slow, &c, 1, 0) <= 0) break;
      }
    }
    slowCutAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const ServerSecrets secrets = ServerSecrets::From(Settings{});
  const RunIdentifier id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const int fast = connectToServer();
  const std::string request =
      BuildServerRequest(id, std::string(kPermissionPhrase) + " ENGLISH", "", secrets);
  ASSERT_EQ(::send(fast, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  for (char buf[64]; answer.size() < kServerAnswerSize;) {
    pollfd p{fast, POLLIN, 0};
    if (::poll(&p, 1, 4000) <= 0) break; // a server busy with the slow client answers late
    const ssize_t n = ::recv(fast, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fast);
  EXPECT_TRUE(ValidServerAnswer(answer, id, secrets)) << answer.size() << " bytes";
  trickle.join();
  ::close(slow);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  EXPECT_GE(slowCutAfter, 4.5); // its 5 s, not less
  EXPECT_LT(slowCutAfter, 10.0);
}

} // namespace
} // namespace isp

namespace isp {
namespace {

// Full-auto runs whose device goes away in some phase: the right failure, soon. A device that
// falls silent is given up after the silence limit (2 s here, 60 s by default).
TEST_F(E2e, DeviceLostMidRunEndsFullAutoInTime) {
  struct Case {
    const char* fault;
    const char* phase;
    int result;
    const char* word;
    bool written; // the device holds the new program (verifying was left)
  };
  const Case cases[] = {
      {"--hangup-at", "identify", 3, "disconnected", false},
      {"--hangup-at", "erase", 4, "disconnected", false},
      {"--hangup-at", "verify", 4, "disconnected", true},
      {"--silent-at", "version", 3, "device silent", false},
      {"--silent-at", "write:10", 4, "device silent", false},
  };
  std::ofstream(dir / "isp.ini") << "[run]\nsilence_limit = 2\n";
  const auto image = Image(1, "2.00");
  const fs::path exe = Packed({image});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " " + c.phase);
    StartDevice(5, 1, Image(1, "1.00", 7), {c.fault, c.phase});
    const Result r = Run(exe, {"5", "FULLAUTO"});
    EXPECT_EQ(r.status, c.result) << r.out;
    EXPECT_NE(r.lastLine().find(std::string("(") + c.word + ")"), std::string::npos) << r.out;
    EXPECT_LT(r.seconds, 20.0) << r.out;
    EXPECT_EQ(Programmed(stopDevice(), image), c.written);
  }
}

// A run that ends after erasing began says where a person and a station look that the device has
// no working program, and what to do; done as told (switched off and on, the same command
// again), the next run finishes it.
TEST_F(E2e, DeviceLeftWithoutAProgramIsToldAndFinishedByTheNextRun) {
  separateStderr = true;
  const auto image = Image(1, "2.00");
  const fs::path exe = Packed({image});
  const fs::path log = dir / "station.log";
  StartDevice(5, 1, Image(1, "1.00", 7), {"--hangup-at", "write:10"});
  const Result r = Run(exe, {"5", "AUTO", "--json", "--log", log.string()});
  const Bytes halfWritten = stopDevice();
  EXPECT_EQ(r.status, 4) << r.err;
  const std::string said = "The device holds no working program now; it waits in its boot loader.";
  const std::string todo =
      "Switch it off and on, then run the same command again: that run finishes it.";
  for (const std::string& text : {said, todo}) {
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err; // the panel
    EXPECT_TRUE(r.has("\"text\":\"" + std::string(80 - text.size(), ' ') + text)) << r.out;
  }
  EXPECT_NE(r.err.find("  after:  no working program\n  next:   " + todo + "\n"),
            std::string::npos)
      << r.err; // the summary
  const std::string result = Lines(r.out).back();
  EXPECT_NE(result.find("\"version_after\":null,"), std::string::npos) << result;
  EXPECT_NE(result.find("\"left_without_program\":true,"), std::string::npos) << result;
  const Bytes logBytes = ReadFile(log);
  const std::string logText(logBytes.begin(), logBytes.end());
  for (const std::string& text : {said, todo, std::string("COM5 Summary: disconnected (result 4)"),
                                  std::string("COM5 after:  no working program")})
    EXPECT_NE(logText.find(text), std::string::npos) << text << "\n" << logText;

  // Switched off and on: the device starts from what it holds, its option registers as the
  // program set them (the dump holds the memory only).
  std::string options;
  for (std::size_t i = image.size() - 7; i < image.size(); ++i) {
    char pair[5];
    std::snprintf(pair, sizeof pair, "%02X%02X", image[i], static_cast<std::uint8_t>(~image[i]));
    options += pair;
  }
  StartDevice(5, 1, halfWritten, {"--options", options});
  const Result next = Run(exe, {"5", "AUTO"});
  EXPECT_EQ(next.status, 6) << next.err;
  EXPECT_TRUE(Programmed(stopDevice(), image));
}

// The simulator killed in the middle of the transfer: its pty closes, the run ends at once.
TEST_F(E2e, KilledDeviceEndsTheRunAtOnce) {
  const auto image = Image(1, "2.00", 1, 0x1E000);
  const fs::path exe = Packed({image});
  StartDevice(5, 1, Image(1, "1.00", 7, 0x1E000));
  // Killed once the run is under way (its first line is out), however slowly it started.
  auto killedAt = std::chrono::steady_clock::now();
  std::thread killer([&] {
    const fs::path out = dir / "out.txt";
    for (int i = 0; i < 6000; ++i) {
      std::error_code ec;
      if (fs::exists(out, ec) && fs::file_size(out, ec) > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    killedAt = std::chrono::steady_clock::now();
    ::kill(devicePid, SIGKILL);
  });
  const Result r = Run(exe, {"5", "FULLAUTO"});
  const auto ended = std::chrono::steady_clock::now();
  killer.join();
  int st = 0;
  ::waitpid(devicePid, &st, 0);
  devicePid = -1;
  EXPECT_TRUE(r.status == 3 || r.status == 4) << r.out;
  EXPECT_NE(r.lastLine().find("(disconnected)"), std::string::npos) << r.out;
  // 2 s after the kill, with room for a sanitized build.
  EXPECT_LT(std::chrono::duration<double>(ended - killedAt).count(), 4.0) << r.out;
}

// A supervisor's SIGTERM stops the run like Stop and still gets the last line.
TEST_F(E2e, TerminationSignalStopsTheRunAndEndsTheTool) {
  const fs::path exe = Packed({Image(2, "2.00")});
  StartDevice(5, 2, Image(2, "1.00", 7), {"--silent"});
  const Result r = Run(exe, {"5", "AUTO"}, 1000, {}, SIGTERM);
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_EQ(r.lastLine(), "isp: exit code 3 result 3 (stopped) region -");
  EXPECT_LT(r.seconds, 5.0);
}

// A family this build cannot enter says so instead of waiting, and full-auto mode ends.
// One device of each kind of entry, programmed through the real executable.
TEST_F(E2e, EveryKindOfEntryProgramsItsDevice) {
  struct Kind {
    const char* name;
    std::uint16_t type;
    const char* mode;
    int signal;         // sent to the device a second into the run (0: none)
    const char* option; // of the simulator ("": none)
  };
  const Kind kinds[] = {
      {"speed word", 12, "AUTO", 0, ""},
      {"speed table", 21, "AUTO", 0, ""},
      {"bus card", 14, "FULLAUTO", 0, ""},
      {"wake-up", 76, "AUTO", 0, ""},
      {"wake-up with challenge", 53, "AUTO", SIGUSR2, ""}, // service function 09 opens the way
      {"announcing", 26, "AUTO", 0, ""},
      {"encrypted", 147, "AUTO", 0, ""},
      {"ASCII-hex", 24, "AUTO", 0, ""},
      {"re-enumerating USB serial", 87, "AUTO", 0, ""},
      // Only a power cycle starts it: the simulator switches it on once the tool listens.
      {"power cycle", 102, "AUTO", 0, "--power-on"},
  };
  int com = 20;
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const Bytes image = Image(k.type, "2.00");
    const fs::path exe = Packed({image});
    WriteFile(dir / "new.bin", image);
    std::vector<std::string> extra{"--knows", (dir / "new.bin").string()};
    if (*k.option != 0) extra.emplace_back(k.option);
    StartDevice(++com, k.type, Image(k.type, "1.00", 7), extra);
    std::thread nudge;
    if (k.signal != 0)
      nudge = std::thread([this, sig = k.signal] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        ::kill(devicePid, sig);
      });
    const Result r = Run(exe, {std::to_string(com), k.mode});
    if (nudge.joinable()) nudge.join();
    EXPECT_EQ(r.status, 6) << r.out;
    EXPECT_TRUE(Programmed(stopDevice(), image)) << r.out;
  }
}

// Type 40's cellular module holds its boot loader: a loader older than 1.09 gets the module
// firmware the tool carries first, then the device restarts into the new loader and the run
// goes on with the device's own program, with nobody at the device.
TEST_F(E2e, Type40GetsItsModuleFirstThenItsProgram) {
  const Bytes image = Image(40, "2.00", 1, 0x73C0);
  const Bytes old = Image(40, "1.00", 7, 0x73C0);
  const Bytes current = Image(40, "1.10", 3, 0x8000); // newer than the tool's module firmware
  WriteFile(dir / "new.bin", image);
  WriteFile(dir / "current.bin", current);
  struct Case {
    const char* name;
    std::vector<std::string> device;
    const char* lastLine;
    const char* loaders; // the loader versions the run found, one a pass
  };
  const Case cases[] = {
      {"module updated, then the program",
       {},
       "isp: exit code 6 result 6 (written) region -",
       "1.08 1.09"},
      {"module already current",
       {"--module", (dir / "current.bin").string()},
       "isp: exit code 6 result 6 (written) region -",
       "1.10"},
      {"module update failing",
       {"--dead-block", "3"},
       "isp: exit code 4 result 4 (verify failed) region -",
       "1.08"},
  };
  int com = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> extra{"--loader",      "108",
                                   "--knows",       (dir / "new.bin").string(),
                                   "--dump-module", (dir / "module.bin").string()};
    extra.insert(extra.end(), c.device.begin(), c.device.end());
    StartDevice(++com, 40, old, extra);
    const Result r = Run(Packed({image}), {std::to_string(com), "AUTO"});
    EXPECT_EQ(r.lastLine(), c.lastLine) << r.out;
    std::string loaders;
    const std::regex line("ISP module version +([0-9.]+)\n");
    for (auto m = std::sregex_iterator(r.out.begin(), r.out.end(), line);
         m != std::sregex_iterator(); ++m)
      loaders += (loaders.empty() ? "" : " ") + (*m)[1].str();
    EXPECT_EQ(loaders, c.loaders) << r.out;
    const Bytes memory = stopDevice();
    if (r.status == 6)
      EXPECT_TRUE(Programmed(memory, image)) << r.out;
    else
      EXPECT_EQ(memory, old) << r.out;
    if (!c.device.empty() && c.device.front() == "--module") {
      EXPECT_EQ(ReadFile(dir / "module.bin"), current);
    }
  }
}

// Five addresses on a simulated RS-485 bus: three expanders to update, two at one address and
// one reporting a type no program knows. Each holds an older firmware of its type.
class E2eBus : public E2e {
protected:
  struct On {
    const char* address;
    std::uint16_t type;
    const char* flags;
  };
  static constexpr On kFive[] = {{"0x010", 193, ""},         {"0x011", 196, ""}, {"0x012", 201, ""},
                                 {"0x013", 196, ""},         {"0x013", 196, ""}, // a conflict
                                 {"0x014", 196, ":code=250"}};
  // extra: "0x011=dead-block=2" gives that address the flag; device: the simulator's options
  // for all of them; held: what each holds, of the given format.
  void StartBus(int com, const std::vector<std::string>& extra = {},
                const std::vector<On>& bus = {std::begin(kFive), std::end(kFive)},
                const std::vector<std::string>& device = {}, const std::string& held = "1.00",
                std::uint32_t format = 0x1947) {
    std::vector<std::string> args{
        devsim.string(),          "--format", OffsetText(format), "--port-dir",
        (dir / "ports").string(), "--com",    std::to_string(com)};
    args.insert(args.end(), device.begin(), device.end());
    int n = 0;
    for (const auto& e : bus) {
      const fs::path file = dir / ("expander" + std::to_string(++n) + ".bin");
      WriteFile(file, Image(e.type, held, 7, format));
      std::string spec = std::string(e.address) + ":" + std::to_string(e.type) + e.flags +
                         ":image=" + file.string();
      for (const auto& x : extra)
        if (x.substr(0, x.find('=')) == e.address) spec += ":" + x.substr(x.find('=') + 1);
      args.insert(args.end(), {"--expander", spec});
    }
    devicePid = Spawn(args, "/dev/null");
    const fs::path alias = dir / "ports" / ("COM" + std::to_string(com));
    for (int i = 0; i < 300 && !fs::exists(alias); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(alias));
  }
  fs::path PackedExpanders(const std::string& version = "1.10", std::uint32_t format = 0x1947) {
    return Packed({Image(193, version, 1, format), Image(196, version, 1, format),
                   Image(201, version, 1, format)});
  }
};

// The station sees what the search found, in every stream, before the answer taken for it.
TEST_F(E2eBus, FiveScannedThreeUpdated) {
  StartBus(5);
  const fs::path log = dir / "station.log";
  const Result r = Run(PackedExpanders(), {"--json", "--log", log.string(), "5", "AUTO"});
  EXPECT_EQ(r.status, 6) << r.out;
  EXPECT_FALSE(r.has("Question:")) << r.out;
  const char* const listed[] = {
      "  [x] 0x0010 (Expander EX-193):  v1.00 2026-01-15 BENCH PANEL\n",
      "  [-] 0x0013 (ADDRESS CONFLICT (MORE THAN ONE EXPANDER ON THIS ADDRESS)\n",
      "  [-] 0x0014 (UNKNOWN TYPE 250)\n"};
  const Bytes logBytes = ReadFile(log);
  const std::string logged(logBytes.begin(), logBytes.end());
  for (const char* line : listed) {
    EXPECT_TRUE(r.has(line)) << line << r.out;
    EXPECT_NE(logged.find(std::string(" COM5 ") + (line + 2)), std::string::npos) << line << logged;
  }
  EXPECT_LT(r.out.find(listed[2]), r.out.find("\"Choose expanders to update\" answered 3 ticked"))
      << r.out;
  // One object for each address found.
  EXPECT_EQ(r.count("{\"event\":\"expander\""), 5) << r.out;
  EXPECT_TRUE(r.has("{\"event\":\"expander\",\"port\":\"COM5\",\"address\":19,\"type\":null,"
                    "\"name\":null,\"version\":null,\"state\":\"conflict\","))
      << r.out;
  EXPECT_TRUE(r.has("\"address\":20,\"type\":250,\"name\":null,\"version\":null,"
                    "\"state\":\"unknown type\","))
      << r.out;
  EXPECT_TRUE(r.has("\"address\":16,\"type\":193,\"name\":\"Expander EX-193\","
                    "\"version\":\"1.00 2026-01-15 BENCH PANEL\",\"state\":\"ticked\","))
      << r.out;
  EXPECT_TRUE(r.has("0x0010: Expander EX-193 - updated 0x0011: Expander EX-196 - updated "
                    "0x0012: Expander EX-201 - updated"))
      << r.out;
  EXPECT_TRUE(r.has("isp: exit code 6 result 6 (written) region -\n")) << r.out;
}

// Port named, no mode word, nobody at a terminal: the list shows what the search found, every
// question is answered No, nothing is written and the summary says so.
TEST_F(E2eBus, ChoiceShowsTheConflictAndTheUnknownType) {
  StartBus(7);
  const Result r = Run(PackedExpanders(), {"7"});
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_TRUE(r.has("[x] 0x0010 (Expander EX-193):  v1.00")) << r.out;
  EXPECT_TRUE(r.has("[x] 0x0012 (Expander EX-201):  v1.00")) << r.out;
  EXPECT_TRUE(r.has("[-] 0x0013 (ADDRESS CONFLICT (MORE THAN ONE EXPANDER ON THIS ADDRESS)\n"))
      << r.out;
  EXPECT_TRUE(r.has("[-] 0x0014 (UNKNOWN TYPE 250)\n")) << r.out;
  EXPECT_EQ(r.count("Question: Continue ?"), 3) << r.out;
  EXPECT_TRUE(r.has("Error: 0x0010: Expander EX-193 - error, not updated\n")) << r.out;
  EXPECT_EQ(r.lastLine(), "isp: exit code 4 result 4 (failed) region -");
}

// Every expander newer than the packages and nobody to tick one: the run ends once, with its
// word, instead of showing the list again and again.
TEST_F(E2eBus, NothingToTickEndsWithoutAPerson) {
  StartBus(8, {}, {{"0x010", 193, ""}, {"0x011", 196, ""}});
  const Result r = Run(PackedExpanders("0.90"), {"8"});
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_EQ(r.count("Choose expanders to update"), 1) << r.out;
  EXPECT_TRUE(r.has("[ ] 0x0011 (Expander EX-196):  v1.00")) << r.out;
  EXPECT_TRUE(r.has("No expander to update")) << r.out;
  EXPECT_EQ(r.lastLine(), "isp: exit code 4 result 4 (nothing to update) region -");
}

// Its option registers never take the unprotect, so each attempt sends the expander back to
// its entry: the third attempt still ends it.
TEST_F(E2eBus, AnExpanderThatKeepsAskingForARestartEndsAfterThreeAttempts) {
  StartBus(9, {}, {{"0x030", 196, ""}}, {"--protected", "--stubborn", "1000"}, "1.00", 0x3FFC4);
  const Result r = Run(PackedExpanders("1.10", 0x3FFC4), {"9", "AUTO"});
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_EQ(r.count("Option registers"), 3) << r.out;
  EXPECT_TRUE(r.has("0x0030: Expander EX-196 - error, not updated")) << r.out;
  EXPECT_EQ(r.lastLine(), "isp: exit code 4 result 4 (failed) region -");
}

TEST_F(E2eBus, UnattendedRunAsksNothingAndReportsTheFailedExpander) {
  StartBus(6, {"0x011=dead-block=2"});
  const Result r = Run(PackedExpanders(), {"6", "FULLAUTO"});
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_TRUE(r.has("\"Choose expanders to update\" answered 3 ticked")) << r.out;
  EXPECT_FALSE(r.has("Question:")) << r.out;
  EXPECT_TRUE(r.has("0x0011: Expander EX-196 - error, not updated")) << r.out;
  EXPECT_TRUE(r.has("0x0010: Expander EX-193 - updated")) << r.out;
  EXPECT_TRUE(r.has("0x0012: Expander EX-201 - updated")) << r.out;
  EXPECT_EQ(r.lastLine(), "isp: exit code 4 result 4 (failed) region -");
}

TEST_F(E2eBus, NoExpanderOnTheLine) {
  const fs::path exe = Packed({Image(196, "2.00")});
  StartDevice(5, 1, Image(1, "1.00", 7));
  const Result r = Run(exe, {"5", "FULLAUTO"});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_TRUE(r.has("No expander was found.")) << r.out;
}

// The simulated USB HID device on a socket of the test's folder, which every later process of
// the test finds through ISP_HID_SOCKET.
class E2eUsb : public E2e {
protected:
  void StartUsbDevice(std::uint16_t type, const Bytes& memory,
                      std::vector<std::string> extra = {}) {
    WriteFile(dir / "device.bin", memory);
    const fs::path socket = dir / "hid.sock";
    std::vector<std::string> args{devsim.string(),
                                  "--type",
                                  std::to_string(type),
                                  "--image",
                                  (dir / "device.bin").string(),
                                  "--hid-socket",
                                  socket.string(),
                                  "--dump",
                                  (dir / "dump.bin").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // Its ready line (the socket's path) says a tool may connect.
    const fs::path ready = dir / "devsim.txt";
    devicePid = Spawn(args, ready.string());
    for (int i = 0; i < 300 && (!fs::exists(ready) || fs::file_size(ready) == 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const Bytes line = ReadFile(ready);
    ASSERT_EQ(std::string(line.begin(), line.end()), socket.string() + "\n");
    runEnv.push_back("ISP_HID_SOCKET=" + socket.string());
  }
};

// One USB device of each entry kind, from its application (138: its loader) to the new
// program and the second look of the follow-up pass, through the simulator's socket.
TEST_F(E2eUsb, EachEntryKindIsProgrammedAndCheckedAgain) {
  for (const int t : {105, 100, 131, 138}) {
    const auto type = static_cast<std::uint16_t>(t);
    SCOPED_TRACE(type);
    const Bytes image = Image(type, "2.00");
    WriteFile(dir / "new.bin", image);
    // The version block lies past the blocks the tool writes: the device keeps the one of the
    // image it was given.
    std::vector<std::string> extra{"--knows", (dir / "new.bin").string()};
    // Restarting, 105 is back on its node within 50 ms, faster than any look at the list.
    if (type == 105) extra.insert(extra.end(), {"--usb-away", "50"});
    StartUsbDevice(type, Image(type, "1.00", 7), extra);
    const Result r = Run(Packed({image}), {"1", "AUTO"});
    EXPECT_EQ(r.status, 6) << r.out;
    EXPECT_FALSE(r.has("Plug the USB cable")) << r.out;
    EXPECT_TRUE(Programmed(stopDevice(), image));
    runEnv.clear();
  }
}

// The other USB families: switch frames of their own (141, 142, 262), the other network
// modules (144, 154, the latter switching without a word), and 159, whose program says how many
// of its blocks it fills.
TEST_F(E2eUsb, TheOtherFamiliesAreProgrammedToo) {
  for (const int t : {141, 142, 262, 144, 154, 159}) {
    const auto type = static_cast<std::uint16_t>(t);
    SCOPED_TRACE(type);
    const std::uint32_t format = type == 159 ? 0x104EC0 : 0x1947;
    Bytes image = Image(type, "2.00", 1, format);
    Bytes memory = Image(type, "1.00", 7, format);
    if (type == 159) {
      // 100 blocks and the header; the device holds the rest of the program already.
      image[0xFC008] = 100;
      image[0xFC009] = image[0xFC00A] = image[0xFC00B] = 0;
      Bytes old = memory;
      memory = image;
      std::copy_n(old.begin(), 100 * 128, memory.begin());
      std::copy_n(old.begin() + 0xFC000, 128, memory.begin() + 0xFC000);
    }
    WriteFile(dir / "new.bin", image);
    std::vector<std::string> extra{"--knows", (dir / "new.bin").string()};
    // This module restarts on its switch frame without saying "ISP-Ready": followed all the same.
    if (type == 154) extra.push_back("--usb-quiet-switch");
    StartUsbDevice(type, memory, extra);
    const Result r = Run(Packed({image}), {"1", "AUTO"});
    EXPECT_EQ(r.status, 6) << r.out;
    EXPECT_TRUE(Programmed(stopDevice(), image));
    runEnv.clear();
  }
}

// Through the real tool: a node the tool may not open, and two devices of the type of which the
// unattended run takes only the one the command line names.
TEST_F(E2eUsb, EndsOfTheSelectionAreReportedAndTheNamedDeviceIsTaken) {
  const Bytes image = Image(105, "2.00");
  const Bytes old = Image(105, "1.00", 7);
  WriteFile(dir / "new.bin", image);
  const std::vector<std::string> knows{"--knows", (dir / "new.bin").string()};
  struct Case {
    std::vector<std::string> device; // isp-devsim's USB options
    std::string port;
    int status;
    std::string word, shows;
    bool programmed;
  };
  const Case cases[] = {
      {{"--usb-no-access"},
       "1",
       3,
       "not opened",
       "Cannot open /sim/hidraw0: permission denied",
       false},
      {{"--usb-twin", "TWIN"}, "1", 3, "several devices", "/sim/hidraw1  TWIN", false},
      // The twin is written; the first device keeps what it had.
      {{"--usb-twin", "TWIN"}, "usb:TWIN", 6, "written", "Writing to memory", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port + " " + c.device.front());
    std::vector<std::string> extra = knows;
    extra.insert(extra.end(), c.device.begin(), c.device.end());
    StartUsbDevice(105, old, extra);
    const Result r = Run(Packed({image}), {c.port, "FULLAUTO"});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.lastLine().find("(" + c.word + ")"), std::string::npos) << r.out;
    EXPECT_TRUE(r.has(c.shows)) << r.out;
    EXPECT_EQ(Programmed(stopDevice(), image), c.programmed) << r.out;
    runEnv.clear();
  }
}

// Written, then its connection drops while the second pass reads its version (the device stays
// listed): said once, and the run ends there, with a failure.
TEST_F(E2eUsb, DeviceGoneInTheSecondPassIsSaidOnce) {
  const Bytes image = Image(138, "2.00");
  WriteFile(dir / "new.bin", image);
  StartUsbDevice(138, Image(138, "1.00", 7),
                 {"--knows", (dir / "new.bin").string(), "--hangup-at", "version:2"});
  const Result r = Run(Packed({image}), {"1", "AUTO"});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.lastLine().find("(disconnected)"), std::string::npos) << r.out;
  EXPECT_EQ(r.count("USB device unplugged"), 1) << r.out;
  EXPECT_LE(r.count("WRITE ERROR"), 1) << r.out;
  // The first pass and the device's own install take about 7 s, and the end comes at once
  // (room left for a loaded machine; waiting out the answers took a minute).
  EXPECT_LT(r.seconds, 40.0) << r.out;
  EXPECT_TRUE(Programmed(stopDevice(), image));
}

// What a run reports at its end: the word, the summary, the JSON result and the log say what
// this run did, once, and true.

// Block 20 never stores right: every verification fails. Each "Verifying" line gets its one
// status, on the terminal, in the JSON stream and in the log, and the end names the block.
TEST_F(E2e, VerifyThatNeverMatchesEndsWithTheBlockAndWhatToDo) {
  const fs::path exe = Packed({Image(19, "6.20")});
  StartDevice(5, 19, Image(19, "6.15", 7), {"--region", "0100000000000000", "--dead-block", "20"});
  separateStderr = true;
  const Result r = Run(exe, {"5", "AUTO", "--json", "--log", (dir / "log.txt").string()});
  EXPECT_EQ(r.status, 4) << r.err;
  const Bytes logBytes = ReadFile(dir / "log.txt");
  const std::string log(logBytes.begin(), logBytes.end());
  for (const std::string* text : {&r.err, &log}) {
    EXPECT_EQ(std::regex_search(*text, std::regex("Verifying +E +\\?")), false) << *text;
    int verifying = 0;
    std::istringstream lines(*text);
    for (std::string l; std::getline(lines, l);)
      if (l.find("Verifying") != std::string::npos && l.find('%') == std::string::npos) {
        ++verifying;
        EXPECT_TRUE(l.ends_with("ERROR")) << l;
      }
    EXPECT_EQ(verifying, 3) << *text;
  }
  int statuses = 0;
  for (const std::string& l : Lines(r.out))
    if (l.find("\"event\":\"status\"") != std::string::npos &&
        l.find("Verifying") != std::string::npos) {
      ++statuses;
      EXPECT_NE(l.find("ERROR\"}"), std::string::npos) << l;
    }
  EXPECT_EQ(statuses, 3) << r.out;
  // The device said its region: the station learns it although the run failed.
  EXPECT_NE(r.err.find("isp: exit code 4 result 4 (verify failed) region W\n"), std::string::npos)
      << r.err;
  EXPECT_NE(log.find("isp: exit code 4 result 4 (verify failed) region W\n"), std::string::npos);
  EXPECT_NE(r.out.find("\"word\":\"verify failed\",\"region\":\"W\""), std::string::npos) << r.out;
  // Block 20 sits at 0x8700 + 20 x 128 in this format's memory.
  EXPECT_NE(r.err.find("  failed: verify: block 20 at 0x9100 differs from the image\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("run the tool again"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("cable"), std::string::npos) << r.err;
}

// The same in a gang: the failing port's "Verifying" lines each have their one status, and the
// port's end names the block that differs.
TEST_F(E2e, GangPortWhoseVerifyFailsSaysWhatFailed) {
  const fs::path exe = Packed({Image(19, "6.20")});
  std::vector<pid_t> devices;
  for (const int com : {5, 6}) {
    StartDevice(com, 19, Image(19, "6.15", 7),
                com == 6 ? std::vector<std::string>{"--dead-block", "20"}
                         : std::vector<std::string>{});
    devices.push_back(devicePid);
    devicePid = -1;
  }
  const Result r = Run(exe, {"--gang", "5,6", "FULLAUTO"});
  for (const pid_t pid : devices) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.count("[COM6] Verifying"), 3) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\\[COM6\\] Verifying +ERROR\n"))) << r.out;
  EXPECT_FALSE(std::regex_search(r.out, std::regex("Verifying +E +\\?"))) << r.out;
  EXPECT_TRUE(r.has("[COM6] result 4 (verify failed)\n"
                    "[COM6] failed: verify: block 20 at 0x9100 differs from the image\n"))
      << r.out;
  EXPECT_TRUE(r.has("[COM5] result 6 (written)")) << r.out;
}

// The device answered and refused: the word says why, and no hint sends anyone to the cable.
TEST_F(E2e, RefusalsHaveTheirOwnWordAndNoCableHint) {
  struct Case {
    const char* name;
    const char* fileVersion;
    std::vector<std::string> device;
    const char* word;
  };
  const Case cases[] = {
      {"downgrade below the limit", "6.14", {"--region", "0100000000000000"}, "downgrade"},
      {"boot loader without a device code",
       "6.20",
       {"--region", "0100000000000000", "--id", "v"},
       "loader incorrect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path exe = Packed({Image(19, c.fileVersion)});
    StartDevice(5, 19, Image(19, "6.15", 7), c.device);
    const Result r = Run(exe, {"5", "AUTO"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_TRUE(r.lastLine().starts_with("isp: exit code 3 result 3 (" + std::string(c.word) + ")"))
        << r.out;
    EXPECT_FALSE(r.has("cable")) << r.out;
    EXPECT_TRUE(r.has("  failed: ")) << r.out;
    EXPECT_TRUE(Programmed(stopDevice(), Image(19, "6.15", 7)));
  }
}

// A device written without an erase keeps what a skipped block held: every block goes, blank
// ones too. Type 137 is restarted in full-auto mode; the technician power-cycles it.
TEST_F(E2e, DeviceWrittenWithoutAnEraseGetsItsBlankBlocksToo) {
  Bytes image = Image(137, "2.00", 1, 0x73C0);
  std::fill_n(image.begin() + 10 * 128, 128, 0xFF);
  // The image's table holds each block's value.
  const BlockValueTable* table = BlockValueTableOf(0x73C0);
  ASSERT_NE(table, nullptr);
  const std::uint32_t h =
      BlockHash(std::span<const std::uint8_t, 128>(image.data() + 10 * 128, 128), 10 * 128);
  for (unsigned k = 0; k < 4; ++k)
    image[table->at + 40 + k] = static_cast<std::uint8_t>(h >> (8 * k));
  WriteFile(dir / "new.bin", image);
  StartDevice(5, 137, Image(137, "1.00", 7, 0x73C0), {"--knows", (dir / "new.bin").string()});
  // Its boot loader announces itself for six seconds after the power cycle.
  const fs::path exe = Packed({image});
  std::thread powerCycle([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::kill(devicePid, SIGUSR1);
  });
  const Result r = Run(exe, {"5", "FULLAUTO"});
  powerCycle.join();
  EXPECT_EQ(r.status, 6) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nVerifying +ok\n"))) << r.out;
  EXPECT_TRUE(Programmed(stopDevice(), image)) << r.out;
}

// Option registers that differ from what the firmware needs are written and read back, so the
// device is not reported written with them wrong, and the next run finds it the same.
TEST_F(E2e, OptionRegistersThatDifferAreWrittenOnce) {
  const Bytes image = Image(19, "6.20");
  WriteFile(dir / "new.bin", image);
  StartDevice(5, 19, Image(19, "6.15", 7),
              {"--options", "0000FFFFFFFFFFFFFFFFFFFFFFFF", "--knows", (dir / "new.bin").string()});
  const fs::path exe = Packed({image});
  const Result first = Run(exe, {"5", "FULLAUTO"});
  EXPECT_EQ(first.status, 6) << first.out;
  EXPECT_TRUE(std::regex_search(first.out, std::regex("\nOption registers +written\n +ok\n")))
      << first.out;
  const Result second = Run(exe, {"5", "FULLAUTO"});
  EXPECT_EQ(second.status, 5) << second.out;
  EXPECT_FALSE(second.has("Erasing")) << second.out;
}

// Registers the device does not let the tool write: the device is not programmed, and the run
// ends with a failure of its own instead of "written".
TEST_F(E2e, OptionRegistersThatCannotBeWrittenEndTheRun) {
  const Bytes old = Image(19, "6.15", 7);
  StartDevice(5, 19, old, {"--options", "0000FFFFFFFFFFFFFFFFFFFFFFFF", "--stuck-options"});
  const Result r = Run(Packed({Image(19, "6.20")}), {"5", "FULLAUTO"});
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_TRUE(r.lastLine().starts_with("isp: exit code 4 result 4 (options not written)")) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\nOption registers +written\n +ERROR\n")))
      << r.out;
  EXPECT_FALSE(r.has("Erasing")) << r.out;
  EXPECT_TRUE(Programmed(stopDevice(), old));
}

// Only the device's "+" passes the blank check: a first answer byte the line garbled fails the
// attempt, and the next one erases and checks again.
TEST_F(E2e, GarbledBlankCheckAnswerIsNoPass) {
  const Bytes image = Image(1, "2.00");
  StartDevice(5, 1, Image(1, "1.00", 7), {"--garble-blank", "1"});
  const Result r = Run(Packed({image}), {"5", "AUTO"});
  EXPECT_EQ(r.status, 6) << r.out;
  EXPECT_TRUE(r.has("blank check: answered 0x6E, retrying 2/3\n")) << r.out; // '.' ^ 0x40
  EXPECT_EQ(r.count("Erasing"), 2) << r.out;
  EXPECT_TRUE(Programmed(stopDevice(), image));
}

// Unprotecting erased the device and its new option registers take effect only after a power
// cycle: the run says so instead of "no device answered".
TEST_F(E2e, DeviceErasedToUnprotectItMustBeSwitchedOffAndOn) {
  SampleImageSpec spec;
  spec.imageLength = 0x1947;
  spec.kind = 3;
  spec.code = 19;
  spec.version = "6.20";
  spec.description = "BENCH PANEL";
  spec.options = {0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}; // the first value lower than now
  StartDevice(5, 19, Image(19, "6.15", 7),
              {"--protected", "--options", "05FA00FF00FF00FF00FF00FF00FF"});
  const Result r = Run(Packed({MakeSampleImage(spec)}), {"5", "AUTO"});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_TRUE(r.lastLine().starts_with("isp: exit code 3 result 3 (power cycle needed)")) << r.out;
  EXPECT_TRUE(r.has("erased to unprotect it")) << r.out;
  EXPECT_TRUE(r.has("switch it off and on")) << r.out;
  EXPECT_FALSE(r.has("cable")) << r.out;
}

} // namespace
} // namespace isp
