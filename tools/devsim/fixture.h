#pragma once
// A production fixture with room for one device: devices are put on and taken off, each a new
// device of the configured kind with a serial number of its own, switched on as it is put on.
// With nothing on it the line is dead: what the tool sends is lost and nothing answers. The
// adapter (the port) stays, as on a bench whose cable stays plugged in.
//
// isp-devsim --fixture reads the commands of Command() from its standard input.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tools/devsim/engine.h"

namespace isp::devsim {

class Fixture final : public LinePeer {
public:
  // kind: what every device put on is, its memory included.
  explicit Fixture(DeviceConfig kind);

  enum class Put : std::uint8_t {
    Sound,   // holds the configured firmware and programs well
    Failing, // one block of its memory never stores right: every write of it fails
    Blank,   // holds no program: its boot loader greets until it is given a command
  };
  // Puts a new device on at now; its number (1 for the first). code: the device code its boot
  // loader reports instead of the kind's (a device of another type put on by mistake); 0: the
  // kind's.
  int putOn(std::uint32_t now, Put how = Put::Sound, std::uint16_t code = 0);
  // Takes the device off; false when there was none.
  bool takeOff();
  // The device on the fixture, or null.
  Engine* device() { return device_.get(); }
  int number() const { return number_; }
  std::uint32_t serialNumber() const;

  // One command line: "on", "on failing", "on blank", "on code=N", "off", "status". The reply
  // line names
  // the device and what was done to it ("on 2 serial=104730", "off 2 serial=104730 erases=1
  // blocks=50", "status none"), or says what is wrong with the command.
  std::string command(std::string_view line, std::uint32_t now);

  const LineSetting& line() const override;
  bool hears(const LineSetting& setting) override;
  void receive(std::uint8_t b, std::uint32_t now) override;
  void connected(std::uint32_t now) override;
  std::optional<std::uint32_t> nextTimer() const override;
  void runTimers(std::uint32_t now) override;
  std::deque<OutByte>& output() override;
  void powerCycle(std::uint32_t now) override;
  void serviceEntry(std::uint32_t now) override;
  int reenumerations() const override;
  bool hungUp() const override;
  const std::vector<std::uint8_t>& memory() const override;
  int blocksWritten() const override;

private:
  std::string describe() const;

  DeviceConfig kind_;
  std::unique_ptr<Engine> device_;
  int number_ = 0;
  // What earlier devices counted, so that a transport comparing counts sees no change when one
  // device leaves and the next comes.
  int reenumerationsBefore_ = 0;
  int blocksBefore_ = 0;
  LineSetting idle_;
  std::deque<OutByte> none_;
  std::vector<std::uint8_t> noMemory_;
};

} // namespace isp::devsim
