// The window driven as a technician drives it, on the simulated bench without a display.
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>

#include "gui/app.h"
#include "gui/icons.h"
#include "gui/look.h"

namespace isp::gui {
namespace {

// Answers the modal windows as they come, in order: each handler gets the window the
// application shows modally. A window nobody expected is rejected and counted.
class ModalScript {
public:
  using Handler = std::function<void(QWidget*)>;
  ModalScript() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
  }
  ModalScript& then(Handler h) {
    handlers_.push_back(std::move(h));
    return *this;
  }
  std::size_t left() const { return handlers_.size(); }
  int unexpected = 0;
  std::vector<QString> titles;

private:
  void poll() {
    QWidget* w = QApplication::activeModalWidget();
    if (w == nullptr || w == last_ || !w->isVisible()) return;
    last_ = w;
    titles.push_back(w->windowTitle());
    if (handlers_.empty()) {
      ++unexpected;
      if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
      return;
    }
    auto h = std::move(handlers_.front());
    handlers_.pop_front();
    h(w);
  }
  QTimer timer_;
  std::deque<Handler> handlers_;
  QPointer<QWidget> last_;
};

// Pictures are compared with the stored references in gui/testdata. With ISP_UPDATE_REFERENCES
// set, a test writes its picture there instead (after a deliberate change of the looks).
std::filesystem::path SourceDir() {
  const char* d = std::getenv("ISP_SOURCE_DIR");
  return d ? std::filesystem::path(d) : std::filesystem::path(ISP_SOURCE_DIR_DEFAULT);
}

bool Updating() { return std::getenv("ISP_UPDATE_REFERENCES") != nullptr; }

// Share of pixels whose colour differs by more than a small step in any channel: anti-aliasing
// may vary a little, a changed text, colour or layout does not pass.
double Differing(const QImage& a, const QImage& b) {
  const QImage x = a.convertToFormat(QImage::Format_ARGB32);
  const QImage y = b.convertToFormat(QImage::Format_ARGB32);
  long long n = 0;
  for (int row = 0; row < x.height(); ++row)
    for (int col = 0; col < x.width(); ++col) {
      const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
      if (std::abs(qRed(p) - qRed(q)) > 48 || std::abs(qGreen(p) - qGreen(q)) > 48 ||
          std::abs(qBlue(p) - qBlue(q)) > 48 || std::abs(qAlpha(p) - qAlpha(q)) > 48)
        ++n;
    }
  return static_cast<double>(n) / static_cast<double>(x.width() * x.height());
}

constexpr double kTolerance = 0.0005; // 0.05 % of the pixels

void ExpectLooksLike(const QImage& actual, const std::filesystem::path& reference) {
  if (Updating()) {
    ASSERT_TRUE(actual.save(QString::fromStdString(reference.string()), "PNG")) << reference;
    return;
  }
  const QImage expected(QString::fromStdString(reference.string()));
  ASSERT_FALSE(expected.isNull()) << "no reference picture " << reference;
  const auto saved =
      std::filesystem::temp_directory_path() / (reference.stem().string() + "-actual.png");
  ASSERT_EQ(actual.size(), expected.size()) << reference;
  const double d = Differing(actual, expected);
  if (d > kTolerance) actual.save(QString::fromStdString(saved.string()), "PNG");
  EXPECT_LE(d, kTolerance) << "the picture differs from " << reference << "; it is saved as "
                           << saved << " (fonts: fonts-dejavu-core must be installed)";
}

std::filesystem::path Reference(const char* name) {
  return SourceDir() / "gui" / "testdata" / (std::string(name) + ".png");
}

template <typename T> T* Child(QWidget* w, const char* name) {
  T* c = w->findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(c, nullptr) << name;
  return c;
}

std::string PanelText(const Session& s) {
  std::string all;
  for (int r = 0; r < s.panel.lineCount(); ++r) {
    std::string t = s.panel.line(r).text;
    while (!t.empty() && t.back() == ' ')
      t.pop_back();
    all += t + "\n";
  }
  return all;
}

TEST(MainWindow, StartsWithTheFirmwareCaption) {
  BenchWindow w(DemoDevice(), {DemoImage()}, {});
  w.start();
  EXPECT_EQ(w.form.size(), QSize(688, 318));
  ExpectLooksLike(Screenshot(w.form), Reference("main-before"));
}

TEST(MainWindow, ProgramChoosesThePortAndWrites) {
  BenchWindow w(DemoDevice(), {DemoImage()}, {});
  w.start();
  ModalScript script;
  script.then([](QWidget* d) {
    auto* ok = Child<QPushButton>(d, "Bok");
    EXPECT_FALSE(ok->isEnabled());
    QTest::mouseClick(Child<QRadioButton>(d, "entry1"), Qt::LeftButton);
    EXPECT_TRUE(ok->isEnabled());
    QTest::mouseClick(ok, Qt::LeftButton);
  });
  script.then([](QWidget* d) {
    auto* box = qobject_cast<QMessageBox*>(d);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), QStringLiteral("Continue ?"));
    box->button(QMessageBox::Yes)->click();
  });
  QTest::mouseClick(w.form.Iprogram, Qt::LeftButton);
  EXPECT_EQ(script.left(), 0u);
  EXPECT_EQ(script.unexpected, 0);
  EXPECT_EQ(w.session.exitCode(), 22278u) << PanelText(w.session);
  ExpectLooksLike(Screenshot(w.form), Reference("main-after"));
}

// The installed icon is the one the program paints for its windows.
TEST(Icons, InstalledIconIsThePaintedOne) {
  ExpectLooksLike(AppIconImage(128), SourceDir() / "gui" / "isp-gui.png");
}

} // namespace
} // namespace isp::gui

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  isp::gui::ApplyLook();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
