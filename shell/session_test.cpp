// Whole runs in-process: a session on the virtual clock, its serial port the simulated device.
#include "shell/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "package/container.h"
#include "package/sample_image.h"
#include "platform/posix_tcp.h"
#include "run/format_table.h"
#include "run/result.h"
#include "testsupport/virtual.h"
#include "tools/devsim/engine.h"
#include "tools/devsim/sim_serial.h"

namespace isp {
namespace {

class NoHid final : public HidSystem {
public:
  std::vector<HidDeviceInfo> enumerate() override { return {}; }
  std::unique_ptr<HidDevice> open(const HidDeviceInfo&) override { return nullptr; }
  void setChangeHandler(std::function<void()>) override {}
};

std::vector<std::uint8_t> Image(std::uint16_t code, std::string version,
                                std::uint32_t format = 0x73C0, std::uint32_t seed = 1) {
  SampleImageSpec spec;
  spec.imageLength = format;
  spec.kind = 3;
  spec.code = code;
  spec.version = std::move(version);
  spec.description = "TEST PANEL";
  spec.seed = seed;
  return MakeSampleImage(spec);
}

// An executable carrying the given images as packages.
std::string PackedExecutable(const std::vector<std::vector<std::uint8_t>>& images) {
  static int n = 0;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("isp-session-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
  std::filesystem::create_directories(dir);
  const std::vector<std::uint8_t> exe(64, 0x90);
  const auto packed = AppendPackages(exe, images);
  const auto path = dir / "isp";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(packed.data()),
             static_cast<std::streamsize>(packed.size()));
  return path.string();
}

struct Bench {
  explicit Bench(devsim::DeviceConfig device, std::vector<std::vector<std::uint8_t>> images,
                 std::vector<std::string> args)
      : engine(std::move(device)),
        sim(engine, clock, "COM1"), platform{clock, events, random, sim, hid, tcp, ui},
        session(platform, Settings{}, PackedExecutable(images), std::move(args)) {
    clock.onAdvance([this](std::uint32_t now) { sim.pump(now); });
    session.panel.setGeometry({80, 256, 1, 1});
  }
  ~Bench() {
    std::filesystem::remove_all(std::filesystem::path(session.executablePath).parent_path());
  }

  std::string lines() const {
    std::string all;
    for (int r = 0; r < session.panel.lineCount(); ++r) {
      std::string t = session.panel.line(r).text;
      while (!t.empty() && t.back() == ' ')
        t.pop_back();
      all += t + "\n";
    }
    return all;
  }

  test::VirtualClock clock{1000};
  test::VirtualEventLoop events{clock};
  test::SeqRandom random{3};
  test::ScriptedUi ui;
  NoHid hid;
  PosixTcpSystem tcp;
  devsim::Engine engine;
  devsim::SimSerialSystem sim;
  Platform platform;
  Session session;
};

// The device memory holds the image's blocks (the tail past them is the tool's own table).
bool Programmed(const Bench& b, const std::vector<std::uint8_t>& image) {
  const std::size_t n =
      std::size_t{FormatRowFor(static_cast<std::uint32_t>(image.size()))->blocks} * 128u;
  const auto& mem = b.engine.memory();
  return mem.size() >= n &&
         std::equal(image.begin(), image.begin() + static_cast<long>(n), mem.begin());
}

devsim::DeviceConfig Device(std::uint16_t type, std::vector<std::uint8_t> memory = {},
                            std::uint32_t format = 0x73C0) {
  devsim::DeviceConfig d;
  d.type = type;
  d.format = format;
  d.memory = std::move(memory);
  return d;
}

TEST(SessionRun, AutomaticRunWritesAndVerifies) {
  const auto image = Image(19, "6.20");
  auto device = Device(19, Image(19, "6.15", 0x73C0, 2));
  device.region = {0x01, 0, 0, 0, 0, 0, 0, 0};
  Bench b(device, {image}, {"1", "AUTO"});
  b.session.StartUp();
  EXPECT_EQ(b.session.exitCode(), 22278u) << b.lines();
  EXPECT_TRUE(b.session.terminateRequested());
  EXPECT_TRUE(Programmed(b, image)) << b.lines();
  EXPECT_NE(b.lines().find("program successfully updated"), std::string::npos) << b.lines();
}

} // namespace
} // namespace isp
