#include "gui/status_view.h"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>

#include "gui/look.h"

namespace isp::gui {

// Red sits in the lowest byte: 0xFF8000 gives red 0, green 128, blue 255.
QColor ToQColor(Colour c) {
  return QColor(static_cast<int>(c & 0xFFu), static_cast<int>((c >> 8) & 0xFFu),
                static_cast<int>((c >> 16) & 0xFFu));
}

Colour FromQColor(const QColor& c) {
  return static_cast<Colour>(c.red()) | static_cast<Colour>(c.green()) << 8 |
         static_cast<Colour>(c.blue()) << 16;
}

int StepNameEnd(const QString& line) {
  // The percentage is the last word; the name is what stands before the spaces ahead of it.
  qsizetype end = line.size();
  while (end > 0 && line[end - 1] == QChar(u' '))
    --end;
  while (end > 0 && line[end - 1] != QChar(u' '))
    --end;
  while (end > 0 && line[end - 1] == QChar(u' '))
    --end;
  return static_cast<int>(end);
}

StatusView::StatusView(StatusPanel& panel, QWidget* parent) : QWidget(parent), panel_(panel) {
  setFont(PanelFont());
  // Qt no longer erases the background, so paintEvent() has to fill the exposed area itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  panel_.addListener(this);
}

StatusView::~StatusView() { panel_.removeListener(this); }

void StatusView::describeTo(StatusPanel& panel) const {
  const QFontMetrics fm(font());
  panel.setGeometry({width(), height(), fm.horizontalAdvance(QChar(u' ')), fm.height()});
  panel.setSystemColours(FromQColor(palette().color(QPalette::Button)),
                         FromQColor(palette().color(QPalette::ButtonText)));
}

void StatusView::repaintRow(int row) {
  // The minimum of 1 keeps the row height usable while the panel has no character size yet.
  const int ch = std::max(panel_.geometry().charHeight, 1);
  repaint(0, row * ch, width(), ch);
}

void StatusView::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  const QColor face = ToQColor(panel_.faceColour());
  p.fillRect(event->rect(), face);
  const PanelGeometry& g = panel_.geometry();
  const int cw = g.charWidth > 0 ? g.charWidth : 1;
  const int ch = g.charHeight > 0 ? g.charHeight : 1;
  QFont plain = font();
  QFont bold = font();
  bold.setBold(true);
  const int ascent = QFontMetrics(plain).ascent();
  const QColor text = ToQColor(panel_.textColour());

  for (int row = 0; row < panel_.lineCount(); ++row) {
    const StatusPanel::Line& line = panel_.line(row);
    const int top = row * ch;
    if (line.empty() || !event->rect().intersects(QRect(0, top, width(), ch))) continue;
    const QString s = FromBytes(line.text);
    if (row == panel_.lastRow() && panel_.shadedPercent() >= 0) {
      // A progress line is drawn in one piece in the plain colour, then the part still to do
      // is shaded: the shade pen ANDed onto what is there.
      p.setFont(plain);
      p.setPen(text);
      p.drawText(0, top + ascent, s);
      // The note stands two characters clear of the name and of the percentage.
      const int nameEnd = StepNameEnd(s);
      const int percentAt =
          static_cast<int>(s.trimmed().isEmpty() ? s.size() : s.lastIndexOf(QChar(u' ')) + 1);
      const int room = percentAt - 2 - (nameEnd + 2);
      if (note_ && room > 0) {
        const QString note =
            FromBytes(note_(row, panel_.shadedPercent(), static_cast<std::size_t>(room)));
        // Placed as the line's own characters are, drawn in one piece with it.
        const qsizetype at = percentAt - 2 - note.size();
        shownNote_.clear();
        if (!note.isEmpty() && note.size() <= room) {
          p.drawText(QPointF(QFontMetricsF(plain).horizontalAdvance(s.left(at)), top + ascent),
                     note);
          shownNote_ = note;
        }
      }
      p.setCompositionMode(QPainter::RasterOp_SourceAndDestination);
      p.setPen(ToQColor(panel_.shade()));
      // The shade starts at the percentage's share of the width, but never under the step's
      // name: at a few percent it would run through it.
      const int from = std::max(width() * panel_.shadedPercent() / 100, StepNameEnd(s) * cw + cw);
      for (int y = 1; y <= ch - 2; ++y)
        p.drawLine(from, top + y, width() - 1, top + y);
      p.setCompositionMode(QPainter::CompositionMode_SourceOver);
      continue;
    }
    for (qsizetype i = 0; i < s.size(); ++i) {
      const std::uint8_t a = line.attributes[static_cast<std::size_t>(i)];
      p.setFont(isBold(a) ? bold : plain);
      p.setPen(ToQColor(characterColour(a, panel_.colours(), panel_.textColour())));
      p.drawText(static_cast<int>(i) * cw, top + ascent, QString(s[i]));
    }
  }
}

} // namespace isp::gui
