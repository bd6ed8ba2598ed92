/*
 * Lets pictures be drawn offscreen unless the environment already names a Qt platform, and tells
 * from environment variables whether windows can be shown.
 */
#include <QByteArray>
#include <QtGlobal>

#include "gui/desktop.h"

namespace isp::gui {

void PrepareDesktop(bool picture) {
  // A picture needs no display.
  if (picture && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
}

bool HasDisplay() {
  return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
         !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace isp::gui
