#pragma once
// What the window's tests share: pictures compared with the stored references, and the real
// executables run as processes.
#include <QCoreApplication>
#include <QImage>
#include <QProcess>
#include <QString>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace isp::gui {

// Pictures are compared with the stored references in gui/testdata. With ISP_UPDATE_REFERENCES
// set, a test writes its picture there instead (after a deliberate change of the looks).
inline std::filesystem::path SourceDir() {
  const char* d = std::getenv("ISP_SOURCE_DIR");
  return d ? std::filesystem::path(d) : std::filesystem::path(ISP_SOURCE_DIR_DEFAULT);
}

inline bool Updating() { return std::getenv("ISP_UPDATE_REFERENCES") != nullptr; }

// Share of pixels whose colour differs by more than a small step in any channel: anti-aliasing
// may vary a little, a changed text, colour or layout does not pass.
inline double Differing(const QImage& a, const QImage& b) {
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

// Where a system draws a picture its own way, its reference is kept beside the common one
// (main-after-windows.png beside main-after.png); the build names the system
// (ISP_REFERENCE_SYSTEM, empty for the common references).
inline std::filesystem::path OwnReference(const std::filesystem::path& common) {
  const std::string system = ISP_REFERENCE_SYSTEM;
  if (system.empty()) return common;
  return common.parent_path() /
         (common.stem().string() + "-" + system + common.extension().string());
}

inline bool Matches(const QImage& actual, const QImage& expected) {
  return !expected.isNull() && actual.size() == expected.size() &&
         Differing(actual, expected) <= kTolerance;
}

inline void ExpectLooksLike(const QImage& actual, const std::filesystem::path& common) {
  const auto own = OwnReference(common);
  const auto q = [](const std::filesystem::path& p) { return QString::fromStdString(p.string()); };
  if (Updating()) {
    // A system's own picture only where the common one does not match it.
    if (own != common && Matches(actual, QImage(q(common)))) {
      std::filesystem::remove(own);
      return;
    }
    ASSERT_TRUE(actual.save(q(own), "PNG")) << own;
    return;
  }
  const auto reference = std::filesystem::exists(own) ? own : common;
  const QImage expected(q(reference));
  ASSERT_FALSE(expected.isNull()) << "no reference picture " << reference;
  const auto saved =
      std::filesystem::temp_directory_path() / (reference.stem().string() + "-actual.png");
  ASSERT_EQ(actual.size(), expected.size()) << reference;
  const double d = Differing(actual, expected);
  if (d > kTolerance) actual.save(q(saved), "PNG");
  EXPECT_LE(d, kTolerance) << "the picture differs from " << reference << "; it is saved as "
                           << saved;
}

inline std::filesystem::path Reference(const char* name) {
  return SourceDir() / "gui" / "testdata" / (std::string(name) + ".png");
}

// The build folder: the tests' executable is in its gui/ folder.
inline std::filesystem::path BinaryDir() {
  if (const char* d = std::getenv("ISP_BINARY_DIR")) return d;
  return std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()).parent_path();
}

// isp-gui as built.
inline std::filesystem::path GuiExecutable() { return BinaryDir() / "gui" / ISP_GUI_EXECUTABLE; }

struct Finished {
  int status = -1; // -1: did not end in time or crashed
  QString out;
};

inline Finished
RunProcess(const QString& program, const QStringList& args,
           const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  Finished f;
  if (!p.waitForFinished(120000)) { // sanitized builds run slowly
    p.kill();
    p.waitForFinished();
    return f;
  }
  f.out = QString::fromLocal8Bit(p.readAll());
  if (p.exitStatus() == QProcess::NormalExit) f.status = p.exitCode();
  return f;
}

// A temporary folder removed with its contents at the end of the test.
struct TempDir {
  TempDir() {
    path = std::filesystem::temp_directory_path() /
           ("isp-gui-test-" + std::to_string(QCoreApplication::applicationPid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  QString file(const char* name) const { return QString::fromStdString((path / name).string()); }
  std::filesystem::path path;
};

} // namespace isp::gui
