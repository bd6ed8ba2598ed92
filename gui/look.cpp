/*
 * Builds the fonts, sets the common style and converts text between the logic's bytes and Qt
 * strings. ApplyLook() needs the application object to exist, since fonts, style and palette are
 * registered with it. The font functions name families which ApplyLook() loads from the program's
 * resources.
 */
#include "gui/look.h"

#include <QFontDatabase>
#include <QStyle>
#include <QStyleFactory>

namespace isp::gui {

namespace {

QFont Font(const char* family, int pixels, bool bold = false) {
  QFont f(QString::fromLatin1(family));
  f.setPixelSize(pixels);
  f.setBold(bold);
  f.setStyleHint(QFont::SansSerif);
  // Light hinting, as the Linux desktop's default, wherever the window runs.
  f.setHintingPreference(QFont::PreferVerticalHinting);
  return f;
}

} // namespace

QFont UiFont() { return Font("DejaVu Sans", 11); }
QFont QuestionFont() { return Font("DejaVu Sans", 13); }

QFont MonoFont(int pixels) {
  QFont f = Font("DejaVu Sans Mono", pixels);
  // Replaces the sans serif hint set by Font(), so that a substitute font is looked for among the
  // typewriter faces.
  f.setStyleHint(QFont::TypeWriter);
  f.setFixedPitch(true);
  return f;
}

QFont PanelFont() { return MonoFont(13); }

QFont CaptionFont() {
  QFont f = MonoFont(15);
  f.setBold(true);
  return f;
}

void ApplyLook() {
  // The fonts travel inside the program: a machine without them (Windows) draws the same.
  for (const char* f : {":/fonts/DejaVuSans.ttf", ":/fonts/DejaVuSans-Bold.ttf",
                        ":/fonts/DejaVuSansMono.ttf", ":/fonts/DejaVuSansMono-Bold.ttf"})
    QFontDatabase::addApplicationFont(QString::fromLatin1(f));
  // create() gives null when there is no such style; the current one then stays. setStyle() takes
  // ownership.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
    QApplication::setStyle(fusion);
    QApplication::setPalette(fusion->standardPalette());
  }
  QApplication::setFont(UiFont());
}

QString FromBytes(std::string_view bytes, bool keepLineEnds) {
  QString s;
  s.reserve(static_cast<qsizetype>(bytes.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // With keepLineEnds, "a\r\nb" becomes "a\nb", while a lone '\r' becomes '?'. Without it, both
    // bytes of the pair become '?'.
    if (keepLineEnds && c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    if (keepLineEnds && c == '\n')
      s += QChar(u'\n');
    else if (c < 0x20 || c == 0x7F)
      s += QChar(u'?');
    else
      s += QChar(static_cast<char16_t>(c)); // bytes above 127 as Latin-1
  }
  return s;
}

std::string ToBytes(const QString& text) { return text.toLatin1().toStdString(); }

} // namespace isp::gui
