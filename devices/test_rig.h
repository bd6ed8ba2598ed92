#pragma once
// Test fixture: the device procedures against the in-process simulator on the virtual clock.
#include <memory>
#include <vector>

#include "devices/compare.h"
#include "devices/context.h"
#include "devices/handshake.h"
#include "package/formats.h"
#include "package/sample_image.h"
#include "testsupport/virtual.h"
#include "tools/devsim/engine.h"
#include "tools/devsim/sim_serial.h"

namespace isp::test {

// An image of the format with pseudo-random contents whose block table (where the format has
// one) holds the boot loader's block values, as a packaged image does.
inline std::vector<std::uint8_t> MakeImage(std::uint32_t format, std::uint32_t seed = 5) {
  std::vector<std::uint8_t> img(format);
  std::uint32_t s = seed;
  for (auto& b : img) {
    s = s * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(s >> 16);
  }
  if (const CompareRule* r = CompareRuleFor(format)) {
    if (r->expected == Expected::Table || r->expected == Expected::TableThenHash ||
        r->expected == Expected::TableThenShifted) {
      // Blocks the table covers: those below the table itself.
      for (std::uint32_t n = 0; 128u * n + 128u <= r->table && r->table + 4u * n + 4u <= format;
           ++n) {
        const std::uint32_t v =
            BlockHash(std::span<const std::uint8_t, 128>(img.data() + 128u * n, 128), 128u * n);
        for (unsigned i = 0; i < 4; ++i)
          img[r->table + 4u * n + i] = static_cast<std::uint8_t>(v >> (8 * i));
      }
    }
  }
  return img;
}

struct Rig {
  VirtualClock clock{1000};
  VirtualEventLoop events{clock};
  SeqRandom random{7};
  ScriptedUi ui;
  std::unique_ptr<devsim::Engine> engine;
  std::unique_ptr<devsim::SimSerialSystem> serial;
  std::unique_ptr<SerialPort> port;
  LinkTarget target;
  std::unique_ptr<Link> link;
  StatusPanel panel;
  ImageStore image;
  RunState run;
  std::unique_ptr<DeviceContext> ctx;

  // The tool holds image (its type and format); the device is configured by cfg.
  Rig(const devsim::DeviceConfig& cfg, const std::vector<std::uint8_t>& img) {
    engine = std::make_unique<devsim::Engine>(cfg);
    serial = std::make_unique<devsim::SimSerialSystem>(*engine, clock, "COM1");
    clock.onAdvance([this](std::uint32_t now) { serial->pump(now); });
    port = std::make_unique<SerialPort>(*serial, clock, events);
    target.deviceType = cfg.type;
    link = std::make_unique<Link>(*port, clock, events, target);
    panel.setGeometry({60, 40, 1, 1});
    panel.LXinit();
    image.imageLength = static_cast<std::uint32_t>(img.size());
    std::copy(img.begin(), img.end(), image.buffer());
    if (const ImageFormat* f = FormatByImageLength(image.imageLength)) image.formats.set(*f);
    image.effectiveCode = cfg.type;
    port->setChosenPort("COM1");
    ctx = std::make_unique<DeviceContext>(
        DeviceContext{*link, *port, panel, ui, image, run, random, clock});
    link->restartClock();
  }
  DeviceContext& c() { return *ctx; }
  // Opens the port at the boot loader's speed, as the entry would have left it.
  void openAtDevice() {
    port->RSinit(static_cast<std::uint16_t>(115200 / engine->line().baud), 'N');
  }
  // Opens at the boot loader's speed and hands it a key; true when it took it.
  bool keyed() {
    openAtDevice();
    return ExchangeLinkKey(c()) == KeyResult::Accepted;
  }
  // Writes blocks 0 .. count-1 of a three-byte-address image as the run does ("500" and newer).
  bool writeBlocks(const std::vector<std::uint8_t>& img, std::uint32_t count) {
    for (std::uint32_t n = 0; n < count; ++n) {
      Text cmd;
      const std::uint32_t a = 128u * n;
      cmd.push(0x83)
          .push(static_cast<std::uint8_t>(a >> 16))
          .push(static_cast<std::uint8_t>(a >> 8))
          .push(static_cast<std::uint8_t>(a));
      cmd += std::string_view(reinterpret_cast<const char*>(img.data() + a), 128);
      if (SendConfirmed(c(), cmd) != Confirmed::Acknowledged) return false;
    }
    return true;
  }
  std::string lastStatusLine() const {
    return panel.lastRow() < 0 ? std::string() : panel.line(panel.lastRow()).text;
  }
};

// A device whose boot loader is already running with firmware equal to the image.
inline devsim::DeviceConfig BootDevice(std::uint16_t type, std::uint32_t format,
                                       const std::vector<std::uint8_t>& memory) {
  devsim::DeviceConfig d;
  d.type = type;
  d.format = format;
  d.memory = memory;
  d.startInBootLoader = true;
  return d;
}

// A device of the type running its application firmware, holding MakeImage(format).
inline devsim::DeviceConfig AppDevice(std::uint16_t type, std::uint32_t format = 0x73C0) {
  devsim::DeviceConfig d;
  d.type = type;
  d.format = format;
  d.memory = MakeImage(format);
  return d;
}

} // namespace isp::test
