#include "gui/qt_event_loop.h"

#include <QCoreApplication>

namespace isp::gui {

namespace {
// Often enough for a 500 ms timer to keep its beat, rarely enough to cost nothing.
constexpr int kPumpMs = 20;
} // namespace

QtEventLoop::QtEventLoop(EventLoop& inner) : inner_(inner) {
  pump_.setInterval(kPumpMs);
  QObject::connect(&pump_, &QTimer::timeout, [this] { inner_.processPending(); });
  pump_.start();
}

void QtEventLoop::processPending() {
  if (hook_) hook_();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  inner_.processPending();
}

} // namespace isp::gui
