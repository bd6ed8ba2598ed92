#pragma once
// The simulator's command line: the device it plays, its faults, and where it shows its port.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/devsim/engine.h"

namespace isp::devsim {

// One expander of a simulated RS-485 bus (--expander).
struct ExpanderSpec {
  std::uint16_t address = 0;
  std::uint16_t type = 0;
  std::uint16_t code = 0; // the device code it reports; 0: its type
  bool late = false;      // DeviceConfig::lateWake
  int deadBlock = -1;     // Faults::deadBlock
  std::string imagePath;  // its own firmware; empty: the --image of all
};

struct Options {
  DeviceConfig device;
  std::vector<ExpanderSpec> expanders; // a bus of these instead of one device
  std::string imagePath;               // the firmware the device holds; empty = blank memory
  std::vector<std::string> knownPaths; // firmware it may be given
  std::string portDir;                 // folder of COMn aliases ($ISP_PORTS_DIR when not given)
  int com = 0;                         // alias number; 0 = none
  std::string dumpPath;                // memory written here at exit
  std::string modulePath;              // type 40: the firmware its cellular module holds
  std::string moduleDumpPath;          // type 40: its module written here at exit
  std::string hidSocket;               // serve the USB HID device on this socket, not a pty
  std::vector<std::string> usbTwins;   // more devices of the type beside it, by serial number
  bool usbNoAccess = false;            // its node never opens for the tool
  std::uint32_t usbAccessAfterMs = 0;  // ... or only this long after each return
  std::uint32_t usbAwayMs = 0;         // a restart keeps it off the bus this long (0: its own)
  bool powerOn = false;                // start with a power cycle (boot loader greets)
  bool fixture = false;  // a fixture, empty at start: devices put on and off by commands
  bool lineTime = false; // hear each byte only once the line has carried it
  bool report = false;   // at exit, how many exchanges the tool had with the device
  bool help = false;
};

// Parses the arguments (program name excluded); false with a message on a bad argument.
bool ParseOptions(const std::vector<std::string>& args, Options& out, std::string& error);
// Loads the image file into the device configuration (its length is the format unless one was
// given); false with a message when the file cannot be read or does not fit.
bool LoadImage(Options& options, std::string& error);
std::string Usage();
// Writes the device memory to --dump's file (nothing without one); false with a message when
// it cannot be written.
bool WriteDump(const Options& options, const std::vector<std::uint8_t>& memory, std::string& error);
// The same for type 40's module and --dump-module.
bool WriteModuleDump(const Options& options, const std::vector<std::uint8_t>& module,
                     std::string& error);
// The devices of the bus: the common device settings with each expander's own; false with a
// message when an image cannot be read.
bool BusConfigs(const Options& options, std::vector<DeviceConfig>& out, std::string& error);

} // namespace isp::devsim
