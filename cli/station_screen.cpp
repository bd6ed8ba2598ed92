/*
 * Turns device results, counts and states into output for a station: plain lines, or on a terminal
 * a block redrawn in place under the lines that stay. A state, a count or a result is first stored
 * in its port's record; on a terminal the block is then erased and drawn afresh from all the
 * records. Between calls the cursor rests on the block's last line, and a shared line count tells
 * how far to climb to erase it. Text that must stay above goes out between erasing and drawing.
 * Ports are set before the first device, and the summary comes last.
 */
#include "cli/station_screen.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "cli/terminal_panel.h"

namespace isp::cli {

namespace {

constexpr const char* kGreen = "\x1b[1;32m";
constexpr const char* kRed = "\x1b[1;31m";
constexpr const char* kReset = "\x1b[0m";

// Five rows of five pixels a letter; the verdicts need no others.
struct Glyph {
  char letter;
  std::array<const char*, 5> rows;
};
// The blank glyph must stay last: Big starts from the last entry, so a letter missing here becomes
// a gap.
constexpr Glyph kGlyphs[] = {
    {'P', {"####.", "#...#", "####.", "#....", "#...."}},
    {'A', {".###.", "#...#", "#####", "#...#", "#...#"}},
    {'S', {".####", "#....", ".###.", "....#", "####."}},
    {'F', {"#####", "#....", "####.", "#....", "#...."}},
    {'I', {"#####", "..#..", "..#..", "..#..", "#####"}},
    {'L', {"#....", "#....", "#....", "#....", "#####"}},
    {' ', {".....", ".....", ".....", ".....", "....."}},
};

std::vector<std::string> Big(const std::string& word, int pixel) {
  std::vector<std::string> rows(5);
  for (std::size_t i = 0; i < word.size(); ++i) {
    const Glyph* g = &kGlyphs[std::size(kGlyphs) - 1];
    for (const Glyph& k : kGlyphs)
      if (k.letter == word[i]) g = &k;
    for (std::size_t r = 0; r < 5; ++r) {
      // One blank pixel parts the letters: a four-letter word is 4 * 5 + 3 = 23 pixels, so 46
      // columns at pixel 2.
      if (i != 0) rows[r].append(static_cast<std::size_t>(pixel), ' ');
      for (const char* p = g->rows[r]; *p != '\0'; ++p)
        rows[r].append(static_cast<std::size_t>(pixel), *p == '#' ? '#' : ' ');
    }
  }
  // For a row of spaces alone, npos + 1 wraps to 0 and the whole row is erased.
  for (auto& r : rows)
    r.erase(r.find_last_not_of(' ') + 1);
  return rows;
}

// Pads but never cuts, so an overlong field pushes the later columns right instead of losing text.
std::string Padded(std::string s, std::size_t n) {
  if (s.size() < n) s.append(n - s.size(), ' ');
  return s;
}

std::string Seconds(std::uint32_t ms) {
  char buf[32];
  // Tenths are cut off, not rounded: 9190 ms gives "9.1 s".
  std::snprintf(buf, sizeof buf, "%u.%u s", ms / 1000u, ms / 100u % 10u);
  return buf;
}

} // namespace

std::vector<std::string> BigWord(const std::string& word) { return Big(word, 2); }

std::optional<long long> StationCounts::perHour() const {
  if (devices == 0 || elapsedMs == 0) return std::nullopt;
  // Adding 0.5 before the cast rounds to nearest: 4 devices in 68000 ms are 211.76, shown as 212.
  return static_cast<long long>(
      static_cast<double>(devices) * 3600000.0 / static_cast<double>(elapsedMs) + 0.5);
}

std::string StationCounts::text() const {
  const auto h = perHour();
  return "passed " + std::to_string(passed) + ", failed " + std::to_string(failed) + ", " +
         (h ? std::to_string(*h) : std::string("-")) + " devices an hour";
}

std::string DeviceLineText(const StationLine& l) {
  std::string number = std::to_string(l.number);
  // The version numbers; the dates and the device's name are the same on every line.
  const auto first = [](const std::string& v) { return v.substr(0, v.find(' ')); };
  // A device left without a program shows "none" even when after holds a version; "?" means only
  // that the new version is unknown. With no version before, the field is "-" whatever the others
  // say.
  const std::string versions = l.before.empty() ? "-"
                                                : first(l.before) + " -> " +
                                                      (l.withoutProgram  ? "none"
                                                       : l.after.empty() ? "?"
                                                                         : first(l.after));
  std::string s = (l.port.empty() ? "" : "[" + printable(l.port) + "] ") +
                  Padded(std::string(number.size() < 4 ? 4 - number.size() : 0, ' ') + number, 4) +
                  "  " + Padded(l.identity.empty() ? "-" : printable(l.identity), 14) + "  " +
                  Padded(printable(versions), 16) + "  " +
                  Padded(std::to_string(l.result) + " " + printable(l.word), 24) + "  " +
                  Seconds(l.durationMs);
  return s;
}

std::string DeviceHeadingText(bool withPort) {
  return std::string(withPort ? "[port] " : "") + "   #  " + Padded("identity", 14) + "  " +
         Padded("before -> after", 16) + "  " + Padded("result", 24) + "  time";
}

// At least 20 columns keeps columns_ - 1 positive for the casts to size_t and the widths derived
// from it. A single station is one record with an empty port name.
StationScreen::StationScreen(std::ostream& out, bool fancy, int columns)
    : out_(out), fancy_(fancy), columns_(std::max(columns, 20)), verdicts_(1) {}

// Replaces all records, with their verdicts and counts. The list needs at least one port, since
// verdictOf falls back on the first record and draw divides by their number.
void StationScreen::setPorts(std::vector<std::string> ports) {
  gang_ = true;
  verdicts_.clear();
  for (auto& p : ports) {
    Verdict v;
    v.port = std::move(p);
    verdicts_.push_back(std::move(v));
  }
}

StationScreen::Verdict& StationScreen::verdictOf(const std::string& port) {
  for (auto& v : verdicts_)
    if (v.port == port) return v;
  return verdicts_.front();
}

std::string StationScreen::cut(const std::string& s) const {
  // The last column stays free so that a full line does not wrap, which would make erase climb too
  // few rows.
  const auto room = static_cast<std::size_t>(columns_ - 1);
  return s.size() > room ? s.substr(0, room) : s;
}

void StationScreen::erase() {
  if (!fancy_ || drawnLines_ == 0) return;
  out_ << '\r';
  // The cursor is already on the last line, so a block of 9 lines needs a climb of 8. Zero must be
  // kept out, as terminals take a count of 0 as 1.
  if (drawnLines_ > 1) out_ << "\x1b[" << drawnLines_ - 1 << 'A';
  out_ << "\x1b[J";
  // Until the next draw there is nothing to erase; a second climb would eat the lines above.
  drawnLines_ = 0;
}

void StationScreen::draw() {
  std::vector<std::string> lines; // with their colours; each within the terminal's width
  const bool anyShown =
      std::any_of(verdicts_.begin(), verdicts_.end(), [](const Verdict& v) { return v.shown; });
  if (anyShown) {
    // Each port its column; a single station's letters are twice as wide.
    const std::size_t n = verdicts_.size();
    // At pixel 2 a verdict takes 46 columns, so 50 a port leaves room for the gap. Two ports on 80
    // columns get pixel 1, 23 columns each.
    const int pixel = !gang_ || static_cast<std::size_t>(columns_) > n * 50 ? 2 : 1;
    const std::size_t width = n == 1 ? static_cast<std::size_t>(columns_ - 1)
                                     : static_cast<std::size_t>(columns_ - 1) / n;
    // Row 0 holds the port's name, 1 to 5 the letters, 6 the caption and 7 the counts. A port
    // without a verdict keeps its rows blank so that its neighbours stay in their columns.
    std::vector<std::string> rows(8);
    for (std::size_t i = 0; i < n; ++i) {
      const Verdict& v = verdicts_[i];
      std::vector<std::string> block(8);
      if (v.shown) {
        const auto big = Big(v.passed ? "PASS" : "FAIL", pixel);
        std::copy(big.begin(), big.end(), block.begin() + 1);
        block[6] = v.caption;
      }
      if (gang_) block[0] = printable(v.port);
      block[7] = v.counts;
      for (std::size_t r = 0; r < block.size(); ++r) {
        // Cut before the colours go in, so that escape sequences neither count as width nor get
        // split. Two ports on 80 columns have 79 / 2 = 39 each, 38 for text and one as the gap.
        std::string cell = block[r].substr(0, width > 1 ? width - 1 : width);
        const bool coloured = v.shown && r >= 1 && r <= 6;
        const std::string pad(i + 1 < n ? width - cell.size() : 0, ' ');
        rows[r] += coloured ? (v.passed ? kGreen : kRed) + cell + kReset + pad : cell + pad;
      }
    }
    lines = std::move(rows);
  }
  if (gang_) {
    // Each port's state under its verdict (under its name before the first).
    const std::size_t width = static_cast<std::size_t>(columns_ - 1) / verdicts_.size();
    if (!anyShown) {
      std::string names;
      for (std::size_t i = 0; i < verdicts_.size(); ++i) {
        std::string cell = printable(verdicts_[i].port).substr(0, width > 1 ? width - 1 : width);
        if (i + 1 < verdicts_.size()) cell.append(width - cell.size(), ' ');
        names += cell;
      }
      lines.push_back(names);
    }
    std::string row;
    for (std::size_t i = 0; i < verdicts_.size(); ++i) {
      std::string cell = verdicts_[i].state.substr(0, width > 1 ? width - 1 : width);
      if (i + 1 < verdicts_.size()) cell.append(width - cell.size(), ' ');
      row += cell;
    }
    lines.push_back(row);
  } else {
    lines.push_back(cut(verdicts_.front().state));
  }
  // No newline follows the last line, which leaves the cursor where erase expects it.
  for (std::size_t i = 0; i < lines.size(); ++i)
    out_ << lines[i] << "\x1b[K" << (i + 1 < lines.size() ? "\n" : "");
  out_ << std::flush;
  drawnLines_ = static_cast<int>(lines.size());
}

// In a gang this reaches the first port only; the others need portState.
void StationScreen::state(const std::string& text) { portState(verdicts_.front().port, text); }

void StationScreen::progress(const std::string& text) {
  if (fancy_) portState(verdicts_.front().port, text);
}

void StationScreen::portState(const std::string& port, const std::string& text) {
  Verdict& v = verdictOf(port);
  const std::string shown = printable(text);
  if (!fancy_) {
    const std::string line = gang_ ? "[" + printable(port) + "] " + shown : shown;
    // A repeated state is dropped, but an empty one is stored silently, so the same text after it
    // is written again.
    if (!shown.empty() && shown != v.state) out_ << line << '\n' << std::flush;
    v.state = shown;
    return;
  }
  // An unchanged state is skipped to avoid flicker, unless no block is on the terminal yet.
  if (shown == v.state && drawnLines_ != 0) return;
  v.state = shown;
  erase();
  draw();
}

void StationScreen::portCounts(const std::string& port, const StationCounts& counts) {
  verdictOf(port).counts = counts.text();
  // Plain output writes nothing here; device prints the counts it is given itself.
  if (!fancy_) return;
  erase();
  draw();
}

void StationScreen::device(const StationLine& line, const StationCounts& counts) {
  Verdict& v = verdictOf(line.port);
  v.shown = true;
  v.passed = line.passed;
  v.caption = "device " + std::to_string(line.number) + ": " + printable(line.word) +
              (line.passed || line.reason.empty() ? "" : " - " + printable(line.reason));
  v.counts = counts.text();
  const std::string tag = gang_ ? "[" + printable(line.port) + "] " : "";
  // The heading goes out once, with the port column only if setPorts came before the first device.
  const std::string heading = headed_ ? "" : DeviceHeadingText(gang_);
  headed_ = true;
  if (!fancy_) {
    if (!heading.empty()) out_ << heading << '\n';
    out_ << DeviceLineText(line) << '\n'
         << tag << (line.passed ? "PASS" : "FAIL") << ": device " << line.number << " "
         << printable(line.word) << (line.passed || line.reason.empty() ? "" : " - ")
         << (line.passed ? "" : printable(line.reason)) << '\n'
         << tag << v.counts << '\n'
         << std::flush;
    return;
  }
  erase();
  if (!heading.empty()) out_ << cut(heading) << "\x1b[K\n";
  out_ << cut(DeviceLineText(line)) << "\x1b[K\n";
  draw();
}

void StationScreen::note(const std::string& text) {
  if (!fancy_) {
    out_ << printable(text) << '\n' << std::flush;
    return;
  }
  erase();
  // Not cut to the width: this line lies above the block, so wrapping does not upset erase's
  // count.
  out_ << printable(text) << "\x1b[K\n";
  draw();
}

void StationScreen::finish(const std::string& summary) {
  if (fancy_) {
    // The verdict stays on the screen; the state line gives way to the summary.
    for (auto& v : verdicts_)
      v.state.clear();
    erase();
    draw();
    // Overwrites the emptied state line with the summary. No drawing may follow, since drawnLines_
    // still describes the block while the cursor has moved below it.
    out_ << '\r' << "\x1b[K";
  }
  out_ << printable(summary) << '\n' << std::flush;
}

} // namespace isp::cli
