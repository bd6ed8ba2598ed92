#include "devices/option_registers.h"

#include <algorithm>

#include "devices/handshake.h"
#include "link/link.h"

namespace isp {
namespace {

constexpr std::uint8_t kErrorAttr = 9;

// A plain literal ends at its first zero byte, so a command with zeros inside must come as a
// string_view with its length, as in block 3.
Text bytes(std::string_view s) { return Text(s); }

// Sends command and collects n bytes, up to three tries. Empty on no complete reply; nothing
// (and the stop flag set) when stopped.
bool readReply(DeviceContext& c, const Text& command, std::size_t n, Text& reply,
               bool (*valid)(const Text&) = nullptr) {
  Link& l = c.link;
  for (int attempt = 0; attempt < 3; ++attempt) {
    l.SendFrame(command);
    l.setCountdown(1200);
    reply = Text();
    while (reply.size() < n) {
      l.Tick();
      std::uint8_t b = 0;
      if (l.ReceiveByte(b)) reply.push(b);
      if (l.stopFlag()) return false;
      if (l.countdown() < 200) break;
    }
    if (reply.size() == n && (valid == nullptr || valid(reply))) return true;
    if (attempt < 2)
      c.ui.retrying({"option registers",
                     reply.empty()      ? "no answer"
                     : reply.size() < n ? "answer cut short"
                                        : "garbled answer",
                     attempt + 2, 3});
  }
  return false;
}

bool sumValid(const Text& r) {
  PairChecksum p{155, 69};
  // The last two bytes are the checksum and stay out of the sum: of 17 bytes, 0 to 14 are summed
  // and 15 and 16 compared.
  for (std::size_t i = 0; i + 2 < r.size(); ++i)
    p.step(r.at(i));
  return r.at(r.size() - 2) == p.first && r.at(r.size() - 1) == p.second;
}

void status(DeviceContext& c, const Text& text, std::uint8_t attribute = 0) {
  c.panel.LXstatus(text, 4, attribute);
}

OptionResult notWritten(DeviceContext& c) {
  status(c, "ERROR", kErrorAttr);
  c.run.end = RunEnd::OptionsNotWritten;
  c.run.failure = "the option registers kept other values than the firmware needs after they "
                  "were written";
  return OptionResult::NeedUpdate;
}

} // namespace

OptionResult CheckOptionRegisters(DeviceContext& c, bool fix) {
  using R = OptionResult;
  Link& l = c.link;
  const std::uint32_t f = c.format();
  const auto img = c.image.image();
  auto imageAt = [&](std::size_t i) -> std::uint8_t { return i < img.size() ? img[i] : 0xFF; };
  bool ran = false;

  // Block 1: the formats with a trailer.
  const TrailerOptions* t = nullptr;
  for (const auto& o : kTrailerOptions)
    if (o.format == f) t = &o;
  if (t != nullptr) {
    c.panel.LXadd("Option registers");
    ran = true;
    const bool plain = !t->pairs;
    if (fix) {
      const Text unlock1 =
          plain ? bytes("\x31\x50\x53\xAE\x50\x53\x56") : bytes("\x31\x50\x64\xAE\x50\x64\x56");
      const Text unlock2 =
          plain ? bytes("\x31\x50\x52\x56\x50\x52\xAE") : bytes("\x31\x50\x62\x56\x50\x62\xAE");
      SendConfirmed(c, unlock1);
      if (l.stopFlag()) return R::NeedUpdate;
      SendConfirmed(c, unlock2);
      if (l.stopFlag()) return R::NeedUpdate;
    }
    if (c.type() == 161) {
      status(c, "?");
      return R::NoRegisters;
    }
    const std::size_t len = plain ? 10 : 17;
    const std::size_t e = f - 7;
    bool written = false;
    for (int round = 0;; ++round) {
      if (round >= kOptionRounds) return R::NeedUpdate;
      Text r;
      if (!readReply(c, Text("5"), len, r, sumValid)) return R::NeedUpdate;
      const bool isProtected = plain ? r.at(0) == 0xAA : r.at(0) != 0xAA;
      if (isProtected) {
        if (!fix) return R::NeedUpdate;
        Text cmd("4");
        cmd.push(plain ? 0x00 : 0xAA);
        SendConfirmed(c, cmd);
        if (l.stopFlag()) return R::NeedUpdate;
        c.run.unprotected = true;
        status(c, "protected");
        c.panel.LXadd("");
        continue;
      }
      bool mismatch = false;
      for (std::size_t i = 0; i < t->compared; ++i) {
        if (plain) {
          mismatch = mismatch || r.at(1 + i) != imageAt(e + i);
        } else {
          const std::uint8_t v = r.at(1 + 2 * i), comp = r.at(2 + 2 * i);
          mismatch = mismatch || v != (comp ^ 0xFF) || v != imageAt(e + i);
        }
      }
      if (!mismatch) break;
      if (!fix) return R::NeedUpdate;
      // Values that a write did not change cannot be set by this tool: programming such a
      // device would report it ready with its registers wrong.
      if (written) return notWritten(c);
      const std::uint8_t remembered = r.at(1);
      Text cmd("3");
      for (std::size_t i = 0; i < 7; ++i) {
        cmd.push(imageAt(e + i));
        if (!plain) cmd.push(static_cast<std::uint8_t>(imageAt(e + i) ^ 0xFF));
      }
      SendConfirmed(c, cmd);
      if (l.stopFlag()) return R::NeedUpdate;
      written = true;
      status(c, "written");
      c.panel.LXadd("");
      if (remembered <= imageAt(e)) continue;
      Confirm(c.ui, "Programming must restart in order to unprotect device.", 0,
              c.run.questionCounters[kAskRestartUnprotect]);
      return R::MustRestart;
    }
  }

  // Block 2.
  if (f == 0xD6C0 || f == 0x3FF40) {
    c.panel.LXadd("Option registers");
    ran = true;
    const bool newer = c.run.loaderVersion.view() >= "200";
    // Read again after a write: the status says what the device holds.
    for (bool written = false;; written = true) {
      Text r;
      if (!readReply(c, Text(std::string(1, newer ? '\xA0' : '\xB1')), newer ? 3 : 2, r))
        return R::NeedUpdate;
      const std::uint8_t v[3] = {r.at(0), newer ? r.at(1) : std::uint8_t{0xF8},
                                 newer ? r.at(2) : r.at(1)};
      const std::uint8_t third = f == 0xD6C0 ? 0xF8 : 0xFC;
      if (v[0] == 0x01 && v[1] == 0xF8 && v[2] == third) {
        if (written) {
          status(c, "written");
          c.panel.LXadd("");
        }
        break;
      }
      if (!fix) return R::NeedUpdate;
      if (written) return notWritten(c);
      if (!c.run.optionUnlockSent) {
        SendConfirmed(c, bytes("\xCC\x23\x01\x67\x45"));
        if (l.stopFlag()) return R::NeedUpdate;
        SendConfirmed(c, bytes("\xCC\xAB\x89\xEF\xCD"));
        if (l.stopFlag()) return R::NeedUpdate;
        c.run.optionUnlockSent = true;
      }
      auto one = [&](char b) {
        SendConfirmed(c, Text(std::string(1, b)));
        return !l.stopFlag();
      };
      if (v[0] != 0x01 && !one(newer ? '\xA1' : '\xB2')) return R::NeedUpdate;
      if (v[1] != 0xF8 && !one('\xA2')) return R::NeedUpdate;
      if (v[2] != third && !one(newer ? '\xA3' : '\xB3')) return R::NeedUpdate;
      status(c, "protected");
      c.panel.LXadd("");
    }
  }

  // Block 3.
  if (f == 0x3FFC4 || f == 0xBF184) {
    c.panel.LXadd("Option registers");
    ran = true;
    Text r;
    if (!readReply(c, Text(std::string(1, '\xB0')), 6, r)) return R::NeedUpdate;
    if (!(r == std::string_view("\xD9\x02\xFF\xFF\xFF\xFC", 6))) {
      if (!fix) return R::NeedUpdate;
      l.SendFrame(bytes(std::string_view("\xB1\x45\x67\x01\x23\xCD\xEF\x89\xAB"
                                         "\x45\x67\x01\x23\xCD\xEF\x89\xAB"
                                         "\xBB\x00\x00\x00\x03\xD9",
                                         23)));
      status(c, "protected");
      c.panel.LXadd("Restarting");
      c.run.restartMode = true;
      return R::Unprotected;
    }
  }

  // Block 4.
  if (f == 0x103E40 || f == 0x104EC0 || f == 0x20BE40) {
    c.panel.LXadd("Option registers");
    ran = true;
    for (int round = 0;; ++round) {
      if (round >= kOptionRounds) return R::NeedUpdate;
      Text r;
      if (!readReply(c, Text(std::string(1, '\xA4')), 1, r)) return R::NeedUpdate;
      if (r.at(0) == '+') break;
      if (!fix) return R::NeedUpdate;
      SendConfirmed(c, bytes("\xA5\x3B\x2A\x19\x08\x7F\x6E\x5D\x4C"));
      if (l.stopFlag()) return R::NeedUpdate;
      status(c, "protected");
      c.panel.LXadd("");
    }
  }

  if (!ran) return R::NoRegisters;
  status(c, "ok");
  return R::Right;
}

} // namespace isp
