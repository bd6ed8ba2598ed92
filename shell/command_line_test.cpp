#include "shell/command_line.h"

#include <gtest/gtest.h>

namespace isp {
namespace {

TEST(CommandLine, PortAndModeWords) {
  struct Case {
    std::vector<std::string> args;
    bool valid;
    std::string port;
    bool automatic, fullAuto, defaults;
  };
  const Case cases[] = {
      {{}, false, "", false, false, false},
      {{"3"}, true, "COM3", false, false, false},
      {{"3", "auto"}, true, "COM3", true, false, false},
      {{"3", "XYZ"}, true, "COM3", true, false, false},
      {{"12", "FULLAUTO"}, true, "COM12", true, true, false},
      {{"256", "autodefault"}, true, "COM256", true, false, true},
      {{"007", "FullAutoDefault"}, true, "COM7", true, true, true},
      {{"0", "AUTO"}, false, "", true, false, false},
      {{"257", "AUTO"}, false, "", true, false, false},
      {{"3x", "FULLAUTO"}, false, "", true, true, false},
      {{"-3"}, false, "", false, false, false},
      {{"+3"}, false, "", false, false, false},
      {{" 3"}, false, "", false, false, false},
      {{"99999999999999999999"}, false, "", false, false, false},
      // A device path is a port by itself; no number can start with "/".
      {{"/dev/ttyUSB0", "AUTO"}, true, "/dev/ttyUSB0", true, false, false},
      {{"/tmp/x"}, true, "/tmp/x", false, false, false},
      {{"/dev/serial/by-id/usb-x-if00", "fullauto"},
       true,
       "/dev/serial/by-id/usb-x-if00",
       true,
       true,
       false},
      {{"5", "AUTO"}, true, "COM5", true, false, false},
      {{"5x"}, false, "", false, false, false},
      // A USB device by its serial number; nothing after the prefix, or a comma, names none.
      {{"usb:A1234", "FULLAUTO"}, true, "usb:A1234", true, true, false},
      {{"usb:"}, false, "", false, false, false},
      {{"usb:A,B"}, false, "", false, false, false},
      {{"COM5", "AUTO"}, false, "", true, false, false},
      {{"-h"}, false, "", false, false, false},
      {{"dev/ttyUSB0", "AUTO"}, false, "", true, false, false},
      {{"/" + std::string(254, 'x')}, true, "/" + std::string(254, 'x'), false, false, false},
      {{"/" + std::string(255, 'x'), "AUTO"}, false, "", true, false, false},
      {{std::string("/dev/tty\0x", 10)}, false, "", false, false, false},
  };
  for (const auto& c : cases) {
    const CommandLine cl = ParseCommandLine(c.args);
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(cl.portValid, c.valid) << what;
    EXPECT_EQ(cl.portName(), c.port) << what;
    EXPECT_EQ(cl.modeGiven, c.automatic) << what;
    EXPECT_EQ(cl.fullAuto, c.fullAuto) << what;
    EXPECT_EQ(cl.autoDefaults, c.defaults) << what;
    // The gang and the JSON "port" field name the port the way the run does.
    if (!c.args.empty()) {
      EXPECT_EQ(PortNameOf(c.args[0]).value_or(""), c.port) << what;
    }
  }
}

// The word counts only in first place: after a port number it is not taken as an overwrite
// request.
TEST(CommandLine, OverwriteIsTheFirstArgumentInAnyCase) {
  EXPECT_TRUE(OverwriteRequested({"overWrite"}));
  EXPECT_FALSE(OverwriteRequested({"3", "OVERWRITE"}));
  EXPECT_FALSE(OverwriteRequested({}));
}

} // namespace
} // namespace isp
