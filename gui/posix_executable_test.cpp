// The real isp-gui as a process against isp-devsim on a pseudo-terminal, and a supervisor's
// signal.
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "gui/sim_bench.h"
#include "gui/test_support.h"
#include "package/container.h"
#include "package/sample_image.h"

namespace isp::gui {
namespace {

// Given a port, isp-gui programs the device by itself and ends with the exit status isp
// gives, the whole exit code on its last line: here against the simulator on a
// pseudo-terminal, in real time.
TEST(Executable, CommandLineRunEndsWithTheExitCode) {
  const auto bin = BinaryDir();
  TempDir dir;
  std::filesystem::create_directories(dir.path / "ports");
  const auto write = [](const std::filesystem::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  std::ifstream in(GuiExecutable(), std::ios::binary);
  const Bytes exe((std::istreambuf_iterator<char>(in)), {});
  // A file that cannot be opened reads as empty; the test then stops here instead of running a
  // package without a program.
  ASSERT_FALSE(exe.empty());
  const std::vector<Bytes> packages{DemoImage()};
  // The tool under test is a copy of the real executable with the demo package appended, so it
  // carries its firmware as a packed copy does.
  write(dir.path / "isp-gui", AppendPackages(exe, packages));
  // A file written through a stream is not executable, so the right to run it has to be added.
  std::filesystem::permissions(dir.path / "isp-gui", std::filesystem::perms::owner_all);
  write(dir.path / "device.bin", DemoDevice().memory);

  QProcess device;
  // The simulator starts from device.bin, offers its port as COM5 in the test's own directory and
  // writes its memory to dump.bin.
  device.start(QString::fromStdString((bin / "tools" / "devsim" / "isp-devsim").string()),
               {"--type", "19", "--format", "0x1947", "--image", dir.file("device.bin"), "--region",
                "0100000000000000", "--port-dir", dir.file("ports"), "--com", "5", "--dump",
                dir.file("dump.bin")});
  ASSERT_TRUE(device.waitForStarted());
  // A started process need not have its port ready yet, so this polls for it, at most 300 times 10
  // ms, about 3 seconds.
  for (int i = 0; i < 300 && !std::filesystem::exists(dir.path / "ports" / "COM5"); ++i)
    QTest::qWait(10);
  ASSERT_TRUE(std::filesystem::exists(dir.path / "ports" / "COM5"));

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Points the tool at the directory holding the simulator's port, so that port number 5 means
  // this COM5 and no real one.
  env.insert("ISP_PORTS_DIR", dir.file("ports"));
  const Finished f = RunProcess(dir.file("isp-gui"), {"5", "FULLAUTO"}, env);
  device.terminate();
  // The dump is read only after the simulator has ended, so that the file is complete.
  device.waitForFinished();
  // A POSIX exit status keeps the low 8 bits of the code: 22278 is 87 * 256 + 6, so 6 arrives
  // here. The upper part, 87, is the letter W, the region on the last line.
  EXPECT_EQ(f.status, 6) << f.out.toStdString();
  EXPECT_TRUE(
      f.out.trimmed().endsWith(QStringLiteral("isp: exit code 22278 result 6 (written) region W")))
      << f.out.toStdString();
  std::ifstream dump(dir.path / "dump.bin", std::ios::binary);
  const Bytes memory((std::istreambuf_iterator<char>(dump)), {});
  const Bytes image = DemoImage();
  // Checked first, since std::equal would otherwise read past the end of a short dump.
  ASSERT_GE(memory.size(), 0x1900u);
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 0x1900, memory.begin()));
}

// A station's supervisor ends the window with SIGTERM: the run stops as with Stop, and the tool
// still ends with its last line.
TEST(Executable, TerminationSignalStopsTheRun) {
  const auto bin = BinaryDir();
  TempDir dir;
  std::filesystem::create_directories(dir.path / "ports");
  std::ifstream in(GuiExecutable(), std::ios::binary);
  const Bytes exe((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(exe.empty());
  const std::vector<Bytes> packages{DemoImage()};
  const Bytes packed = AppendPackages(exe, packages);
  std::ofstream(dir.path / "isp-gui", std::ios::binary)
      .write(reinterpret_cast<const char*>(packed.data()),
             static_cast<std::streamsize>(packed.size()));
  std::filesystem::permissions(dir.path / "isp-gui", std::filesystem::perms::owner_all);

  QProcess device;
  // A silent device never answers, so the run is still waiting when the signal comes.
  device.start(QString::fromStdString((bin / "tools" / "devsim" / "isp-devsim").string()),
               {"--type", "19", "--format", "0x1947", "--silent", "--port-dir", dir.file("ports"),
                "--com", "5"});
  ASSERT_TRUE(device.waitForStarted());
  for (int i = 0; i < 300 && !std::filesystem::exists(dir.path / "ports" / "COM5"); ++i)
    QTest::qWait(10);

  // Started by hand and not through RunProcess(), because the signal needs the process id while
  // the tool is running.
  QProcess tool;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("ISP_PORTS_DIR", dir.file("ports"));
  tool.setProcessEnvironment(env);
  // Both output channels are read as one, so the last line is found whichever of them it was
  // written to.
  tool.setProcessChannelMode(QProcess::MergedChannels);
  tool.start(dir.file("isp-gui"), {"5", "AUTO"});
  ASSERT_TRUE(tool.waitForStarted());
  // Gives the tool time to start up and get into its run before the signal.
  QTest::qWait(1500);
  ::kill(static_cast<pid_t>(tool.processId()), SIGTERM);
  // The result is kept and asserted only after the simulator has been ended, so that a tool that
  // hangs does not leave the simulator running.
  const bool ended = tool.waitForFinished(30000);
  device.terminate();
  device.waitForFinished();
  ASSERT_TRUE(ended);
  const QString out = QString::fromLocal8Bit(tool.readAll());
  // A process killed by the signal itself would count as a crash; a normal exit shows that the
  // tool handled SIGTERM and ended in order.
  EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit) << out.toStdString();
  EXPECT_EQ(tool.exitCode(), 3) << out.toStdString();
  EXPECT_TRUE(out.trimmed().endsWith(QStringLiteral("(stopped) region -"))) << out.toStdString();
}

// Full-auto on a bus: the window ends after the walk, also when no expander was updated, with
// the status and the last line isp gives.
TEST(Executable, FullAutoEndsAfterAnExpanderWalkThatUpdatedNothing) {
  const auto bin = BinaryDir();
  TempDir dir;
  std::filesystem::create_directories(dir.path / "ports");
  // Makes images that agree in kind, length and code and differ in version and seed, so that one
  // can stand for the update and the other for what the expander already holds.
  const auto image = [](const char* version, std::uint32_t seed) {
    SampleImageSpec spec;
    spec.kind = 3;
    spec.imageLength = 0x1947;
    spec.code = 196;
    spec.version = version;
    spec.seed = seed;
    return MakeSampleImage(spec);
  };
  const auto write = [](const std::filesystem::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  std::ifstream in(GuiExecutable(), std::ios::binary);
  const Bytes exe((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(exe.empty());
  const std::vector<Bytes> packages{image("1.10", 1)}; // of an incomplete set: a warning
  write(dir.path / "isp-gui", AppendPackages(exe, packages));
  std::filesystem::permissions(dir.path / "isp-gui", std::filesystem::perms::owner_all);
  // The expander starts with version 1.00 while the tool carries 1.10.
  write(dir.path / "old.bin", image("1.00", 2));

  QProcess device;
  device.start(QString::fromStdString((bin / "tools" / "devsim" / "isp-devsim").string()),
               {"--format", "0x1947", "--port-dir", dir.file("ports"), "--com", "5", "--expander",
                "0x011:196:dead-block=2:image=" + dir.file("old.bin")});
  ASSERT_TRUE(device.waitForStarted());
  for (int i = 0; i < 300 && !std::filesystem::exists(dir.path / "ports" / "COM5"); ++i)
    QTest::qWait(10);
  ASSERT_TRUE(std::filesystem::exists(dir.path / "ports" / "COM5"));

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("ISP_PORTS_DIR", dir.file("ports"));
  const Finished f = RunProcess(dir.file("isp-gui"), {"5", "FULLAUTO"}, env);
  device.terminate();
  device.waitForFinished();
  // Code 4 fits into the low 8 bits, so the status equals the whole code; with nothing in the
  // upper part, the last line names no region but "-".
  EXPECT_EQ(f.status, 4) << f.out.toStdString();
  EXPECT_TRUE(
      f.out.trimmed().endsWith(QStringLiteral("isp: exit code 4 result 4 (failed) region -")))
      << f.out.toStdString();
}

} // namespace
} // namespace isp::gui
