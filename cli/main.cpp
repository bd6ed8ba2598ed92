// isp: the terminal front end. With a port number (and a mode word) it programs the device at
// once, as a production line runs it; without one it waits for commands as the window would.
// The last line states the whole exit code; the process exits with the result code.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/port_prompt.h"
#include "cli/pumped_input.h"
#include "cli/terminal_panel.h"
#include "cli/terminal_ui.h"
#include "package/listing.h"
#include "platform/posix.h"
#include "platform/posix_serial.h"
#include "platform/posix_tcp.h"
#include "run/result.h"
#include "shell/session.h"
#include "shell/settings_file.h"

namespace {

std::atomic<bool> gStop{false};
std::atomic<bool> gQuit{false};        // Ctrl+C outside a run
std::atomic<bool> gTerminate{false};   // SIGTERM or SIGHUP: stop and end the tool
std::atomic<bool> gAnswerAbort{false}; // a question open during a Stop is answered No
extern "C" void OnInterrupt(int) { gStop = true; }
extern "C" void OnTerminate(int) {
  gTerminate = true;
  gStop = true;
}

// No USB HID devices on this build's terminal front end.
class NoHid final : public isp::HidSystem {
public:
  std::vector<isp::HidDeviceInfo> enumerate() override { return {}; }
  std::unique_ptr<isp::HidDevice> open(const isp::HidDeviceInfo&) override { return nullptr; }
  void setChangeHandler(std::function<void()>) override {}
};

std::string ExecutablePath(const char* argv0) {
  std::error_code ec;
  const auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return p.string();
  return std::filesystem::absolute(argv0, ec).string();
}

void Usage(std::ostream& out) {
  out << "usage: isp [--strict-settings] [PORT [MODE] [REG=...] [SetSN[=N]]]\n"
         "       isp --list | --ports | -h, --help | -V, --version\n"
         "\n"
         "Installs the firmware carried inside this executable into a device on a serial port.\n"
         "\n"
         "  PORT        port number n: the port COMn of the port alias folder; 1..256\n"
         "  MODE        AUTO, FULLAUTO, AUTODEFAULT or FULLAUTODEFAULT (any letter case; any\n"
         "              other word means AUTO): run unattended and end after the run; the FULL\n"
         "              modes also end after failures; DEFAULT restores default settings\n"
         "  REG=HEX16=  region of the device (REG=W=, REG=B=, REG=G=, REG=Y= for the presets)\n"
         "  SetSN[=N]   ask for or give a new serial number (service mode)\n"
         "  OVERWRITE   (first argument, service mode) program over the device's type\n"
         "\n"
         "  --list      the programs this executable carries\n"
         "  --ports     the serial ports, with the COMn aliases\n"
         "  -h, --help  this text\n"
         "  -V, --version  the tool's version\n"
         "  --strict-settings  a settings file with errors stops the tool (result 2)\n"
         "\n"
         "Without a port the tool reads commands from its input: program, info, quit.\n"
         "Ctrl+C stops a run. The last line reads \"isp: exit code C result R (word) region L\";\n"
         "the process exits with the result R:\n"
         "  0 no run, 1 no firmware, 2 port did not open, 3 device not in ISP mode,\n"
         "  4 failed or declined, 5 the same firmware, 6 written and verified.\n"
         "The region letter (bits 8..15 of the exit code) is only on that line.\n";
}

struct SessionEnd {
  std::uint32_t code = 0;
  std::string word; // of the exit line
};

SessionEnd RunSession(isp::Platform& platform, const isp::Settings& settings,
                      const std::string& exePath, const std::vector<std::string>& args,
                      isp::cli::TerminalPanel& terminalPanel, isp::cli::TerminalUi& terminalUi,
                      std::istream& input, bool inTerminal, bool outTerminal,
                      isp::PosixEventLoop& events);

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> rawArgs(argv + 1, argv + argc);
  const std::string exePath = ExecutablePath(argv[0]);
  const std::filesystem::path exeDir = std::filesystem::path(exePath).parent_path();

  const isp::cli::Options options = isp::cli::ParseOptions(rawArgs);
  if (!options.error.empty()) {
    std::cerr << "isp: unknown option " << isp::cli::printable(options.error)
              << "; nothing was done (isp --help lists the options)\n";
    return 2;
  }
  if (options.action == isp::cli::Action::Help) {
    Usage(std::cout);
    return 0;
  }

  const isp::SettingsLoad load = isp::loadSettings(exeDir);
  for (const auto& e : load.errors)
    std::cerr << "isp: " << e << "\n";
  for (const auto& w : load.warnings)
    std::cerr << "isp: " << w << "\n";
  if (!load.errors.empty()) {
    if (options.strictSettings) {
      std::cerr << "isp: the settings file " << load.file
                << " has errors and --strict-settings is given; nothing was done\n";
      std::cout << isp::ExitLine(2, "settings") << std::endl;
      return 2;
    }
    std::cerr << "isp: the settings file " << load.file
              << " was not used; the built-in settings are in force\n";
  }

  switch (options.action) {
  case isp::cli::Action::Version: std::cout << "isp 0.1.0\n"; return 0;
  case isp::cli::Action::List: return isp::ListPrograms(exePath, {}, std::cout, std::cerr);
  case isp::cli::Action::Ports: {
    isp::PosixSerialSystem serial(load.settings.portAliasDir);
    auto ports = serial.listPorts();
    std::sort(ports.begin(), ports.end(), [](const std::string& a, const std::string& b) {
      return isp::SerialPort::PortNameGreater(b, a);
    });
    for (const auto& p : ports) {
      const std::string dev = serial.devicePath(p);
      std::cout << p << (dev.empty() ? "" : "\t" + dev) << "\n";
    }
    return 0;
  }
  case isp::cli::Action::Help:
  case isp::cli::Action::Run: break;
  }

  const std::vector<std::string>& args = options.args;
  if (const auto note = isp::cli::NotAPortNote(args)) std::cerr << *note << "\n";
  const auto damaged = isp::FindDamagedPackages(exePath);
  isp::DescribeDamagedPackages(damaged, std::cerr);

  const bool inTerminal = isp::cli::isTerminal(STDIN_FILENO);
  const bool outTerminal = isp::cli::isTerminal(STDOUT_FILENO);
  isp::PosixClock clock;
  isp::PosixEventLoop events(clock);
  // A question open when Ctrl+C or a termination signal comes is answered No or Cancel.
  isp::cli::PumpedInput pumped(STDIN_FILENO, events, [] {
    return gQuit.load() || gTerminate.load() || gAnswerAbort.load();
  });
  std::istream input(&pumped);
  isp::cli::TerminalPanel terminalPanel(std::cout, outTerminal);
  isp::cli::TerminalUi terminalUi(input, std::cout, inTerminal && outTerminal, outTerminal,
                                  &terminalPanel);
  isp::cli::PortPromptUi ui(terminalUi, input, std::cout, &terminalPanel);
  isp::StdRandom random;
  isp::PosixSerialSystem serial(load.settings.portAliasDir);
  NoHid hid;
  isp::PosixTcpSystem tcp;
  isp::Platform platform{clock, events, random, serial, hid, tcp, ui};

  // A failure nobody planned for still ends with the exit line and a failing result (4), so a
  // production line never takes it for success.
  SessionEnd end;
  try {
    end = RunSession(platform, load.settings, exePath, args, terminalPanel, terminalUi, input,
                     inTerminal, outTerminal, events);
  } catch (const std::exception& e) {
    terminalPanel.interrupt();
    std::cout << "isp: internal error: " << isp::cli::printable(e.what()) << "\n";
    end = {4, "failed"};
  }
  if (const auto hint = isp::cli::EndHint(isp::ResultOf(end.code), end.word,
                                          serial.lastOpenFailure(), !damaged.empty()))
    std::cerr << *hint << "\n";
  std::cout << isp::ExitLine(end.code, end.word.empty() ? nullptr : end.word.c_str()) << std::endl;
  return static_cast<int>(end.code & 0xFFu);
}

namespace {

SessionEnd RunSession(isp::Platform& platform, const isp::Settings& settings,
                      const std::string& exePath, const std::vector<std::string>& args,
                      isp::cli::TerminalPanel& terminalPanel, isp::cli::TerminalUi& terminalUi,
                      std::istream& input, bool inTerminal, bool outTerminal,
                      isp::PosixEventLoop& events) {
  isp::Session session(platform, settings, exePath, args);
  session.answers.setNotice([&](const std::string& text) {
    terminalPanel.interrupt();
    std::cout << "(" << isp::cli::printable(text) << ")\n" << std::flush;
  });
  session.panel.addListener(&terminalPanel);
  const int columns = outTerminal ? std::min(isp::cli::terminalColumns(STDOUT_FILENO), 120) : 80;
  session.panel.setGeometry({columns, 256, 1, 1});

  // Ctrl+C is the Stop command, given between two polls of the run, also in the automatic
  // modes whose window would have no Stop button: a terminal has no other way to end a run.
  // Outside a run it ends the tool like the end of the input does.
  // SIGTERM and SIGHUP (a station's supervisor, a closed terminal) stop a run the same way and
  // then end the tool, still with its last line.
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = OnTerminate;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  terminalUi.setInterrupted([] { return gAnswerAbort.exchange(false) || gTerminate.load(); });
  events.setPendingHook([&] {
    if (!gStop.exchange(false)) return;
    if (session.programmer.running()) {
      session.programmer.IstopClick();
      gAnswerAbort = true;
    } else {
      gQuit = true;
    }
  });

  session.StartUp();
  // Full-auto mode never reads its input: the run was the whole job.
  while (!session.terminateRequested() && !terminalUi.terminated() && !gQuit && !gTerminate &&
         !session.run.fullAutoMode) {
    events.processPending();
    if (gQuit) break;
    gAnswerAbort = false;      // a Stop during the run is over with it
    terminalPanel.interrupt(); // the prompt and any reply start on lines of their own
    if (inTerminal) std::cout << "isp> " << std::flush;
    std::string line;
    if (!std::getline(input, line)) break;
    line.erase(0, line.find_first_not_of(" \t\r"));
    line.erase(line.find_last_not_of(" \t\r") + 1);
    std::transform(line.begin(), line.end(), line.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (line == "program" || line == "p") {
      if (!session.window.IprogramClick()) std::cout << "Program is not available now.\n";
    } else if (line == "info" || line == "i") {
      if (!session.window.IinfoClick()) std::cout << "Info is not available for this firmware.\n";
    } else if (line == "quit" || line == "q" || line == "exit") {
      break;
    } else if (line == "stop" || line.empty()) {
      // Nothing runs between commands.
    } else if (line == "help" || line == "?") {
      std::cout << "commands: program, info, quit\n";
    } else {
      std::cout << "unknown command: " << line << " (program, info, quit)\n";
    }
  }
  terminalPanel.interrupt();
  session.panel.removeListener(&terminalPanel);
  return {session.exitCode(), session.exitWord()};
}

} // namespace
