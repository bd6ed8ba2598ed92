#pragma once
// What every device procedure works on: the link and its run clock, the serial port, the status
// panel, the user's questions, the loaded image, the run state, random numbers and the clock.
// One instance lives in the session; procedures take it by reference instead of globals.
#include <cstdint>

#include "devices/run_state.h"
#include "link/link.h"
#include "link/serial_port.h"
#include "package/image.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/ui.h"
#include "ui/status_panel.h"

namespace isp {

struct DeviceContext {
  Link& link;
  SerialPort& port;
  StatusPanel& panel;
  UserInterface& ui;
  ImageStore& image;
  RunState& run;
  Random& random;
  Clock& clock;

  // The effective device type code of the loaded image: every rule here tests it.
  std::uint16_t type() const { return image.effectiveCode; }
  // The loaded image's format by its image length; 0x8000 when loaded without a flag, 0 when
  // nothing is loaded.
  std::uint32_t format() const {
    if (const ImageFormat* f = image.formats.format()) return f->imageLength;
    return image.imageLength == 0x8000 ? 0x8000u : 0u;
  }
};

} // namespace isp
