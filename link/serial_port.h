#pragma once
// The one serial port of the tool: the list of ports the user picks from (a toolkit-free model
// that the port dialog shows) and the driver that the link layer reads and writes through.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "package/ispstd.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/serial.h"

namespace isp {

// The longest sleep of a wait with nothing to read (ms), where the event loop wakes on input:
// a device that answers is read at once, and a silent one costs a few wake-ups a second.
inline constexpr std::uint32_t kQuietSliceMs = 20;

class SerialPort {
public:
  static constexpr int kMaxPorts = 255; // entry 0 is "no port"
  static constexpr std::size_t kOutputSize = 1024;

  // One radio entry of the port list; a front end draws it where the geometry says.
  struct Entry {
    std::string caption; // with "&" before the accelerator character
    int left = 0, top = 0, width = 0, height = 0;
    bool enabled = true;
    std::string device; // what the name leads to (an alias's target), else empty
    std::string why;    // why the port did not open at the last scan; empty when it did
  };

  SerialPort(SerialSystem& system, Clock& clock, EventLoop& events);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // --- port list -------------------------------------------------------------------------
  // Rebuilds the entries from the system's port list: sorted (COM numbers numerically), at
  // most 255, accelerators from the digit pool 1..9,0. The names a person might give that do
  // not open now (an alias whose device is gone) follow as disabled entries without an
  // accelerator, beyond portCount(), so that they can never be chosen. Empties the chosen port
  // and selects entry 0. left/top/step all 0 use the defaults 8, 8, 17. The click handler set at
  // this moment is the one run after every entry click.
  void LXinit(int left = 0, int top = 0, int step = 0, bool accelerators = true);
  // True when the system lists a port of exactly this name.
  bool PortExists(const Text& name);
  // noScan: enable every entry; otherwise enable only ports that open at 115200 baud.
  void CheckAvail(bool noScan);
  void LXdisable();

  // Index 0 = "no port"; 1 to portCount() the ports; then the names that cannot open.
  const std::vector<Entry>& entries() const { return entries_; }
  int portCount() const { return portCount_; }
  const Text& portName(int i) const { return names_.at(static_cast<std::size_t>(i)); }
  int selectedEntry() const { return selected_; }
  // Selects entry i (as a user click would) and runs the entry click handling.
  void selectEntry(int i);
  // The handler the host assigns before LXinit (the port dialog's LXRSClick).
  void setClickHandler(std::function<void()> handler) { clickHandler_ = std::move(handler); }
  // The port RSinit opens; empty for none. Set by clicks, the command line and the run's end.
  const Text& chosenPort() const { return chosen_; }
  void setChosenPort(const Text& name) { chosen_ = name; }
  // Component size after LXinit with defaults.
  int width() const { return width_; }
  int height() const { return height_; }

  // --- driver ----------------------------------------------------------------------------
  // Opens the chosen port at 115200/divisor baud, parity 'E'/'e' even, 'O'/'o' odd, else
  // none, then raises DTR and RTS. Unsent output is discarded first.
  bool RSinit(std::uint16_t divisor, char parity);
  void RSdone();
  // One waiting byte; false at once when none is waiting or the port is closed.
  bool RSread(std::uint8_t& byte);
  // Appends to the output buffer, writing it out first whenever it is full.
  void RSadd(std::string_view bytes);
  void RSadd(std::uint8_t byte);
  // Writes the output buffer in one call and empties it.
  void RSflush();
  void RSwrite(std::string_view bytes);
  // Reads and discards input for ms milliseconds (16-bit clock arithmetic).
  void RSclear(std::uint16_t ms);
  bool RSgetCTS();
  void RSsetDTR();
  void RSclrDTR();
  void RSsetRTS();
  void RSclrRTS();
  // Closes any open port, then opens name with DTR and RTS low.
  bool OpenPort(const Text& name, std::uint16_t divisor, char parity);

  bool isOpen() const { return line_ != nullptr; }
  std::size_t outputCount() const { return outCount_; }
  // False once a write on the open port failed (a vanished adapter, say); reset by opening.
  bool lineFailed() const { return failed_; }
  // The open port's device or adapter went away; false while no port is open.
  bool hungUp() const { return line_ != nullptr && (failed_ || line_->hungUp()); }
  // Whether a byte arrived since the last call (the run clock's silence watch reads it).
  bool takeInputSeen() {
    const bool seen = inputSeen_;
    inputSeen_ = false;
    return seen;
  }
  // 115200 / divisor; divisor 0 counts as 1.
  static std::uint32_t BaudOf(std::uint16_t divisor);
  static Parity ParityOf(char parity);
  // The sort order of LXinit: true when a sorts strictly after b.
  static bool PortNameGreater(const std::string& a, const std::string& b);

  // Waits without spinning when nothing has arrived: sleeps in the event loop on the port.
  void idle(std::uint32_t maxMs);

private:
  void entryClicked();
  // The names of the system's survey: device paths for the listed ports, and the others as
  // disabled entries with the reason they do not open.
  void addSurveyed(int left, int top, int step);
  void settlePause();
  void watch();
  void unwatch();
  void forgetVanished();

  SerialSystem& system_;
  Clock& clock_;
  EventLoop& events_;

  std::vector<Entry> entries_;
  std::vector<Text> names_{Text()}; // names_[0] unused
  int portCount_ = 0;
  int selected_ = 0;
  Text chosen_;
  std::function<void()> clickHandler_;
  std::function<void()> savedClickHandler_;
  int width_ = 98, height_ = 124;

  std::unique_ptr<SerialLine> line_;
  WaitHandle watched_;
  bool failed_ = false;
  bool inputSeen_ = false;
  std::uint8_t out_[kOutputSize] = {};
  std::size_t outCount_ = 0;
};

} // namespace isp
