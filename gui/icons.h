#pragma once
// The pictures of the icon buttons and the application icon, painted by the program itself so
// that they travel inside the executable: Open (a folder), Program (a chip receiving an arrow),
// Stop (a red octagon) and Info (a blue "i"), each active in colour and inactive in grey.
#include <QIcon>
#include <QImage>

#include <string_view>

namespace isp::gui {

inline constexpr int kIconSize = 31;

// The named picture ("IA_PROG", "II_stop", ...; letter case ignored) at 31 x 31 pixels; a null
// image for an unknown name.
QImage IconImage(std::string_view name);

// The application icon (the Program picture) at size x size pixels.
QImage AppIconImage(int size);
QIcon AppIcon();

} // namespace isp::gui
