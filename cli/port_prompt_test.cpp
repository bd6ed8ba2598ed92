/*
 * Feeds typed answers from a string to the port dialog and checks which port it ends with, what it
 * printed and whether it raised the user stop. Rig ties the pieces together: PortDialog asks
 * through PortPromptUi, which lists the ports of a fake serial system, so no terminal or device is
 * needed. A test sets up the fake system before it calls choose.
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

// Members are built in the order they are declared, so ui gets the address of serial before serial
// exists. That works because the PortPromptUi constructor just stores the pointer; the ports are
// filled in by the body, when all members are there.
struct Rig {
  explicit Rig(std::string input, bool interactive = true)
      : in(std::move(input)), terminal(in, out, interactive),
        ui(terminal, in, out, nullptr, &serial) {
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
  const std::string o = r.out.str();
  EXPECT_NE(o.find("No port 9 in the list."), std::string::npos) << o;
  EXPECT_NE(o.find("No port 2 in the list."), std::string::npos) << o;
  EXPECT_NE(o.find("  #3) ttyUSB0  (does not open: ttyUSB0 did not open)"), std::string::npos) << o;
  EXPECT_NE(o.find("  1) COM1"), std::string::npos) << o;
  EXPECT_FALSE(r.userStop);
}

// The listing is isp --ports': a port that does not open says why, also when it is typed; an
// alias whose device is gone is listed; Enter is offered only with a port marked.
TEST(PortPrompt, ListingIsTheOneOfPortsWithItsReasons) {
  // "#4" means the fourth entry, ttyUSB0, while "4" means the port numbered 4, COM4. Neither
  // opens, so the dialog asks again after both, and "1" ends it with COM1.
  Rig r("#4\n4\n1\n");
  r.serial.surveyed = {{"COM1", "/dev/ttyUSB1"},
                       {"COM3", "/dev/ttyUSB3"},
                       {"COM4", "/dev/ttyUSB4"},
                       {"ttyUSB0", "/dev/ttyUSB0"}};
  r.serial.reasons = {{"COM4", "the alias COM4 points to /dev/ttyUSB4, which does not exist"},
                      {"ttyUSB0", "in use by process 4711 (minicom)"}};
  // COM4 is not among the rig's ports; the survey alone brings it into the list.
  r.serial.unopenable.insert("COM4");
  ASSERT_TRUE(r.choose());
  EXPECT_EQ(r.port.chosenPort(), "COM1");
  const std::string o = r.out.str();
  EXPECT_NE(o.find("  1) COM1  /dev/ttyUSB1\n"), std::string::npos) << o;
  EXPECT_NE(o.find("  4) COM4  /dev/ttyUSB4  (does not open: the alias COM4 points to "
                   "/dev/ttyUSB4, which does not exist)\n"),
            std::string::npos)
      << o;
  EXPECT_NE(o.find("ttyUSB0 does not open: in use by process 4711 (minicom)\n"), std::string::npos)
      << o;
  EXPECT_NE(o.find("COM4 does not open: the alias COM4 points to"), std::string::npos) << o;
  EXPECT_EQ(o.find("Enter for the marked port"), std::string::npos) << o; // none is marked
}

TEST(PortPrompt, DevicePathIsTakenAsItStands) {
  Rig r("/dev/ttyNONE\n/dev/ttyACM0\n");
  r.serial.paths = {"/dev/ttyACM0"};
  ASSERT_TRUE(r.choose());
  EXPECT_EQ(r.port.chosenPort(), "/dev/ttyACM0");
  EXPECT_NE(r.out.str().find("There is no device /dev/ttyNONE."), std::string::npos) << r.out.str();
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
  // The "1" would pick COM1 if it were read, so the refusal comes from the terminal not being
  // interactive.
  Rig r("1\n", false);
  EXPECT_FALSE(r.choose());
  EXPECT_NE(r.out.str().find("(no terminal: port choice cancelled"), std::string::npos);
}

TEST(PortPrompt, AChosenPortSkipsTheDialog) {
  Rig r("");
  // COM9 is not in the fake system, and the input is empty: a dialog that asked or looked the port
  // up could not succeed.
  r.port.setChosenPort("COM9");
  EXPECT_TRUE(r.choose());
  EXPECT_TRUE(r.out.str().empty());
}

} // namespace
} // namespace isp::cli
