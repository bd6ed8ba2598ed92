#pragma once
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/hid.h"
#include "platform/random.h"
#include "platform/serial.h"
#include "platform/tcp.h"
#include "platform/ui.h"

namespace isp {

// Every platform service the logic reaches, gathered so that one object can be handed down.
// The referenced services outlive every user of this struct.
struct Platform {
  Clock& clock;
  EventLoop& events;
  Random& random;
  SerialSystem& serial;
  HidSystem& hid;
  TcpSystem& tcp;
  UserInterface& ui;
};

} // namespace isp
