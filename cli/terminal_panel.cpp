/*
 * Draws panel events as terminal lines or as a log, and makes foreign text printable for both.
 * Each event fits the row to the width, adds a progress note if there is one, and then either
 * repaints the open terminal line or replaces the pending log line. A pending line is written when
 * a status completes it, when progress has moved far enough, or when something interrupts it.
 * Starting a new row therefore interrupts first, or the old row's latest form would be lost.
 */
#include "cli/terminal_panel.h"

#include <vector>

namespace isp::cli {

namespace {

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kClearToEnd = "\x1b[K";

bool isControl(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
  // control characters; they are meant to pass.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

// The attribute bits red, green, blue are the ANSI colour index bits, so colour = 30 + bits.
std::string sgr(std::uint8_t attribute, bool shaded) {
  // The leading 0 drops earlier attributes, so each code is complete in itself. Without colour
  // bits the default colour stays: a plain shaded character gives "0;100".
  std::string s = "\x1b[0";
  if (isBold(attribute)) s += ";1";
  if (attribute & kAttrColourMask) s += ";" + std::to_string(30 + (attribute & kAttrColourMask));
  if (shaded) s += ";100"; // grey background: the part still to do
  return s + "m";
}

} // namespace

// Without keepNewlines the length is unchanged, which render needs to match characters with their
// attributes by index.
std::string printable(std::string_view s, bool keepNewlines) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // CR LF ends a line as LF does (the expander summary's lines).
    if (keepNewlines && c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += isControl(c) && !(keepNewlines && c == '\n') ? '?' : c;
  }
  return out;
}

std::string printableInput(std::string_view s, std::size_t max) {
  // The dots come on top of max: "abcdefgh" with max 5 becomes "abcde...".
  const bool cut = s.size() > max;
  std::string out(s.substr(0, cut ? max : s.size()));
  for (char& c : out)
    if (isControl(c) || static_cast<unsigned char>(c) >= 0x80) c = '?';
  return cut ? out + "..." : out;
}

// A step of 0 or less would log every progress call, even one that has not advanced.
TerminalPanel::TerminalPanel(std::ostream& out, bool terminal, int logStep)
    : out_(out), terminal_(terminal), logStep_(logStep > 0 ? logStep : 1) {}

TerminalPanel::~TerminalPanel() { interrupt(); }

std::string TerminalPanel::render(const StatusPanel::Line& line, bool ansi, int shadeFrom) {
  const std::string text = printable(line.text);
  if (!ansi) {
    const auto end = text.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
  }
  std::string out;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool shaded = shadeFrom >= 0 && i >= static_cast<std::size_t>(shadeFrom);
    const std::uint8_t a = i < line.attributes.size() ? line.attributes[i] : 0;
    std::string code = (a != 0 || shaded) ? sgr(a, shaded) : kReset;
    // A code is written only where the look changes, and none at the start for plain text.
    if (code != current) {
      if (!(current.empty() && code == kReset)) out += code;
      current = code;
    }
    out += text[i];
  }
  // Ends the colour before the note and the clearing that follow, which would otherwise take it
  // on.
  if (!current.empty() && current != kReset) out += kReset;
  return out;
}

StatusPanel::Line TerminalPanel::fit(const StatusPanel::Line& line, std::size_t width) {
  const std::string& t = line.text;
  if (t.size() <= width) return line;
  // Holds the source index of each character that stays, so attributes move along with their text.
  std::vector<std::size_t> kept(t.size());
  for (std::size_t i = 0; i < kept.size(); ++i)
    kept[i] = i;
  while (kept.size() > width && t[kept.back()] == ' ')
    kept.pop_back();
  while (kept.size() > width) {
    // The widest run of spaces with a character on both sides; one space of it stays.
    std::size_t best = 0, bestLength = 1;
    for (std::size_t i = 1; i < kept.size();) {
      if (t[kept[i]] != ' ' || t[kept[i - 1]] == ' ') {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < kept.size() && t[kept[j]] == ' ')
        ++j;
      if (j < kept.size() && j - i > bestLength) {
        best = i;
        bestLength = j - i;
      }
      i = j;
    }
    if (bestLength <= 1) break;
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(best));
  }
  if (kept.size() > width) kept.resize(width);
  StatusPanel::Line out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    out.text += t[kept[i]];
    out.attributes[i] = line.attributes[kept[i]];
  }
  return out;
}

void TerminalPanel::draw(const StatusPanel& panel, int row) {
  // A width of 0 or 1 counts as unknown and sets no limit.
  const int columns = width_ ? width_() : 0;
  // The last column stays free: a line that reaches it makes some terminals wrap at once.
  const std::size_t budget =
      columns > 1 ? static_cast<std::size_t>(columns - 1) : std::string::npos;
  const StatusPanel::Line line = fit(panel.line(row), budget);
  std::string note;
  if (progressNote_ && notePercent_ >= 0 && row == panel.lastRow()) {
    const std::size_t used = line.text.size() + 2;
    // With 80 columns and 50 characters of text, 79 - 52 = 27 remain after the two-space gap. The
    // callback must keep to this room, as its text is not cut here.
    const std::size_t room = budget == std::string::npos ? budget
                             : budget > used             ? budget - used
                                                         : 0;
    const std::string text = printable(progressNote_(row, notePercent_, room));
    if (!text.empty()) note = "  " + text;
  }
  if (terminal_) {
    int shadeFrom = -1;
    if (row == panel.lastRow() && panel.shadedPercent() >= 0)
      shadeFrom = static_cast<int>(line.text.size()) * panel.shadedPercent() / 100;
    // Painting over the old text and clearing only the rest avoids a blank moment.
    out_ << (open_ ? "\r" : "") << render(line, true, shadeFrom) << note << kClearToEnd;
    open_ = true;
    out_.flush();
  } else {
    // Replaces an unwritten earlier form, so a log skips the steps in between.
    pending_ = render(line, false) + note;
    dirty_ = true;
  }
}

void TerminalPanel::emitPending() {
  if (dirty_) out_ << pending_ << '\n';
  // The text is kept but no longer due, so a second call writes nothing twice.
  dirty_ = false;
  out_.flush();
}

void TerminalPanel::interrupt() {
  if (terminal_) {
    if (open_) out_ << '\n';
    // The next draw then starts without a carriage return, on the new line.
    open_ = false;
    out_.flush();
  } else {
    emitPending();
  }
}

void TerminalPanel::panelCleared(const StatusPanel&) {
  interrupt();
  pending_.clear();
}

void TerminalPanel::lineAdded(const StatusPanel& panel, int row, bool) {
  interrupt();
  loggedPercent_ = 0;
  notePercent_ = -1;
  draw(panel, row);
}

void TerminalPanel::lineChanged(const StatusPanel& panel, int row) {
  if (row == panel.lastRow()) notePercent_ = -1; // a status ends the phase
  draw(panel, row);
  // A status completes a line: a log gets it now rather than at the next line.
  if (!terminal_) emitPending();
}

void TerminalPanel::progressDrawn(const StatusPanel& panel, int row, int percent) {
  notePercent_ = percent;
  draw(panel, row);
  // With a step of 25, progress of 10, 24, 26 and 50 logs only 26; the next is due at 51. The last
  // unlogged form still goes out at the next interrupt.
  if (!terminal_ && percent >= loggedPercent_ + logStep_) {
    loggedPercent_ = percent;
    emitPending();
  }
}

} // namespace isp::cli
