// The presence check of a station: is a device on the port? The run's own entry, ready answer
// and key exchange find out, and the restart command leaves the device as it was.
#include "run/programming.h"

#include <algorithm>

#include "link/link.h"
#include "link/serial_port.h"
#include "package/classes.h"
#include "run/entry_table.h"
#include "run/port_dialog.h"
#include "run/type_sets.h"
#include "run/version_rules.h"

namespace isp {

using typesets::Is;

// The line speeds a boot loader left by a failed run may wait at: those its runs raise the
// line to first, then every speed an entry may have found it at.
std::vector<std::uint8_t> Programmer::raisedDivisors() const {
  static constexpr std::uint8_t kLineDivisors[] = {1, 2, 3, 4, 6, 12, 18, 24};
  std::vector<std::uint8_t> divisors;
  const auto add = [&](std::uint8_t d) {
    if (std::find(divisors.begin(), divisors.end(), d) == divisors.end()) divisors.push_back(d);
  };
  if (const auto speed = SpeedIncreaseFor(type()); speed && type() != 79) add(speed->divisor);
  if (const SpeedChange* change = SpeedChangeFor(family())) add(change->divisor);
  for (const std::uint8_t d : kLineDivisors)
    add(d);
  return divisors;
}

PresenceCheck Programmer::checkPresence(PresenceLook look) {
  RunState& s = c_.state;
  running_ = true;
  c_.host.AllDisable(true);
  c_.link.restartClock();
  c_.link.setCountdown(0);
  c_.link.clearLineEnd();
  c_.link.watchSilence(c_.settings.silenceLimitMs);
  s.chosenPackageNumber = 0;
  PresenceCheck found;
  for (std::uint16_t n = 1;; ++n) {
    c_.images.packageNumber = n;
    loadImage();
    if (c_.images.packageNumber == 0 || c_.images.imageLength == 0 || type() == 0) break;
    if (UsbDevice(type())) {
      c_.usb.HIDChange();
      for (const auto& e : c_.usb.entries())
        found.identities.push_back(e.info.serialNumber.empty() ? e.info.path : e.info.serialNumber);
      found.presence = found.identities.empty() ? Presence::Silent : Presence::Answered;
      break;
    }
    if (expanderFamily()) {
      found.presence = Presence::NotOne;
      break;
    }
    // Entered by switching it on, or with a person's part (service functions): listening or
    // sending an entry here would take what only its run may take.
    if (Is(typesets::kRestartInFullAuto, type()) ||
        AlwaysRestartDevice(type(), c_.images.present, c_.portDialog) ||
        !IspPromptFor(family(), type(), false, true).second.empty()) {
      found.presence = Presence::FoundByRun;
      break;
    }

    // The attempt as a run starts it, without the questions and the panel's prompts.
    c_.link.setScrambling(false);
    s.ispModuleUpdate = false;
    s.ispModuleUpdatePass = false;
    s.needsFollowUpPass = false;
    s.followUpPass = false;
    s.ispReached = false;
    s.restartMode = false;
    s.entryRetryCounter = 0;
    s.powerCyclePromptAllowed = true;
    listenedForBootLoader_ = false;
    restartByListening_ = false;
    listenMs_ = kPresenceListenMs;
    c_.link.clearLineEnd();
    c_.link.watchSilence(c_.settings.silenceLimitMs);
    const std::uint32_t tick = c_.platform.clock.nowMs();
    c_.link.setScramblerState(((tick & 0xFFFFu) << 16) | c_.platform.random.next(65535));
    if (type() == 6 || type() == 57)
      for (auto& b : s.extraRandom)
        b = static_cast<std::uint8_t>(c_.platform.random.next(256));
    if (!chooseCardAddress()) break;
    c_.link.setBusAddress(c_.images.cardAddress);
    if (!c_.port.RSinit(1, 'N')) {
      found.presence = Presence::PortGone;
      break;
    }
    // A boot loader that waits in silence (entered earlier, or it heard the tool while it was
    // starting) takes the start command at its speed: after the entry at the entry's, after
    // the listening at its own.
    bool knockedIn = false;
    const auto knock = [&] {
      if (s.ispReached || s.userStop || c_.link.lineEnd() == LineEnd::HungUp) return;
      c_.link.setStopFlag(false);
      c_.link.clearLineEnd();
      c_.link.watchSilence(c_.settings.silenceLimitMs);
      readyAndIdentify();
      knockedIn = s.ispReached;
    };
    listenedForBootLoader_ = true; // the run's listening comes after the first knock
    if (entry() == Next::Ready) readyAndIdentify();
    knock();
    listenedForBootLoader_ = false;
    c_.link.setStopFlag(false);
    if (!s.ispReached && !s.userStop && listenForBootLoader()) {
      if (entry() == Next::Ready) readyAndIdentify();
      knock();
    }
    // A failed run leaves the boot loader at the speed it reached (raised, or found by the
    // entry's search): it is knocked at each (no listening: it greets nobody there). One that
    // takes no start command cannot be told from an empty line without a run, and counts as
    // gone.
    if (look == PresenceLook::StayFailed && SendsStartCommand(type()) && !s.ispReached &&
        !s.userStop) {
      listenedForBootLoader_ = true;
      for (const std::uint8_t divisor : raisedDivisors()) {
        if (s.ispReached || s.userStop || !c_.port.RSinit(divisor, 'N')) break;
        knock();
      }
      listenedForBootLoader_ = false;
      c_.link.setStopFlag(false);
    }
    if (s.ispReached && !(knockedIn && look != PresenceLook::Arrival)) {
      // Stopped or not, the device goes back to its application: its run enters it from there.
      const bool stopped = c_.link.stopFlag();
      c_.link.setStopFlag(false);
      restartDevice();
      if (stopped) c_.link.setStopFlag(true);
      // Its run enters the application, which needs a moment to start.
      pause(kPresenceSettleMs);
    }
    const bool hungUp = c_.link.lineEnd() == LineEnd::HungUp;
    c_.port.RSdone();
    if (s.ispReached) {
      found.presence = Presence::Answered;
      break;
    }
    if (hungUp) {
      found.presence = Presence::PortGone;
      break;
    }
    const PresentFlags& p = c_.images.present;
    if (s.userStop || SpecialProgramPresent(p) || (p.test(199) && c_.portDialog.rs485.ticked))
      break;
  }
  restartByListening_ = false;
  listenedForBootLoader_ = false;
  listenMs_ = kBootLoaderListenMs;
  s.restartMode = false;
  c_.link.watchSilence(0);
  c_.link.setCountdown(0);
  c_.host.AllEnable(false);
  running_ = false;
  return found;
}

} // namespace isp
