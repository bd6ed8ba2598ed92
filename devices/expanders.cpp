#include "devices/expanders.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "package/catalogue.h"

namespace isp {
namespace {

Text Byte(std::uint8_t b) {
  Text t;
  t.push(b);
  return t;
}

// Bus frames go out with SendRaw: the link wraps them in the addressed bus frame.
void Send(DeviceContext& c, const Text& payload) { c.link.SendRaw(payload, 0); }

// countdown 0 and one tick, as between the wake-up steps; false when stopped.
bool Breathe(DeviceContext& c) {
  c.link.setCountdown(0);
  c.link.Tick();
  return !c.link.stopFlag();
}

} // namespace

void ScanBus(DeviceContext& c, const Text& title, ExpanderTable& table, std::uint8_t queryCode) {
  for (ExpanderEntry& e : table)
    e = ExpanderEntry{kExpanderUnidentified, Text(), 255, 0};
  c.panel.LXadd(title);
  std::uint32_t mask = 512, step = 512;
  // Ten levels: each halves the groups of addresses, and only a group that may hold an
  // expander is asked again.
  for (int level = 0; step != 0; ++level) {
    c.panel.LXprogress(level, 10, 1);
    for (std::uint32_t value = 0; value < kBusAddresses; value += step) {
      // The group (mask, value) is the addresses value to value + step - 1.
      bool candidate = false;
      for (std::uint32_t a = value; a < value + step && !candidate; ++a)
        candidate = table[a].code != kExpanderNobody;
      if (!candidate) continue;
      bool answered = false;
      for (int query = 0; query < 3 && !answered; ++query) {
        if (!Breathe(c)) return;
        Text q;
        q.push(queryCode)
            .push(static_cast<std::uint8_t>(mask >> 8))
            .push(static_cast<std::uint8_t>(mask))
            .push(static_cast<std::uint8_t>(value >> 8))
            .push(static_cast<std::uint8_t>(value));
        Send(c, q);
        // About 80 ms for the answers.
        c.link.setCountdown(280);
        while (c.link.countdown() >= 200) {
          c.link.Tick();
          if (c.link.stopFlag()) return;
          std::uint8_t b = 0;
          while (c.link.ReceiveByte(b)) {
          }
        }
        answered = c.link.busByteCount() > 1;
      }
      if (!answered)
        for (std::uint32_t a = value; a < value + step; ++a)
          table[a].code = kExpanderNobody;
    }
    mask |= mask >> 1;
    step >>= 1;
  }
  c.panel.LXprogress(100, 100, 1);
}

std::uint16_t IdentifyExpander(DeviceContext& c, bool* heard) {
  std::string previous;
  int equal = 0;
  std::string answer;
  if (heard != nullptr) *heard = false;
  for (int query = 0; query < 9 && equal < 3; ++query) {
    answer.clear();
    Send(c, "Y");
    c.link.setCountdown(500);
    while (answer.size() < 11 && c.link.countdown() >= 200) {
      c.link.Tick();
      if (c.link.stopFlag()) return kExpanderConflict;
      std::uint8_t b = 0;
      while (c.link.ReceiveByte(b))
        answer.push_back(static_cast<char>(b));
    }
    if (heard != nullptr && c.link.busByteCount() > 0) *heard = true;
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(answer[i]); };
    const bool valid = answer.size() == 11 && answer[0] == 'V' && answer[2] == '.' &&
                       (at(7) ^ at(9)) == 0xFF && (at(8) ^ at(10)) == 0xFF;
    if (!valid) {
      equal = 0;
      continue;
    }
    // The 16-bit value and its complement differ from answer to answer.
    answer.replace(7, 4, std::string("\x00\x00\xFF\xFF", 4));
    equal = answer == previous ? equal + 1 : 1;
    previous = answer;
  }
  if (equal < 3) return kExpanderConflict;
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(previous[5]) << 8 |
                                    static_cast<std::uint8_t>(previous[6]));
}

bool ReadExpanderVersion(DeviceContext& c, ExpanderEntry& entry) {
  for (int tries = 0; tries < 3; ++tries) {
    std::vector<std::uint8_t> got;
    Send(c, "W");
    c.link.setCountdown(500);
    while (got.size() < 65 && c.link.countdown() >= 200) {
      c.link.Tick();
      if (c.link.stopFlag()) return false;
      std::uint8_t b = 0;
      if (c.link.ReceiveByte(b)) got.push_back(b);
    }
    if (got.size() == 65) {
      std::array<std::uint8_t, 64> block{};
      std::copy_n(got.begin(), 64, block.begin());
      const VersionInfo v = ParseVersionBlock(block);
      entry.versionText = v.versionText;
      entry.language = v.language;
      return true;
    }
  }
  return false;
}

bool FindExpanders(DeviceContext& c, ExpanderTable& table, int& noExpanderCounter) {
  Link& link = c.link;
  ExpanderTable first = NewExpanderTable();
  link.setBusAddress(kBusEverybody);
  ScanBus(c, "Expanders identification 1/2", first, kFirstScan);
  if (link.stopFlag()) return false;

  // 0xA4 keeps the expanders in (or brings them into) their boot loaders.
  c.panel.LXadd("Starting ISP mode");
  for (int i = 0; i <= 9; ++i) {
    c.panel.LXprogress(i, 9, 1);
    Send(c, Byte(0xA4));
    c.port.RSclear(static_cast<std::uint16_t>(860 - 60 * i));
    if (!Breathe(c)) return false;
  }
  c.panel.LXstatus("ok", 4, 0);

  ScanBus(c, "Expanders identification 2/2", table, kSecondScan);
  if (link.stopFlag()) return false;

  // Answered the first scan but not the second: its boot loader did not start in time.
  std::vector<bool> late(kBusAddresses, false);
  int count = 0;
  for (std::uint32_t a = 0; a < kBusAddresses; ++a) {
    if (first[a].code == kExpanderUnidentified && table[a].code == kExpanderNobody) {
      table[a].code = kExpanderUnidentified;
      late[a] = true;
    }
    if (table[a].code != kExpanderNobody) ++count;
  }
  if (count == 0) {
    Confirm(c.ui, "No expander was found.", 0, noExpanderCounter);
    link.setStopFlag(true);
    c.run.userStop = true;
    return false;
  }

  // Every application restarts, so that a late one takes the wake byte in the first seconds
  // after its restart.
  const auto restartApplications = [&] {
    link.setBusAddress(kBusEverybody);
    for (int i = 0; i < 2; ++i) {
      Send(c, Byte(0xF4));
      c.port.RSclear(2400);
    }
  };
  const auto wakeLate = [&](std::uint32_t a) {
    link.setBusAddress(static_cast<std::uint16_t>(a));
    for (const std::uint16_t ms : {std::uint16_t{600}, std::uint16_t{500}, std::uint16_t{400},
                                   std::uint16_t{300}, std::uint16_t{200}}) {
      Send(c, Byte(0xA4));
      c.port.RSclear(ms);
      if (!Breathe(c)) return false;
    }
    return true;
  };

  c.panel.LXadd("Reading expander versions");
  int handled = 0;
  for (const bool latePass : {false, true}) {
    bool firstOfPass = true;
    for (std::uint32_t a = 0; a < kBusAddresses; ++a) {
      if (late[a] != latePass || table[a].code != kExpanderUnidentified) continue;
      c.panel.LXprogress(handled, count, 1);
      if (!latePass && handled % 5 == 4) {
        Send(c, Byte(0xA4)); // still to the previous address: it stays in its boot loader
        c.port.RSclear(100);
      }
      if (latePass && firstOfPass) restartApplications();
      firstOfPass = false;
      link.setBusAddress(static_cast<std::uint16_t>(a));
      if (latePass && !wakeLate(a)) return false;
      bool heard = false;
      table[a].code = IdentifyExpander(c, &heard);
      if (link.stopFlag()) return false;
      if (latePass && !heard) {
        // Not a byte: the late expanders before it took so long that its application was past
        // the seconds in which it takes the wake byte. Restarted again, it takes it now.
        restartApplications();
        if (!wakeLate(a)) return false;
        table[a].code = IdentifyExpander(c);
        if (link.stopFlag()) return false;
      }
      if (table[a].code < kExpanderConflict) {
        ReadExpanderVersion(c, table[a]);
        if (link.stopFlag()) return false;
      }
      ++handled;
    }
  }
  c.panel.LXprogress(100, 100, 1);
  return true;
}

} // namespace isp
