// isp --station through the real executables: isp-devsim --fixture on a pseudo-terminal as the
// fixture, devices put on and taken off by its commands, the station's JSON stream, log and
// exit status read as a station's software would.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "cli/gang.h"
#include "package/container.h"
#include "package/sample_image.h"
#include "testsupport/posix_files.h"

extern char** environ;

namespace isp {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using test::BinaryDir;
using test::ReadFile;
using test::ReadText;
using test::WriteFile;

// The old and the new image differ in version and seed alone; length, kind, code and description
// are the same for both.
Bytes Image(const std::string& version, std::uint32_t seed) {
  SampleImageSpec spec;
  spec.imageLength = 0x1947;
  spec.kind = 3;
  spec.code = 1;
  spec.version = version;
  spec.description = "LINE PANEL";
  spec.seed = seed;
  return MakeSampleImage(spec);
}

// Gives the last line that is not empty, or an empty string when there is none.
std::string LastLine(const std::string& stream) {
  std::string last;
  std::istringstream in(stream);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) last = l;
  return last;
}

// The JSON objects of a stream with this event.
std::vector<std::string> Objects(const std::string& stream, const std::string& event) {
  // A line without an event field counts as having an empty event name, which no test asks for.
  std::vector<std::string> found;
  std::istringstream in(stream);
  for (std::string l; std::getline(in, l);)
    if (cli::JsonStringField(l, "event").value_or("") == event) found.push_back(l);
  return found;
}

// Gives each test a directory of its own with the images, the port aliases, an empty settings file
// and a copy of isp that carries the new firmware. Tests start fixtures and one station at a time
// as child processes, and follow them by reading their output files again and again.
class E2eStation : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test's name keep test programs that run side by side apart. What an
    // earlier process with the same id may have left is removed first.
    dir = fs::temp_directory_path() /
          ("isp-station-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "ports");
    std::ofstream(dir / "isp.ini") << "";
    const fs::path built = BinaryDir() / "cli" / "isp";
    devsim = BinaryDir() / "tools" / "devsim" / "isp-devsim";
    // A fatal failure here skips the test's body, but TearDown still runs.
    ASSERT_TRUE(fs::exists(built));
    ASSERT_TRUE(fs::exists(devsim));
    WriteFile(dir / "old.bin", Image("6.15", 7));
    WriteFile(dir / "new.bin", newImage);
    const std::vector<Bytes> images{newImage};
    // The new image is appended to a copy, so the built executable stays as it is and the tests
    // need not name a firmware file when they start the station.
    WriteFile(dir / "isp", AppendPackages(ReadFile(built), images));
    // The copy is written as a plain file and could not be started without the execute permission.
    fs::permissions(dir / "isp", fs::perms::owner_all);
  }
  void TearDown() override {
    // The check for a positive pid matters: kill with -1 would signal all processes it may reach,
    // not one fixture. Waiting for the child leaves no zombie and makes sure it has ended before
    // its directory is removed.
    for (auto& f : fixtures)
      if (f.pid > 0) {
        ::close(f.control);
        ::kill(f.pid, SIGTERM);
        ::waitpid(f.pid, nullptr, 0);
      }
    // Still positive only when a test left before EndStation, as a failed ASSERT does. SIGKILL
    // cannot be ignored, so the wait after it ends.
    if (station > 0) {
      ::kill(station, SIGKILL);
      ::waitpid(station, nullptr, 0);
    }
    fs::remove_all(dir);
  }

  // Starts args[0] with its output and errors going to files that are emptied first. Its
  // environment holds just the three variables set here, so nothing from the tester's shell
  // changes the result.
  pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err,
              int input = -1) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Without an input of its own the child reads /dev/null, which is at its end at once, and
    // never the terminal the tests run on.
    if (input >= 0)
      posix_spawn_file_actions_adddup2(&fa, input, 0);
    else
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env{"ISP_PORTS_DIR=" + (dir / "ports").string(), "PATH=/usr/bin:/bin",
                                 "ISP_SETTINGS=" + (dir / "isp.ini").string()};
    // These arrays hold pointers into args and env, so both must stay unchanged until posix_spawn
    // has returned. Each array ends with a null pointer, as posix_spawn requires.
    std::vector<char*> argv, envp;
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  // A running simulator: commands are written to control, and its answers are read from the
  // replies file.
  struct Fixture {
    pid_t pid = -1;
    int control = -1; // its standard input
    fs::path replies;
  };
  // An empty fixture on COMn: devices that hold 6.15 and take 6.20.
  Fixture& StartFixture(int com) {
    Fixture f;
    int pipeFds[2];
    EXPECT_EQ(::pipe(pipeFds), 0);
    f.replies = dir / ("fixture" + std::to_string(com) + ".txt");
    f.pid = Spawn({devsim.string(), "--type", "1", "--image", (dir / "old.bin").string(), "--knows",
                   (dir / "new.bin").string(), "--port-dir", (dir / "ports").string(), "--com",
                   std::to_string(com), "--fixture"},
                  f.replies.string(), (dir / "fixture-errors.txt").string(), pipeFds[0]);
    ::close(pipeFds[0]);
    // The write end stays with the test; Command writes to it, and TearDown closes it.
    f.control = pipeFds[1];
    fixtures.push_back(f);
    // The alias appears when the simulator has its port ready. The wait is at most 300 times 10
    // ms, 3 seconds; a station started earlier could find no port and end at once, since it waits
    // only for a port it has already seen.
    const fs::path alias = dir / "ports" / ("COM" + std::to_string(com));
    for (int i = 0; i < 300 && !fs::exists(alias); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(alias));
    return fixtures.back();
  }
  // A command to the fixture; its reply line.
  std::string Command(const Fixture& f, const std::string& command) {
    const std::string line = command + "\n";
    EXPECT_EQ(::write(f.control, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // A reply begins with the command's first word, so "on failing" is answered by a line starting
    // with "on ". The file keeps the older replies too, so as many as were already taken are
    // passed over: for the second "on" the count is 1, and the line that brings seen to 2 is the
    // one returned. After 5 seconds without one the reply is empty.
    const std::string word = command.substr(0, command.find(' '));
    std::string reply;
    Until(5000, [&] {
      std::istringstream in(ReadText(f.replies));
      int seen = 0;
      for (std::string l; std::getline(in, l);)
        if (l.rfind(word + " ", 0) == 0 && ++seen > replies[word + f.replies.string()]) reply = l;
      return !reply.empty();
    });
    ++replies[word + f.replies.string()];
    return reply;
  }
  static int Erases(const std::string& reply) {
    // Without the field the answer is -1, which cannot be mistaken for a device that was never
    // erased. The 7 is the length of "erases=", and stoi stops at the first character after the
    // number.
    const auto p = reply.find("erases=");
    return p == std::string::npos ? -1 : std::stoi(reply.substr(p + 7));
  }

  void StartStation(std::vector<std::string> args) {
    // The output files are the same for each station of a test and are emptied when it starts, so
    // Stream shows the latest station alone.
    args.insert(args.begin(), (dir / "isp").string());
    station = Spawn(args, (dir / "station.json").string(), (dir / "station.txt").string());
  }
  std::string Stream() const { return ReadText(dir / "station.json"); }
  // Waits until the stream holds n objects of the event (ms: the bound).
  bool StreamHas(const std::string& event, std::size_t n, int ms = 60000) {
    return Until(ms, [&] { return Objects(Stream(), event).size() >= n; });
  }
  // The number of times the station said it waits for the next device on this port.
  std::size_t Waits(const std::string& port = "COM5") const {
    // A repeated state is not written again, so one wait gives one object however often the
    // station looks. The port field is compared whole because the text is matched by its
    // beginning, where "COM5" would also fit "COM50".
    std::size_t n = 0;
    for (const auto& s : Objects(Stream(), "state"))
      if (cli::JsonStringField(s, "text").value_or("").rfind("Waiting for a device on " + port,
                                                             0) == 0 &&
          cli::JsonStringField(s, "port").value_or("") == port)
        ++n;
    return n;
  }
  int EndStation(int signal) {
    // With 0 no signal is sent and the station is expected to end by itself. It is polled for up
    // to 3000 times 10 ms, 30 seconds; a station killed by a signal gives -1.
    if (signal != 0) ::kill(station, signal);
    int st = 0;
    for (int i = 0; i < 3000 && ::waitpid(station, &st, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Tells TearDown that there is no station left to kill, and lets the test start the next one.
    station = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  static bool Until(int ms, const std::function<bool()>& done) {
    // The condition is tested before the time, so it is tried at least once, even with a bound of
    // 0. The steady clock keeps a change of the system time from shortening or stretching the
    // wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // The same bytes go into new.bin, which the fixture is told of, and into the station's own
  // executable.
  const Bytes newImage = Image("6.20", 1);
  fs::path dir, devsim;
  std::deque<Fixture> fixtures; // references to them stay valid
  pid_t station = -1;
  // How many replies Command has taken, by command word and reply file together, so that two
  // fixtures given the same command are counted apart.
  std::map<std::string, int> replies;
};

// Five devices in a row, one of them failing, two left on the fixture a while: each is
// programmed once, the failure is counted and shown, and SIGTERM between devices ends the
// station at once with its summary.
TEST_F(E2eStation, FiveDevicesInARowEachProgrammedOnce) {
  Fixture& fx = StartFixture(5);
  StartStation({"--station", "5", "--json", "--log", (dir / "station.log").string()});
  // The first device is put on after the station has said that it waits, so the waits counted
  // below begin at 1 for the empty fixture.
  ASSERT_TRUE(Until(10000, [&] { return Waits() >= 1; }));
  for (int n = 1; n <= 5; ++n) {
    Command(fx, n == 3 ? "on failing" : "on");
    ASSERT_TRUE(StreamHas("result", static_cast<std::size_t>(n))) << n << "\n" << Stream();
    // Left on: looked at again and again, never programmed again (nor retried).
    if (n == 2 || n == 3) std::this_thread::sleep_for(std::chrono::seconds(4));
    const std::string off = Command(fx, "off");
    EXPECT_EQ(Erases(off), n == 3 ? 3 : 1) << off; // one run: three attempts when it fails
    // One wait belongs to the start and one to each device taken off, so after device 1 there must
    // be 2. Only then is the next device put on; sooner, the station might not notice the change.
    ASSERT_TRUE(Until(30000, [&] { return Waits() >= static_cast<std::size_t>(n + 1); }))
        << Stream();
  }
  // The status is that of the last device that failed: device 3 gave 4, and the passes of devices
  // 4 and 5 do not clear it.
  EXPECT_EQ(EndStation(SIGTERM), 4);
  const std::string stream = Stream();
  const auto results = Objects(stream, "result");
  ASSERT_EQ(results.size(), 5u);
  for (int n = 1; n <= 5; ++n) {
    const std::string& r = results[static_cast<std::size_t>(n - 1)];
    EXPECT_EQ(cli::JsonNumberField(r, "device"), n);
    EXPECT_EQ(cli::JsonNumberField(r, "result"), n == 3 ? 4 : 6) << r;
    EXPECT_EQ(cli::JsonStringField(r, "version_before"), "6.15 2026-01-15 LINE PANEL");
  }
  const auto summary = Objects(stream, "station");
  ASSERT_EQ(summary.size(), 1u);
  // The summary is also the last thing in the stream, so a reader can take it as the end.
  EXPECT_EQ(LastLine(stream), summary[0]);
  EXPECT_EQ(cli::JsonNumberField(summary[0], "devices"), 5);
  EXPECT_EQ(cli::JsonNumberField(summary[0], "failed"), 1);
  EXPECT_EQ(cli::JsonStringField(summary[0], "ended"), "stopped");
  // The person's text and the log say the same.
  const std::string people = ReadText(dir / "station.txt");
  EXPECT_NE(people.find("FAIL: device 3 verify failed"), std::string::npos) << people;
  EXPECT_NE(people.find("ended (stopped): 5 devices, passed 4, failed 1"), std::string::npos);
  const std::string log = ReadText(dir / "station.log");
  EXPECT_NE(log.find("COM5 FAIL: device 3 verify failed"), std::string::npos);
  EXPECT_NE(log.find("COM5 isp: station COM5 ended (stopped)"), std::string::npos);
  EXPECT_NE(log.find("COM5 Erasing"), std::string::npos); // the runs' own lines
}

// --count, --stop-on-fail and a device of another type each end the station after one device.
TEST_F(E2eStation, CountStopOnFailAndAnotherTypeEndTheStation) {
  Fixture& fx = StartFixture(5);
  StartStation({"--station", "5", "--json", "--count", "1"});
  Command(fx, "on");
  // The count is checked before the wait for removal, so the station ends although the device is
  // still on.
  EXPECT_EQ(EndStation(0), 0);
  EXPECT_EQ(cli::JsonStringField(Objects(Stream(), "station").at(0), "ended"), "count");
  EXPECT_EQ(Objects(Stream(), "result").size(), 1u);
  // Taken off between stations, or the next one would find this device as its first.
  Command(fx, "off");

  StartStation({"--station", "5", "--json", "--stop-on-fail"});
  Command(fx, "on failing");
  EXPECT_EQ(EndStation(0), 4);
  const auto summary = Objects(Stream(), "station");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(cli::JsonStringField(summary[0], "ended"), "failure");
  EXPECT_EQ(cli::JsonNumberField(summary[0], "exit_code"), 4);
  // Three erases are the attempts of a single run: the station ended without starting another.
  EXPECT_EQ(Erases(Command(fx, "status")), 3);
  Command(fx, "off");

  StartStation({"--station", "5", "--json"});
  // The image is made for code 1, so the run refuses this device. It counts as a failed one, with
  // 3 as the station's exit status, and no erases show that its firmware was not touched.
  Command(fx, "on code=2");
  EXPECT_EQ(EndStation(0), 3);
  EXPECT_EQ(cli::JsonStringField(Objects(Stream(), "station").at(0), "ended"), "type changed");
  EXPECT_EQ(Erases(Command(fx, "status")), 0);
  const std::string people = ReadText(dir / "station.txt");
  EXPECT_NE(people.find("device 1 on COM5 is a Control panel CP-2, not a device this firmware"),
            std::string::npos)
      << people;
}

// Two ports, each a station of its own: a device on one is run while the other waits, and
// each one's failure stays its own.
TEST_F(E2eStation, GangOfTwoRunsItsPortsIndependently) {
  Fixture& five = StartFixture(5);
  Fixture& six = StartFixture(6);
  StartStation({"--station", "--gang", "5,6", "--json"});
  // Both ports must be waiting before a device is put on, so that both stations are known to run.
  ASSERT_TRUE(Until(10000, [&] { return Waits("COM5") >= 1 && Waits("COM6") >= 1; }));
  Command(five, "on");
  // Waiting for each result before the next device goes on fixes the order of the results, which
  // is compared below.
  ASSERT_TRUE(StreamHas("result", 1));
  Command(six, "on failing");
  ASSERT_TRUE(StreamHas("result", 2));
  Command(five, "off");
  // COM5 goes through a removal and a new wait while the failed device stays on COM6 and holds up
  // that port alone.
  ASSERT_TRUE(Until(30000, [&] { return Waits("COM5") >= 2; }));
  Command(five, "on");
  ASSERT_TRUE(StreamHas("result", 3));
  EXPECT_EQ(EndStation(SIGTERM), 4);
  const auto results = Objects(Stream(), "result");
  ASSERT_EQ(results.size(), 3u);
  std::vector<std::string> order;
  for (const auto& r : results)
    order.push_back(cli::JsonStringField(r, "port").value_or("") + " " +
                    std::to_string(cli::JsonNumberField(r, "device").value_or(0)) + " " +
                    std::to_string(cli::JsonNumberField(r, "result").value_or(0)));
  // Each entry is port, device number and result. Numbers run by port: the second device on COM5
  // is 2 although it is the third of the gang.
  EXPECT_EQ(order, (std::vector<std::string>{"COM5 1 6", "COM6 1 4", "COM5 2 6"}));
  const auto stations = Objects(Stream(), "station");
  ASSERT_EQ(stations.size(), 2u);
  const auto gang = Objects(Stream(), "gang");
  // Beside the two ports' own summaries there is one for the gang, which adds up the devices, 2
  // and 1, and ends with the failure of COM6.
  ASSERT_EQ(gang.size(), 1u);
  EXPECT_EQ(cli::JsonNumberField(gang[0], "devices"), 3);
  EXPECT_EQ(cli::JsonNumberField(gang[0], "exit_code"), 4);
}

} // namespace
} // namespace isp
