#pragma once
// The status panel: a fixed-pitch character grid to which the programming run appends lines,
// writes a coloured status word at the right end of the last line and shows a percentage. This
// is the toolkit-free model; a front end tells it the panel and character size and draws what
// its listeners report.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "package/ispstd.h"
#include "platform/ui.h"

namespace isp {

// Colours are written 0xBBGGRR.
using Colour = std::uint32_t;

// Attribute byte of a character: bit 0 red, bit 1 green, bit 2 blue, bit 3 bold.
inline constexpr std::uint8_t kAttrRed = 1;
inline constexpr std::uint8_t kAttrGreen = 2;
inline constexpr std::uint8_t kAttrBlue = 4;
inline constexpr std::uint8_t kAttrBold = 8;
inline constexpr std::uint8_t kAttrColourMask = kAttrRed | kAttrGreen | kAttrBlue;
// The ones the run uses.
inline constexpr std::uint8_t kAttrBoldRed = 9;
inline constexpr std::uint8_t kAttrBoldGreen = 10;
inline constexpr std::uint8_t kAttrBoldBlue = 12;

struct AttributeColours {
  Colour red;
  Colour green;
  Colour blue;
};

// Chosen by the brightness of the button face (sum of its three components): full colours on
// a dark face, darker ones on a bright face so they stay readable.
struct AttributeColourRule {
  int maxFaceSum; // this row applies while the face sum is at most this
  AttributeColours colours;
};
inline constexpr std::array<AttributeColourRule, 2> kAttributeColourRules{{
    {672, {0x0000FF, 0x00FF00, 0xFF0000}},
    {765, {0x0000D0, 0x00D000, 0xD00000}},
}};

AttributeColours attributeColoursFor(Colour face);
// Per channel (7 x face + text) / 8: the pen colour of the progress shading.
Colour shadeColour(Colour face, Colour text);
// Black ORed with the colours of the set bits; the plain text colour when none is set.
Colour characterColour(std::uint8_t attribute, const AttributeColours& colours, Colour text);
inline bool isBold(std::uint8_t attribute) { return (attribute & kAttrBold) != 0; }

// Sizes in pixels, given by the front end (a terminal gives 1 x 1 characters).
struct PanelGeometry {
  int width = 0;
  int height = 0;
  int charWidth = 1;
  int charHeight = 1;
};

class StatusPanel;

// What a renderer is told. Rows are 0-based. Each call comes after the model has changed.
class StatusPanelListener {
public:
  virtual ~StatusPanelListener() = default;
  // Every line emptied (LXclear); columns and rows may have changed.
  virtual void panelCleared(const StatusPanel&) {}
  // A new last line at row; scrolled: every line moved one up to make room.
  virtual void lineAdded(const StatusPanel&, int row, bool scrolled) {
    static_cast<void>(row);
    static_cast<void>(scrolled);
  }
  // The text or attributes of an existing line changed (a status was written).
  virtual void lineChanged(const StatusPanel&, int row) { static_cast<void>(row); }
  // A percentage was written at the end of row and the rest of the row shaded from
  // percent / 100 of the panel width.
  virtual void progressDrawn(const StatusPanel&, int row, int percent) {
    static_cast<void>(row);
    static_cast<void>(percent);
  }
};

class StatusPanel {
public:
  static constexpr int kMaxColumns = 255;
  static constexpr int kMaxRows = 256;
  static constexpr int kNoPercent = -100;

  struct Line {
    std::string text; // exactly columns characters once added; empty when unused
    std::array<std::uint8_t, kMaxColumns> attributes{};
    bool hasStatus = false; // a status was written at its end
    bool empty() const { return text.empty(); }
  };

  // ui receives the application title; it may be null (no title).
  explicit StatusPanel(UserInterface* ui = nullptr, std::string caption = "ISP");

  void addListener(StatusPanelListener* l);
  void removeListener(StatusPanelListener* l);

  // Front-end facts: panel and character size (measured at the next LXclear) and the system
  // button-face and button-text colours (read at the next LXinit).
  void setGeometry(const PanelGeometry& g) { geometry_ = g; }
  void setSystemColours(Colour face, Colour text) {
    face_ = face;
    text_ = text;
  }
  void setCaption(std::string caption) { caption_ = std::move(caption); }

  // Chooses the colours from the system colours, then LXclear.
  void LXinit();
  // Measures columns and rows and empties every line.
  void LXclear();
  // Appends a line (scrolling when full), cut or padded to the columns.
  void LXadd(const Text& text);
  // Writes text right-aligned into the last line with the attribute; nothing while empty.
  void LXstatus(const Text& text, int width, std::uint8_t attribute);
  // Shows done/total as a percentage at the end of the last line when it advanced by at least
  // step points since the last one drawn; nothing while empty.
  void LXprogress(std::int32_t done, std::int32_t total, std::int32_t step);

  int columns() const { return columns_; }
  int rows() const { return rows_; }
  int lineCount() const { return lineCount_; }
  int lastPercent() const { return lastPercent_; }
  // Shading of the last line: the percentage drawn, or -1 when the line is not shaded.
  int shadedPercent() const { return shaded_; }
  const Line& line(int row) const { return lines_[static_cast<std::size_t>(row)]; }
  // The last line's row, -1 while empty.
  int lastRow() const { return lineCount_ - 1; }
  // The last line already ends in a status (its step has a result).
  bool lastHasStatus() const { return lineCount_ > 0 && line(lineCount_ - 1).hasStatus; }
  const PanelGeometry& geometry() const { return geometry_; }
  Colour faceColour() const { return face_; }
  Colour textColour() const { return text_; }
  Colour shade() const { return shade_; }
  const AttributeColours& colours() const { return colours_; }
  const std::string& caption() const { return caption_; }

private:
  void setTitle(const Text& title);
  Text titleWith(std::string_view s) const;

  UserInterface* ui_;
  std::string caption_;
  std::vector<StatusPanelListener*> listeners_;
  PanelGeometry geometry_;
  Colour face_ = 0xF0F0F0;
  Colour text_ = 0x000000;
  Colour shade_ = 0xD2D2D2;
  AttributeColours colours_ = kAttributeColourRules[1].colours;
  int columns_ = 1; // until the first LXclear measures the panel
  int rows_ = 1;
  int lineCount_ = 0;
  int lastPercent_ = kNoPercent;
  int shaded_ = -1;
  std::array<Line, kMaxRows> lines_;
};

} // namespace isp
