/*
 * Keeps the lines of the status display, their character attributes and the progress percentage,
 * and reports each change to its listeners. LXinit derives the colours and goes on to LXclear,
 * which fixes the grid size; LXadd then opens a line, and LXstatus and LXprogress write over the
 * right end of the last one. These calls change the model first, then tell the listeners, and the
 * last three finish by setting the application title. Listeners are held as plain pointers and the
 * loops run straight over the vector, so a listener must be removed before it is destroyed and
 * must not add or remove any during a call.
 */
#include "ui/status_panel.h"

#include <algorithm>

namespace isp {

namespace {

int channel(Colour c, int shift) { return static_cast<int>((c >> shift) & 0xFFu); }

// Counts whole cells only: 100 pixels at 8 per character give 12. With a cell of 0 the size itself
// is the count, which avoids the division. The upper limits passed in are the sizes of the fixed
// arrays.
int measure(int size, int cell, int max) {
  // A panel smaller than one character still keeps one cell, so the last line and its
  // status stay in the model for a front end that shows them elsewhere.
  const int n = cell > 0 ? size / cell : size;
  return std::clamp(n, 1, max);
}

// "Erase: chip" gives "Erase". A text that is blank, or has nothing but spaces before its colon,
// gives an empty view.
std::string_view beforeColon(std::string_view s) {
  const auto colon = s.find(':');
  if (colon != std::string_view::npos) s = s.substr(0, colon);
  // The padding to the columns is not part of the title.
  const auto end = s.find_last_not_of(' ');
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

} // namespace

AttributeColours attributeColoursFor(Colour face) {
  const int sum = channel(face, 0) + channel(face, 8) + channel(face, 16);
  // The first matching row wins, so the rows must stay in rising order. A face of 0xF0F0F0 sums to
  // 720, passes the 672 row and takes the darker colours.
  for (const auto& rule : kAttributeColourRules)
    if (sum <= rule.maxFaceSum) return rule.colours;
  return kAttributeColourRules.back().colours;
}

Colour shadeColour(Colour face, Colour text) {
  Colour out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    // For a face channel of 240 and a text channel of 0 this is 1680 / 8 = 210, or 0xD2.
    const int v = (7 * channel(face, shift) + channel(text, shift)) / 8;
    out |= static_cast<Colour>(v) << shift;
  }
  return out;
}

Colour characterColour(std::uint8_t attribute, const AttributeColours& colours, Colour text) {
  // Bold is not part of the mask, so a character that is bold and nothing else keeps the text
  // colour.
  if ((attribute & kAttrColourMask) == 0) return text;
  Colour c = 0; // black
  if (attribute & kAttrRed) c |= colours.red;
  if (attribute & kAttrGreen) c |= colours.green;
  if (attribute & kAttrBlue) c |= colours.blue;
  return c;
}

StatusPanel::StatusPanel(UserInterface* ui, std::string caption)
    : ui_(ui), caption_(std::move(caption)) {}

void StatusPanel::addListener(StatusPanelListener* l) {
  // Null and repeated pointers are dropped, so a listener hears of each change once.
  if (l && std::find(listeners_.begin(), listeners_.end(), l) == listeners_.end())
    listeners_.push_back(l);
}

void StatusPanel::removeListener(StatusPanelListener* l) {
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), l), listeners_.end());
}

void StatusPanel::LXinit() {
  shade_ = shadeColour(face_, text_);
  colours_ = attributeColoursFor(face_);
  // Comes last because it calls the listeners, which may read the new colours from the panel.
  LXclear();
}

void StatusPanel::LXclear() {
  columns_ = measure(geometry_.width, geometry_.charWidth, kMaxColumns);
  rows_ = measure(geometry_.height, geometry_.charHeight, kMaxRows);
  for (auto& l : lines_) {
    l.text.clear();
    l.attributes.fill(0);
    l.hasStatus = false;
  }
  lineCount_ = 0;
  shaded_ = -1;
  for (auto* l : listeners_)
    l->panelCleared(*this);
}

void StatusPanel::LXadd(const Text& text) {
  const bool scrolled = lineCount_ >= rows_;
  if (scrolled) {
    // Moves the oldest line into the last of the used rows, where it is overwritten below;
    // lineCount_ stays at rows_.
    std::rotate(lines_.begin(), lines_.begin() + 1, lines_.begin() + rows_);
  } else {
    ++lineCount_;
  }
  std::string padded(text.view());
  if (padded.size() < static_cast<std::size_t>(columns_))
    padded.resize(static_cast<std::size_t>(columns_), ' ');
  Line& last = lines_[static_cast<std::size_t>(lineCount_ - 1)];
  last.text = padded.substr(0, static_cast<std::size_t>(columns_));
  last.attributes.fill(0);
  last.hasStatus = false;
  // From -100 even 0% is an advance of 100 points, so a new line shows its first percentage for
  // any step up to 100.
  lastPercent_ = kNoPercent;
  shaded_ = -1;
  for (auto* l : listeners_)
    l->lineAdded(*this, lineCount_ - 1, scrolled);
  setTitle(titleWith(beforeColon(padded)));
}

void StatusPanel::LXstatus(const Text& text, int width, std::uint8_t attribute) {
  if (lineCount_ == 0) return;
  const auto cols = static_cast<std::size_t>(columns_);
  std::string t(text.view().substr(0, cols));
  const std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 0;
  if (t.size() < cols && t.size() < w) t.insert(0, std::min(cols, w) - t.size(), ' ');
  // Leaves at least two blanks between the line's text and the status where there is room: "OK"
  // with width 0 becomes "  OK", while width 6 has already put four in front.
  while (t.size() < cols && t.compare(0, 2, "  ") != 0)
    t.insert(0, 1, ' ');
  Line& last = lines_[static_cast<std::size_t>(lineCount_ - 1)];
  const std::size_t start = cols - t.size();
  last.text = last.text.substr(0, start) + t;
  std::fill(last.attributes.begin() + static_cast<std::ptrdiff_t>(start),
            last.attributes.begin() + static_cast<std::ptrdiff_t>(cols), attribute);
  last.hasStatus = true;
  shaded_ = -1;
  for (auto* l : listeners_)
    l->lineChanged(*this, lineCount_ - 1);
  setTitle(Text(caption_));
}

void StatusPanel::LXprogress(std::int32_t done, std::int32_t total, std::int32_t step) {
  if (lineCount_ == 0) return;
  // The product is formed in 64 bits, since done * 100 passes the 32-bit range from about 21.5
  // million on. With a total of 0, done is taken as the percentage itself.
  std::int64_t percent = total != 0 ? std::int64_t{done} * 100 / total : done;
  percent = std::clamp<std::int64_t>(percent, 0, 100);
  // With 40 drawn and a step of 5, 44 is skipped and 45 drawn. A lower value gives a negative
  // difference, so a positive step keeps the display from running backwards.
  if (percent - lastPercent_ < step) return;
  lastPercent_ = static_cast<int>(percent);
  std::string p = std::to_string(percent) + "%";
  const auto cols = static_cast<std::size_t>(columns_);
  if (p.size() > cols) p.resize(cols);
  Line& last = lines_[static_cast<std::size_t>(lineCount_ - 1)];
  const std::string front = last.text.substr(0, cols - p.size());
  last.text = front + p;
  shaded_ = lastPercent_;
  for (auto* l : listeners_)
    l->progressDrawn(*this, lineCount_ - 1, lastPercent_);
  setTitle(titleWith(p + " - " + std::string(beforeColon(front))));
}

Text StatusPanel::titleWith(std::string_view s) const {
  Text t(caption_);
  t += " - ";
  t += s;
  return t;
}

void StatusPanel::setTitle(const Text& title) {
  if (ui_) ui_->setTitle(title.str());
}

} // namespace isp
