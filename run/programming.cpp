#include "run/programming.h"

#include <algorithm>
#include <initializer_list>

#include "devices/compare.h"
#include "devices/family.h"
#include "devices/handshake.h"
#include "devices/option_registers.h"
#include "link/link.h"
#include "link/serial_port.h"
#include "package/catalogue.h"
#include "package/classes.h"
#include "package/device_values.h"
#include "run/entry_table.h"
#include "run/format_table.h"
#include "run/language_server.h"
#include "run/port_dialog.h"
#include "run/run_helpers.h"
#include "run/serial_number.h"
#include "run/type_sets.h"
#include "run/version_rules.h"
#include "ui/status_panel.h"

namespace isp {

using typesets::In;
using typesets::InRange;

using runhelp::Bytes;
using runhelp::WordLowFirst;
using typesets::Is;

bool SpecialProgramPresent(const PresentFlags& p) {
  for (int c : {100, 105, 131, 146, 147, 148, 152, 153, 154, 157, 158})
    if (p.test(static_cast<std::uint16_t>(c))) return true;
  return p.anyIn(193, 198) || p.anyIn(200, 207);
}

Programmer::Programmer(RunContext& ctx)
    : c_(ctx), dev_{ctx.link,   ctx.port,  ctx.panel,           ctx.platform.ui,
                    ctx.images, ctx.state, ctx.platform.random, ctx.platform.clock} {}

std::uint16_t Programmer::type() const { return c_.images.effectiveCode; }
std::uint16_t Programmer::family() const {
  return RemapRS485(type(), c_.images.present, c_.portDialog);
}
std::uint32_t Programmer::format() const { return dev_.format(); }

void Programmer::setResult(int code) {
  c_.state.resultCode = code;
  c_.state.resultSet = true;
}
void Programmer::setResultWithRegion(int code) {
  setResult(code | static_cast<int>((c_.state.regionLetter & 0xFFu) << 8));
}
void Programmer::requestTerminate() {
  terminate_ = true;
  c_.platform.ui.terminate();
}

// ---------------------------------------------------------------------------------------------
// Program and Stop commands

void Programmer::IstopClick() {
  c_.link.setCountdown(0);
  c_.link.setStopFlag(true);
  c_.state.userStop = true;
  if (running_) c_.state.end = RunEnd::Stopped;
}

void Programmer::IprogramClick() {
  running_ = true;
  RunState& s = c_.state;
  s.regionLetter = 0;
  s.questionCounters.fill(0);
  for (auto& b : s.runIdentifier)
    b = static_cast<std::uint8_t>(c_.platform.random.next(256));
  c_.panel.LXclear();
  c_.images.packageNumber = 0;
  s.end = RunEnd::None;
  s.resultSet = false;
  usbUnplugged_ = false;
  s.memoryTouched = false;
  s.leftWithoutProgram = false;
  s.withoutProgramHint.clear();
  s.failure.clear();
  // Nobody can press Stop in the automatic modes: a device that stops talking ends the run.
  c_.link.clearLineEnd();
  c_.link.watchSilence(s.automaticMode ? c_.settings.silenceLimitMs : 0);
  for (;;) {
    ++c_.images.packageNumber;
    Programowanie();
    c_.link.setKeepAlive(0);
    c_.usb.detach();
    const PresentFlags& p = c_.images.present;
    if (s.userStop || s.ispReached || (s.resultCode & 0xFF) != 3 || c_.images.packageNumber == 0 ||
        s.chosenPackageNumber != 0 || c_.images.effectiveCode == 0 || SpecialProgramPresent(p) ||
        (p.test(199) && c_.portDialog.rs485.ticked) || c_.link.lineEnd() != LineEnd::None)
      break;
  }
  if (!s.userStop && c_.images.packageNumber == 0) setResult(3);
  // After a Stop the list shows what is plugged in now.
  if (s.userStop && UsbDevice(type())) c_.usb.HIDChange();
  c_.port.RSdone();
  // A line whose step already has its status keeps it: "?" marks only a step cut short.
  if (c_.link.countdown() != 0 && !c_.panel.lastHasStatus()) c_.panel.LXstatus("?", 4, 0);
  reportLineEnd();
  reportWithoutProgram();
  c_.link.watchSilence(0);
  c_.host.AllEnable(true);
  if (endProgramAfterRun_ || (s.ispReached && s.fullAutoMode)) requestTerminate();
  endProgramAfterRun_ = false;
  s.automaticMode = false;
  running_ = false;
}

// A line that says why the run ended when the device went away or fell silent; a success
// stands as it is.
void Programmer::reportLineEnd() {
  RunState& s = c_.state;
  const int result = s.resultCode & 0xFF;
  if (result == 5 || result == 6) return;
  if (usbUnplugged_) {
    c_.panel.LXadd("USB device unplugged");
    c_.panel.LXstatus("ERROR", 4, kAttrBoldRed);
    s.end = RunEnd::Disconnected;
    return;
  }
  switch (c_.link.lineEnd()) {
  case LineEnd::None: return;
  case LineEnd::HungUp:
    c_.panel.LXadd("Device or adapter disconnected");
    s.end = RunEnd::Disconnected;
    break;
  case LineEnd::Silent:
    c_.panel.LXadd("Device not answering");
    s.end = RunEnd::Silent;
    break;
  }
  c_.panel.LXstatus("ERROR", 4, kAttrBoldRed);
}

std::string WaitingInstruction(std::uint32_t silenceMs) {
  std::string s = "Switch the device off and on, or plug it in; ";
  if (silenceMs == 0) return s + "the wait lasts until Stop";
  return s + "the wait ends after " + std::to_string((silenceMs + 999) / 1000) + " s of silence";
}

// Erased and not written again: the technician must know that the device has no working
// program now, and that it waits in its boot loader for the next run.
void Programmer::reportWithoutProgram() {
  RunState& s = c_.state;
  if (s.memoryTouched) s.leftWithoutProgram = true;
  s.memoryTouched = false;
  if (!s.leftWithoutProgram) return;
  // A USB device or a bus expander has no Restart to tick; the others are entered through it.
  const bool viaRestart = !UsbDevice(type()) && !InRange(family(), 193, 207) && family() != 199;
  s.withoutProgramHint = s.automaticMode && ListensForBootLoader(family())
                             ? kWithoutProgramUnattended
                         : viaRestart ? kWithoutProgramAtTheBench
                                      : kWithoutProgramAgain;
  c_.panel.LXadd("");
  c_.panel.LXstatus(kWithoutProgramLine, 0, kAttrBoldRed);
  c_.panel.LXadd("");
  c_.panel.LXstatus(s.withoutProgramHint, 0, kAttrBoldRed);
}

// ---------------------------------------------------------------------------------------------
// One run

void Programmer::Programowanie() {
  RunState& s = c_.state;
  c_.host.AllDisable(s.automaticMode);
  c_.link.restartClock();
  c_.link.setCountdown(0);
  s.expanderIndex = 65535;
  s.programmingStarted = false;
  s.written = false;
  s.finishedByFollowUpPass = false;
  // A device's option registers stay locked until this run unlocks them again.
  s.optionUnlockSent = false;
  s.unprotected = false;
  optionsRestart_ = false;
  attempts_ = 0;
  attemptEnd_ = RunEnd::None;
  attemptFailure_.clear();
  delayedSuccess_ = false;
  defaultsFailed_ = false;
  listenedForBootLoader_ = false;
  restartByListening_ = false;
  imageLoadMarked_ = true;

  Next next = Next::DeviceCycle;
  while (next != Next::End) {
    switch (next) {
    case Next::DeviceCycle:
      // Each expander of a walk is a device of its own; one left erased stays reported.
      if (s.memoryTouched) s.leftWithoutProgram = true;
      s.memoryTouched = false;
      s.ispReached = false;
      s.followUpPass = false;
      s.ispModuleUpdatePass = false;
      s.needsFollowUpPass = false;
      s.powerCyclePromptAllowed = true;
      s.entryRetryCounter = 0;
      successShown_ = false;
      next = Next::Attempt;
      break;
    case Next::Attempt: next = attemptStart(); break;
    case Next::OpenPort: next = openPort(); break;
    case Next::Entry: next = entry(); break;
    case Next::Ready: next = readyAndIdentify(); break;
    case Next::Checks: next = checks(); break;
    case Next::Programming: next = programming(); break;
    case Next::Finishing: next = finishing(); break;
    case Next::EndCycle: next = endCycle(); break;
    case Next::End: break;
    }
    // One expander that fails or is refused does not end the walk over the others: its result
    // goes into the summary. Stop, a hang-up or silence (the stop flag) and a port that no
    // longer opens still end the run.
    if (next == Next::End && walkingExpanders() && !c_.link.stopFlag() &&
        (s.resultCode & 0xFF) != 2)
      next = Next::EndCycle;
  }
  // Told to restart for its option registers, the device did not come back: it waits for a
  // power cycle (erased, when its protection was cleared).
  if (optionsRestart_ && (s.resultCode & 0xFF) == 3 && !s.userStop &&
      (s.end == RunEnd::None || s.end == RunEnd::Silent)) {
    s.end = RunEnd::PowerCycleNeeded;
    s.failure = s.unprotected ? "the device was erased to unprotect it and must be switched off "
                                "and on"
                              : "the device must be switched off and on for its new option "
                                "registers";
  }
}

void Programmer::loadImage(std::uint16_t code) {
  OpenFile(c_.images, c_.loadEnv, Text(), 0, code);
  c_.state.deviceTypeCode = c_.images.effectiveCode;
  c_.state.packageNumber = c_.images.packageNumber;
  c_.state.cardAddress = c_.images.cardAddress;
  c_.target.deviceType = c_.images.effectiveCode;
  c_.usb.setListening(UsbDevice(type()));
}

Programmer::Next Programmer::attemptStart() {
  RunState& s = c_.state;
  c_.link.setScrambling(false);
  s.ispModuleUpdate = false;
  s.needsFollowUpPass = false;

  // Link choice: the USB device, or the serial port of the port dialog (skipped when the
  // command line named one).
  if (UsbDevice(type())) {
    if (!selectUsbDevice()) return Next::End;
  } else {
    PortDialog::Context pc;
    pc.deviceType = type();
    pc.present = &c_.images.present;
    pc.serviceMode = c_.host.serviceMode();
    pc.manualProgramSelect = &c_.host.manualProgramSelect();
    pc.userStop = &s.userStop;
    if (!c_.portDialog.ChoosePort(c_.platform.ui, pc)) {
      if (s.userStop && s.end == RunEnd::None) s.end = RunEnd::Cancelled;
      return Next::End;
    }
    c_.host.setStatusBarPort(" " + c_.port.chosenPort().str());
  }
  if (!c_.portDialog.directRS.visible) c_.portDialog.directRS.ticked = false;
  c_.target.directConnection = c_.portDialog.directRS.ticked;
  s.restartMode = c_.portDialog.restart.ticked || s.ispModuleUpdatePass || restartByListening_;

  if (!chooseProgram()) return Next::End;
  // A new program gets its own outcome (the last one tried tells the exit line).
  if (s.end != RunEnd::Stopped) s.end = RunEnd::None;

  if (c_.images.imageLength == 0 || c_.images.effectiveCode == 0) {
    setResult(1);
    if (s.fullAutoMode) requestTerminate();
    return Next::End;
  }

  const std::uint32_t tick = c_.platform.clock.nowMs();
  c_.link.setScramblerState(((tick & 0xFFFFu) << 16) | c_.platform.random.next(65535));
  if (type() == 6 || type() == 57)
    for (auto& b : s.extraRandom)
      b = static_cast<std::uint8_t>(c_.platform.random.next(256));

  if ((s.fullAutoMode && Is(typesets::kRestartInFullAuto, type())) ||
      AlwaysRestartDevice(type(), c_.images.present, c_.portDialog))
    s.restartMode = true;

  if (!chooseCardAddress()) return Next::End;
  c_.link.setBusAddress(c_.images.cardAddress);

  // The two-pass USB devices without a wait of their own waited in the device selection.
  if (s.followUpPass && !(type() == 138 || type() == 159)) return followUpWait();
  return Next::OpenPort;
}

bool Programmer::chooseProgram() {
  RunState& s = c_.state;
  const auto& list = c_.images.programChoiceList;
  const PresentFlags& p = c_.images.present;
  const bool sets =
      (list.size() == 5 && p.test(146) && p.test(147) && p.test(148) && p.test(152) &&
       p.test(153)) ||
      (list.size() == 2 && ((p.test(131) && p.test(154)) || (p.test(157) && p.test(158)) ||
                            (p.test(100) && p.test(105))));
  const bool needed = list.size() > 1 && !sets;
  if (needed && (s.restartMode || c_.host.manualProgramSelect()) && !s.ispModuleUpdatePass &&
      s.chosenPackageNumber == 0) {
    std::vector<ChoiceItem> items;
    for (std::size_t i = 0; i < list.size(); ++i)
      items.push_back({list[i], static_cast<int>(i + 1)});
    const auto chosen = c_.platform.ui.chooseOne(
        "Choose program", "File contains several programs. Please choose program to use.", items,
        true, -1);
    if (!chosen) return cancelled();
    s.chosenPackageNumber = static_cast<std::int16_t>(*chosen);
    c_.host.programChosen();
  }
  if (s.chosenPackageNumber != 0)
    c_.images.packageNumber = static_cast<std::uint16_t>(s.chosenPackageNumber);
  // The module behind a bridge keeps the image the comparison chose for it.
  if (imageLoadMarked_) loadImage();
  return c_.images.packageNumber != 0;
}

// A choice cancelled stops the command, as the port dialog's Cancel does: the repetition
// would only ask again.
bool Programmer::cancelled() {
  c_.state.userStop = true;
  c_.state.end = RunEnd::Cancelled;
  return false;
}

bool Programmer::chooseCardAddress() {
  if (!Is(typesets::kCardAddressed, type()) || c_.state.restartMode) return true;
  std::vector<ChoiceItem> items{{"auto", 255}};
  for (int a = 0; a <= 15; ++a)
    items.push_back({std::to_string(a), a});
  const int preselect = c_.images.cardAddress > 15 ? 0 : c_.images.cardAddress + 1;
  const auto chosen = c_.platform.ui.chooseOne("Choose card address", "", items, false, preselect);
  if (!chosen) return cancelled();
  c_.images.cardAddress = static_cast<std::uint16_t>(*chosen);
  c_.state.cardAddress = c_.images.cardAddress;
  return true;
}

Programmer::Next Programmer::openPort() {
  if (!UsbDevice(type()) && !c_.port.RSinit(1, 'N')) {
    setResult(2);
    if (c_.state.fullAutoMode) requestTerminate();
    return Next::End;
  }
  const IspPrompt prompt =
      IspPromptFor(family(), type(), c_.state.restartMode, c_.state.powerCyclePromptAllowed);
  for (const std::string_view line : {prompt.first, prompt.second}) {
    if (line.empty()) continue;
    if (line == kWaitingForIspMode) c_.panel.LXadd(WaitingInstruction(c_.link.silenceLimit()));
    c_.panel.LXadd(line);
  }
  return Next::Entry;
}

Programmer::Next Programmer::endCycle() {
  // Expanders on a bus are programmed one bus address after the other; every other device
  // has one cycle.
  RunState& s = c_.state;
  if (s.expanderIndex >= 1024) return Next::End;
  s.expanderResults[s.expanderIndex].result = static_cast<std::uint8_t>(s.resultCode & 0xFF);
  ++s.expanderIndex;
  if (s.expanderIndex < 1024) return Next::DeviceCycle;
  expanderSummary();
  return Next::End;
}

// ---------------------------------------------------------------------------------------------
// Device operations

// The restart command is confirmed like any command (the boot loader acknowledges it before it
// restarts), except for type 43, whose loader restarts without a word.
void Programmer::restartDevice() {
  if (type() == 43) {
    c_.link.SendFrame(Bytes({0xF4}));
    c_.port.RSclear(250);
    return;
  }
  SendConfirmed(dev_, Bytes({0xF4}));
}

void Programmer::exchangeKey() { ExchangeLinkKey(dev_); }
void Programmer::sendConfirmed(const Text& command, bool longWaits) {
  SendConfirmed(dev_, command, longWaits);
}
void Programmer::timingWord(std::uint16_t value) { SendTimingWord(dev_, value); }
void Programmer::drainLine() { DrainLine(dev_); }
void Programmer::wake() { SendWakePreamble(dev_); }
bool Programmer::queryLoaderId(Text& answer, std::uint16_t& code) {
  const LoaderId id = QueryLoaderId(dev_);
  answer = id.answer;
  code = id.code;
  return id.accepted;
}
bool Programmer::readRegion() { return ReadRegion(dev_); }
bool Programmer::compareMemory(bool verify, const Text& line) {
  return Compare_uP(dev_, line, verify) == CompareResult::Same;
}
int Programmer::checkOptionRegisters(bool fix) {
  return static_cast<int>(CheckOptionRegisters(dev_, fix));
}
bool Programmer::deviceRestoreDefaults() { return RestoreDefaults(dev_); }
void Programmer::enterByProcedure() {
  RunEntry(dev_);
  // A bus card found by the search keeps its address for later runs.
  c_.images.cardAddress = c_.state.cardAddress;
}

} // namespace isp
