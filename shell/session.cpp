#include "shell/session.h"

#include <filesystem>

#include "package/device_values.h"
#include "platform/paths.h"
#include "run/format_table.h"
#include "run/result.h"
#include "shell/service_mode.h"

namespace isp {

Session::Session(Platform p, Settings s, std::string exePath, std::vector<std::string> args,
                 std::shared_ptr<const ExecutableBytes> executable,
                 std::shared_ptr<OpenedPackages> opened)
    : answers(p.ui, run), platform{p.clock, p.events, p.random, p.serial, p.hid, p.tcp, answers},
      settings(std::move(s)), executablePath(std::move(exePath)),
      executableDir(TextOf(PathOf(executablePath).parent_path())),
      commandLine(ParseCommandLine(std::move(args))), loadEnv{platform.ui, executablePath,
                                                              commandLine.args},
      serialPort(platform.serial, platform.clock, platform.events),
      link(serialPort, platform.clock, platform.events, linkTarget), panel(&platform.ui),
      usb(platform.hid, platform.events, platform.clock, link, linkTarget, panel,
          values::kUsbVendorId),
      portDialog(serialPort), window(*this), runContext{platform,         settings,     images,
                                                        loadEnv,          serialPort,   link,
                                                        linkTarget,       panel,        run,
                                                        portDialog,       window,       usb,
                                                        commandLine.args, executableDir},
      programmer(runContext), report([this] { return platform.clock.nowMs(); },
                                     [this] {
                                       const FormatRow* row = FormatRowFor(images.imageLength);
                                       return row != nullptr ? row->blocks * 128u : 0u;
                                     }) {
  panel.addListener(&report);
  answers.setRetryNotice([this](const RetryNotice& n) {
    report.countRetry();
    if (retryNotice_) retryNotice_(n);
  });
  loadEnv.serviceMode = [this] { return serviceModeOn(settings); };
  loadEnv.executable = executable ? std::move(executable) : ExecutableBytes::Read(executablePath);
  loadEnv.opened = std::move(opened);
  linkTarget.present = &images.present;
  linkTarget.rs485 = &portDialog;
  // An unplugged device ends the run as Stop does.
  usb.setRemovalHandler([this] { programmer.usbUnplugged(); });
  // The command line may name the USB device: by its node, or its serial number (usb:SERIAL).
  if (const std::string& named = commandLine.portPath; named.rfind(kUsbNamePrefix, 0) == 0)
    usb.setNamedDevice(named.substr(std::string_view(kUsbNamePrefix).size()));
  else if (!named.empty())
    usb.setNamedDevice(named);
  // The status bar names the device when exactly one is plugged in.
  usb.setListHandler([this] {
    const auto& e = usb.entries();
    window.setStatusBarPort(e.size() == 1
                                ? " " + e.front().info.product + "  " + e.front().info.serialNumber
                                : std::string(" "));
  });
}

const char* Session::exitWord() const { return OutcomeWord(ResultOf(exitCode()), run.end); }

void Session::runStarting() {
  report.begin();
  if (runStarting_) runStarting_();
}

EndFacts Session::endFacts() const {
  EndFacts facts(ResultOf(exitCode()), run.end);
  facts.portFailure = platform.serial.lastOpenFailure();
  facts.leftWithoutProgram = run.leftWithoutProgram;
  return facts;
}

void Session::runEnded() {
  const ResultCode result = ResultOf(exitCode());
  const EndFacts facts = endFacts();
  const std::string reason = EndIsFailure(result) ? ClosingLine(facts) : std::string();
  lastRun_ = report.end(exitCode(), exitWord(), reason,
                        run.leftWithoutProgram ? run.withoutProgramHint : std::string(),
                        run.end == RunEnd::DefaultsNotRestored);
  lastRun_.end = run.end;
  lastRun_.failure = run.failure;
  lastRun_.region = static_cast<char>(run.regionLetter & 0xFFu);
  // The result code stays what the last run that had one left; the record says this run
  // ended before it had one, and learned nothing of the device.
  if (!run.resultSet) {
    lastRun_.ended = run.end == RunEnd::Stopped ? "stopped" : "cancelled";
    lastRun_.earlierResult = result != ResultCode::NoRun;
    lastRun_.versionAfter.clear();
    lastRun_.bytesWritten = 0;
    lastRun_.reason.clear();
  }
  if (runEnded_) runEnded_(lastRun_);
}

void Session::StartUp() {
  panel.LXinit();
  panel.LXclear();
  run.resultCode = 0;
  run.automaticMode = false;
  run.fullAutoMode = false;
  run.automaticDefaults = false;
  window.IopenVisible = false;

  if (loadEnv.executable && !loadEnv.opened)
    loadEnv.opened = std::make_shared<OpenedPackages>(*loadEnv.executable);
  // A station that named a port and a mode has nobody to acknowledge the loader's warnings
  // either ("Incomplete set of firmwares."): a window would wait for that forever.
  run.automaticMode = commandLine.portValid && commandLine.modeGiven;
  // Start-up only looks at the images; the run's loads, which write them, check their digests.
  loadEnv.checkDigests = false;
  ReadFiles(images, loadEnv);
  run.chosenPackageNumber = 0;
  images.packageNumber = 1;
  OpenFile(images, loadEnv, Text(), 0, 0);
  run.automaticMode = false; // the run sets it again
  loadEnv.checkDigests = true;
  // Later loads take one package each: no need to hold every image, only the verdicts.
  if (loadEnv.opened) loadEnv.opened->releaseImages();
  linkTarget.deviceType = images.effectiveCode;
  usb.setListening(UsbDevice(linkTarget.deviceType));

  if (!imageLoaded()) {
    window.AllDisable(true);
    window.applicationEnabled = true;
    run.resultCode = 1;
    if (commandLine.portValid && commandLine.fullAuto) {
      terminate_ = true;
      platform.ui.terminate();
    }
    return;
  }
  if (images.terminateRequested) {
    terminate_ = true;
    platform.ui.terminate();
  }
  window.AllEnable(false);
  if (commandLine.portValid && !terminate_) {
    if (commandLine.modeGiven) {
      window.windowEnabled = false;
      run.automaticMode = true;
      run.automaticDefaults = commandLine.autoDefaults;
      run.fullAutoMode = commandLine.fullAuto;
    }
    serialPort.setChosenPort(Text(commandLine.portName()));
    window.IprogramClick();
  }
  serialPort.selectEntry(0);
  serialPort.setChosenPort(Text());
}

bool Session::prepareChecks() {
  panel.LXinit();
  panel.LXclear();
  // Nobody acknowledges the loader's warnings at a station either.
  run.automaticMode = true;
  if (loadEnv.executable && !loadEnv.opened)
    loadEnv.opened = std::make_shared<OpenedPackages>(*loadEnv.executable);
  ReadFiles(images, loadEnv);
  run.chosenPackageNumber = 0;
  images.packageNumber = 1;
  OpenFile(images, loadEnv, Text(), 0, 0);
  loadEnv.opened.reset();
  linkTarget.deviceType = images.effectiveCode;
  if (!imageLoaded()) return false;
  // The checks take what an unattended run takes: the preselections, no questions.
  run.fullAutoMode = true;
  window.windowEnabled = false;
  return true;
}

PresenceCheck Session::checkPresence(PresenceLook look) {
  serialPort.setChosenPort(Text(commandLine.portName()));
  run.automaticMode = true;
  return programmer.checkPresence(look);
}

} // namespace isp
