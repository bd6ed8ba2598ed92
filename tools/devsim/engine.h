#pragma once
// The device side of the link: one simulated device of a chosen device type code, its
// application firmware as far as the tool talks to it and its boot loader. The engine knows
// nothing of transports or clocks: a transport hands it the bytes that arrive (already garbled
// when the line settings of both ends differ), asks it to run its timers, and takes the bytes
// it sends, each tagged with the line setting in force and the earliest time it may leave.
//
// One class, its rooms in files of their own: engine.cpp (the core: bytes in and out, timers),
// power.cpp (power, restarts, the application starting, what a device does after its update),
// application.cpp (the application firmware: entries, default settings, serial number),
// boot_loader.cpp (the command set), bus_side.cpp (the RS-485 expanders), usb_side.cpp (HID
// messages), faults.cpp (fault injection) and cell_module.cpp (type 40's module); the
// tables and codecs they use are in profiles.*, memory_map.*, option_registers.*,
// command_frames.*, line_framing.* and encrypted_entry.*.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tools/devsim/cell_module.h"
#include "tools/devsim/command_frames.h"
#include "tools/devsim/device_config.h"
#include "tools/devsim/encrypted_entry.h"
#include "tools/devsim/faults.h"
#include "tools/devsim/line_framing.h"
#include "tools/devsim/line_peer.h"
#include "tools/devsim/option_registers.h"
#include "tools/devsim/profiles.h"

namespace isp::devsim {

class Engine final : public LinePeer {
public:
  enum class Mode : std::uint8_t { App, Prompted, Announcing, AwaitConfirm, Pattern, Boot };

  explicit Engine(DeviceConfig config);

  // The line setting the device's UART is at now.
  const LineSetting& line() const override { return line_; }
  // A byte is about to arrive at this setting: an application that also serves its bus at
  // another speed follows the speed it hears. False when the byte will read as garbage.
  bool hears(const LineSetting& setting) override;
  Framing framing() const { return framing_.kind(); }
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
  // The device memory (also while an old type-40 loader works on its module).
  const std::vector<std::uint8_t>& memory() const override {
    return deviceAside_ ? deviceAside_->memory : mem_;
  }
  // Type 40's cellular module.
  const std::vector<std::uint8_t>& cellModule() const { return deviceAside_ ? mem_ : cell_.memory; }
  // The version digits the boot loader in charge reports.
  std::string loaderVersion() const;
  // The module behind a bridge, if any.
  Engine* module() { return module_.get(); }
  const DeviceConfig& config() const { return cfg_; }
  bool scrambling() const { return frames_.scrambling(); }
  std::uint32_t scramblerState() const { return frames_.state(); }
  bool isProtected() const { return registers_.isProtected(); }
  const std::vector<std::uint8_t>& optionBytes() const { return registers_.bytes(); }
  int framesRejected() const { return rejected_; }
  int commandsDone() const { return commands_; }
  int keyExchanges() const { return keyExchanges_; }
  int restarts() const { return restarts_; }
  // Erase commands carried out: each programming attempt erases once.
  int erases() const { return erases_; }
  // Blocks written so far, each taking the device this long to store before it answers.
  int blocksWritten() const override { return blocksWritten_; }
  static constexpr std::uint32_t kBlockWriteMs = 2;
  bool defaultsRestored() const { return defaultsRestored_; }
  std::uint16_t timingWord() const { return timingWord_; }
  std::uint8_t cardAddress() const { return cfg_.cardAddress; }

private:
  // engine.cpp: bytes out, timers, bytes in.
  void send(std::string_view bytes, std::uint32_t now, std::uint32_t delay = 0);
  void sendByte(std::uint8_t b, std::uint32_t now, std::uint32_t delay = 0);
  void ack(std::uint32_t now, std::uint32_t delay = 0);
  void at(std::uint32_t t, int event);
  void drop(int event); // the pending timers of this event
  void fire(int event, std::uint32_t now);
  void heard(std::uint8_t b, std::uint32_t now); // one byte as the UART hands it on
  void process(std::uint8_t b, std::uint32_t now);
  bool tailIs(std::string_view pattern) const;
  bool blank() const;

  // power.cpp
  void enterBootLoader(std::uint32_t now, LineSetting setting, Greeting greeting,
                       std::uint32_t delay);
  void greetUntilCommand(bool on);
  void greet(std::uint32_t now);
  void startApp(std::uint32_t now);
  // The application runs on the memory as it is; a blank device stays in its boot loader.
  void runApplication(std::uint32_t now);
  // A newly written firmware starts: it carries its version (the parts of its image the run
  // does not write) with it.
  void firmwareStarts();
  void finishUpdate(std::uint32_t now);
  void resetMidWrite(std::uint32_t now);

  // application.cpp
  void appByte(std::uint8_t b, std::uint32_t now);
  bool takesEntry();
  void serialByte(std::uint8_t b, std::uint32_t now);
  void encryptedByte(std::uint8_t b, std::uint32_t now);
  void offerChallenge(std::uint32_t now);

  // bus_side.cpp
  void busPayload(const std::string& payload, bool broadcast, std::uint32_t now);

  // usb_side.cpp
  void usbAppMessage(const std::string& m, std::uint32_t now);
  static std::uint16_t setMate(std::uint16_t type);
  std::size_t usbCommandLength(const std::string& m) const;

  // boot_loader.cpp
  void frameDone(std::uint32_t now);
  void command(const std::string& m, std::uint32_t now);
  bool linkCommand(const std::string& m, std::uint32_t now);
  bool unlockCommand(const std::string& m, std::uint32_t now);
  bool memoryCommand(const std::string& m, std::uint32_t now);
  void versionAnswer(std::uint32_t now);
  void regionWrite(const std::string& m, std::uint32_t now);
  void blockQuery(const std::string& m, std::uint32_t now);
  void writeBlock(const std::string& m, std::uint32_t now);
  void restartCommand(std::uint32_t now);
  void optionCommand(const std::string& m, std::uint32_t now);
  std::string versionText() const;
  std::string idAnswer();
  bool newLetters() const { return loaderVersion() >= "500"; }
  bool eraseLocked() const;

  // faults.cpp
  void transmit(const std::string& line, std::uint32_t when);
  // Counts the command's phase; true when the configured ending came with it.
  bool endsHere(std::string_view phase);
  std::string_view phaseOf(const std::string& m) const;
  bool ignoresUnprotect();
  double chance();

  // cell_module.cpp: an old type-40 loader replacing itself (see CellModule).
  bool writesItsLoader() const;
  void startOnModule();
  void leaveModule(bool restartedByTool = false);
  // power.cpp: the restart the tool commanded; the module's new loader greeting after it.
  void restarted(std::uint32_t now);

  DeviceConfig cfg_;
  EntryProfile profile_;
  LineFraming framing_;
  std::vector<std::uint8_t> mem_;
  OptionRegisters registers_;
  Mode mode_ = Mode::App;
  std::uint32_t usbAwayMs_ = 1500;
  std::unique_ptr<Engine> module_;
  LineSetting line_;
  std::deque<OutByte> out_;
  std::multimap<std::uint32_t, int> timers_;
  std::mt19937 rng_;
  FaultCounters faultsSeen_;

  // What came off the line: the last bytes before the framing (raw) and after it.
  std::string rawTail_, tail_;
  CommandFrames frames_;

  // The boot loader's greeting.
  LineSetting pendingLine_;
  bool greetingSilent_ = false;
  bool greetingReady_ = false;
  bool promptRepeats_ = false;
  // With nothing to start, the loader greets until it is given a command, whatever else it hears.
  bool greetsUntilCommand_ = false;
  int commandsAtGreeting_ = 0;
  int announceLeft_ = 0;
  bool heard_ = false; // the tool spoke to the boot loader since it started

  // The boot loader at work.
  std::uint16_t timingWord_ = 0;
  int unlockStage_ = 0;
  std::string seededKey_; // the "(" of the seeded erase unlock, answered by "T"
  int blankDots_ = 0;     // dots left in a running blank check
  bool blankOk_ = true;
  std::uint32_t regionKey_ = 0;
  bool wrote_ = false;                 // a block was written since the boot loader started
  bool wroteBlock_ = false;            // ... ever
  int blocksWritten_ = 0;              // counts towards Faults::resetAtWrite
  std::vector<std::uint8_t> received_; // an update on its way in (devices that install it)

  // The application.
  std::string appLine_;    // default-settings line being read
  std::string serialLine_; // serial number command being read
  bool defaultsRestored_ = false;
  std::array<std::uint8_t, 8> challenge_{};
  std::uint32_t challengeSince_ = 0; // when the challenge was drawn (0: none yet)
  EncryptedMessages encrypted_;
  std::string token_;            // answered to the entry request, expected back
  std::uint32_t appRestart_ = 0; // when the expander application last restarted (0: not)
  bool appRestarting_ = false;
  // An expander's boot loader that the wake byte started and the tool has not yet talked to:
  // it goes back to its application at wakeUntil_.
  bool waiting_ = false;
  std::uint32_t wakeUntil_ = 0;
  void waitForTool(std::uint32_t now);
  void wakeOver(std::uint32_t now);

  CellModule cell_;
  // The device memory while an old loader writes its successor into its module.
  struct Aside {
    std::uint32_t format;
    std::vector<std::uint8_t> memory;
    OptionRegisters registers;
  };
  std::optional<Aside> deviceAside_;

  bool hungUp_ = false;
  int rejected_ = 0, commands_ = 0, keyExchanges_ = 0, restarts_ = 0, reenumerations_ = 0;
  int erases_ = 0;
};

} // namespace isp::devsim
