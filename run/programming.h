#pragma once
// The programming run: the Program command, one run for the current program of the packages
// (Programowanie) and its phases, from the link choice to the result code. Everything runs on
// the calling thread; every wait ticks the link's run clock, so the Stop command and the
// keep-alive timer act while the run waits.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "devices/context.h"
#include "devices/expanders.h"
#include "devices/run_state.h"
#include "link/usb_controller.h"
#include "package/image.h"
#include "package/settings.h"
#include "platform/platform.h"
#include "ui/expander_choice.h"

namespace isp {

class Link;
struct LinkTarget;
class PortDialog;
class SerialPort;
class StatusPanel;

// What the run asks of the main window.
class RunHost {
public:
  virtual ~RunHost() = default;
  virtual void AllDisable(bool lockAll) = 0;
  virtual void AllEnable(bool bringToFront) = 0;
  virtual bool serviceMode() = 0;
  // "&Manual program select", ticked by the user; the run unticks it when the port dialog is
  // cancelled.
  virtual bool& manualProgramSelect() = 0;
  // The program was chosen by hand: the Info button and the program choice box stay hidden.
  virtual void programChosen() = 0;
  virtual void setStatusBarPort(const std::string& text) = 0;
  // Enables the application window and brings it to the front (before a question).
  virtual void bringToFront() = 0;
  virtual void setInputEnabled(bool on) = 0;
  // The window's USB device list, where the technician double-clicks the device to use; a
  // front end without one (the terminal) is asked with a choice instead.
  virtual bool showsUsbList() const { return false; }
  virtual void showUsbList(bool /*on*/) {}
};

// Everything a run reaches; the session owns all of it.
struct RunContext {
  Platform& platform;
  const Settings& settings;
  ImageStore& images;
  const LoadEnvironment& loadEnv;
  SerialPort& port;
  Link& link;
  LinkTarget& target;
  StatusPanel& panel;
  RunState& state;
  PortDialog& portDialog;
  RunHost& host;
  UsbController& usb;
  const std::vector<std::string>& args; // command-line arguments, program name excluded
  std::string executableDir;            // where the address file is looked for
};

// The closing lines of a run that left a device erased and not written again: what it means,
// and what to do (an unattended run listens for such a device; at the bench Restart is ticked).
inline constexpr const char* kWithoutProgramLine =
    "The device holds no working program now; it waits in its boot loader.";
inline constexpr const char* kWithoutProgramUnattended =
    "Switch it off and on, then run the same command again: that run finishes it.";
inline constexpr const char* kWithoutProgramAtTheBench =
    "Program it again with Restart ticked and switch it off and on when asked.";
inline constexpr const char* kWithoutProgramAgain =
    "Switch it off and on (or unplug it and plug it in), then program it again.";

// The line of a wait for a device to start its boot loader, and the instruction shown above it:
// what to do, and how long the wait lasts (silenceMs: it ends after so long without a byte
// from the device; 0: until Stop).
inline constexpr std::string_view kWaitingForIspMode = "Waiting for ISP mode";
std::string WaitingInstruction(std::uint32_t silenceMs);

// Tries of the device version read ("W", or "L" for the oldest images) before the run gives up.
inline constexpr int kVersionReadTries = 8;
// An entry exchange that would wait for the device until the user stops (a reply among other
// output, a challenge) gives up after this long when nobody can press Stop (ms).
inline constexpr std::uint32_t kUnattendedEntryMs = 30000;
// How long an unattended run listens for a device that waits in its boot loader, greeting at
// its power-on speed, after its entry string found no prompt (ms).
inline constexpr std::uint32_t kBootLoaderListenMs = 3000;

// What a presence check found on the port (Programmer::checkPresence).
enum class Presence : std::uint8_t {
  Answered,   // a device answered: its boot loader was reached, and the device restarted again
  Silent,     // nothing answered
  PortGone,   // the port did not open, or hung up
  FoundByRun, // its boot loader is reached only by switching the device on or by a person's
              // part in the entry: only a run finds it
  NotOne,     // expanders on a bus: a run updates them all; no program to check with
};
struct PresenceCheck {
  Presence presence = Presence::Silent;
  // The USB devices of the type plugged in, each by its serial number (its node when it has
  // none); empty for a serial line.
  std::vector<std::string> identities;
};
// What a presence check looks for.
enum class PresenceLook : std::uint8_t {
  // The next device, in whatever state it is: found, it is restarted so that its run enters it.
  Arrival,
  // The device just run, still on the fixture: a boot loader reached by the start command (a
  // failed run, a device that finished its update by itself) is left as it was.
  Stay,
  // As Stay, for a device whose run failed: its boot loader may wait at any speed the run
  // reached, so each line speed is knocked at too.
  StayFailed,
};
// A presence check listens this long for a boot loader's greeting after the entry found
// nothing (ms): a device without a program greets every 500 ms.
inline constexpr std::uint32_t kPresenceListenMs = 1000;
// After a presence check restarted a device, its application gets this long to start (ms).
inline constexpr std::uint32_t kPresenceSettleMs = 500;

// The packages hold a program for a device that is not found by trying one handshake after
// the other: a run that found nothing does not go on with the next program.
bool SpecialProgramPresent(const PresentFlags& present);

class Programmer {
public:
  explicit Programmer(RunContext& ctx);

  // The Program command: runs Programowanie for one program after the other while the device
  // did not reach ISP mode.
  void IprogramClick();
  // The Stop command: ends the current wait; the run notices at its next poll.
  void IstopClick();
  // One run for the current package number.
  void Programowanie();

  // A Program command is under way (its waits process events, Stop among them).
  bool running() const { return running_; }

  // The run asked the application to end (automatic and full-auto modes).
  bool terminateRequested() const { return terminate_; }

  // The attached USB device was unplugged, or failed as gone: the run ends as on Stop.
  void usbUnplugged();

  // Whether a device is on the chosen port (or a USB device of the type is plugged in),
  // without changing it: the entry of the packages' programs as an unattended run makes it,
  // the ready answer and the key exchange, then the restart command and the port closed again.
  // A boot loader that waits silently (the tool spoke while it was starting, or a run failed)
  // is reached by the start command at its own speed. Stop ends it (Silent).
  PresenceCheck checkPresence(PresenceLook look);

private:
  // The speeds a run of this type may have left its boot loader at.
  std::vector<std::uint8_t> raisedDivisors() const;

  enum class Next : std::uint8_t {
    DeviceCycle,
    Attempt,
    OpenPort,
    Entry,
    Ready,
    Checks,
    Programming,
    Finishing,
    EndCycle,
    End
  };

  // Phases; each returns where the run goes next.
  Next attemptStart();
  Next openPort();
  Next entry();
  Next readyAndIdentify();
  bool listenForBootLoader();
  Next checks();
  Next programming();
  Next finishing();
  Next followUpWait();
  Next endCycle();
  // The USB device of the run: the list's only one, the one the command line names, or the
  // user's pick; false ends the run, with its result and word set.
  bool selectUsbDevice();
  bool usbSelectionFailed(RunEnd end);
  bool usbOpenFailed();
  // Attaches entry i, trying again while a device that just arrived settles.
  bool attachSettled(std::size_t i);

  // Expanders on the RS-485 bus (expander_phase.cpp).
  bool expanderFamily() const;
  // An expander of the bus is being updated (the walk over the ticked addresses).
  bool walkingExpanders() const { return c_.state.expanderIndex < 1024; }
  // More than one expander is to be updated: the questions offer Yes to all.
  bool severalExpanders() const;
  // Selects the next ticked address (the search and the choice first); false when none is left
  // or the stop flag is set.
  bool nextExpander();
  bool chooseExpanders();
  void expanderHeader();
  void expanderSummary();
  void reportLineEnd();
  void reportWithoutProgram();

  // Pieces.
  bool chooseProgram();
  bool chooseCardAddress();
  bool cancelled();
  void runEntryScript(std::uint16_t family, std::uint16_t type);
  bool waitPrompt(std::uint32_t limit, bool soft, std::uint8_t* last = nullptr);
  // Entries with loops or exchanges of their own (entry_phase.cpp, wake_up.cpp). The bool ones
  // say whether the script goes on.
  void nextAttempt(const std::string& what, const std::string& why);
  void hello(std::uint16_t type);
  bool sixTries(std::uint16_t type);
  bool encryptedEntry();
  void announceAfterOwnEntry();
  void reenumerate(std::uint16_t type);
  void wakeUpBlock(std::uint16_t type);
  // USB HID entries (usb_entry.cpp).
  void usbStart();
  void usbSwitch(std::uint16_t type);
  void usbNetwork(std::uint16_t type);
  std::string usbSwitchFrame(std::uint16_t type) const;
  // 100: the start frame, then framed HID mode and a clean input buffer.
  void startModule();
  // The identification query; status "ok" when the device answered.
  bool usbIdentified(std::uint8_t attempts = 9, std::uint8_t streak = 3);
  // Waits until the device has left since departuresBefore and is attached again; false, with
  // the stop flag raised, when it is not back in time (or back but its node does not open).
  bool awaitUsb(std::uint32_t limit, int departuresBefore);
  // Collects received text until it ends with text; false after limit ms or on the stop flag.
  bool waitText(std::string_view text, std::uint32_t limit);
  void challenge(std::uint16_t type);
  // A bound for the waits that have none, in the automatic modes (0 otherwise).
  std::uint32_t unattendedBound() const;
  bool waitByte(std::uint32_t limit, std::uint8_t& b);
  void pause(std::uint32_t ms);
  // Up to n bytes within limit ms (until fewer than 200 ms remain); inTime: time was left.
  struct Collected {
    std::vector<std::uint8_t> bytes;
    bool inTime = false;
  };
  Collected collect(std::size_t n, std::uint32_t limit);
  std::string entryString(std::uint16_t type) const;
  void sendEntryWord(const std::string& entry, std::uint16_t word, std::uint16_t pauseMs);
  bool readDeviceVersion();
  bool regionParameters();
  bool languagePermission(bool typePair);
  void restoreDefaults();
  void showSuccess();
  bool serialNumber();
  void setResult(int code);
  void setResultWithRegion(int code);
  void requestTerminate();
  // The image of the current program, or of the given type of a firmware set.
  void loadImage(std::uint16_t code = 0);
  std::uint16_t type() const;
  std::uint16_t family() const;
  std::uint32_t format() const;

  // Device operations.
  void exchangeKey();
  void restartDevice();
  void sendConfirmed(const Text& command, bool longWaits = false);
  void timingWord(std::uint16_t value);
  void drainLine();
  void wake();
  bool queryLoaderId(Text& answer, std::uint16_t& code);
  bool readRegion();
  bool deviceRestoreDefaults();
  bool compareMemory(bool verify, const Text& line);
  int checkOptionRegisters(bool fix);
  void enterByProcedure();

  RunContext& c_;
  DeviceContext dev_;
  bool terminate_ = false;
  bool running_ = false;
  bool endProgramAfterRun_ = false;
  bool entryGaveUp_ = false;
  bool entryToRestart_ = false;        // the entry found no device to enter: restart it and end
  bool listenedForBootLoader_ = false; // this run already listened for a waiting boot loader
  std::uint32_t listenMs_ = kBootLoaderListenMs; // how long that listening hears nothing
  bool restartByListening_ = false; // restart mode is on because that listening found it
  bool imageLoadMarked_ = true;     // the attempt loads the program's image (else it keeps one)
  bool usbUnplugged_ = false;       // the attached USB device went away unasked
  int usbDeparturesAtRestart_ = 0;  // the USB device's leaves before its restart after update
  std::uint16_t entryWord_ = 0;
  int attempts_ = 0;
  RunEnd attemptEnd_ = RunEnd::None; // why the last programming attempt failed
  std::string attemptFailure_;       // and where
  bool delayedSuccess_ = false;
  bool successShown_ = false;
  bool defaultsFailed_ = false; // default settings were asked for and not restored
  bool optionsRestart_ = false; // the option registers asked the device to restart
  Text loaderAnswer_;
  Text deviceVersion_;
  std::uint16_t deviceCode_ = 0;
  std::uint8_t deviceLanguage_ = 255;
  bool deviceClock_ = false;
  std::array<std::uint8_t, 64> deviceBlock_{}; // the device's version answer
  bool deviceBlockRead_ = false;
  ExpanderTable expanders_;                      // what the bus search found, by address
  std::optional<ExpanderChoice> expanderChoice_; // the dialog's list, read by the summary
  bool expandersDone_ = false;                   // no ticked address left
  int walkAddress_ = -1;                         // the expander whose device cycle runs
};

} // namespace isp
