#include "devices/handshake.h"

#include "package/classes.h"
#include "package/device_values.h"

namespace isp {
namespace {

std::uint8_t lowByte(std::uint32_t v) { return static_cast<std::uint8_t>(v & 0xFFu); }

bool isDigit(std::uint8_t b) { return b >= '0' && b <= '9'; }

} // namespace

FormatGroup GroupOf(std::uint32_t format) {
  for (const auto& e : kFormatGroups)
    if (e.format == format) return e.group;
  return FormatGroup::None;
}

// Format 0xE000, for example, is in group E and gets 60000 ms for a long command and 3000 for a
// short one. Formats not in the table fall into group None, which has its own row.
std::uint32_t ConfirmLimitMs(std::uint32_t format, bool isLong) {
  const FormatGroup g = GroupOf(format);
  for (const auto& l : kConfirmLimits)
    if (l.group == g) return isLong ? l.longMs : l.shortMs;
  return 1200;
}

KeyResult ExchangeLinkKey(DeviceContext& c) {
  Link& l = c.link;
  const std::uint16_t t = c.type();
  l.setScrambling(true);
  if (UsbDevice(t) || t == 109 || (t >= 193 && t <= 207)) {
    l.setScrambling(false);
    return KeyResult::NoKey;
  }
  static const Text kBreak(std::string_view("\x00\x00\x01\x00\xBA", 5));
  int attempts = 0;
  bool accepted = false;
  do {
    l.setScrambling(false);
    for (int i = 0; i < 3; ++i) {
      l.SendRaw(kBreak, 0);
      if (t == 94 || t == 95 || t == 129) c.clock.sleepMs(125);
    }
    std::uint32_t s = l.scramblerState();
    AddWrap32(s, values::kScramblerStep);
    l.setScramblerState(s);
    Text frame;
    frame.push(0xC4);
    for (unsigned i = 0; i < 4; ++i)
      frame.push(lowByte(s >> (8 * i)));
    l.SendFrame(frame);
    l.setCountdown(1200);
    std::uint8_t b = 0;
    bool got = false;
    while (!got && !l.stopFlag() && l.countdown() >= 200) {
      l.Tick();
      got = l.ReceiveByte(b);
    }
    accepted = got && b == '+';
    ++attempts;
    if (!accepted && !l.stopFlag() && attempts <= 3)
      c.ui.retrying({"key exchange", got ? "answered 0x" + HexText(b, 2).str() : "no answer",
                     attempts + 1, 4});
  } while (!l.stopFlag() && !accepted && attempts <= 3);
  l.setScrambling(true);
  if (l.stopFlag()) return KeyResult::Stopped;
  return accepted ? KeyResult::Accepted : KeyResult::NotAccepted;
}

Confirmed SendConfirmed(DeviceContext& c, const Text& command, bool isLong) {
  Link& l = c.link;
  const std::uint32_t format = c.format();
  for (;;) {
    Text errors = "Errors:";
    int sends = 0;
    bool acknowledged = false;
    bool answered = false;
    std::uint8_t last = 0;
    do {
      if (sends != 0) {
        const std::string what = !c.run.confirmLabel.empty() ? c.run.confirmLabel
                                 : command.empty()           ? std::string("command")
                                                   : "command 0x" + HexText(command.at(0), 2).str();
        c.ui.retrying(
            {what, answered ? "answered 0x" + HexText(last, 2).str() : "no answer", sends + 1, 4});
        ExchangeLinkKey(c); // the boot loader may have dropped the key
      }
      ++sends;
      answered = false;
      l.SendFrame(command);
      const std::uint32_t limit = ConfirmLimitMs(format, isLong);
      l.setCountdown(limit);
      c.run.countdownStart = limit;
      for (;;) {
        if (isLong)
          c.panel.LXprogress(static_cast<std::int32_t>(limit - l.countdown()),
                             static_cast<std::int32_t>(limit), 1);
        l.Tick();
        std::uint8_t b = 0;
        if (l.ReceiveByte(b)) {
          answered = true;
          last = b;
          errors += " 0x";
          errors += HexText(b, 2).view();
          if (b == '+') {
            acknowledged = true;
            break;
          }
        }
        if (l.stopFlag() || l.countdown() < 200) break;
      }
    } while (!acknowledged && !l.stopFlag() && sends < 4);
    if (acknowledged) return Confirmed::Acknowledged;

    // A run already being ended (Stop, a vanished port) has nobody to ask.
    if (!c.run.userStop && !l.stopFlag()) {
      Text prompt = "Error - try again ?";
      if (GroupOf(format) == FormatGroup::C) {
        prompt += "\n\n";
        prompt += errors.view();
        if (errors == std::string_view("Errors:")) prompt += " no answer"; // else an empty field
      }
      if (!Confirm(c.ui, prompt, 1, c.run.questionCounters[kAskRetry])) {
        l.setCountdown(0);
        l.setStopFlag(true);
        c.run.userStop = true;
        // In the automatic modes the No was nobody's: the device did not confirm.
        if (c.run.automaticMode) c.run.end = RunEnd::Silent;
        for (int i = 0; i < 65536; ++i) {
          std::uint8_t b = 0;
          l.ReceiveByte(b);
        }
        return Confirmed::Refused;
      }
    }
    for (int i = 0; i < 65536; ++i) {
      std::uint8_t b = 0;
      l.ReceiveByte(b);
    }
    if (l.stopFlag()) return Confirmed::Stopped;
  }
}

// Groups A to D count as acknowledged although nothing is sent, so callers need no special case.
// Doubling has no effect on group E, whose command is fixed.
Confirmed SendTimingWord(DeviceContext& c, std::uint16_t value) {
  const FormatGroup g = GroupOf(c.format());
  if (g == FormatGroup::A || g == FormatGroup::B || g == FormatGroup::C || g == FormatGroup::D)
    return Confirmed::Acknowledged;
  std::uint32_t v = value;
  if (c.run.doubleTiming) v *= 2;
  if (g == FormatGroup::E) return SendConfirmed(c, Text(std::string_view("Z\x08", 2)), false);
  // 1000 gives 0xFC18, sent low byte first as 8A 18 FC; doubled to 2000 it gives 0xF830. The mask
  // turns value 0 into word 0.
  const std::uint32_t w = (0x10000u - v) & 0xFFFFu;
  Text cmd;
  cmd.push(0x8A).push(lowByte(w)).push(lowByte(w >> 8));
  return SendConfirmed(c, cmd, false);
}

// Reads the port directly, past the link, which is why the receive state is reset at the end.
// Every byte restarts the countdown, so a line that keeps sending holds the call until the stop
// flag is set.
void DrainLine(DeviceContext& c) {
  Link& l = c.link;
  l.setCountdown(1000);
  do {
    l.Tick();
    std::uint8_t b = 0;
    if (c.port.RSread(b))
      l.setCountdown(1000);
    else
      c.port.idle(1);
  } while (!l.stopFlag() && l.countdown() >= 200);
  l.ResetReceiveState();
}

void SendWakePreamble(DeviceContext& c) { c.link.SendRaw(Text(std::string(8, '\xFF')), 200); }

// Called again as the buffer grows: Incomplete means keep receiving, Invalid ends the attempt.
// Lengths must match exactly, so a buffer with extra bytes also stays Incomplete.
IdState ClassifyLoaderAnswer(Text& buf, std::uint16_t type) {
  if (buf == std::string_view("103\x94", 4)) {
    buf.set(0, '-');
    return IdState::Valid;
  }
  if (UsbDevice(type) && !UsbSegmentedReports(type) && buf.size() > 7 && buf[0] == 'W')
    buf = buf.substr(0, 7);
  if (buf.empty()) return IdState::Incomplete;
  const char first = buf[0];
  const std::size_t n = buf.size();
  const bool summed =
      (first == 'v' && n == 6) || (first == 'W' && n == 7) || (first == 'Y' && n == 8);
  const bool complemented = first == 'V' && n == 11;
  if (!summed && !complemented) return IdState::Incomplete;
  if (!isDigit(buf.at(1)) || buf[2] != '.' || !isDigit(buf.at(3)) || !isDigit(buf.at(4)))
    return IdState::Invalid;
  // The last byte is the sum of all others modulo 256, letter included: "v1.23" must be followed
  // by 0x3A.
  if (summed) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; ++i)
      AddWrap8(sum, buf.at(i));
    return sum == buf.at(n - 1) ? IdState::Valid : IdState::Invalid;
  }
  // Bytes 9 and 10 must be the complements of 7 and 8, as 0xED is of 0x12. The four are then set
  // to fixed values that still fit this rule, so answers differing only there compare equal in
  // QueryLoaderId.
  if ((buf.at(7) ^ buf.at(9)) != 0xFF || (buf.at(8) ^ buf.at(10)) != 0xFF) return IdState::Invalid;
  buf.set(7, 0x00);
  buf.set(8, 0x00);
  buf.set(9, 0xFF);
  buf.set(10, 0xFF);
  return IdState::Valid;
}

// Accepts an answer once it has come streak times. A different valid answer restarts the count at
// 1, while a missing or invalid one leaves it alone: A, B, nothing, B, B is accepted at the fifth
// attempt with streak 3.
LoaderId QueryLoaderId(DeviceContext& c, std::uint8_t attempts, std::uint8_t streak) {
  Link& l = c.link;
  // A zero in either argument replaces both.
  if (attempts == 0 || streak == 0) {
    attempts = 9;
    streak = 3;
  }
  c.run.substitutedCode = false;
  LoaderId id;
  Text previous;
  int equal = 0;
  int counter = 0;
  for (;;) {
    c.port.RSclear(60);
    if (++counter > attempts) return id;
    l.SendFrame(Text("Y"));
    l.setCountdown(600);
    Text buf;
    IdState state = IdState::Incomplete;
    do {
      l.Tick();
      std::uint8_t b = 0;
      while (l.ReceiveByte(b))
        buf.push(b);
      state = ClassifyLoaderAnswer(buf, c.type());
    } while (state == IdState::Incomplete && !l.stopFlag() && l.countdown() >= 200);
    if (state != IdState::Valid && IsBusDevice(l.remappedType())) {
      l.SendRaw(Text(std::string(1, '\xA4')), 0);
      c.port.RSclear(120);
    }
    if (state == IdState::Valid) {
      if (!(buf == previous.view())) equal = 0;
      previous = buf;
      ++equal;
    }
    if (equal >= streak || l.stopFlag()) break;
  }
  // Reached with too few answers when the stop flag ended the loop; a streak completed at that
  // moment still counts.
  if (equal < streak) return id;
  id.accepted = true;
  id.answer = previous;
  // "W" carries a one-byte code, "V" and "Y" two bytes with the high one first, so 0x01 0x02 is
  // 258.
  const char first = previous[0];
  if (first == 'W') id.code = previous.at(5);
  if (first == 'V' || first == 'Y')
    id.code = static_cast<std::uint16_t>(previous.at(5) << 8 | previous.at(6));
  // Only the code is replaced; id.answer keeps the bytes that reported 156.
  if (id.code == 156) {
    id.code = 131;
    c.run.substitutedCode = true;
  }
  return id;
}

} // namespace isp
