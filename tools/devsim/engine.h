#pragma once
// The device side of the link: one simulated device of a chosen device type code, its
// application firmware as far as the tool talks to it and its boot loader. The engine knows
// nothing of transports or clocks: a transport hands it the bytes that arrive (already garbled
// when the line settings of both ends differ), asks it to run its timers, and takes the bytes
// it sends, each tagged with the line setting in force and the earliest time it may leave.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "package/device_values.h"
#include "platform/serial.h"

namespace isp::devsim {

struct LineSetting {
  std::uint32_t baud = 115200;
  Parity parity = Parity::None;
  friend bool operator==(const LineSetting&, const LineSetting&) = default;
};

// What a byte looks like to a receiver whose line setting differs from the sender's.
std::uint8_t Garble(std::uint8_t b);

enum class IdLayout : std::uint8_t { LowerV, W, Y, V, Old };

// How the application firmware is switched into the boot loader.
enum class EntryKind : std::uint8_t {
  None,          // power cycle only
  Plain,         // entry (or switch) string alone
  WordLE,        // entry string, speed word low byte first
  SpeedWord,     // entry string and a speed word chosen by the line speed (low byte first)
  SpeedByte,     // entry string and one speed byte; the boot loader answers at bootBaud
  SpeedTable,    // entry string and a speed word, high byte first
  BusCard,       // address byte and command on a shared 4800 baud even-parity bus
  EntryAnnounce, // entry string, then the boot loader announces and takes a key
  Challenge,     // the application offers a challenge; the right answer starts the boot loader
  Hello,         // an opening string and its reply, then a checked entry string
  Service,       // the user runs service functions on the device (serviceEntry)
  Encrypted,     // an encrypted entry request, a token answered, the token echoed
};

// How the boot loader greets the tool once started.
enum class Greeting : std::uint8_t {
  Prompt,   // "?"
  Announce, // "????????", key request, confirmation, then "?"
  Pattern,  // "?", a fixed 16-byte block, then "?"
  Silent,   // nothing: bus expanders wait to be asked
  Ready,    // its ready text, repeated until the tool speaks (no start command needed)
};

// How bytes travel on the device's line.
enum class Framing : std::uint8_t {
  Plain,    // as they are
  AsciiHex, // hexadecimal text frames both ways
  Envelope, // envelopes from the tool, answers as they are
  Bus,      // addressed bus frames both ways
  Usb,      // whole messages in HID reports (SimHidSystem)
};

// What a device that finishes its update by itself does once it is done.
enum class AfterUpdate : std::uint8_t {
  None,     // restarts into its application at once
  Question, // "?" at 19200 from its boot loader
  Run,      // "run", then its application
  Ready,    // "rdy", then its boot loader announces as after a power cycle
  Reattach, // a USB device leaves the bus and comes back
  Install,  // a USB device leaves the bus at the restart and comes back in its loader
};

struct EntryProfile {
  EntryKind kind = EntryKind::None;
  LineSetting app{9600, Parity::None};  // where the application firmware listens
  std::string entry;                    // entry string (or bus command)
  std::string answer;                   // bus card answer
  std::string altEntry, altAnswer;      // bus card alternates
  std::vector<std::uint16_t> words;     // accepted speed words
  std::uint32_t bootBaud = 0;           // boot loader speed after entry; 0 = the entry speed
  std::uint32_t restartBaud = 19200;    // boot loader speed after power on
  Greeting greeting = Greeting::Prompt; // after entry
  std::uint32_t promptDelayMs = 150;    // from the entry to the greeting
  Greeting powerOnGreeting = Greeting::Prompt;
  bool rawEntry = false;              // the entry string comes outside the line framing
  bool reenumerates = false;          // a USB serial device: its port goes away and comes back
  bool memoryWrite = false;           // writes replace a block's bytes (no erase needed)
  bool challengeAfterService = false; // the challenge comes once service function 09 ran
  std::uint32_t serialBaud = 0;       // the application's serial number service (0: none)
  AfterUpdate afterUpdate = AfterUpdate::None;
  std::uint32_t afterUpdateBaud = 115200;
  std::uint32_t serviceBaud = 0; // boot loader speed after the service functions
};

// The profile our device of this type code uses; kind None for types without one here.
EntryProfile ProfileFor(std::uint16_t type);

// One byte on its way to the tool.
struct OutByte {
  std::uint8_t byte;
  std::uint32_t notBefore; // ms
  LineSetting setting;
  bool endOfMessage = false; // last byte of one answer (USB reports carry whole answers)
};

// What a transport (the pseudo-terminal, the in-process serial port) drives: one device, or
// several sharing one line (the expanders of an RS-485 bus).
class LinePeer {
public:
  virtual ~LinePeer() = default;
  // The line setting the device's UART is at now.
  virtual const LineSetting& line() const = 0;
  // A byte is about to arrive at this setting; false when it will read as garbage.
  virtual bool hears(const LineSetting& setting) = 0;
  // A byte arrived at time now (ms), as the device's UART read it.
  virtual void receive(std::uint8_t b, std::uint32_t now) = 0;
  // The transport is up at now: the device has been switched on for a while.
  virtual void connected(std::uint32_t now) { (void)now; }
  // Time of the next internal event, if any.
  virtual std::optional<std::uint32_t> nextTimer() const = 0;
  // Runs every internal event due at or before now.
  virtual void runTimers(std::uint32_t now) = 0;
  // Bytes waiting to be sent, oldest first; the transport pops them.
  virtual std::deque<OutByte>& output() = 0;
  // Power off and on.
  virtual void powerCycle(std::uint32_t now) = 0;
  // The user runs the service functions that start the boot loader (types entered that way).
  virtual void serviceEntry(std::uint32_t now) = 0;
  // How often a USB device has left the bus to come back as another device.
  virtual int reenumerations() const = 0;
  // The port hung up (Faults::ending); the transport closes it for good.
  virtual bool hungUp() const = 0;
  // The memory written out by --dump.
  virtual const std::vector<std::uint8_t>& memory() const = 0;
  // Blocks written so far (the line-time account of --line-time follows them).
  virtual int blocksWritten() const = 0;
};

struct Faults {
  std::uint32_t seed = 1;
  double lossRate = 0;        // each byte the device sends is lost with this probability
  double corruptRate = 0;     // ... or arrives with one bit flipped
  double inLossRate = 0;      // each byte the device receives is lost with this probability
  double dupRate = 0;         // each byte the device sends arrives twice with this probability
  double inDupRate = 0;       // each byte the device receives is read twice (serial lines)
  bool silent = false;        // the device never sends anything
  std::uint32_t lateMs = 0;   // every answer leaves this much later
  int failBlankChecks = 0;    // the first n blank checks report "-"
  int badReadbackBlock = -1;  // this block's check value reads wrong once after it was written
  int badWriteBlock = -1;     // the first write of this block stores one bit wrong (a weak cell)
  int deadBlock = -1;         // every write of this block stores one bit wrong (a worn-out cell)
  int withheldAcks = 0;       // the first n "+" acknowledgements of commands are not sent
  int stubbornProtection = 0; // the first n unprotect commands are acknowledged but ignored
  // At the n-th block written the device resets (brown-out, watchdog) with half of the block
  // stored, answers nothing and runs its application from whatever the memory holds.
  int resetAtWrite = 0;
  // At the n-th command of a phase the device falls silent for good (power lost, cable
  // pulled), or its port hangs up (adapter unplugged). Phases: entry (the first byte the
  // application hears), identify, version, erase, blank, write, verify, options, restart.
  enum class Ending : std::uint8_t { None, Silent, HangUp };
  Ending ending = Ending::None;
  std::string endingPhase;
  int endingAt = 1;
};

struct DeviceConfig {
  std::uint16_t type = 0;
  std::uint32_t format = 0x73C0;     // image length of the device's memory layout
  std::string loaderVersion = "500"; // three digits
  std::optional<IdLayout> idLayout;  // nothing: the type's own (W for 100, V for expanders, Y)
  std::uint16_t reportedCode = 0;    // 0: the type code
  std::array<std::uint8_t, 8> region{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::vector<std::uint8_t> memory; // image layout; empty = blank (all 0xFF)
  // Firmware the device may be given, whole images. The run writes only the program blocks, so
  // a firmware that starts knows its own version block, option values and block table from
  // here: the image whose program it holds lends its other bytes (see Engine::firmwareStarts).
  std::vector<std::vector<std::uint8_t>> knownImages;
  int language = -1;                   // >= 0 replaces the language byte of the version block
  std::uint32_t serialNumber = 104729; // kept by the devices with a serial number service
  std::uint32_t serialCheck = 0x5EC0A11Du;
  std::uint8_t cardAddress = 3;     // bus cards
  std::uint16_t busAddress = 0x012; // RS-485 expanders, 0..1023
  // An expander whose application takes the wake byte 0xA4 only in the first seconds after a
  // restart (0xF4), not while it runs: the tool finds it late.
  bool lateWake = false;
  // Wired without the line framing of its type: 94, 95 and 129 on a direct connection, 199
  // alone (no RS-485).
  bool plainLine = false;
  std::string messageKey{values::kDefaultMessageKey}; // of the encrypted entry exchange
  std::optional<EntryProfile> profile;                // replaces ProfileFor(type)
  bool startInBootLoader = false; // else the application runs (blank devices: boot loader)
  // Option registers.
  bool protectedMemory = false;          // read-out protection set
  std::vector<std::uint8_t> optionBytes; // empty: the values the memory's trailer asks for
  Faults faults;
  // A USB bridge (105) with the module it serves (100) behind it: at most one entry.
  std::vector<DeviceConfig> behind;
};

class Engine final : public LinePeer {
public:
  enum class Mode : std::uint8_t { App, Prompted, Announcing, AwaitConfirm, Pattern, Boot };

  explicit Engine(DeviceConfig config);

  // The line setting the device's UART is at now.
  const LineSetting& line() const override { return line_; }
  // A byte is about to arrive at this setting: an application that also serves its bus at
  // another speed follows the speed it hears. False when the byte will read as garbage.
  bool hears(const LineSetting& setting) override;
  Framing framing() const { return framing_; }
  // A byte arrived at time now (ms), as the device's UART read it.
  void receive(std::uint8_t b, std::uint32_t now) override;
  // A device with nothing to start sits in its boot loader, greeting as after power on.
  void connected(std::uint32_t now) override;
  // Time of the next internal event, if any.
  std::optional<std::uint32_t> nextTimer() const override;
  // Runs every internal event due at or before now.
  void runTimers(std::uint32_t now) override;
  // Bytes waiting to be sent, oldest first; the transport pops them.
  std::deque<OutByte>& output() override { return out_; }
  // Power off and on: the boot loader greets at its restart speed.
  void powerCycle(std::uint32_t now) override;
  // The user runs the service functions that start the boot loader (types entered that way).
  void serviceEntry(std::uint32_t now) override;
  // USB devices: one whole message as the HID reports carried it.
  void receiveMessage(const std::string& content, std::uint32_t now);
  // How often a USB device has left the bus to come back as another device (its boot loader).
  int reenumerations() const override { return reenumerations_; }
  // How long a USB device stays off the bus when it leaves.
  std::uint32_t usbAwayMs() const { return usbAwayMs_; }
  // The port hung up (Faults::ending); the transport closes it for good.
  bool hungUp() const override { return hungUp_; }

  // Inspection (tests, the memory dump).
  Mode mode() const { return mode_; }
  const std::vector<std::uint8_t>& memory() const override { return mem_; }
  // The module behind a bridge, if any.
  Engine* module() { return module_.get(); }
  const DeviceConfig& config() const { return cfg_; }
  bool scrambling() const { return scrambling_; }
  std::uint32_t scramblerState() const { return state_; }
  bool isProtected() const { return protected_; }
  const std::vector<std::uint8_t>& optionBytes() const { return options_; }
  int framesRejected() const { return rejected_; }
  int commandsDone() const { return commands_; }
  int keyExchanges() const { return keyExchanges_; }
  int restarts() const { return restarts_; }
  // Blocks written so far, each taking the device this long to store before it answers.
  int blocksWritten() const override { return blocksWritten_; }
  static constexpr std::uint32_t kBlockWriteMs = 2;
  bool defaultsRestored() const { return defaultsRestored_; }
  std::uint16_t timingWord() const { return timingWord_; }
  std::uint8_t cardAddress() const { return cfg_.cardAddress; }

private:
  void send(std::string_view bytes, std::uint32_t now, std::uint32_t delay = 0);
  void sendByte(std::uint8_t b, std::uint32_t now, std::uint32_t delay = 0);
  void ack(std::uint32_t now, std::uint32_t delay = 0);
  void at(std::uint32_t t, int event);
  void greetUntilCommand(bool on);
  void fire(int event, std::uint32_t now);
  void enterBootLoader(std::uint32_t now, LineSetting setting, Greeting greeting,
                       std::uint32_t delay);
  void startApp(std::uint32_t now);
  // The application runs on the memory as it is; a blank device stays in its boot loader.
  void runApplication(std::uint32_t now);
  void resetMidWrite(std::uint32_t now);
  // Option registers: the given values, else those the memory layout starts with.
  void setUpRegisters(std::vector<std::uint8_t> given);
  // An old type-40 loader replacing itself (see kModuleLoaderType).
  bool writesItsLoader() const;
  void startOnModule();
  void leaveModule();
  // A newly written firmware starts: it carries its version (the parts of its image the run
  // does not write) with it.
  void firmwareStarts();

  void heard(std::uint8_t b, std::uint32_t now); // one byte as the UART hands it on
  void process(std::uint8_t b, std::uint32_t now);
  void asciiHexIn(std::uint8_t b, std::uint32_t now);
  void envelopeIn(std::uint8_t b, std::uint32_t now);
  void busIn(std::uint8_t b, std::uint32_t now);
  void busPayload(const std::string& payload, bool broadcast, std::uint32_t now);
  std::string asciiHexFrame(std::string_view data) const;
  std::string busFrame(std::string_view data) const;
  void appByte(std::uint8_t b, std::uint32_t now);
  void usbAppMessage(const std::string& m, std::uint32_t now);
  static std::uint16_t setMate(std::uint16_t type);
  std::size_t usbCommandLength(const std::string& m) const;
  void encryptedByte(std::uint8_t b, std::uint32_t now);
  void serialByte(std::uint8_t b, std::uint32_t now);
  void sendEncrypted(const std::string& payload, std::uint32_t now);
  bool tailIs(std::string_view pattern) const;
  void frameToken(std::uint8_t b, std::uint32_t now);
  void frameDone(std::uint32_t now);
  bool decode(const std::vector<std::uint8_t>& raw, bool scrambled, std::string& message);
  void command(const std::string& m, std::uint32_t now);
  // Counts the command's phase; true when the configured ending came with it.
  bool endsHere(std::string_view phase);
  std::string_view phaseOf(const std::string& m) const;
  void keyRequest(const std::string& m, std::uint32_t now);
  void optionCommand(const std::string& m, std::uint32_t now);
  void blockQuery(const std::string& m, std::uint32_t now);
  void writeBlock(const std::string& m, std::uint32_t now);

  std::uint8_t unscramble(std::uint8_t b);
  void advanceState(std::uint8_t plain);
  std::uint32_t blockValue(std::uint32_t n) const;
  bool blockFromQuery(const std::string& addr, std::uint32_t& n) const;
  bool addressFromWrite(const std::string& addr, std::uint32_t& a) const;
  std::string versionText() const;
  std::string idAnswer();
  bool newLetters() const { return cfg_.loaderVersion >= "500"; }
  bool needsUnlock() const;
  std::string_view readyText() const;
  std::uint32_t group() const;
  bool blank() const;
  double chance();

  DeviceConfig cfg_;
  EntryProfile profile_;
  std::vector<std::uint8_t> mem_;
  Mode mode_ = Mode::App;
  std::uint32_t usbAwayMs_ = 1500;
  std::unique_ptr<Engine> module_;
  LineSetting line_;
  std::deque<OutByte> out_;
  std::multimap<std::uint32_t, int> timers_;
  std::mt19937 rng_;

  Framing framing_ = Framing::Plain;
  std::string wire_;    // framed input being collected
  std::string rawTail_; // last bytes as they came off the line
  bool greetingSilent_ = false;
  bool greetingReady_ = false;
  bool promptRepeats_ = false;
  // With nothing to start, the loader greets until it is given a command, whatever else it hears.
  bool greetsUntilCommand_ = false;
  int commandsAtGreeting_ = 0;
  std::string tail_; // last bytes received, for the raw patterns
  // Command frame decoder.
  bool zeroPending_ = false;
  bool inFrame_ = false;
  std::vector<std::uint8_t> frame_;

  bool scrambling_ = false;
  std::uint32_t state_ = 0;
  std::uint32_t keyCandidate_ = 0;

  // Boot loader state.
  std::uint16_t timingWord_ = 0;
  int unlockStage_ = 0;
  bool protected_ = false;
  std::vector<std::uint8_t> options_;
  int optFlashKey_ = 0, optOptionKey_ = 0; // progress of the "1" unlock writes
  bool optUnlocked_ = false;
  int blank_ = 0; // dots left in a running blank check
  bool blankOk_ = true;
  std::map<std::uint32_t, bool> readbackArmed_;
  bool badWriteDone_ = false;
  int blocksWritten_ = 0;              // counts towards Faults::resetAtWrite
  std::vector<std::uint8_t> received_; // an update on its way in (devices that install it)
  std::uint32_t regionKey_ = 0;
  LineSetting pendingLine_;
  int withheld_ = 0;
  int stubborn_ = 0;
  int blankFails_ = 0;
  bool region8000Unlocked_ = false;
  std::string announceKey_;
  std::array<std::uint8_t, 8> challenge_{};
  std::uint32_t challengeSince_ = 0; // when the challenge was drawn (0: none yet)
  // Encrypted message being read: state as the exchange counts it, length, body.
  int encState_ = 0;
  std::size_t encLength_ = 0;
  std::string encBody_;
  std::string token_; // answered to the entry request, expected back

  // The device memory while an old loader writes its successor into its module.
  struct Aside {
    std::uint32_t format;
    std::vector<std::uint8_t> memory;
    std::vector<std::uint8_t> options;
    bool protectedMemory;
  };
  std::optional<Aside> deviceAside_;

  bool hungUp_ = false, wroteBlock_ = false;
  std::map<std::string, int, std::less<>> phaseCounts_;
  int rejected_ = 0, commands_ = 0, keyExchanges_ = 0, restarts_ = 0, reenumerations_ = 0;
  bool defaultsRestored_ = false;
  std::string appLine_;    // default-settings line being read
  std::string serialLine_; // serial number command being read
  bool heard_ = false;     // the tool spoke to the boot loader since it started
  bool wrote_ = false;     // a block was written since the boot loader started
  int announceLeft_ = 0;
  std::uint32_t appRestart_ = 0; // when the expander application last restarted (0: not)
  bool appRestarting_ = false;
};

} // namespace isp::devsim
