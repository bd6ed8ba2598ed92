// The real isp-gui as a process: its pictures without a display.
#include <QImage>

#include <gtest/gtest.h>

#include "gui/test_support.h"

namespace isp::gui {
namespace {

// --screenshot draws the same window as the program shows on the bench, without a display.
TEST(Executable, ScreenshotAfterStartUpAndAfterAWholeRun) {
  const QString gui = QString::fromStdString(GuiExecutable().string());
  TempDir dir;
  struct Case {
    QStringList args;
    const char* reference;
  };
  for (const Case& c :
       {Case{{"--screenshot", dir.file("start.png")}, "main-before"},
        Case{{"--screenshot", dir.file("after.png"), "--after", "program"}, "main-after"},
        Case{{"--screenshot", dir.file("silent.png"), "--after", "silent"}, "main-silent"}}) {
    SCOPED_TRACE(c.reference);
    const Finished f = RunProcess(gui, c.args);
    ASSERT_EQ(f.status, 0) << f.out.toStdString();
    const QImage shot(c.args[1]);
    ASSERT_FALSE(shot.isNull());
    if (!Updating()) ExpectLooksLike(shot, Reference(c.reference));
  }
  const Finished bad = RunProcess(gui, {"--screenshot", dir.file("none/x.png")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.out.contains(QStringLiteral("cannot write"))) << bad.out.toStdString();
  const Finished unknown = RunProcess(gui, {"--screenshot", dir.file("x.png"), "--after", "x"});
  EXPECT_EQ(unknown.status, 2);
}

} // namespace
} // namespace isp::gui
