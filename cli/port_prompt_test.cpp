/*
 * Runs the port dialog through PortPromptUi on scripted input and checks the port taken, the text
 * printed and the user stop. Each test builds a Rig whose input lines are the user's replies in
 * order, adjusts the fake ports where needed, and calls choose(), which opens the dialog once.
 */
#include "cli/port_prompt.h"

#include <gtest/gtest.h>

#include <sstream>

#include "link/fake_serial.h"
#include "link/serial_port.h"
#include "run/port_dialog.h"
#include "testsupport/virtual.h"

namespace isp::cli {
namespace {

// Members are initialised in the order declared: the streams come before the interfaces that refer
// to them, and the serial system, clock and event loop before the port and dialog built on them.
struct Rig {
  explicit Rig(std::string input, bool interactive = true)
      : in(std::move(input)), terminal(in, out, interactive), ui(terminal, in, out, nullptr) {
    serial.ports = {"COM3", "COM1", "ttyUSB0"};
    serial.unopenable = {"ttyUSB0"};
  }
  std::istringstream in;
  std::ostringstream out;
  TerminalUi terminal;
  PortPromptUi ui;
  test::FakeSerialSystem serial;
  test::VirtualClock clock;
  test::VirtualEventLoop events{clock};
  SerialPort port{serial, clock, events};
  PortDialog dialog{port};
  bool userStop = false;

  bool choose(std::uint16_t type = 1) {
    PortDialog::Context c;
    c.deviceType = type;
    c.userStop = &userStop;
    return dialog.ChoosePort(ui, c);
  }
};

TEST(PortPrompt, NumberPicksAnOpeningPortAndLettersToggleOptions) {
  Rig r("9\n2\ns\n3\n");    // COM9 and COM2 are not there; 3 is COM3, not the third entry
  ASSERT_TRUE(r.choose(1)); // type 1 offers slow mode
  EXPECT_EQ(r.port.chosenPort(), "COM3");
  EXPECT_TRUE(r.dialog.slow.ticked);
  EXPECT_NE(r.out.str().find("No such port."), std::string::npos);
  // A COM port is listed under its own number, this one under # and its place in the list.
  EXPECT_NE(r.out.str().find("  #3) ttyUSB0  (does not open)"), std::string::npos) << r.out.str();
  EXPECT_NE(r.out.str().find("  1) COM1"), std::string::npos) << r.out.str();
  const std::string o = r.out.str();
  // Differing first and last positions show that the message came at least twice.
  EXPECT_NE(o.find("No such port."), o.rfind("No such port.")); // 9 and 2
  EXPECT_FALSE(r.userStop);
}

TEST(PortPrompt, DevicePathIsTakenAsItStands) {
  // The first path is not among the fake's paths, so it is refused and the next line is read.
  Rig r("/dev/ttyNONE\n/dev/ttyACM0\n");
  r.serial.paths = {"/dev/ttyACM0"};
  ASSERT_TRUE(r.choose());
  EXPECT_EQ(r.port.chosenPort(), "/dev/ttyACM0");
  EXPECT_NE(r.out.str().find("No such port."), std::string::npos) << r.out.str();
}

TEST(PortPrompt, CancelRaisesTheUserStop) {
  Rig r("c\n");
  EXPECT_FALSE(r.choose());
  EXPECT_TRUE(r.port.chosenPort().empty());
  EXPECT_TRUE(r.userStop);
}

TEST(PortPrompt, ANotOpeningPortCannotBeChosen) {
  Rig r("#3\n");
  EXPECT_FALSE(r.choose()); // entry 3 is ttyUSB0; then the input ends
  EXPECT_TRUE(r.port.chosenPort().empty());
}

TEST(PortPrompt, WithoutATerminalNothingIsChosen) {
  Rig r("1\n", false);
  EXPECT_FALSE(r.choose());
  EXPECT_NE(r.out.str().find("(no terminal: port choice cancelled"), std::string::npos);
}

TEST(PortPrompt, AChosenPortSkipsTheDialog) {
  Rig r("");
  r.port.setChosenPort("COM9");
  EXPECT_TRUE(r.choose());
  // No output means that no question was asked; the empty input could not have answered one.
  EXPECT_TRUE(r.out.str().empty());
}

} // namespace
} // namespace isp::cli
