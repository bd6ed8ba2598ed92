// isp: the terminal front end. With a port number it starts a run at once (unattended with a
// mode word, as a production line runs it); without one it waits for commands as the window
// would.
// The last line states the whole exit code; the process exits with the result code.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/gang.h"
#include "cli/json_events.h"
#include "cli/json_listings.h"
#include "cli/options.h"
#include "cli/port_listing.h"
#include "cli/port_prompt.h"
#include "cli/pumped_input.h"
#include "cli/station_log.h"
#include "cli/station_process.h"
#include "cli/terminal_panel.h"
#include "cli/terminal_ui.h"
#include "package/listing.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/socket_hid.h"
#include "platform/system.h"
#include "run/result.h"
#include "shell/session.h"
#include "shell/settings_file.h"
#include "ui/expander_choice.h"

namespace {

constexpr const char* kVersion = "0.1.0";

std::atomic<bool> gStop{false};
std::atomic<bool> gQuit{false};        // Ctrl+C outside a run
std::atomic<bool> gTerminate{false};   // SIGTERM or SIGHUP: stop and end the tool
std::atomic<bool> gAnswerAbort{false}; // a question open during a Stop is answered No
void OnInterrupt() { gStop = true; }
void OnTerminate() {
  gTerminate = true;
  gStop = true;
}

// Colours and redrawn lines: a terminal that takes them, and nobody asking for plain output.
bool FancyTerminal(isp::StdStream s) {
  return isp::IsTerminal(s) &&
         !isp::cli::PlainTerminal(std::getenv("NO_COLOR"), std::getenv("TERM")) &&
         isp::EnableTerminalEscapes(s);
}

void Usage(std::ostream& out) {
  out << "usage: isp [-q | -v] [--json] [--log FILE] [--strict-settings] [PORT [MODE] "
         "[REG=...] [SetSN[=N]]]\n"
         "       isp [--json] [--log FILE] --gang PORT,PORT,... MODE [REG=...]\n"
         "       isp [--json] [--log FILE] [--count N] [--stop-on-fail] --station PORT\n"
         "           [FULLAUTO|FULLAUTODEFAULT] [REG=...]  (or --station --gang PORT,...)\n"
         "       isp [--json] --list | --ports | -V, --version\n"
         "       isp -h, --help\n"
         "\n"
         "Installs the firmware carried inside this executable into a device on a serial port.\n"
         "\n"
         "  PORT        port number n: the port COMn (on Linux an entry of the port alias\n"
         "              folder); 1..256;\n"
         "              or the device's path, such as /dev/ttyUSB0; for a USB device, usb:SERIAL\n"
         "              or its node (/dev/hidraw3) names the one to take among several\n"
         "  MODE        AUTO, FULLAUTO, AUTODEFAULT or FULLAUTODEFAULT (any letter case; any\n"
         "              other word means AUTO): run unattended and end after the run; the FULL\n"
         "              modes also end after failures; DEFAULT restores default settings\n"
         "  REG=HEX16=  region of the device (REG=W=, REG=B=, REG=G=, REG=Y= for the presets)\n"
         "  SetSN[=N]   ask for or give a new serial number (service mode)\n"
         "  OVERWRITE   (first argument, service mode) program over the device's type\n"
         "\n"
         "  --list      the programs this executable carries\n"
         "  --ports     the serial ports and the COMn aliases with their devices, whether each\n"
         "              opens and why not\n"
         "  -h, --help  this text\n"
         "  -V, --version  the tool's version\n"
         "  --strict-settings  a settings file with errors stops the tool (result 2)\n"
         "  -q, --quiet    only what went wrong and the last line\n"
         "  -v, --verbose  also the link's steps: each frame sent and the answer, with the time\n"
         "              since the run began (the retries are always shown)\n"
         "  --json      one JSON object a line on stdout for every step, the result last;\n"
         "              the text for people goes to stderr\n"
         "  --log FILE  append the status lines, with time stamps and the port, to FILE\n"
         "  --gang 5,6,7 MODE  program the devices on these ports (numbers or device paths)\n"
         "              at once, each port by its own isp process; exits 0 only when every\n"
         "              device ended 5 or 6, else 1\n"
         "  --station 5 a production station: waits for each device on the fixture, runs it\n"
         "              as \"isp 5 FULLAUTO\" would, waits until it is taken off; one line a\n"
         "              device, its verdict and the counts; Ctrl+C or SIGTERM ends it; exits\n"
         "              0 when every device passed, else with the result of the last failure\n"
         "  --count N   (station) end after N devices\n"
         "  --stop-on-fail  (station) end at the first device that fails\n"
         "\n"
         "Without a port the tool reads commands from its input: program, info, quit.\n"
         "Ctrl+C stops a run. The last line reads \"isp: exit code C result R (word) region L\";\n"
         "the process exits with the result R:\n"
         "  0 no run, 1 no firmware, 2 port did not open, 3 device not in ISP mode,\n"
         "  4 failed or declined, 5 the same firmware, 6 written and verified.\n"
         "The region letter (bits 8..15 of the exit code) is only on that line.\n";
}

// How the tool ends when no run got as far as a record of its own.
isp::RunRecord Ending(std::uint32_t code, std::string word, std::string reason = {}) {
  isp::RunRecord r;
  r.exitCode = code;
  r.word = std::move(word);
  r.reason = std::move(reason);
  return r;
}

// Where the tool's words go: people's text (stdout, or stderr under --json), the JSON stream,
// the log file.
struct Outputs {
  std::ostream& human;
  isp::StdStream stream; // of human
  isp::cli::JsonEvents* json = nullptr;
  isp::cli::StationLog* log = nullptr;
  bool quiet = false;   // people get the problems and the last line only
  bool verbose = false; // people get the link's frames and answers too

  // What went wrong and what to do: stderr, and an error event and a log line.
  void problem(const std::string& text) const {
    std::cerr << text << "\n";
    if (json != nullptr) json->error(text);
    if (log != nullptr) log->note(text);
  }
  // Something to know that did not stop the tool: stderr, a warning event and a log line.
  void warning(const std::string& text) const {
    std::cerr << text << "\n";
    if (json != nullptr) json->warning(text);
    if (log != nullptr) log->note(text);
  }
  // The last line, and under --json the result object last.
  void end(const isp::RunRecord& record) const {
    const std::string line = isp::ExitLine(
        record.exitCode, record.word.empty() ? nullptr : record.word.c_str(), record.region);
    if (log != nullptr) log->note(line);
    human << line << std::endl;
    // Nobody reads the output any more (a closed pipe): the line goes where someone may.
    if (!human && &human != &std::cerr) std::cerr << line << std::endl;
    if (json != nullptr) json->result(record);
  }
};

isp::RunRecord RunSession(isp::Platform& platform, const isp::Settings& settings,
                          const std::string& exePath,
                          std::shared_ptr<const isp::ExecutableBytes> executable,
                          std::shared_ptr<isp::OpenedPackages> opened,
                          const std::vector<std::string>& args,
                          isp::cli::TerminalPanel& terminalPanel, isp::cli::TerminalUi& terminalUi,
                          std::istream& input, bool inTerminal, bool outTerminal,
                          isp::SystemEventLoop& events, const Outputs& outputs);

} // namespace

int main(int argc, char** argv) {
  isp::PrepareConsole();
  // A stream closed from the start is treated as one whose reader went away.
  const isp::ClosedStreams closed = isp::PrepareStandardStreams();
  if (closed.out) std::cout.setstate(std::ios::badbit);
  if (closed.err) std::cerr.setstate(std::ios::badbit);
  const std::vector<std::string> rawArgs(argv + 1, argv + argc);
  // The running executable: its packages are read from it.
  const std::string exePath = isp::ExecutablePath(argv[0]);
  const std::filesystem::path exeDir = isp::PathOf(exePath).parent_path();

  const isp::cli::Options options = isp::cli::ParseOptions(rawArgs);
  const std::vector<std::string>& args = options.args;
  const std::string port = isp::cli::PortOf(args);
  isp::cli::JsonEvents json(std::cout, port);
  isp::cli::StationLog log(port);
  Outputs outputs{options.json ? std::cerr : std::cout,
                  options.json ? isp::StdStream::Error : isp::StdStream::Output,
                  options.json ? &json : nullptr,
                  nullptr,
                  options.quiet,
                  options.verbose};
  if (options.action == isp::cli::Action::Help) {
    Usage(std::cout);
    return 0;
  }
  if (!options.error.empty()) {
    outputs.problem("isp: " + options.error + "; nothing was done (isp --help lists the options)");
    outputs.end(Ending(2, "usage", options.error));
    return 2;
  }
  if (!options.logFile.empty()) {
    std::string why;
    if (!log.open(options.logFile, why)) {
      outputs.problem("isp: " + why + "; nothing was done");
      outputs.end(Ending(2, "log file", why));
      return 2;
    }
    outputs.log = &log;
  }

  const isp::SettingsLoad load = isp::loadSettings(exeDir);
  for (const auto& e : load.errors)
    outputs.problem("isp: " + e);
  for (const auto& w : load.warnings)
    outputs.warning("isp: " + w);
  if (!load.errors.empty()) {
    if (options.strictSettings) {
      outputs.problem("isp: the settings file " + load.file +
                      " has errors and --strict-settings is given; nothing was done");
      outputs.end(Ending(2, "settings", "the settings file " + load.file + " has errors"));
      return 2;
    }
    outputs.problem("isp: the settings file " + load.file +
                    " was not used; the built-in settings are in force");
  }

  switch (options.action) {
  case isp::cli::Action::Version:
    if (options.json)
      isp::cli::WriteVersionJson("isp", kVersion, std::cout);
    else
      std::cout << "isp " << kVersion << "\n";
    return 0;
  case isp::cli::Action::List: {
    if (!options.json) return isp::ListPrograms(exePath, {}, std::cout, std::cerr);
    const isp::ProgramListing listing = isp::ReadProgramListing(exePath, {});
    for (const auto& m : listing.messages)
      outputs.problem(m);
    isp::cli::WriteProgramsJson(listing, std::cout);
    if (listing.loaded) return 0;
    outputs.problem("No firmware image could be loaded.");
    return 1;
  }
  case isp::cli::Action::Ports: {
    const auto serial = isp::MakeSystemSerial(load.settings.portAliasDir);
    if (!options.json) return isp::cli::ListPorts(*serial, std::cout, std::cerr);
    std::string problem;
    const auto ports = isp::cli::SurveyPorts(*serial, problem);
    if (!problem.empty()) outputs.problem(problem);
    isp::cli::WritePortsJson(ports, std::cout);
    return 0;
  }
  case isp::cli::Action::Help:
  case isp::cli::Action::Run: break;
  }

  // Installed before the packages are read, so that a signal during start-up is a Stop too.
  // Ctrl+C is the Stop command, given between two polls of the run, also in the automatic
  // modes whose window would have no Stop button: a terminal has no other way to end a run.
  // Outside a run it ends the tool like the end of the input does.
  // SIGTERM and SIGHUP (a station's supervisor, a closed terminal; on Windows Ctrl+Break and the
  // console closing) stop a run the same way and then end the tool, still with its last line.
  isp::InstallStopHandlers(OnInterrupt, OnTerminate);
  isp::cli::StationCommand station;
  if (options.station) {
    station.executable = exePath;
    station.gang = options.gang;
    if (options.gang.empty()) station.portArg = args.front();
    station.runArgs.assign(args.begin() + (options.gang.empty() ? 1 : 0), args.end());
    if (!options.logFile.empty()) station.passOn = {"--log", options.logFile};
    if (options.strictSettings) station.passOn.push_back("--strict-settings");
    station.count = options.count;
    station.stopOnFail = options.stopOnFail;
    station.json = options.json;
    station.human = &outputs.human;
    station.fancy = FancyTerminal(outputs.stream);
    if (station.fancy) station.columns = isp::TerminalColumns(outputs.stream);
    station.log = outputs.log;
    station.stop = [] { return gStop.load(); };
  }
  if (options.station && !options.gang.empty()) {
    // Ctrl+C ends every port's station like SIGTERM.
    isp::TreatInterruptAsTerminate();
    return isp::cli::RunStationCommand(station, load.settings, nullptr, nullptr);
  }
  if (!options.gang.empty()) {
    isp::cli::GangOptions gang;
    gang.executable = exePath;
    gang.ports = options.gang;
    gang.runArgs = args;
    if (!options.logFile.empty()) gang.passOn = {"--log", options.logFile};
    if (options.strictSettings) gang.passOn.push_back("--strict-settings");
    gang.json = options.json;
    gang.quiet = options.quiet;
    gang.terminal = FancyTerminal(isp::StdStream::Output);
    if (gang.terminal) gang.columns = isp::TerminalColumns(isp::StdStream::Output);
    // Ctrl+C ends the gang like SIGTERM: every port's run stops.
    isp::TreatInterruptAsTerminate();
    return isp::cli::RunGang(gang, std::cout, std::cerr, [] { return gStop.load(); });
  }
  if (const auto note = isp::cli::NotAPortNote(args)) outputs.problem(*note);
  // Read and opened once: the damaged-package check and the session's loads share them.
  const auto executable = isp::ExecutableBytes::Read(exePath);
  auto opened = executable ? std::make_shared<isp::OpenedPackages>(*executable) : nullptr;
  const auto damaged = executable ? isp::FindDamagedPackages(*executable, opened.get())
                                  : std::vector<isp::DamagedPackage>{};
  {
    std::ostringstream text;
    isp::DescribeDamagedPackages(damaged, text);
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line);)
      outputs.problem(line);
  }
  if (options.station)
    return isp::cli::RunStationCommand(station, load.settings, executable, std::move(opened));

  const bool inTerminal = isp::IsTerminal(isp::StdStream::Input);
  const bool outTerminal = isp::IsTerminal(outputs.stream);
  isp::SystemClock clock;
  isp::SystemEventLoop events(clock);
  // A question open when Ctrl+C or a termination signal comes is answered No or Cancel.
  const auto standardInput = isp::StandardInputStream();
  isp::cli::PumpedInput pumped(*standardInput, events, [] {
    return gQuit.load() || gTerminate.load() || gAnswerAbort.load();
  });
  std::istream input(&pumped);
  const bool fancy = FancyTerminal(outputs.stream);
  isp::cli::TerminalPanel terminalPanel(outputs.human, fancy);
  isp::cli::TerminalUi terminalUi(input, outputs.human, inTerminal && outTerminal, fancy,
                                  &terminalPanel);
  const auto serial = isp::MakeSystemSerial(load.settings.portAliasDir);
  isp::cli::PortPromptUi promptUi(terminalUi, input, outputs.human, &terminalPanel, serial.get());
  isp::cli::JsonUi ui(promptUi, outputs.json);
  isp::StdRandom random;
  const auto hid = isp::FrontEndHidSystem(events, std::getenv("ISP_HID_SOCKET"));
  const auto tcp = isp::MakeSystemTcp();
  isp::Platform platform{clock, events, random, *serial, *hid, *tcp, ui};

  // A failure nobody planned for still ends with the exit line and a failing result (4), so a
  // production line never takes it for success.
  isp::RunRecord end;
  try {
    end = RunSession(platform, load.settings, exePath, executable, std::move(opened), args,
                     terminalPanel, terminalUi, input, inTerminal, outTerminal, events, outputs);
  } catch (const std::exception& e) {
    terminalPanel.interrupt();
    const std::string what = "internal error: " + isp::cli::printable(e.what());
    outputs.problem("isp: " + what);
    end = Ending(4, "failed", what);
  }
  if (outputs.log != nullptr) outputs.log->flush();
  isp::EndFacts facts(isp::ResultOf(end.exitCode), end.end);
  facts.portFailure = serial->lastOpenFailure();
  facts.packagesDamaged = !damaged.empty();
  const std::string hint = isp::EndHint(facts);
  if (!hint.empty()) {
    outputs.problem("isp: " + hint);
    if (end.reason.empty()) end.reason = hint;
  }
  outputs.end(end);
  return static_cast<int>(end.exitCode & 0xFFu);
}

namespace {

isp::RunRecord RunSession(isp::Platform& platform, const isp::Settings& settings,
                          const std::string& exePath,
                          std::shared_ptr<const isp::ExecutableBytes> executable,
                          std::shared_ptr<isp::OpenedPackages> opened,
                          const std::vector<std::string>& args,
                          isp::cli::TerminalPanel& terminalPanel, isp::cli::TerminalUi& terminalUi,
                          std::istream& input, bool inTerminal, bool outTerminal,
                          isp::SystemEventLoop& events, const Outputs& outputs) {
  std::ostream& out = outputs.human;
  isp::Session session(platform, settings, exePath, args, std::move(executable), std::move(opened));
  session.answers.setNotice([&](const std::string& text) {
    terminalPanel.interrupt();
    if (!outputs.quiet) out << "(" << isp::cli::printable(text) << ")\n" << std::flush;
    if (outputs.json != nullptr) outputs.json->notice(text);
    if (outputs.log != nullptr) outputs.log->note("(" + text + ")");
  });
  if (!outputs.quiet) session.panel.addListener(&terminalPanel);
  if (outputs.json != nullptr) session.panel.addListener(outputs.json);
  if (outputs.log != nullptr) session.panel.addListener(outputs.log);
  // A terminal wide enough gets the time left of a phase beside its line; on a narrower one,
  // or one made narrower, the parts that do not fit are left out.
  const int width = outTerminal ? isp::TerminalColumns(outputs.stream) : 80;
  const bool notes = !outTerminal || width >= 110;
  const int columns = outTerminal ? std::min(notes ? width - 30 : width, 120) : 80;
  session.panel.setGeometry({columns, 256, 1, 1});
  if (outTerminal)
    terminalPanel.setWidth([stream = outputs.stream] { return isp::TerminalColumns(stream); });
  session.setRetryNotice([&](const isp::RetryNotice& n) {
    terminalPanel.interrupt();
    if (!outputs.quiet) out << isp::cli::printable(isp::RetryText(n)) << "\n" << std::flush;
    if (outputs.json != nullptr) outputs.json->retry(n);
    if (outputs.log != nullptr) outputs.log->note(isp::RetryText(n));
  });
  // What the bus search found goes to the log and the stream; on the terminal too when nobody
  // is shown the choice.
  session.answers.setExpanderNotice(
      [&](const std::vector<isp::ExpanderListing>& found, bool unattended) {
        const std::string caption(isp::kExpanderCaption);
        if (unattended) {
          terminalPanel.interrupt();
          out << caption << "\n";
          for (const auto& e : found)
            out << "  " << isp::cli::printable(e.text) << "\n";
          out << std::flush;
        }
        if (outputs.log != nullptr) {
          outputs.log->note(caption + ":");
          for (const auto& e : found)
            outputs.log->note(e.text);
        }
        if (outputs.json != nullptr)
          for (const auto& e : found)
            outputs.json->expander(e);
      });
  terminalPanel.setProgressNote([&session](int row, int percent, std::size_t room) {
    return session.report.progressNote(row, percent, room);
  });
  // The link's steps as they happen, each with the time since the run began.
  std::uint32_t runStart = platform.clock.nowMs();
  if (outputs.verbose)
    session.link.setTrace([&](const std::string& step) {
      terminalPanel.interrupt();
      char at[16];
      std::snprintf(at, sizeof at, "%7.3f s  ",
                    static_cast<double>(platform.clock.nowMs() - runStart) / 1000.0);
      out << at << step << "\n" << std::flush;
    });
  session.setRunStarting([&] { runStart = platform.clock.nowMs(); });
  // Every run ends with its summary, on the terminal and in the log.
  session.setRunEnded([&](const isp::RunRecord& record) {
    session.link.flushTrace();
    terminalPanel.interrupt();
    const std::string summary = isp::SummaryText(record);
    if (!outputs.quiet) out << isp::cli::printable(summary, true) << std::flush;
    if (outputs.log != nullptr) {
      std::istringstream lines(summary);
      for (std::string line; std::getline(lines, line);)
        outputs.log->note(line);
    }
  });

  terminalUi.setInterrupted([] { return gAnswerAbort.exchange(false) || gTerminate.load(); });
  // A Stop given during start-up waits for the run start-up begins, or ends the tool after it.
  bool startedUp = false;
  events.setPendingHook([&] {
    if (!startedUp && !session.programmer.running()) return;
    // Terminating: the Stop is given again at every poll, since a run that was only starting
    // clears its stop flags once.
    if (gTerminate.load() && session.programmer.running()) {
      session.programmer.IstopClick();
      gAnswerAbort = true;
      gStop = false;
      return;
    }
    if (!gStop.exchange(false)) return;
    if (session.programmer.running()) {
      session.programmer.IstopClick();
      gAnswerAbort = true;
    } else {
      gQuit = true;
    }
  });

  session.StartUp();
  startedUp = true;
  // Full-auto mode never reads its input: the run was the whole job.
  while (!session.terminateRequested() && !terminalUi.terminated() && !gQuit && !gTerminate &&
         !session.run.fullAutoMode) {
    events.processPending();
    if (gQuit) break;
    gAnswerAbort = false;      // a Stop during the run is over with it
    terminalPanel.interrupt(); // the prompt and any reply start on lines of their own
    if (inTerminal) out << "isp> " << std::flush;
    std::string line;
    if (!isp::cli::ReadCommand(input, line)) break;
    line.erase(0, line.find_first_not_of(" \t\r"));
    line.erase(line.find_last_not_of(" \t\r") + 1);
    const std::string typed = line;
    std::transform(line.begin(), line.end(), line.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (line == "program" || line == "p") {
      if (!session.window.IprogramClick()) out << "Program is not available now.\n";
    } else if (line == "info" || line == "i") {
      if (!session.window.IinfoClick()) out << "Info is not available for this firmware.\n";
    } else if (line == "quit" || line == "q" || line == "exit") {
      break;
    } else if (line == "stop" || line.empty()) {
      // Nothing runs between commands.
    } else if (line == "help" || line == "?") {
      out << "commands: program, info, quit\n";
    } else {
      out << "unknown command: " << isp::cli::printableInput(typed, 40)
          << " (program, info, quit)\n";
    }
  }
  terminalPanel.interrupt();
  terminalPanel.setProgressNote(nullptr);
  session.panel.removeListener(&terminalPanel);
  if (outputs.json != nullptr) session.panel.removeListener(outputs.json);
  if (outputs.log != nullptr) session.panel.removeListener(outputs.log);
  // The last run's record, unless the tool ended without one or after it (start-up).
  if (session.lastRun().word.empty() || session.lastRun().exitCode != session.exitCode())
    return Ending(session.exitCode(), session.exitWord());
  return session.lastRun();
}

} // namespace
