/*
 * Keeps one line endpoint alive while the simulated devices behind it come and go. Putting a
 * device on builds a fresh Engine from an adjusted copy of the configured kind, and taking it off
 * destroys that engine after adding its counts to running totals. Line calls go to the current
 * engine; with none there, they do nothing or return an empty value. Text commands are parsed into
 * the same put-on and take-off calls and are answered with one reply line.
 */
#include "tools/devsim/fixture.h"

namespace isp::devsim {

namespace {

// The block a failing device cannot store (its second, so that the first writes go well).
constexpr int kFailingBlock = 1;

// The result is a view into the caller's text, which must outlive it. A carriage return is dropped
// at the end alone, so a line from a CR LF source matches once its LF is gone.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

} // namespace

Fixture::Fixture(DeviceConfig kind) : kind_(std::move(kind)) {}

int Fixture::putOn(std::uint32_t now, Put how, std::uint16_t code) {
  takeOff();
  ++number_;
  DeviceConfig d = kind_;
  // Numbers start at 1, so the first device has the configured serial and the third has that plus
  // 2.
  d.serialNumber = kind_.serialNumber + static_cast<std::uint32_t>(number_ - 1);
  d.faults.seed = kind_.faults.seed + 7919u * static_cast<std::uint32_t>(number_);
  if (how == Put::Failing) d.faults.deadBlock = kFailingBlock;
  if (how == Put::Blank) d.memory.clear();
  if (code != 0) d.reportedCode = code;
  device_ = std::make_unique<Engine>(std::move(d));
  // Put on, it is switched on: its boot loader greets a moment before the application starts.
  device_->powerCycle(now);
  return number_;
}

// The counts are read before reset() destroys the engine; a pointer from device() dangles
// afterwards.
bool Fixture::takeOff() {
  if (!device_) return false;
  reenumerationsBefore_ += device_->reenumerations();
  blocksBefore_ += device_->blocksWritten();
  device_.reset();
  return true;
}

std::uint32_t Fixture::serialNumber() const { return device_ ? device_->config().serialNumber : 0; }

// Needs a device on the fixture: device_ is used unchecked, and command() tests it first.
std::string Fixture::describe() const {
  return std::to_string(number_) + " serial=" + std::to_string(serialNumber()) +
         " erases=" + std::to_string(device_->erases()) +
         " blocks=" + std::to_string(device_->blocksWritten());
}

std::string Fixture::command(std::string_view line, std::uint32_t now) {
  const std::string_view c = Trimmed(line);
  if (c == "on" || c == "on failing" || c == "on blank") {
    const Put how = c == "on failing" ? Put::Failing : c == "on blank" ? Put::Blank : Put::Sound;
    const int n = putOn(now, how);
    return "on " + std::to_string(n) + " serial=" + std::to_string(serialNumber());
  }
  if (c.substr(0, 8) == "on code=") {
    const std::string_view digits = c.substr(8);
    unsigned code = 0;
    // Five digits hold the value to 99999, so the sum cannot overflow; 65536 and up is refused
    // below. 0 is refused as well, since putOn() takes it to mean the kind's own code.
    bool valid = !digits.empty() && digits.size() <= 5;
    for (const char ch : digits)
      if (ch < '0' || ch > '9')
        valid = false;
      else
        code = code * 10 + static_cast<unsigned>(ch - '0');
    if (!valid || code == 0 || code > 0xFFFF)
      return "unknown command \"" + std::string(c) +
             "\" (on code=N takes a device code 1 to 65535)";
    const int n = putOn(now, Put::Sound, static_cast<std::uint16_t>(code));
    return "on " + std::to_string(n) + " serial=" + std::to_string(serialNumber()) +
           " code=" + std::to_string(code);
  }
  if (c == "off") {
    if (!device_) return "off none";
    // Taken while the device still exists, as the reply reports its serial and counts.
    const std::string was = describe();
    takeOff();
    return "off " + was;
  }
  if (c == "status") return device_ ? "status " + describe() : "status none";
  return "unknown command \"" + std::string(c) +
         "\" (on, on failing, on blank, on code=N, off, status)";
}

const LineSetting& Fixture::line() const { return device_ ? device_->line() : idle_; }

bool Fixture::hears(const LineSetting& setting) { return device_ && device_->hears(setting); }

void Fixture::receive(std::uint8_t b, std::uint32_t now) {
  if (device_) device_->receive(b, now);
}

void Fixture::connected(std::uint32_t now) {
  if (device_) device_->connected(now);
}

std::optional<std::uint32_t> Fixture::nextTimer() const {
  return device_ ? device_->nextTimer() : std::nullopt;
}

void Fixture::runTimers(std::uint32_t now) {
  if (device_) device_->runTimers(now);
}

std::deque<OutByte>& Fixture::output() { return device_ ? device_->output() : none_; }

void Fixture::powerCycle(std::uint32_t now) {
  if (device_) device_->powerCycle(now);
}

void Fixture::serviceEntry(std::uint32_t now) {
  if (device_) device_->serviceEntry(now);
}

int Fixture::reenumerations() const {
  return reenumerationsBefore_ + (device_ ? device_->reenumerations() : 0);
}

bool Fixture::hungUp() const { return device_ && device_->hungUp(); }

const std::vector<std::uint8_t>& Fixture::memory() const {
  return device_ ? device_->memory() : noMemory_;
}

// With 50 blocks on an earlier device and 3 on this one the total is 53.
int Fixture::blocksWritten() const {
  return blocksBefore_ + (device_ ? device_->blocksWritten() : 0);
}

} // namespace isp::devsim
