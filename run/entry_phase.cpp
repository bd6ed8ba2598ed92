// The run's entry into ISP mode: the entry scripts, the ready answer, identification and the
// speed change.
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

using runhelp::Bytes;
using runhelp::WordLowFirst;
using typesets::In;
using typesets::InRange;
using typesets::Is;

// The string the type's application firmware takes as the order to start its boot loader.
std::string Programmer::entryString(std::uint16_t t) const {
  // Most cases test the type and come before the family check, so a listed type keeps its own
  // string whatever its family. The family comes from family(), not from t.
  if (t == 10) return values::entryString7();
  if (t == 46) return values::entryString18();
  if (t == 24 || t == 86) return std::string(values::kEntry2Byte);
  if (t == 116) return values::switchString16();
  if (In(t, {43, 87, 96, 98, 130})) return values::switchString13(t);
  if (family() == 30199) return values::entryString30199();
  return values::entryString(t);
}

// hello() loads this as its countdown. Outside automatic mode it is 0, which stands for no limit.
std::uint32_t Programmer::unattendedBound() const {
  return c_.state.automaticMode ? kUnattendedEntryMs : 0;
}

// Keeps the word in entryWord_ as well as sending it, low byte first after the string: 0xFFB2 goes
// out as B2 FF.
void Programmer::sendEntryWord(const std::string& entry, std::uint16_t word, std::uint16_t pause) {
  entryWord_ = word;
  c_.link.SendRaw(Text(entry + WordLowFirst(word)), pause);
}

// Reads and drops bytes until a '?' arrives. A hard wait ends only on that or on the stop flag; a
// soft one also returns false when its time is nearly up, so that the caller can try again. If
// last is given, it receives each byte read, the '?' included, and stays untouched when nothing
// arrives.
bool Programmer::waitPrompt(std::uint32_t limit, bool soft, std::uint8_t* last) {
  c_.link.setCountdown(limit);
  c_.state.countdownStart = limit;
  for (;;) {
    c_.link.Tick();
    if (c_.link.stopFlag()) return false;
    std::uint8_t b = 0;
    if (c_.link.ReceiveByte(b)) {
      if (last != nullptr) *last = b;
      if (b == '?') return true;
    }
    // A soft wait of 1200 gives up once less than 200 is left, after about 1000. A limit of 0
    // switches this test off, so such a wait is never soft.
    if (soft && limit != 0 && c_.link.countdown() < 200) return false;
  }
}

// A plain wait that keeps events going; unlike WaitMs it needs no countdown loaded. It belongs
// to no wait for an answer: what is left of an earlier countdown stands still meanwhile, so it
// cannot run out here and end the run.
void Programmer::pause(std::uint32_t ms) {
  const std::uint32_t left = c_.link.countdown();
  c_.link.setCountdown(0);
  const std::uint32_t start = c_.platform.clock.nowMs();
  while (c_.platform.clock.nowMs() - start < ms && !c_.link.stopFlag()) {
    c_.link.Tick();
    c_.platform.events.idle(std::min<std::uint32_t>(ms - (c_.platform.clock.nowMs() - start), 10));
  }
  if (!c_.link.stopFlag()) c_.link.setCountdown(left);
}

// Returns whatever arrived, even if it is fewer than n bytes. inTime speaks of the countdown
// alone: a stop can leave it true with a short result, so the size has to be checked too.
Programmer::Collected Programmer::collect(std::size_t n, std::uint32_t limit) {
  Collected got;
  c_.link.setCountdown(limit);
  while (got.bytes.size() < n && !c_.link.stopFlag() && c_.link.countdown() >= 200) {
    c_.link.Tick();
    std::uint8_t b = 0;
    while (got.bytes.size() < n && c_.link.ReceiveByte(b))
      got.bytes.push_back(b);
  }
  got.inTime = c_.link.countdown() >= 200;
  return got;
}

// Looks for a byte before it looks at the stop flag or the countdown, so one that has already
// arrived is still delivered. Use b only when the result is true.
bool Programmer::waitByte(std::uint32_t limit, std::uint8_t& b) {
  c_.link.setCountdown(limit);
  for (;;) {
    if (c_.link.ReceiveByte(b)) return true;
    if (c_.link.stopFlag() || c_.link.countdown() < 200) return false;
    c_.link.Tick();
  }
}

// Runs the steps of the family's script in order, with strings chosen by the type t. Steps meant
// for the other mode are passed over. An early return reports its outcome through entryGaveUp_,
// expandersDone_ or the stop flag, which entry() reads; a return that sets none of them lets the
// run go on to the ready answer.
void Programmer::runEntryScript(std::uint16_t fam, std::uint16_t t) {
  const bool restart = c_.state.restartMode;
  SerialPort& port = c_.port;
  for (const EntryStep& step : EntryScript(fam)) {
    if ((step.when == EntryWhen::Normal && restart) ||
        (step.when == EntryWhen::Restart && !restart))
      continue;
    // Divisors and entry words fit in 16 bits. Wait limits such as 180000 do not, so the waiting
    // steps take step.a itself.
    const auto a16 = static_cast<std::uint16_t>(step.a);
    switch (step.op) {
    case EntryOp::Open: port.RSinit(a16, step.b ? 'E' : 'N'); break;
    case EntryOp::Discard: port.RSclear(a16); break;
    case EntryOp::DiscardOne: port.RSclear(0); break;
    case EntryOp::Pause: pause(step.a); break;
    case EntryOp::Wake: wake(); break;
    case EntryOp::SendEntryWord:
      sendEntryWord(entryString(t), a16, static_cast<std::uint16_t>(step.b));
      break;
    case EntryOp::SendEntry: c_.link.SendRaw(Text(entryString(t))); break;
    case EntryOp::SendEntryTyped:
      // The low byte of the type goes between the string and the word: type 47 adds 0x2F, and
      // 0xFFEC then follows as EC FF.
      sendEntryWord(values::entryString15(t) + static_cast<char>(t & 0xFFu), a16, 0);
      break;
    case EntryOp::SendBytewise: {
      // This step does not go through sendEntryWord(), so it has to record the word itself.
      entryWord_ = a16;
      const std::string bytes = entryString(t) + WordLowFirst(a16);
      for (char ch : bytes) {
        c_.platform.clock.sleepMs(step.b);
        c_.link.SendRaw(Text(std::string(1, ch)));
      }
      break;
    }
    case EntryOp::SendText: c_.link.SendRaw(Text(step.text)); break;
    case EntryOp::SendBootFrame: c_.link.SendFrame(Text(values::bootString18(t))); break;
    case EntryOp::FfBurst:
      for (std::uint32_t i = 0; i < step.a && !c_.link.stopFlag(); ++i) {
        port.RSclear(static_cast<std::uint16_t>(step.b));
        c_.link.SendRaw(Bytes({0xFF}));
      }
      break;
    case EntryOp::AddLine: c_.panel.LXadd(step.text); break;
    case EntryOp::Countdown: c_.link.setCountdown(step.a); break;
    case EntryOp::Wait: waitPrompt(step.a, false); break;
    case EntryOp::SoftWait: waitPrompt(step.a, true); break;
    case EntryOp::WaitShowingLast: {
      std::uint8_t last = 0;
      waitPrompt(step.a, false, &last);
      c_.panel.LXadd("recd = " + std::to_string(last) + " =");
      break;
    }
    case EntryOp::SpeedWord:
    case EntryOp::BusCard:
    case EntryOp::FixedWord:
    case EntryOp::SpeedTable:
    case EntryOp::Announce: enterByProcedure(); break;
    case EntryOp::AfterOwnEntry: announceAfterOwnEntry(); break;
    case EntryOp::Hello: hello(t); break;
    case EntryOp::SixTries:
      if (!sixTries(t)) entryGaveUp_ = true;
      return;
    case EntryOp::Encrypted:
      // Without an accepted token the rest of the script, the wait for the announcement, is
      // skipped.
      if (!encryptedEntry()) return;
      break;
    case EntryOp::Reenumerate: reenumerate(t); break;
    case EntryOp::WakeUp: wakeUpBlock(t); break;
    case EntryOp::UsbStart: usbStart(); return;
    case EntryOp::UsbSwitch: usbSwitch(t); return;
    case EntryOp::UsbNetwork: usbNetwork(t); return;
    case EntryOp::NextExpander:
      // No further expander is the normal end of the cycle. A false result caused by a stop must
      // not count as that, hence the second test.
      if (!nextExpander() && !c_.link.stopFlag()) expandersDone_ = true;
      return;
    case EntryOp::HalvingSpeed: {
      // Slower and slower until the device answers; 96 (1200 bit/s) is the last.
      for (std::uint16_t d = 6;; d = static_cast<std::uint16_t>(d * 2)) {
        // The divisor doubles through 6, 12, 24, 48 and 96; the next value, 192, means that all
        // five speeds failed.
        if (d > 96) {
          entryGaveUp_ = true;
          return;
        }
        port.RSinit(d, 'N');
        port.RSclear(100);
        if (!restart) {
          wake();
          sendEntryWord(entryString(t), 0xFFF3, 0);
        }
        // The entry string goes out at the speed being tried, but the prompt is always awaited at
        // divisor 4, 28800 bit/s. In restart mode nothing is sent and the port is just listened
        // to.
        port.RSinit(4, 'N');
        port.RSclear(0);
        if (waitPrompt(1200, true) || c_.link.stopFlag()) return;
        port.RSdone();
      }
    }
    case EntryOp::ThreeStrings: {
      if (restart) {
        port.RSinit(12, 'N');
        waitPrompt(0, false);
        return;
      }
      port.RSinit(24, 'N');
      port.RSclear(100);
      wake();
      sendEntryWord(entryString(t), 0xFFB2, 200);
      port.RSclear(50);
      // Only type 19 has a second and a third string. For other types a silent device ends the
      // script here without a flag, and readyAndIdentify() finds out whether it answers.
      if (waitPrompt(1200, true) || c_.link.stopFlag() || t != 19) return;
      wake();
      sendEntryWord(values::secondEntryString(t), 0xFFB2, 200);
      port.RSclear(50);
      if (waitPrompt(1200, true) || c_.link.stopFlag()) return;
      port.RSinit(24, 'N');
      port.RSclear(100);
      wake();
      sendEntryWord(values::thirdEntryString(t), 0xFFB2, 200);
      port.RSclear(50);
      // No string is left to try, so this wait is hard, unlike the two before it.
      waitPrompt(1200, false);
      return;
    }
    case EntryOp::SpeedCycle: {
      if (restart) {
        port.RSinit(t == 255 ? 12 : 6, 'N');
        waitPrompt(0, false);
        return;
      }
      struct Speed {
        std::uint16_t divisor, word255, word254;
      };
      static constexpr Speed kSteps[] = {
          {24, 0xFFB2, 0xFF64}, {12, 0xFFD9, 0xFFB2}, {6, 0xFFEC, 0xFFD9}};
      // Type 255 tries the divisors 12, 6, 24, 12, 6, 24 and other types 24, 12, 6, 24, 12, 6, so
      // each speed gets two tries. The word must match both the divisor and the type: at 12 it is
      // 0xFFD9 for 255 and 0xFFB2 otherwise.
      unsigned stepIndex = t == 255 ? 1 : 0;
      for (int tries = 0; tries < 6; ++tries, stepIndex = (stepIndex + 1) % 3) {
        const Speed& sp = kSteps[stepIndex];
        port.RSinit(sp.divisor, 'N');
        port.RSclear(100);
        wake();
        sendEntryWord(entryString(t), t == 255 ? sp.word255 : sp.word254, 0);
        port.RSclear(0);
        if (waitPrompt(1200, true) || c_.link.stopFlag()) return;
      }
      return;
    }
    }
    if (c_.link.stopFlag()) return;
  }
}

Programmer::Next Programmer::entry() {
  RunState& s = c_.state;
  for (;;) {
    setResult(3);
    entryGaveUp_ = false;
    entryToRestart_ = false;
    expandersDone_ = false;
    entryWord_ = 0;
    runEntryScript(family(), type());
    if (entryGaveUp_ && listenForBootLoader()) continue;
    if (entryGaveUp_) return Next::End;
    if (entryToRestart_) return Next::Finishing;
    if (expandersDone_) return Next::EndCycle;
    if (c_.link.stopFlag() && !s.userStop && family() == 30199 && s.entryRetryCounter < 1) {
      ++s.entryRetryCounter;
      // The countdown that ran out would raise the flag again at the first tick.
      c_.link.setCountdown(0);
      c_.link.setStopFlag(false);
      continue;
    }
    if (c_.link.stopFlag() && listenForBootLoader()) continue;
    break;
  }
  if (restartByListening_) {
    // Silence within the listening's own bound means no ISP mode, as without it.
    if (c_.link.lineEnd() == LineEnd::Silent) c_.link.clearLineEnd();
    c_.link.watchSilence(c_.settings.silenceLimitMs);
  }
  if (c_.link.stopFlag()) {
    if (s.fullAutoMode) requestTerminate();
    return Next::End;
  }
  return Next::Ready;
}

// A device whose application an interrupted run erased waits in its boot loader, at the
// loader's own speed, and no entry string reaches it; nobody is there to tick Restart and power
// it up. So an unattended run whose entry found nothing listens once, as in restart mode, with
// the silence watch shortened to bound the waits that have no limit there.
bool Programmer::listenForBootLoader() {
  RunState& s = c_.state;
  if (!s.automaticMode || s.restartMode || s.userStop || listenedForBootLoader_ ||
      c_.link.lineEnd() == LineEnd::HungUp || !ListensForBootLoader(family()))
    return false;
  listenedForBootLoader_ = true;
  restartByListening_ = true;
  s.restartMode = true;
  c_.link.clearLineEnd();
  c_.link.setCountdown(0); // one that ran out would end the listening at its first tick
  c_.link.setStopFlag(false);
  c_.link.watchSilence(listenMs_);
  c_.panel.LXadd(WaitingInstruction(listenMs_));
  c_.panel.LXadd(kWaitingForIspMode);
  return true;
}

Programmer::Next Programmer::readyAndIdentify() {
  RunState& s = c_.state;
  if (!SkipsReadyAnswer(family(), type(), s.restartMode)) {
    if (SendsStartCommand(type())) c_.link.SendRaw(Text(values::kStartCommand));
    const ReadyAnswer expected = ReadyAnswerFor(format());
    c_.link.setCountdown(1400);
    std::string window;
    bool found = false;
    while (!found && !c_.link.stopFlag() && c_.link.countdown() >= 200) {
      c_.link.Tick();
      std::uint8_t b = 0;
      while (!found && c_.link.ReceiveByte(b)) {
        window.push_back(static_cast<char>(b));
        // Nine characters is the length of the longest answers, such as "ISP ready". Keeping just
        // the last nine lets noise before the answer slide out, so a comparison with the whole
        // window can succeed.
        if (window.size() > 9) window.erase(0, window.size() - 9);
        found = ReadyAnswerMatches(expected, window);
      }
    }
    if (!found) {
      // In an unattended run a missing answer can also mean a device waiting in its boot loader,
      // so the entry is repeated once in restart mode.
      if (!c_.link.stopFlag() && listenForBootLoader()) return Next::Entry;
      if (s.fullAutoMode) requestTerminate();
      return Next::End;
    }
    if (Is(typesets::kCardAddressShown, type()) && !s.restartMode)
      c_.panel.LXstatus("ok #" + std::to_string(c_.state.cardAddress), 4, 0);
    else
      c_.panel.LXstatus("ok", 4, 0);
  }

  exchangeKey();
  if (c_.link.stopFlag()) return Next::End;
  // Set only after the key exchange has ended without a stop.
  s.ispReached = true;

  if (const SpeedChange* sc = SpeedChangeFor(family()); sc && !c_.portDialog.slow.ticked) {
    c_.panel.LXadd(sc->line);
    // The command goes out and is confirmed at the old speed. Only then is the port opened with
    // the new divisor; the other way round, the two sides would no longer share a speed.
    sendConfirmed(Bytes({sc->command[0], sc->command[1], sc->command[2]}));
    if (c_.link.stopFlag()) return Next::End;
    c_.port.RSinit(sc->divisor, 'N');
    c_.port.RSclear(200);
    c_.panel.LXstatus("ok", 4, 0);
  }
  return Next::Checks;
}

} // namespace isp
