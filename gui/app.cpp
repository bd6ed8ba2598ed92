#include "gui/app.h"

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "gui/desktop.h"
#include "gui/icons.h"
#include "gui/look.h"
#include "package/listing.h"
#include "platform/console.h"
#include "platform/socket_hid.h"
#include "platform/system.h"
#include "run/result.h"
#include "shell/command_line.h"
#include "shell/settings_file.h"

namespace isp::gui {

namespace {

// A station's supervisor ends the tool (SIGTERM, SIGHUP; on Windows its stop request), or
// Ctrl+C at the console it was started from: the run stops as with Stop first.
std::atomic<bool> gTerminate{false};
void OnTerminate() { gTerminate = true; }

int ListPorts(const std::string& exePath) {
  const SettingsLoad load = loadSettings(std::filesystem::path(exePath).parent_path());
  const auto serial = MakeSystemSerial(load.settings.portAliasDir);
  const auto listed = serial->listPorts();
  std::string problem;
  auto ports = serial->survey(problem);
  // The ports there now, each with the device its alias names.
  std::erase_if(ports, [&](const SerialSystem::Surveyed& p) {
    return std::find(listed.begin(), listed.end(), p.name) == listed.end();
  });
  std::sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) {
    return SerialPort::PortNameGreater(b.name, a.name);
  });
  for (const auto& p : ports)
    std::cout << p.name << (p.device.empty() || p.device == p.name ? "" : "\t" + p.device) << "\n";
  if (!problem.empty()) std::cerr << "isp-gui: " << problem << "\n";
  return 0;
}

// The window on the system's serial ports, as technicians and production lines run it.
int WindowMain(QApplication& app, const GuiOptions& options, const std::string& exePath) {
  const SettingsLoad load = loadSettings(std::filesystem::path(exePath).parent_path());
  for (const auto& e : load.errors)
    std::cerr << "isp-gui: " << e << "\n";
  for (const auto& w : load.warnings)
    std::cerr << "isp-gui: " << w << "\n";

  SystemClock clock;
  SystemEventLoop inner(clock);
  QtEventLoop events(inner);
  QtUserInterface ui;
  StdRandom random;
  const auto serial = MakeSystemSerial(load.settings.portAliasDir);
  const auto hid = FrontEndHidSystem(events, std::getenv("ISP_HID_SOCKET"));
  const auto tcp = MakeSystemTcp();
  Platform platform{clock, events, random, *serial, *hid, *tcp, ui};

  // A failure nobody planned for still ends with a failing result (4), so that a production
  // line never takes it for success.
  std::uint32_t code = 0;
  std::string word; // what ended the run, for the exit line
  char region = 0;  // the device reported, whatever the result
  try {
    Session session(platform, load.settings, exePath, options.args);
    MainForm form(session, events);
    form.attach(ui);
    InstallStopHandlers(OnTerminate, OnTerminate);
    // Checked between window messages, also inside a run's waits: the run stops first, and the
    // message loop ends once it is over.
    QTimer signals;
    QObject::connect(&signals, &QTimer::timeout, [&] {
      if (!gTerminate) return;
      // A question or choice open now is answered as its Esc would (No, Cancel): nobody is
      // left to answer it, and the run waits inside it.
      if (auto* open = qobject_cast<QDialog*>(QApplication::activeModalWidget())) open->reject();
      if (session.programmer.running()) {
        if (!session.run.userStop) session.programmer.IstopClick();
      } else {
        app.quit();
      }
    });
    signals.start(100);
    form.show();
    QCoreApplication::processEvents();
    session.StartUp();
    form.startedUp();
    if (!session.terminateRequested() && !form.failure() && !gTerminate) app.exec();
    code = session.exitCode();
    word = session.exitWord();
    region = static_cast<char>(session.run.regionLetter & 0xFFu);
    // What the window said last, for a station that reads the output as the terminal's.
    EndFacts facts = session.endFacts();
    facts.tool = "isp-gui";
    if (const std::string hint = EndHint(facts); !hint.empty())
      std::cerr << "isp-gui: " << hint << "\n";
    if (form.failure()) {
      std::cout << "isp-gui: internal error: " << *form.failure() << "\n";
      code = 4;
      word = "failed";
    }
  } catch (const std::exception& e) {
    std::cout << "isp-gui: internal error: " << e.what() << "\n";
    code = 4;
    word = "failed";
  }
  std::cout << ExitLine(code, word.c_str(), region) << std::endl;
  if (!std::cout) std::cerr << ExitLine(code, word.c_str(), region) << std::endl; // a closed pipe
  return static_cast<int>(code & 0xFFu);
}

// The window after start-up, or after a whole run, on the simulated bench, saved as a picture.
int ScreenshotMain(const GuiOptions& options) {
  using After = GuiOptions::After;
  std::vector<std::string> args;
  devsim::DeviceConfig device = DemoDevice();
  if (options.after == After::Program) args = {"1", "AUTO"};
  if (options.after == After::Silent) {
    args = {"1"}; // as a technician runs it
    device.faults.silent = true;
  }
  BenchWindow window(device, {DemoImage()}, args);
  if (!window.bench.ready()) {
    std::cerr << "isp-gui: cannot write the simulated firmware to a temporary folder\n";
    return 1;
  }
  window.start();
  const QImage image = Screenshot(window.form);
  if (!image.save(QString::fromStdString(options.screenshotFile), "PNG")) {
    std::cerr << "isp-gui: cannot write " << options.screenshotFile
              << " (check that its folder exists and is writable)\n";
    return 1;
  }
  const std::uint32_t code = window.session.exitCode();
  const ResultCode expected = options.after == After::Program  ? ResultCode::Written
                              : options.after == After::Silent ? ResultCode::NoIspMode
                                                               : ResultCode::NoRun;
  if (ResultOf(code) != expected) {
    std::cerr << "isp-gui: the simulated run did not end as it should: " << ExitLine(code) << "\n";
    return 1;
  }
  return 0;
}

} // namespace

GuiOptions ParseGuiOptions(const std::vector<std::string>& args, bool toolkitOptionsTaken) {
  GuiOptions o;
  // Help wherever it stands, whatever else the line holds.
  for (const auto& a : args)
    if (a == "--help" || a == "-h") {
      o.action = GuiOptions::Action::Help;
      return o;
    }
  if (args.empty() || args[0].rfind("--", 0) != 0) {
    o.args = args;
    // Once the toolkit has taken its own (-platform and the like), any other word that reads
    // as an option is a mistake, never a mode word that would program the device.
    for (const auto& a : args)
      if (toolkitOptionsTaken && a.size() > 1 && a[0] == '-' &&
          (a[1] == '-' || std::isalpha(static_cast<unsigned char>(a[1])))) {
        o.error = "unknown option " + a + "; nothing was done";
        return o;
      }
    if (const auto problem = RegionArgumentProblem(args)) o.error = *problem;
    return o;
  }
  const std::string& opt = args[0];
  const auto alone = [&](GuiOptions::Action action) {
    if (args.size() > 1) o.error = opt + " takes no arguments";
    o.action = action;
  };
  if (opt == "--help") {
    alone(GuiOptions::Action::Help);
  } else if (opt == "--version") {
    alone(GuiOptions::Action::Version);
  } else if (opt == "--list") {
    alone(GuiOptions::Action::List);
  } else if (opt == "--ports") {
    alone(GuiOptions::Action::Ports);
  } else if (opt == "--screenshot") {
    o.action = GuiOptions::Action::Screenshot;
    if (args.size() < 2 || args[1].empty() || args[1].rfind("--", 0) == 0) {
      o.error = "--screenshot needs the name of the PNG file to write";
    } else {
      o.screenshotFile = args[1];
      if (args.size() == 4 && args[2] == "--after" && args[3] == "program")
        o.after = GuiOptions::After::Program;
      else if (args.size() == 4 && args[2] == "--after" && args[3] == "silent")
        o.after = GuiOptions::After::Silent;
      else if (args.size() != 2)
        o.error = "after --screenshot FILE only --after program or --after silent may follow";
    }
  } else {
    o.error = "unknown option " + opt;
  }
  return o;
}

void GuiUsage(std::ostream& out) {
  out << "usage: isp-gui [PORT [MODE] [REG=...] [SetSN[=N]]]\n"
         "       isp-gui --screenshot FILE [--after program | --after silent]\n"
         "       isp-gui --list | --ports | --help | --version\n"
         "\n"
         "The window of isp: installs the firmware carried inside this executable into a\n"
         "device. Choose the port with Program (Ctrl+P); Esc stops a run.\n"
         "\n"
         "  PORT        port number n: the port COMn of the port alias folder; 1..256; or\n"
         "              the device's path, such as /dev/ttyUSB0; the run starts by itself\n"
         "  MODE        AUTO, FULLAUTO, AUTODEFAULT or FULLAUTODEFAULT (any letter case; any\n"
         "              other word means AUTO): run unattended and end after the run; the FULL\n"
         "              modes also end after failures; DEFAULT restores default settings\n"
         "  REG=HEX16=  region of the device (REG=W=, REG=B=, REG=G=, REG=Y= for the presets)\n"
         "  SetSN[=N]   ask for or give a new serial number (service mode)\n"
         "\n"
         "  --screenshot FILE   save the window as a PNG picture and end, right after start-up\n"
         "                      or, with --after program, after a whole run against a device\n"
         "                      simulated inside the program, with --after silent after a run\n"
         "                      against one that never answers; needs no display\n"
         "  --list      the programs this executable carries\n"
         "  --ports     the serial ports, with the COMn aliases\n"
         "  --help      this text\n"
         "  --version   the tool's version\n"
         "\n"
         "The exit status is the result, as isp's: 0 no run, 1 no firmware, 2 port did not\n"
         "open, 3 device not in ISP mode, 4 failed or declined, 5 the same firmware, 6 written\n"
         "and verified. The last line on the output states the whole exit code.\n";
}

BenchWindow::BenchWindow(devsim::DeviceConfig device, const std::vector<Bytes>& images,
                         std::vector<std::string> args, Settings settings)
    : bench(std::move(device), images),
      events(bench.events), platform{bench.clock, events, bench.random, bench.adapter, bench.hid,
                                     bench.tcp,   ui},
      session(platform, std::move(settings), bench.executablePath(), std::move(args)),
      form(session, events) {
  form.attach(ui);
}

void BenchWindow::start() {
  form.show();
  QCoreApplication::processEvents();
  session.StartUp();
  form.startedUp();
  QCoreApplication::processEvents();
}

// The form is brought up to date and its waiting events are handled before the grab, so the
// picture shows the session's present state.
QImage Screenshot(MainForm& form) {
  form.sync();
  QCoreApplication::processEvents();
  return form.grab().toImage();
}

int RunGui(int argc, char** argv) {
  const GuiOptions early = ParseGuiOptions(std::vector<std::string>(argv + 1, argv + argc), false);
  // First of all: a window program started from a console writes there.
  PrepareDesktop(early.action == GuiOptions::Action::Screenshot);
  if (PrepareStandardStreams().out) std::cout.setstate(std::ios::badbit);
  const std::string exePath = ExecutablePath(argv[0]);
  if (early.error) {
    std::cerr << "isp-gui: " << *early.error << "\n";
    GuiUsage(std::cerr);
    return 2;
  }
  switch (early.action) {
  case GuiOptions::Action::Help: GuiUsage(std::cout); return 0;
  case GuiOptions::Action::Version: std::cout << "isp-gui " ISP_VERSION "\n"; return 0;
  case GuiOptions::Action::List: return ListPrograms(exePath, {}, std::cout, std::cerr);
  case GuiOptions::Action::Ports: return ListPorts(exePath);
  case GuiOptions::Action::Screenshot: break;
  case GuiOptions::Action::Run:
    // Without a display the toolkit would abort with a message of its own.
    if (!HasDisplay()) {
      std::cerr << "isp-gui: no display to show the window on; run it on a desktop, or use isp "
                   "on a terminal\n";
      return 2;
    }
    break;
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("isp-gui"));
  ApplyLook();
  QApplication::setWindowIcon(AppIcon());
  // The toolkit has taken its own options (-platform and the like) out of argv by now.
  const GuiOptions options = ParseGuiOptions(std::vector<std::string>(argv + 1, argv + argc), true);
  if (options.error) {
    std::cerr << "isp-gui: " << *options.error << "\n";
    GuiUsage(std::cerr);
    return 2;
  }
  if (options.action == GuiOptions::Action::Screenshot) return ScreenshotMain(options);
  return WindowMain(app, options, exePath);
}

} // namespace isp::gui
