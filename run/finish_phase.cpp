// The run's end: restart, follow-up pass, default settings and the serial number.
#include "run/programming.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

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

using runhelp::Bytes;
using runhelp::WordLowFirst;
using typesets::In;
using typesets::InRange;
using typesets::Is;

Programmer::Next Programmer::finishing() {
  RunState& s = c_.state;
  const std::uint16_t t = type();
  // USB devices that come back by themselves stay attached; the others are let go.
  const bool staysAttached = In(t, {100, 105, 131, 144, 154});
  // Written now, the device starts its application again: the next entry is the usual one.
  if (restartByListening_) {
    restartByListening_ = false;
    s.restartMode = false;
  }
  usbDeparturesAtRestart_ = c_.usb.departures();
  if (!(s.followUpPass && Is(typesets::kSelfRestartInFollowUp, t))) {
    c_.panel.LXadd("Restarting");
    // Restarted, a USB device may leave the bus at once: that is no Stop.
    if (UsbDevice(t) && !staysAttached) c_.usb.expectRemoval();
    restartDevice();
    if (t == 100 && c_.usb.framed() && !s.needsFollowUpPass) {
      // The module heard it through the bridge; the bridge itself restarts on a plain one.
      c_.usb.setFramed(false);
      sendConfirmed(Bytes({0xF4}));
    }
    if (UsbDevice(t) && !staysAttached) {
      c_.usb.detach();
      c_.host.setStatusBarPort(" ");
    }
    if (c_.link.stopFlag()) return Next::End;
    c_.panel.LXstatus("ok", 4, 0);
  }
  // The network modules hear plain messages again, the first one with the length marker.
  if (In(t, {131, 144, 154})) {
    c_.usb.setFramed(false);
    c_.usb.requestLengthMarker();
    c_.link.SendFrame(Text());
  }
  if (s.needsFollowUpPass && staysAttached) {
    // It restarts by itself once the update is in: that leaving is no Stop.
    if (Is(typesets::kReattachAfterUpdate, t)) c_.usb.expectRemoval();
    s.followUpPass = true;
    return Next::Attempt;
  }
  if (s.needsFollowUpPass) {
    c_.port.RSdone();
    c_.link.setCountdown(0);
    const std::uint32_t start = c_.platform.clock.nowMs();
    while (c_.platform.clock.nowMs() - start < 2700) {
      c_.link.Tick();
      std::uint8_t b = 0;
      while (c_.link.ReceiveByte(b)) {
      }
      if (c_.link.stopFlag()) return Next::End;
    }
    s.followUpPass = true;
    return Next::Attempt;
  }
  if (Is(typesets::kSettleAfterRestart, type())) {
    c_.link.setCountdown(400);
    while (c_.link.countdown() >= 200 && !c_.link.stopFlag()) {
      c_.link.Tick();
      std::uint8_t b = 0;
      while (c_.link.ReceiveByte(b)) {
      }
    }
    if (c_.link.stopFlag()) return Next::End;
  }
  if (s.programmingStarted) {
    if (s.ispModuleUpdate) {
      s.ispModuleUpdatePass = true;
      return Next::Attempt;
    }
    if (Is(typesets::kDelayedSuccess, type()))
      delayedSuccess_ = true;
    else if (!(type() == 199 || Is(typesets::kExpander, type())))
      showSuccess();
    if (Is(typesets::kDefaultSettingsOffered, type()) &&
        c_.images.versionText.substr(4, 2).str() >= "09")
      restoreDefaults();
    if (c_.link.stopFlag()) return Next::End;
  }
  if (Is(typesets::kDelayedSuccess, type()) && !serialNumber()) return Next::End;
  if (delayedSuccess_) showSuccess();
  if ((s.resultCode & 0xFF) != 5 && s.written) setResultWithRegion(6);
  if ((s.resultCode & 0xFF) == 5 && s.finishedByFollowUpPass && UpdatedOnWrite(type())) {
    showSuccess();
    setResultWithRegion(6);
  }
  // Default settings that were asked for and not restored leave the device unfinished.
  if (defaultsFailed_) {
    setResult(4);
    s.end = RunEnd::DefaultsNotRestored;
    s.failure = "the device did not restore its default settings";
  }
  c_.link.setCountdown(0);
  if (s.automaticMode) endProgramAfterRun_ = true;
  return Next::EndCycle;
}

// The device's success line, once however many passes confirm it.
void Programmer::showSuccess() {
  if (successShown_) return;
  successShown_ = true;
  c_.panel.LXadd("");
  c_.panel.LXstatus("program successfully updated", 0, kAttrBoldGreen);
}

void Programmer::restoreDefaults() {
  RunState& s = c_.state;
  if (!s.automaticDefaults && !s.automaticMode) {
    c_.host.bringToFront();
    std::string code;
    for (;;) {
      code.clear();
      while (code.size() < 4) {
        const char ch = static_cast<char>('a' + c_.platform.random.next(26));
        if (code.find(ch) == std::string::npos) code += ch;
      }
      break;
    }
    for (;;) {
      const auto reply = c_.platform.ui.inputBox(
          "Restoring default settings",
          "Restore default settings ?  If yes, enter the following text (4 chars): " + code + ".",
          "");
      if (!reply) break;
      if (*reply == code) {
        s.automaticDefaults = true;
        break;
      }
    }
  }
  if (s.automaticDefaults) {
    const QuietWait quiet(c_.link); // the application answers slowly; the tries bound it
    c_.panel.LXadd("Restoring default settings");
    if (deviceRestoreDefaults()) {
      c_.panel.LXstatus("ok", 0, 0);
    } else {
      c_.panel.LXstatus("ERROR", 0, kAttrBoldRed);
      defaultsFailed_ = true;
    }
    c_.link.setCountdown(1000);
    c_.link.WaitMs(251);
    s.automaticDefaults = false;
  }
}

// Reads the serial number (twice alike), writes a new one when the command line asks and the
// service mode and the language server allow it, and shows it. False ends the run.
bool Programmer::serialNumber() {
  const SerialNumberRequest wanted = ParseSerialNumberRequest(c_.args);
  bool writingAllowed = true;
  bool permissionAsked = false;
  bool permitted = false;
  // Runs at most twice: after a successful write the number is read again, so the one shown comes
  // from the device and not from the input.
  for (;;) {
    c_.panel.LXadd("Reading serial number");
    std::optional<SerialRead> read;
    std::string previous;
    bool havePrevious = false;
    // Up to seven reads. The first only supplies something to compare with, so two are the least;
    // the later of two matching answers must be complete in time and must also parse.
    for (int reads = 1; !read; ++reads) {
      if (reads == 8) {
        c_.panel.LXstatus("?", 4, 0);
        return false;
      }
      c_.port.RSinit(24, 'N');
      c_.port.RSclear(60);
      if (!c_.link.stopFlag()) c_.link.SendRaw(Bytes({0xFF, '#', '?', '\r'}));
      const Collected got = collect(23, 1000);
      if (c_.link.stopFlag()) return false;
      const std::string answer(got.bytes.begin(), got.bytes.end());
      const bool inTime = got.inTime;
      if (inTime && havePrevious && answer.compare(0, 14, previous, 0, 14) == 0)
        read = ParseSerialRead(answer);
      previous = answer;
      havePrevious = true;
    }
    c_.panel.LXstatus("ok", 4, 0);
    // The write command carries this value, derived from the check just read, so a write depends
    // on a good read right before it.
    const std::uint32_t transformed = values::serialCheckTransform(read->check);
    const std::string text = read->text();

    if (writingAllowed && wanted.any()) {
      if (!permissionAsked) {
        permissionAsked = true;
        ServerContext sc{c_.platform.tcp,    c_.platform.clock,
                         c_.platform.events, [this] { return c_.link.stopFlag(); },
                         c_.panel,           c_.platform.random,
                         c_.settings,        c_.state.runIdentifier};
        // Outside service mode the server is not contacted at all. A refusal is no failure: the
        // number is then just shown.
        permitted = c_.host.serviceMode() && AskLanguageServer(sc);
        if (c_.link.stopFlag()) return false;
      }
      if (permitted) {
        std::uint32_t serial = wanted.value;
        // Zero stands for "no number yet": a request without a value opens the box, and input that
        // cannot be parsed opens it again. Cancelling ends the run.
        while (serial == 0) {
          const auto reply = c_.platform.ui.inputBox(
              "Serial number",
              text == "???" ? "Serial number in device is invalid. Enter new serial number:"
                            : "Enter new serial number:",
              text);
          if (!reply) return false;
          serial = ParseSerialInput(*reply).value_or(0);
        }
        writingAllowed = false;
        c_.panel.LXadd("Writing serial number");
        c_.link.SendRaw(Text(SerialWriteCommand(serial, transformed)));
        std::string window;
        c_.link.setCountdown(1000);
        // The window holds the last three bytes, so noise before the answer does no harm: after
        // "x#+" the next byte makes it "#+\r". From 1000 down to 200 the device has about 800 ms.
        while (window != "#+\r" && !c_.link.stopFlag() && c_.link.countdown() >= 200) {
          c_.link.Tick();
          std::uint8_t b = 0;
          while (window != "#+\r" && c_.link.ReceiveByte(b)) {
            window.push_back(static_cast<char>(b));
            if (window.size() > 3) window.erase(0, 1);
          }
        }
        if (c_.link.stopFlag()) return false;
        if (window != "#+\r") {
          c_.panel.LXstatus("?", 4, 0);
          return false;
        }
        c_.panel.LXstatus("ok", 4, 0);
        continue;
      }
    }
    // An invalid number is shown in red but still counts as read, so the run goes on.
    c_.panel.LXstatus("SN = " + text, 0, read->valid() ? kAttrBoldBlue : kAttrBoldRed);
    return true;
  }
}

Programmer::Next Programmer::followUpWait() {
  RunState& s = c_.state;
  const QuietWait quiet(c_.link); // bounded by its own countdown below
  const std::uint16_t t = type();
  c_.panel.LXadd("Waiting for end of programming");
  if (In(t, {26, 102, 136, 146, 147, 148, 150, 152, 153, 157, 158, 160}) || InRange(t, 119, 125))
    c_.port.RSinit(1, 'N');
  if (In(t, {29, 30, 37, 42, 99, 135, 140})) c_.port.RSinit(6, 'N');
  std::uint32_t limit = 75000;
  if (In(t, {29, 30, 37, 42})) limit = 45000;
  if (In(t, {26, 99, 100, 105, 146, 147, 148, 152, 153, 157, 158})) limit = 32000;
  if (t == 160) limit = 50000;
  if (In(t, {131, 144, 154})) limit = 90000;
  c_.link.setCountdown(limit);
  s.countdownStart = limit;

  std::string window;
  int count = 0;
  std::uint32_t lastCheck = c_.platform.clock.nowMs();
  bool done = false;
  const bool runWord = In(t, {102, 136, 150}) || InRange(t, 119, 125);
  const bool prompt = In(t, {29, 30, 37, 42, 135, 140});
  const bool rdy = In(t, {26, 99, 146, 147, 148, 152, 153, 157, 158, 160});
  const bool network = In(t, {131, 144, 154});
  const bool replugged = Is(typesets::kReattachAfterUpdate, t);
  std::string previousAnswer;
  while (!done && !c_.link.stopFlag()) {
    c_.panel.LXprogress(static_cast<std::int32_t>(limit - c_.link.countdown()),
                        static_cast<std::int32_t>(limit), 1);
    c_.link.Tick();
    c_.platform.events.idle(5); // the port is read directly here, so the link never sleeps
    if (replugged) {
      if (network) {
        std::uint8_t b = 0;
        while (c_.link.ReceiveByte(b)) {
          window.push_back(static_cast<char>(b));
          if (window.size() > 8) window.erase(0, window.size() - 8);
          for (std::string_view part : {"ETH", "ZQ", "KESTA"})
            if (window.ends_with("OK:" + std::string(part))) {
              c_.panel.LXstatus(std::string(part) + " updated", 0, 0);
              c_.panel.LXadd("");
              window.clear();
            }
        }
      }
      // Done once it has left and is attached again, however fast that went (the device
      // selection may have waited for its return already).
      if (c_.usb.departures() > usbDeparturesAtRestart_ && c_.usb.attached()) {
        pause(500);
        done = !c_.link.stopFlag();
      } else if (!c_.usb.attached() && !c_.usb.awaitingReArrival()) {
        c_.usb.awaitReArrival();
      }
    } else if (t == 100) {
      if (c_.platform.clock.nowMs() - lastCheck >= 3001) {
        lastCheck = c_.platform.clock.nowMs();
        startModule();
        c_.link.SendFrame(Text("Y"));
        pause(125);
        std::string answer;
        std::uint8_t b = 0;
        while (c_.link.ReceiveByte(b))
          answer.push_back(static_cast<char>(b));
        const bool module = answer.size() == 7 && answer[0] == 'W' && answer[2] == '.' &&
                            static_cast<std::uint8_t>(answer[5]) == 100;
        count = module && answer == previousAnswer ? count + 3 : 0;
        previousAnswer = answer;
        done = count >= 6;
      }
    } else if (runWord || prompt || rdy) {
      if (rdy) s.restartMode = true;
      std::uint8_t b = 0;
      while (!done && c_.port.RSread(b)) {
        window.push_back(static_cast<char>(b));
        if (window.size() > 3) window.erase(0, 1);
        if (prompt && b == '?') done = true;
        if (runWord && window == "run") done = true;
        if (rdy && window == "rdy") {
          s.powerCyclePromptAllowed = false;
          done = true;
        }
      }
    } else if (c_.platform.clock.nowMs() - lastCheck >= 250) {
      lastCheck = c_.platform.clock.nowMs();
      if (c_.port.PortExists(c_.port.chosenPort())) {
        ++count;
        if (count >= 4) {
          if (c_.port.RSinit(1, 'N'))
            c_.port.RSdone();
          else
            count = 0;
        }
      } else {
        count = 0;
      }
      done = count >= 6;
    }
  }
  if (c_.link.stopFlag()) {
    // Written, it did not come back in time: the run keeps its result, with a word that says so.
    if (replugged && !s.userStop && s.end == RunEnd::None) s.end = RunEnd::NotBack;
    return Next::End;
  }
  c_.panel.LXstatus("ok", 4, 0);
  if (prompt) return Next::Ready;
  if (AlwaysRestartDevice(t, c_.images.present, c_.portDialog) && t != 116 && t != 160) {
    c_.link.setCountdown(0);
    // The device restarted into the firmware it was given, written and verified before: the
    // run's result is the one the finishing would have given.
    if (s.written && (s.resultCode & 0xFF) != 5) {
      showSuccess();
      setResultWithRegion(6);
    }
    if (s.automaticMode) endProgramAfterRun_ = true;
    return Next::EndCycle;
  }
  return Next::OpenPort;
}

} // namespace isp
