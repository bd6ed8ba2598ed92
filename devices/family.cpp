/*
 * Brings a connected device to its "?" prompt. RunEntry takes the type code of the loaded image,
 * has PlanEntry look up the matching plan, does the plan's preparatory port step and then runs one
 * entry procedure, which ends in a wait for the prompt. The procedures share the link's countdown
 * and stop flag, so each wait must set its own countdown first. In restart mode the speed, card
 * and fixed word procedures send nothing and just listen. Reading the region and restoring the
 * defaults are separate exchanges over the same link, both of which repeat their query until the
 * answer is convincing.
 */
#include "devices/family.h"

#include <algorithm>

#include "devices/handshake.h"
#include "package/device_values.h"

namespace isp {
namespace {

std::uint8_t lowByte(std::uint32_t v) { return static_cast<std::uint8_t>(v & 0xFFu); }

// Tick and read until "?" arrives, the stop flag is set or the countdown falls below floor.
bool promptWithin(DeviceContext& c, std::uint32_t limit, std::uint32_t floor) {
  // With floor 0 the countdown test cannot be true, since an unsigned value is not below 0, so a
  // failed wait then means that the stop flag was set. A floor above 0 gives up earlier and can
  // leave the flag clear for another attempt.
  Link& l = c.link;
  l.setCountdown(limit);
  c.run.countdownStart = limit;
  for (;;) {
    l.Tick();
    std::uint8_t b = 0;
    if (l.ReceiveByte(b) && b == '?') return true;
    if (l.stopFlag() || l.countdown() < floor) return false;
  }
}

// A prompt wins even when the stop flag is set as well. Without one, the flag alone separates
// Stopped from NoPrompt, so whoever changes the flag before this call changes the result.
EntryResult outcome(DeviceContext& c, bool prompt) {
  if (prompt) return EntryResult::Prompt;
  return c.link.stopFlag() ? EntryResult::Stopped : EntryResult::NoPrompt;
}

// The word 0x9832 is appended as 32 98 with lowFirst and as 98 32 without it; the entry passed in
// stays unchanged.
Text withWord(const Text& entry, std::uint16_t word, bool lowFirst) {
  Text t = entry;
  t.push(lowByte(lowFirst ? word : word >> 8u));
  t.push(lowByte(lowFirst ? word >> 8u : word));
  return t;
}

// Tick and read one byte; nothing on the stop flag. The countdown is the caller's.
bool nextByte(DeviceContext& c, std::uint8_t& b) {
  // The byte is looked for before the stop flag, so one that arrives in the same tick as the stop
  // is still delivered.
  for (;;) {
    c.link.Tick();
    if (c.link.ReceiveByte(b)) return true;
    if (c.link.stopFlag()) return false;
  }
}

// Turns the symbolic limit of a table row into milliseconds. The two conditional limits give 0,
// which means no limit, outside their pass or mode.
std::uint32_t limitMs(Limit l, bool followUp, bool fullAuto) {
  switch (l) {
  case Limit::None: return 0;
  case Limit::Ms1200: return 1200;
  case Limit::Ms1500: return 1500;
  case Limit::Ms6000: return 6000;
  case Limit::Ms6000InFollowUp: return followUp ? 6000 : 0;
  case Limit::Ms6000InFullAuto: return fullAuto ? 6000 : 0;
  }
  return 0;
}

} // namespace

// The divisor divides 115200 baud: 1 is 115200, 3 is 38400, 6 is 19200 and 12 is 9600.
void OpenPort(DeviceContext& c, std::uint16_t divisor, char parity) {
  c.port.RSinit(divisor, parity);
}

void Discard(DeviceContext& c, std::uint16_t ms) {
  // Zero does not mean a timed clear of no length: one read is made and its byte, if there is one,
  // is dropped.
  if (ms == 0) {
    std::uint8_t b = 0;
    c.port.RSread(b);
    return;
  }
  c.port.RSclear(ms);
}

// Because the floor is 0, a wait that fails here gives Stopped, not NoPrompt.
EntryResult WaitForPrompt(DeviceContext& c, std::uint32_t limitMs) {
  return outcome(c, promptWithin(c, limitMs, 0));
}

EntryResult EnterWithSpeedWord(DeviceContext& c, const Text& entry, bool variant) {
  // In restart mode no entry string goes out; the port is opened at 19200 baud and the wait has no
  // limit.
  if (c.run.restartMode) {
    OpenPort(c, 6);
    return WaitForPrompt(c, 0);
  }
  struct Attempt {
    std::uint16_t divisor;
    std::uint8_t speedByte;
    std::uint16_t word;
  };
  // The speed byte is used just by the variant and the word just by the other form. Without the
  // variant, the last three attempts therefore repeat the first three; with it, they try speed
  // byte 12 in place of 3.
  static constexpr Attempt kAttempts[] = {{6, 0, 0x9832}, {12, 3, 0x3066},  {24, 3, 0x9832},
                                          {6, 0, 0x9832}, {12, 12, 0x3066}, {24, 12, 0x9832}};
  bool prompt = false;
  for (const Attempt& a : kAttempts) {
    OpenPort(c, a.divisor);
    Discard(c, 60);
    SendWakePreamble(c);
    std::uint32_t limit = 1200;
    if (variant) {
      Text t = entry;
      t.push(a.speedByte);
      // Both times grow with the speed byte: 0 gives 0 and a limit of 500 ms, 3 gives 60 and 950
      // ms, 12 gives 240 and 2300 ms.
      c.link.SendRaw(t, static_cast<std::uint16_t>(a.speedByte * 20u));
      limit = a.speedByte * 150u + 500u;
      // After a nonzero speed byte the prompt is awaited at divisor 6, whatever divisor carried
      // the entry string. With speed byte 0 the port is already there.
      if (a.speedByte != 0) {
        Discard(c, 60);
        OpenPort(c, 6);
      }
    } else {
      c.link.SendRaw(withWord(entry, a.word, true), 0);
    }
    // Ends above zero: six silent attempts leave the stop flag clear.
    prompt = promptWithin(c, limit, 100);
    if (prompt || c.link.stopFlag()) break;
  }
  return outcome(c, prompt);
}

// Searches the card by listening first and calling when the line is quiet. A card address of 255
// means to try 0 to 15 in turn; another value is called again and again until it answers, the stop
// flag is set or, in automatic mode, the time for a fixed card is over.
EntryResult EnterBusCard(DeviceContext& c, const Text& command, const Text& answer,
                         const Text& altCommand, const Text& altAnswer,
                         std::uint16_t restartDivisor, std::uint16_t normalDivisor) {
  Link& l = c.link;
  l.setCountdown(0);
  if (!c.run.restartMode) {
    OpenPort(c, 24, 'E');
    Discard(c, 100);
    const bool automatic = c.run.cardAddress == 255;
    std::uint16_t a = c.run.cardAddress;
    bool first = true, waiting = false, t1 = false, t2 = false, found = false;
    const std::uint32_t callStart = c.clock.nowMs();
    do {
      if (!automatic && c.run.automaticMode && c.clock.nowMs() - callStart >= kFixedCardCallMs)
        break;
      // The address moves on once a call went unanswered. With an alternative command each address
      // gets two calls, the alternative one and then the main one, and t1 tells that the second
      // has been made. Example: address 0 stays after the alternative call fails and becomes 1
      // after the main call fails.
      if (first && automatic && (altCommand.empty() || a == 255 || t1))
        a = a == 255 ? 0 : static_cast<std::uint16_t>(a + 1);
      // Ends the automatic search after address 15, and at once for a fixed address of 16 or more
      // other than 255.
      if (a >= 16) break;
      if (automatic) c.panel.LXstatus(Text("#") + IntToStrWidth(a, 0).view(), 4, 0);
      // Listen: the buffer always starts with an address byte.
      Text buf;
      // Kept apart from the buffer, which can be empty although bytes came, when all of them were
      // above 15.
      bool anyByte = false;
      const std::uint32_t listenStart = c.clock.nowMs();
      std::uint32_t quietSince = listenStart;
      std::uint32_t received = 0;
      const Text want = Text(std::string(1, static_cast<char>(a))) + answer.view();
      const Text wantAlt = Text(std::string(1, static_cast<char>(a))) + altAnswer.view();
      bool matched = false;
      for (;;) {
        l.Tick();
        if (l.stopFlag()) return EntryResult::Stopped;
        std::uint8_t b = 0;
        if (l.ReceiveByte(b)) {
          anyByte = true;
          ++received;
          quietSince = c.clock.nowMs();
          buf.push(b);
          while (!buf.empty() && buf.at(0) > 15)
            buf = buf.substr(1);
        }
        // The whole buffer must equal address plus answer. Bytes of another frame in front of it
        // prevent a match, and the round then ends by silence or by a limit.
        if (buf == want.view() || (!altAnswer.empty() && buf == wantAlt.view())) {
          matched = true;
          break;
        }
        const std::uint32_t quiet = c.clock.nowMs() - quietSince;
        // Once something was heard, 150 ms of silence end the frame; a line silent from the start
        // gets 600 ms.
        if ((anyByte && quiet >= 150) || (!anyByte && quiet >= 600)) break;
        // A line that never falls quiet (a babbling device) ends the listening too.
        if (c.clock.nowMs() - listenStart >= kBusListenMaxMs || received >= kBusListenMaxBytes)
          break;
      }
      first = false;
      if (matched) {
        found = true;
        break;
      }
      // Another frame was heard, so it is acknowledged under the address it carries, which may
      // differ from the one being called. The waiting state stays as it was, and the next round
      // listens again.
      if (!buf.empty()) {
        Text ackText;
        ackText.push(buf.at(0));
        ackText += '!';
        l.SendRaw(ackText, 0);
      } else if (waiting) {
        first = true; // nobody answered the command sent last
        waiting = false;
      } else {
        Text cmd(std::string(1, static_cast<char>(a)));
        cmd += (altCommand.empty() || t2) ? command.view() : altCommand.view();
        l.SendRaw(cmd, 0);
        // t1 takes the old value of t2, so it becomes true just when the call now sent was the
        // second of the pair.
        const bool old = t2;
        t2 = !t2;
        t1 = old;
        waiting = true;
      }
    } while (a <= 15 && !l.stopFlag());
    if (!found) {
      l.setCountdown(1200);
      return l.stopFlag() ? EntryResult::Stopped : EntryResult::NoPrompt;
    }
    // Replaces 255 by the address found, so that a later entry with this run state calls that card
    // directly instead of searching.
    c.run.cardAddress = a;
  }
  OpenPort(c, c.run.restartMode ? restartDivisor : normalDivisor);
  Discard(c, 0);
  const bool prompt = promptWithin(c, c.run.restartMode ? 0 : 1200, 0);
  // A prompt wait that ran out does not end the run here: the ready check decides. A Stop by
  // the user still does.
  if (!c.run.userStop) l.setStopFlag(false);
  // The order matters: the flag was cleared above, so a wait that ran out gives NoPrompt here,
  // while a stop by the user still gives Stopped.
  return outcome(c, prompt);
}

// Divisors are the bytes of a string and its length sets the number of attempts. The words must
// have at least as many entries; parities may be fewer, and the missing ones count as 'N'.
EntryResult EnterWithSpeedTable(DeviceContext& c, const Text& entry, std::uint16_t restartDivisor,
                                std::string_view divisors, std::string_view parities,
                                const std::uint16_t* words) {
  if (c.run.restartMode) {
    OpenPort(c, restartDivisor);
    return WaitForPrompt(c, c.run.fullAutoMode ? 5000 : 0);
  }
  bool prompt = false;
  for (std::size_t i = 0; i < divisors.size(); ++i) {
    // The step through an unsigned byte keeps a divisor above 127 from being sign-extended where
    // char is signed.
    const auto divisor = static_cast<std::uint16_t>(static_cast<std::uint8_t>(divisors[i]));
    const char parity = i < parities.size() ? parities[i] : 'N';
    OpenPort(c, divisor, parity);
    Discard(c, 100);
    SendWakePreamble(c);
    const std::uint16_t t = c.type();
    if (t == 94 || t == 95 || t == 129) c.clock.sleepMs(125);
    // Here the word goes out high byte first, unlike in the other two procedures that append one.
    c.link.SendRaw(withWord(entry, words[i], false), 200);
    // The parity applies to the wake-up and entry string alone. The port is closed and reopened
    // without parity, because the prompt is awaited that way.
    if (parity != 'N') {
      Discard(c, 60);
      c.port.RSdone();
      Discard(c, 60);
      OpenPort(c, divisor, 'N');
    }
    // The floor of 200 ends a silent attempt before the countdown runs out, so the next table
    // entry can still be tried.
    prompt = promptWithin(c, 1800, 200);
    if (prompt || c.link.stopFlag()) break;
  }
  // When the whole table stayed silent the run is stopped, so the caller gets Stopped and not
  // NoPrompt.
  if (!prompt) c.link.setStopFlag(true);
  return outcome(c, prompt);
}

EntryResult EnterWithFixedWord(DeviceContext& c, const Text& entry) {
  if (!c.run.restartMode) {
    OpenPort(c, 2);
    Discard(c, 100);
    SendWakePreamble(c);
    // Low byte first: the entry string is followed by F3 and then FF.
    c.link.SendRaw(withWord(entry, 0xFFF3, true), 0);
  }
  OpenPort(c, c.run.restartMode ? 6 : 2);
  Discard(c, 0);
  return WaitForPrompt(c, c.run.restartMode ? 0 : 1200);
}

namespace {

// What both announcing procedures share: the port, the exchange unless skipped (false when the
// stop flag ended it), the final prompt.
template <class Exchange>
EntryResult announced(DeviceContext& c, const AnnounceArgs& a, Exchange exchange) {
  // With keepPort the port must already be open, at the speed an earlier step chose, and both
  // divisors are ignored.
  if (!a.keepPort) OpenPort(c, a.skipExchange ? a.divisorNoExchange : a.divisorExchange);
  if (!a.skipExchange) {
    // The exchange reads with nextByte, which sets no countdown, so the limit has to be in place
    // before it starts.
    c.link.setCountdown(a.announceLimitMs);
    if (!exchange()) return EntryResult::Stopped;
  }
  Discard(c, 0);
  return WaitForPrompt(c, a.finalUnlimited ? 0 : 1200);
}

} // namespace

EntryResult AwaitAnnounceAndKey(DeviceContext& c, const AnnounceArgs& a) {
  Link& l = c.link;
  return announced(c, a, [&] {
    std::string last;
    // A sliding window of the last eight bytes: noise before the announcement is pushed out, and
    // eight question marks in a row are needed.
    while (last != "????????") {
      std::uint8_t b = 0;
      if (!nextByte(c, b)) return false;
      last.push_back(static_cast<char>(b));
      if (last.size() > 8) last.erase(0, 1);
    }
    Discard(c, static_cast<std::uint16_t>(50 + c.random.next(50)));
    // The state is read before it is reset below, since its low three bytes go into the request. A
    // state of 0x12345678 is sent as 78 56 34, between the clock byte and the four question marks.
    const std::uint32_t s = l.scramblerState();
    Text request;
    request.push(lowByte(c.clock.nowMs()));
    request.push(lowByte(s)).push(lowByte(s / 256u)).push(lowByte(s / 65536u));
    request += "????";
    l.setScramblerState(values::kScramblerStart);
    l.setScrambling(true);
    l.SendFrame(request);
    // One limit for all eight reply bytes together, replacing what was left of the announcement's
    // limit.
    l.setCountdown(1200);
    std::uint8_t reply[8] = {};
    for (std::uint8_t& b : reply)
      if (!nextByte(c, b)) return false;
    // The last four reply bytes are the new state, lowest first: 78 56 34 12 gives 0x12345678. It
    // must be set before the confirmation is sent; the first four bytes are read but not used.
    l.setScramblerState(
        static_cast<std::uint32_t>(reply[4]) | static_cast<std::uint32_t>(reply[5]) << 8 |
        static_cast<std::uint32_t>(reply[6]) << 16 | static_cast<std::uint32_t>(reply[7]) << 24);
    l.SendFrame(Text(values::kKeyConfirmation));
    return true;
  });
}

EntryResult AwaitPromptAndPattern(DeviceContext& c, const AnnounceArgs& a) {
  // A single "?" starts this exchange, and after the pattern block the shared ending waits for a
  // second one.
  return announced(c, a, [&] {
    std::uint8_t b = 0;
    do {
      if (!nextByte(c, b)) return false;
    } while (b != '?');
    Discard(c, static_cast<std::uint16_t>(50 + c.random.next(50)));
    c.link.setScrambling(false);
    c.link.SendFrame(Text(values::kPatternBlock));
    return true;
  });
}

bool ReadRegion(DeviceContext& c) {
  Link& l = c.link;
  // Cleared first, so that a failed read does not leave the text of an earlier device.
  c.run.regionText = Text();
  Text previous;
  int equal = 0;
  for (int attempt = 0; attempt < 8 && equal < 3; ++attempt) {
    c.port.RSclear(60);
    l.SendFrame(Text(std::string(1, '\xDD')));
    l.setCountdown(800);
    Text buf;
    do {
      std::uint8_t b = 0;
      if (l.ReceiveByte(b)) buf.push(b);
      l.Tick();
      if (l.stopFlag()) return false;
    } while (buf.size() < 12 && l.countdown() >= 200);
    if (buf.size() == 12) {
      // A different block starts the count again: A A B B B counts 1, 2, 1, 2, 3. An incomplete
      // answer uses up an attempt but leaves the count and the previous block alone.
      if (!(buf == previous.view())) equal = 0;
      previous = buf;
      ++equal;
    }
  }
  if (equal < 3) return false;
  const std::string_view block = previous.view();
  const std::string_view reg = block.substr(3, 8);
  const bool unset = std::all_of(reg.begin(), reg.end(), [](char ch) { return ch == '\xFF'; });
  // A valid block is "REG", eight region bytes and 0xAA. Eight bytes of FF count as unset. In
  // either failing case the result is still true, with the region text left empty.
  if (block.substr(0, 3) == "REG" && previous.at(11) == 0xAA && !unset) {
    c.run.regionLetter = '?';
    Text text;
    for (std::size_t i = 0; i < 8; ++i)
      text += HexText(previous.at(3 + i), 2).view();
    struct Preset {
      std::string_view digits;
      char letter;
    };
    static constexpr Preset kPresets[] = {{"0100000000000000", 'W'},
                                          {"FEFF030000000000", 'B'},
                                          {"0000FCFF07000000", 'G'},
                                          {"00000000F8FF7F00", 'Y'}};
    // A match appends its letter, as in "0100000000000000 = W", after which the text can equal no
    // other preset. Without a match the digits stand alone and the letter stays '?'.
    for (const Preset& p : kPresets)
      if (text == p.digits) {
        text += " = ";
        text += p.letter;
        c.run.regionLetter = static_cast<std::uint32_t>(p.letter);
      }
    c.run.regionText = text;
  }
  return true;
}

bool RestoreDefaults(DeviceContext& c) {
  Link& l = c.link;
  static constexpr std::uint16_t kDivisors[] = {6, 12, 24};
  // Reads into buf until done(buf), the stop flag, or the countdown below 200.
  auto read = [&](auto done) {
    Text buf;
    for (;;) {
      l.Tick();
      std::uint8_t b = 0;
      if (l.ReceiveByte(b)) {
        // A '$' starts the answer afresh, so noise or a broken frame before it does not spoil the
        // comparison.
        if (b == '$') buf = Text();
        buf.push(b);
        if (done(buf)) return true;
      }
      if (l.stopFlag() || l.countdown() < 200) return false;
    }
  };
  bool first = false;
  // Up to 14 rounds over the three divisors. The port stays at the one that was answered, and the
  // second command relies on that.
  for (int n = 0; n < 42 && !first && !l.stopFlag(); ++n) {
    c.panel.LXprogress(n, 41, 1);
    OpenPort(c, kDivisors[n % 3]);
    Discard(c, 100);
    l.SendRaw(Text("$029D\r\n"), 0);
    Discard(c, 0);
    l.setCountdown(1200);
    first = read([](const Text& b) { return b == "$8295\r\n"; });
  }
  bool second = false;
  for (int i = 0; first && i < 3 && !second && !l.stopFlag(); ++i) {
    l.Tick();
    l.SendRaw(Text("$0FFF009D\r\n"), 0);
    Discard(c, 0);
    l.setCountdown(12000);
    second = read([](const Text& b) {
      const std::string_view v = b.view();
      // The size is tested first: for a single character, size minus 2 would wrap round and substr
      // would throw. Five is the shortest match, "$8F" plus the line end.
      return v.size() >= 5 && v.substr(0, 3) == "$8F" && v.substr(v.size() - 2) == "\r\n";
    });
  }
  c.port.RSdone();
  return second;
}

AnnounceArgs WakeBlockArgs(std::uint16_t family, std::uint16_t d, bool restartMode, bool fullAuto) {
  AnnounceArgs a;
  a.divisorNoExchange = a.divisorExchange = d;
  // A restart in full automatic mode does not leave here and gets a time limit like a normal
  // entry.
  if (restartMode && !fullAuto) return a; // open, no limit, final 1200
  const bool keeps = family == 91 || family == 94 || family == 113 || family == 128 ||
                     family == 133 || family == 93 || family == 132;
  a.keepPort = keeps;
  a.announceLimitMs = family == 30199 ? 1500 : 6000;
  return a;
}

AnnounceArgs ChallengeArgs() {
  AnnounceArgs a;
  a.keepPort = true;
  a.announceLimitMs = 1200;
  return a;
}

// Later tables override earlier ones: a type found in several lists gets the procedure of the last
// match, and the announce rows come last. Their ranges include both ends.
EntryPlan PlanEntry(std::uint16_t type, bool restartMode, bool fullAuto, bool followUp) {
  EntryPlan plan;
  auto in = [type](const auto& list) {
    return std::find(std::begin(list), std::end(list), type) != std::end(list);
  };
  if (in(kSpeedWordTypes)) plan.procedure = EntryProcedure::SpeedWord;
  if (in(kSpeedByteTypes)) plan.procedure = EntryProcedure::SpeedByte;
  if (in(kFixedWordTypes)) plan.procedure = EntryProcedure::FixedWord;
  for (const auto& r : kBusCards)
    if (r.type == type) {
      plan.procedure = EntryProcedure::BusCard;
      plan.card = &r;
    }
  for (const auto& r : kSpeedTables)
    if (r.type == type) {
      plan.procedure = EntryProcedure::SpeedTable;
      plan.table = &r;
    }
  for (const auto& r : kAnnounceRows)
    if (type >= r.first && type <= r.last) {
      const AnnounceCall& call = restartMode ? r.restart : r.normal;
      plan.procedure = call.procedure;
      plan.pre = call.pre;
      plan.announce.divisorNoExchange = static_cast<std::uint16_t>(call.divisorNoExchange);
      plan.announce.divisorExchange = static_cast<std::uint16_t>(call.divisorExchange);
      plan.announce.skipExchange = call.skipExchange;
      plan.announce.keepPort = call.keepPort;
      plan.announce.announceLimitMs = limitMs(call.limit, followUp, fullAuto);
      plan.announce.finalUnlimited = call.finalUnlimited;
    }
  return plan;
}

EntryResult RunEntry(DeviceContext& c) {
  const std::uint16_t t = c.type();
  const EntryPlan plan = PlanEntry(t, c.run.restartMode, c.run.fullAutoMode, c.run.followUpPass);
  const Text entry(values::entryString(t));
  // This step runs before the procedure because an announce row with keepPort uses the port as it
  // is left here.
  switch (plan.pre) {
  case PreEntry::None: break;
  case PreEntry::RunOwn: return EntryResult::NoPrompt;
  case PreEntry::WakeEntry115200:
    OpenPort(c, 1);
    SendWakePreamble(c);
    c.link.SendRaw(entry, 200);
    Discard(c, 100);
    break;
  case PreEntry::WakeEntry38400:
    OpenPort(c, 3);
    SendWakePreamble(c);
    c.link.SendRaw(entry, 0);
    break;
  case PreEntry::Entry19200:
    OpenPort(c, 6);
    c.link.SendRaw(entry, 0);
    break;
  case PreEntry::Open9600: OpenPort(c, 12); break;
  }
  switch (plan.procedure) {
  case EntryProcedure::None: return EntryResult::NoPrompt;
  case EntryProcedure::SpeedWord: return EnterWithSpeedWord(c, entry, false);
  case EntryProcedure::SpeedByte: return EnterWithSpeedWord(c, entry, true);
  case EntryProcedure::FixedWord: return EnterWithFixedWord(c, entry);
  case EntryProcedure::BusCard:
    return EnterBusCard(c, Text(plan.card->command), Text(plan.card->answer),
                        Text(plan.card->altCommand), Text(plan.card->altAnswer),
                        plan.card->restartDivisor, plan.card->normalDivisor);
  case EntryProcedure::SpeedTable:
    // With emptyEntry the device receives just the two bytes of the speed word after the wake-up.
    return EnterWithSpeedTable(c, plan.table->emptyEntry ? Text() : entry,
                               plan.table->restartDivisor, plan.table->divisors,
                               plan.table->parities, plan.table->words);
  case EntryProcedure::AnnounceKey: return AwaitAnnounceAndKey(c, plan.announce);
  case EntryProcedure::PromptPattern: return AwaitPromptAndPattern(c, plan.announce);
  }
  return EntryResult::NoPrompt;
}

} // namespace isp
