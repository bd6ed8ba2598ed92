/*
 * Paints the button pictures and the application icon as vector shapes. A request by name is
 * normalised through iconName, mapped to a Picture and handed to Paint, which scales the painter
 * so that the drawing functions can work in fixed grid units at whatever pixel size is wanted.
 * Inactive buttons get the finished coloured image recoloured by Greyed, so no shape is drawn in
 * two versions.
 */
#include "gui/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include "package/ispstd.h"
#include "ui/icon_button.h"

namespace isp::gui {

namespace {

// Every picture is drawn on a 31 x 31 grid and scaled to the size asked for.
constexpr double kGrid = 31.0;

// The front flap shares its bottom edge with the back but has its top edge moved 3 units right,
// which makes the folder look open. It keeps the outline pen set for the back.
void Folder(QPainter& p) {
  p.setPen(QPen(QColor(0x8A, 0x5A, 0x00), 1.2));
  p.setBrush(QColor(0xE0, 0xA8, 0x20));
  QPainterPath back;
  back.moveTo(3, 7);
  back.lineTo(11, 7);
  back.lineTo(13.5, 10);
  back.lineTo(27, 10);
  back.lineTo(27, 25);
  back.lineTo(3, 25);
  back.closeSubpath();
  p.drawPath(back);
  p.setBrush(QColor(0xF6, 0xCE, 0x4E));
  p.drawPolygon(QPolygonF({{6, 14}, {30, 14}, {27, 25}, {3, 25}}));
}

// Painting order matters: the body covers the inner half unit of the pins, and the arrow tip at y
// = 17 lies over the body, whose top is at 13.5.
void Chip(QPainter& p) {
  // Pins on both sides, then the body, then the arrow bringing the firmware in.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x90, 0x98, 0xA0));
  for (int i = 0; i < 4; ++i) {
    p.drawRect(QRectF(4, 15.5 + i * 3.5, 4, 2));
    p.drawRect(QRectF(23, 15.5 + i * 3.5, 4, 2));
  }
  p.setPen(QPen(QColor(0x10, 0x18, 0x20), 1));
  p.setBrush(QColor(0x33, 0x40, 0x4C));
  p.drawRoundedRect(QRectF(7.5, 13.5, 16, 16), 2, 2);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x60, 0x70, 0x7C));
  p.drawEllipse(QPointF(11, 26), 1.3, 1.3);
  p.setPen(QPen(QColor(0x10, 0x60, 0x20), 1));
  p.setBrush(QColor(0x2F, 0xB0, 0x45));
  p.drawPolygon(
      QPolygonF({{12.5, 1.5}, {18.5, 1.5}, {18.5, 9}, {23, 9}, {15.5, 17}, {8, 9}, {12.5, 9}}));
}

void StopSign(QPainter& p) {
  QPolygonF octagon;
  for (int i = 0; i < 8; ++i) {
    static constexpr double kAt[8][2] = {{10, 2},  {21, 2},  {29, 10}, {29, 21},
                                         {21, 29}, {10, 29}, {2, 21},  {2, 10}};
    octagon << QPointF(kAt[i][0], kAt[i][1]);
  }
  p.setPen(QPen(QColor(0x80, 0x10, 0x10), 1.2));
  p.setBrush(QColor(0xD8, 0x30, 0x30));
  p.drawPolygon(octagon);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(7.5, 13, 16, 5), 1, 1);
}

void InfoSign(QPainter& p) {
  p.setPen(QPen(QColor(0x10, 0x40, 0x90), 1.2));
  p.setBrush(QColor(0x25, 0x70, 0xD8));
  p.drawEllipse(QPointF(15.5, 15.5), 13.5, 13.5);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(15.5, 8.5), 2.4, 2.4);
  p.drawRoundedRect(QRectF(13.3, 12.5, 4.4, 12), 1, 1);
}

enum class Picture { Open, Program, Stop, Info };

QImage Paint(Picture what, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // kGrid is a double, so this is not an integer division: size 16 gives a factor of about 0.516,
  // where integers would give 0.
  p.scale(size / kGrid, size / kGrid);
  switch (what) {
  case Picture::Open: Folder(p); break;
  case Picture::Program: Chip(p); break;
  case Picture::Stop: StopSign(p); break;
  case Picture::Info: InfoSign(p); break;
  }
  return image;
}

// The inactive picture: the same shapes in light grey.
QImage Greyed(QImage image) {
  // Straight alpha is needed here: in premultiplied form a colour value may not exceed its alpha,
  // and the grey of at least 120 would break that on faint edge pixels.
  image = image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const QRgb c = line[x];
      // Lifts and flattens the brightness: black becomes 120 and white 120 + 255 / 3 = 205. Alpha
      // is kept, so the background stays transparent.
      const int g = 120 + qGray(c) / 3;
      line[x] = qRgba(g, g, g, qAlpha(c));
    }
  }
  return image;
}

} // namespace

QImage IconImage(std::string_view name) {
  const std::string canonical = iconName(Text(std::string(name))).str();
  // Also guards the substr and the index below. A seven-character name with an ending not tested
  // for below gets the Open picture.
  if (canonical.size() != 7) return {};
  const std::string what = canonical.substr(3);
  Picture picture = Picture::Open;
  if (what == "PROG")
    picture = Picture::Program;
  else if (what == "STOP")
    picture = Picture::Stop;
  else if (what == "INFO")
    picture = Picture::Info;
  QImage image = Paint(picture, kIconSize);
  return canonical[1] == 'A' ? image : Greyed(image);
}

QImage AppIconImage(int size) { return Paint(Picture::Program, size); }

// Each size is painted afresh rather than resampled from one bitmap. QPixmap needs the application
// object to exist first.
QIcon AppIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256})
    icon.addPixmap(QPixmap::fromImage(AppIconImage(size)));
  return icon;
}

} // namespace isp::gui
