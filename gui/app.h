#pragma once
// isp-gui as a whole: the command line (the same as isp's, and --screenshot), the session with
// its window on the system's ports, and the window on the simulated bench.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/main_form.h"
#include "gui/qt_event_loop.h"
#include "gui/qt_ui.h"
#include "gui/sim_bench.h"
#include "shell/session.h"

namespace isp::gui {

struct GuiOptions {
  enum class Action { Run, Help, Version, List, Ports, Screenshot };
  Action action = Action::Run;
  std::string screenshotFile;
  // --after program: a whole run against the simulated device; --after silent: a run against
  // one that never answers.
  enum class After { StartUp, Program, Silent };
  After after = After::StartUp;
  std::vector<std::string> args;    // what isp reads: port, mode word, REG=, SetSN
  std::optional<std::string> error; // what was wrong with the command line
};

// toolkitOptionsTaken: the toolkit has taken its own options out of args, so that every other
// word that reads as an option is refused; before that they are let through.
GuiOptions ParseGuiOptions(const std::vector<std::string>& args, bool toolkitOptionsTaken = true);
void GuiUsage(std::ostream& out);

// A session and its window on the simulated bench (screenshots and tests).
class BenchWindow {
public:
  BenchWindow(devsim::DeviceConfig device, const std::vector<Bytes>& images,
              std::vector<std::string> args, Settings settings = {});
  // Start-up as the program does it: show the window, read the packages, run when told to.
  void start();

  SimBench bench;
  QtEventLoop events;
  QtUserInterface ui;
  Platform platform;
  Session session;
  MainForm form;
};

// The main window as a picture, with every pending change painted.
QImage Screenshot(MainForm& form);

// The whole program; argc and argv as main() receives them. Returns the process exit status.
int RunGui(int argc, char** argv);

} // namespace isp::gui
