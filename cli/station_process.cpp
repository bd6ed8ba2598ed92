/*
 * Runs the station command: one port in this process, or a gang whose ports each get a station
 * process of their own. For one port, RunStation is driven through ProcessSeams, which looks for
 * devices on a session kept here and starts a child process for each run. Children report as JSON
 * lines, cut at newlines from a byte buffer, and their result objects become RunRecords. A stop is
 * polled between waits and handed on to the children, whose streams are then still read to their
 * end, so that their last results count.
 */
#include "cli/station_process.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>

#include "cli/gang.h"
#include "cli/json_events.h"
#include "cli/station.h"
#include "cli/station_log.h"
#include "cli/terminal_panel.h"
#include "platform/process.h"
#include "platform/socket_hid.h"
#include "platform/system.h"
#include "shell/command_line.h"
#include "shell/session.h"

namespace isp::cli {

namespace {

// Steady time: setting the system clock neither stretches a pause nor distorts the hourly rate.
// Only differences between two values mean anything.
std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Reads a child's JSON stream line by line until it ends; asks it to stop once stop() says so.
// Returns its exit status (nothing when it did not exit by itself).
std::optional<int> Follow(ChildProcess& child, bool (*stop)(),
                          const std::function<void(const std::string&)>& line) {
  std::string buffer;
  bool stopping = false;
  for (;;) {
    // The stop is requested once; the loop then reads on, because the child's result object may
    // still come.
    if (!stopping && stop != nullptr && stop()) {
      stopping = true;
      child.requestStop();
    }
    const WaitHandle h = child.output().waitHandle();
    // The timeout bounds how long a stop goes unnoticed while the child is silent.
    WaitForInput(std::span<const WaitHandle>(&h, 1), 200);
    char buf[4096];
    const std::ptrdiff_t n = child.output().read(buf, sizeof buf);
    if (n < 0) break;
    buffer.append(buf, static_cast<std::size_t>(n));
    // A read may end inside an object: after "{a}" newline "{b", the first is passed on and "{b"
    // stays in the buffer for the next read.
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      std::string object = buffer.substr(0, nl);
      if (!object.empty() && object.back() == '\r') object.pop_back();
      buffer.erase(0, nl + 1);
      line(object);
    }
  }
  // Waited for only after the output has ended, since a child blocked on unread output could not
  // exit.
  return child.wait();
}

// Holds references only, so the command, the session and the serial system must outlive it;
// RunSingle declares it after them.
class ProcessSeams final : public StationSeams {
public:
  ProcessSeams(const StationCommand& c, Session& session, SerialSystem& serial)
      : c_(c), session_(session), serial_(serial) {}

  PresenceCheck check(PresenceLook look) override { return session_.checkPresence(look); }
  std::string portFailure() override { return serial_.lastOpenFailure(); }

  // Port "5" with no run arguments and "--log f" to pass on gives the arguments 5 FULLAUTO --log f
  // --json. The record comes from the child's result object, or is filled in as a failure when
  // there is none.
  RunRecord run(const std::string& usb,
                const std::function<void(const std::string&)>& seen) override {
    std::vector<std::string> args{usb.empty() ? c_.portArg : usb};
    args.insert(args.end(), c_.runArgs.begin(), c_.runArgs.end());
    if (c_.runArgs.empty()) args.emplace_back("FULLAUTO");
    args.insert(args.end(), c_.passOn.begin(), c_.passOn.end());
    args.emplace_back("--json");
    const auto child = StartChild(c_.executable, args);
    RunRecord record;
    // Preset for a child that does not start: 4 is neither 5 nor 6, so the device counts as
    // failed.
    record.exitCode = 4;
    if (!child) {
      record.word = "did not start";
      record.reason = "the run's process could not be started";
      return record;
    }
    bool ended = false;
    const auto status = Follow(*child, c_.stop, [&](const std::string& object) {
      seen(object);
      if (JsonStringField(object, "event").value_or("") != "result") return;
      record = RecordFromResult(object);
      ended = true;
    });
    // A run that ended without its result object counts by its exit status, as a failure.
    if (!ended) {
      // Only 2 to 4 are taken over. An exit status of 5 would read as passed without a result to
      // show for it, so it becomes 4, as does a missing status.
      record.exitCode =
          status && *status >= 2 && *status <= 4 ? static_cast<std::uint32_t>(*status) : 4u;
      record.word = "ended without a result";
      record.reason = "the run's process ended without its result";
    }
    return record;
  }

  // Waits in slices of at most 50 ms, so that a stop cuts a long pause short. Should the time run
  // out between the loop's test and the slice's own reading of the clock, the unsigned difference
  // wraps to a huge number and min still holds it to 50.
  void pause(std::uint32_t ms) override {
    const std::uint64_t until = NowMs() + ms;
    while (!stopRequested() && NowMs() < until)
      WaitForInput({}, static_cast<std::uint32_t>(std::min<std::uint64_t>(until - NowMs(), 50)));
  }
  bool stopRequested() override { return c_.stop != nullptr && c_.stop(); }
  std::uint64_t nowMs() override { return NowMs(); }

private:
  const StationCommand& c_;
  Session& session_;
  SerialSystem& serial_;
};

int RunSingle(const StationCommand& c, const Settings& settings,
              std::shared_ptr<const ExecutableBytes> executable,
              std::shared_ptr<OpenedPackages> opened) {
  // The name for the reports and the configuration; the session and the runs get the port argument
  // as it was given.
  const std::string port = PortNameOf(c.portArg).value_or(c.portArg);
  StationScreen screen(*c.human, c.fancy, c.columns);
  StationReport report(port, &screen, c.json ? &std::cout : nullptr, c.log);
  SystemClock clock;
  SystemEventLoop events(clock);
  StdRandom random;
  SilentUi ui;
  const auto serial = MakeSystemSerial(settings.portAliasDir);
  const auto hid = FrontEndHidSystem(events, std::getenv("ISP_HID_SOCKET"));
  const auto tcp = MakeSystemTcp();
  Platform platform{clock, events, random, *serial, *hid, *tcp, ui};
  // The session gets the same port and mode words as the runs, without the arguments passed on or
  // --json.
  std::vector<std::string> args{c.portArg};
  args.insert(args.end(), c.runArgs.begin(), c.runArgs.end());
  if (c.runArgs.empty()) args.emplace_back("FULLAUTO");
  Session session(platform, settings, c.executable, args, std::move(executable), std::move(opened));
  // A stop ends a presence check under way at its next poll.
  events.setPendingHook([&] {
    if (c.stop != nullptr && c.stop() && session.programmer.running())
      session.programmer.IstopClick();
  });
  // Done before the first check, so that a missing image ends the station with status 1 before it
  // waits for a device.
  if (!session.prepareChecks()) {
    report.problem("No firmware image could be loaded.");
    report.end(StationEnd::Stopped, 1, {});
    return 1;
  }
  ProcessSeams seams(c, session, *serial);
  StationConfig config;
  config.port = port;
  config.count = c.count;
  config.stopOnFail = c.stopOnFail;
  return RunStation(config, seams, report);
}

// One port of a gang of stations, as its station's stream tells it.
struct GangPort {
  std::string port;
  // Null when the station did not start; its port is then not read, and its status becomes 4.
  std::unique_ptr<ChildProcess> process;
  StationCounts counts;
  int status = -1; // its station's exit status, once its summary came
  std::string ended;
};

// Starts all the stations, reads their streams in one loop on this thread, then adds up their
// counts. One index stands for the same port in the command's list, ports, names and reading.
int RunGangStation(const StationCommand& c) {
  StationScreen screen(*c.human, c.fancy, c.columns);
  std::vector<GangPort> ports(c.gang.size());
  std::vector<std::string> names;
  for (std::size_t i = 0; i < c.gang.size(); ++i)
    names.push_back(ports[i].port = PortNameOf(c.gang[i]).value_or(c.gang[i]));
  screen.setPorts(names);
  std::string list;
  for (const auto& n : names)
    list += (list.empty() ? "" : ", ") + printable(n);
  screen.note("isp: stations on " + list +
              ": every device put on is run as FULLAUTO, then taken "
              "off; Ctrl+C ends them");
  // All ports count their elapsed time from this one start.
  const std::uint64_t start = NowMs();
  int status = 0;
  int lastFailure = 0;
  for (std::size_t i = 0; i < c.gang.size(); ++i) {
    std::vector<std::string> args{"--station", c.gang[i], "--json"};
    args.insert(args.end(), c.runArgs.begin(), c.runArgs.end());
    args.insert(args.end(), c.passOn.begin(), c.passOn.end());
    // The limit holds for each port, not for the gang: a count of 5 on three ports allows 15
    // devices.
    if (c.count > 0) {
      args.emplace_back("--count");
      args.push_back(std::to_string(c.count));
    }
    if (c.stopOnFail) args.emplace_back("--stop-on-fail");
    ports[i].process = StartChild(c.executable, args);
    // The gang goes on with the ports that did start.
    if (!ports[i].process) screen.note("isp: the station of " + names[i] + " did not start");
  }
  // Each port read on a thread of its own would need locks; one after the other, each waits
  // briefly, and a port's long silence holds up nobody (a presence check says nothing anyway).
  struct Reading {
    std::string buffer;
    // Turns false for good when the stream ends, which takes the port out of the wait and lets the
    // loop finish.
    bool open = true;
  };
  std::vector<Reading> reading(ports.size());
  bool stopping = false;
  for (;;) {
    std::vector<WaitHandle> handles;
    for (std::size_t i = 0; i < ports.size(); ++i)
      if (ports[i].process && reading[i].open)
        handles.push_back(ports[i].process->output().waitHandle());
    // The loop's only way out: every stream has ended, or no station started. A stop does not
    // leave it, so the stations' summaries are still read.
    if (handles.empty()) break;
    if (!stopping && c.stop != nullptr && c.stop()) {
      stopping = true;
      for (auto& p : ports)
        if (p.process) p.process->requestStop();
    }
    WaitForInput(handles, 200);
    for (std::size_t i = 0; i < ports.size(); ++i) {
      GangPort& p = ports[i];
      if (!p.process || !reading[i].open) continue;
      char buf[4096];
      const std::ptrdiff_t n = p.process->output().read(buf, sizeof buf);
      // Nothing from this port for now; a negative count means its stream has ended.
      if (n == 0) continue;
      if (n < 0) {
        reading[i].open = false;
        continue;
      }
      std::string& buffer = reading[i].buffer;
      buffer.append(buf, static_cast<std::size_t>(n));
      for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        std::string object = buffer.substr(0, nl);
        if (!object.empty() && object.back() == '\r') object.pop_back();
        buffer.erase(0, nl + 1);
        // Passed through unchanged and flushed at once, so that a reader of the gang's stream sees
        // each object as it comes.
        if (c.json) std::cout << object << '\n' << std::flush;
        const std::string event = JsonStringField(object, "event").value_or("");
        if (event == "state") {
          screen.portState(p.port, JsonStringField(object, "text").value_or(""));
        } else if (event == "error") {
          screen.note("[" + p.port + "] " + JsonStringField(object, "text").value_or(""));
        } else if (event == "result") {
          const RunRecord r = RecordFromResult(object);
          StationLine line;
          line.port = p.port;
          line.number = static_cast<int>(JsonNumberField(object, "device").value_or(0));
          line.identity = JsonStringField(object, "identity").value_or("");
          line.before = r.versionBefore;
          line.after = r.versionAfter;
          line.result = static_cast<int>(r.exitCode & 0xFFu);
          line.word = r.word;
          line.durationMs = r.durationMs;
          line.passed = line.result == 5 || line.result == 6;
          line.reason = r.reason;
          line.withoutProgram = r.leftWithoutProgram;
          ++p.counts.devices;
          // Picks the counter to raise, so that devices stays the sum of passed and failed. A
          // result of 4 raises devices and failed and becomes lastFailure.
          ++(line.passed ? p.counts.passed : p.counts.failed);
          if (!line.passed) lastFailure = line.result;
          p.counts.elapsedMs = NowMs() - start;
          screen.device(line, p.counts);
        } else if (event == "station") {
          // A summary without an exit code counts as 4, a failure.
          p.status = static_cast<int>(JsonNumberField(object, "exit_code").value_or(4));
          p.ended = JsonStringField(object, "ended").value_or("");
          p.counts.elapsedMs = NowMs() - start;
          screen.note(StationSummary(p.port, p.ended, p.status, p.counts));
        }
      }
    }
  }
  StationCounts all;
  for (auto& p : ports) {
    const auto exited = p.process ? p.process->wait() : std::nullopt;
    // Only for a station that sent no summary: exit status 3 is kept as 3, and one that did not
    // exit by itself gets 4.
    if (p.status < 0) p.status = exited.value_or(4);
    all.devices += p.counts.devices;
    all.passed += p.counts.passed;
    all.failed += p.counts.failed;
    // Keeps the first nonzero status in port order.
    if (status == 0 && p.status != 0) status = p.status;
  }
  // A failed device outweighs the stations' own statuses: with a station status of 3 and a last
  // failed result of 2, the gang returns 2. Last means last read, over all ports.
  if (lastFailure != 0) status = lastFailure;
  all.elapsedMs = NowMs() - start;
  const std::string summary = "isp: gang of " + std::to_string(ports.size()) +
                              " stations: " + std::to_string(all.devices) + " devices, " +
                              all.text() + "; exit status " + std::to_string(status);
  if (c.log != nullptr) c.log->note(summary);
  if (c.json) {
    // Without a rate, per_hour is written as null rather than 0.
    const auto perHour = all.perHour();
    std::cout << JsonObject({{"event", std::string("gang")},
                             {"port", nullptr},
                             {"exit_code", static_cast<long long>(status)},
                             {"ports", static_cast<long long>(ports.size())},
                             {"devices", static_cast<long long>(all.devices)},
                             {"passed", static_cast<long long>(all.passed)},
                             {"failed", static_cast<long long>(all.failed)},
                             {"per_hour", perHour ? JsonValue(*perHour) : JsonValue(nullptr)}})
              << '\n'
              << std::flush;
  }
  screen.finish(summary);
  return status;
}

} // namespace

// Only the first argument is looked at, in any letter case. An empty list passes because the runs
// then add FULLAUTO themselves; a list that begins with REG= does not, so the mode word must come
// first.
bool StationMode(const std::vector<std::string>& runArgs) {
  if (runArgs.empty()) return true;
  const std::string mode = Upper(runArgs.front());
  return mode == "FULLAUTO" || mode == "FULLAUTODEFAULT";
}

// A gang leaves the settings, executable bytes and packages given here unused, as its stations are
// processes of their own.
int RunStationCommand(const StationCommand& command, const Settings& settings,
                      std::shared_ptr<const ExecutableBytes> executable,
                      std::shared_ptr<OpenedPackages> opened) {
  if (!command.gang.empty()) return RunGangStation(command);
  return RunSingle(command, settings, std::move(executable), std::move(opened));
}

} // namespace isp::cli
