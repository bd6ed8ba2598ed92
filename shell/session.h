#pragma once
// The session: one object that owns every context of the program (platform services, settings,
// image store, serial port, link, status panel, run state, port dialog, main window, run). A
// front end makes one per process; a test makes a fresh one per case.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devices/run_state.h"
#include "link/link.h"
#include "link/serial_port.h"
#include "link/usb_controller.h"
#include "package/image.h"
#include "package/settings.h"
#include "platform/platform.h"
#include "run/port_dialog.h"
#include "run/programming.h"
#include "run/result.h"
#include "shell/automatic_answers.h"
#include "shell/command_line.h"
#include "shell/main_window.h"
#include "shell/run_report.h"
#include "ui/status_panel.h"

namespace isp {

class Session {
public:
  // args: the command-line arguments without the program name. executable and opened: the
  // file's bytes and its packages opened, when the front end has them already; otherwise the
  // session reads and opens them itself.
  Session(Platform platform, Settings settings, std::string executablePath,
          std::vector<std::string> args,
          std::shared_ptr<const ExecutableBytes> executable = nullptr,
          std::shared_ptr<OpenedPackages> opened = nullptr);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Start-up after the front end has prepared its panel: reads the packages, loads the first
  // image and, when the command line names a port, runs the Program command at once.
  void StartUp();

  // For a station's presence checks instead of StartUp: reads the packages and loads the first
  // program without a run; false when no image could be loaded.
  bool prepareChecks();
  // Whether a device is on the port the command line names (Programmer::checkPresence), as an
  // unattended run would find it; after prepareChecks().
  PresenceCheck checkPresence(PresenceLook look);

  // The process exit code (result code, region letter in bits 8..15).
  std::uint32_t exitCode() const { return static_cast<std::uint32_t>(run.resultCode); }
  // The application was asked to end (full-auto modes, automatic runs, missing packages).
  bool terminateRequested() const { return terminate_ || programmer.terminateRequested(); }
  // An image is loaded.
  bool imageLoaded() const { return images.imageLength != 0; }
  // The word of the exit line: the result's, or what ended a failed run.
  const char* exitWord() const;
  // What the closing line and the hints of the last run are made of.
  EndFacts endFacts() const;

  // Told each retry of the run as it happens (the report counts them first).
  void setRetryNotice(std::function<void(const RetryNotice&)> notice) {
    retryNotice_ = std::move(notice);
  }
  // Told at the start of every run of the Program command.
  void setRunStarting(std::function<void()> starting) { runStarting_ = std::move(starting); }
  // Told at the end of every run of the Program command, with its record.
  void setRunEnded(std::function<void(const RunRecord&)> ended) { runEnded_ = std::move(ended); }
  // The record of the last run; a default record (exit code 0) before the first.
  const RunRecord& lastRun() const { return lastRun_; }
  // Around every run of the Program command (MainWindow's command calls them).
  void runStarting();
  void runEnded();

  // The front end's interface as the run meets it: unattended in the automatic modes. Declared
  // before platform, which hands it down.
  AutomaticAnswers answers;
  Platform platform;
  Settings settings;
  std::string executablePath;
  std::string executableDir;
  CommandLine commandLine;

  ImageStore images;
  LoadEnvironment loadEnv;
  SerialPort serialPort;
  LinkTarget linkTarget;
  Link link;
  StatusPanel panel;
  RunState run;
  UsbController usb;
  PortDialog portDialog;
  MainWindow window;
  RunContext runContext;
  Programmer programmer;
  // A panel listener: phase times for the progress notes, and the record of each run.
  RunReport report;

private:
  bool terminate_ = false;
  std::function<void(const RetryNotice&)> retryNotice_;
  std::function<void()> runStarting_;
  std::function<void(const RunRecord&)> runEnded_;
  RunRecord lastRun_;
};

} // namespace isp
