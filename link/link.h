#pragma once
// The link layer: the run clock (countdown, stop flag, Tick), the line framings chosen by the
// device type code at each call, the checksum steps and the link scrambler.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "link/serial_port.h"
#include "package/classes.h"
#include "package/ispstd.h"
#include "platform/clock.h"
#include "platform/events.h"

namespace isp {

// What the link needs to know of the current target; owned by the session and read at every
// call, so a newly loaded image or a changed dialog option takes effect at once.
struct LinkTarget {
  std::uint16_t deviceType = 0;          // effective device type code of the loaded image
  bool directConnection = false;         // port dialog "Direct connection"
  const PresentFlags* present = nullptr; // firmware set members in the packages (code 199 rule)
  const Rs485Option* rs485 = nullptr;    // port dialog "Use RS-485"; none counts as not ticked
};

// Bytes received over USB HID wait here for ReceiveByte; the HID transport fills it.
struct HidInput {
  static constexpr std::size_t kSize = 1023;
  std::array<std::uint8_t, kSize> data{};
  std::int32_t readPos = 0;
  std::int32_t remaining = 0;
  std::int32_t segmentCounter = 0; // next expected input segment (segmented devices)
};

// Sends command frames to USB HID devices.
class HidTransport {
public:
  virtual ~HidTransport() = default;
  virtual void sendFrame(const Text& message) = 0;
};

// The two-byte checksum of command frames (and of a few block checks elsewhere).
struct PairChecksum {
  std::uint8_t first = 0x31;
  std::uint8_t second = 0xF7;
  void step(std::uint8_t b);
};

// Checksum steps: add, then rotate left by one.
void AddRotate8(std::uint8_t& sum, std::uint8_t b);
void AddRotate16(std::uint16_t& sum, std::uint8_t b);

// Hex helpers of the ASCII-hex framing (upper case only).
char HexDigit(unsigned nibble);
Text ByteToHex(std::uint8_t b);
// Parses upper-case hex into a 16-bit value; fails on any other character or overflow. Empty
// gives 0 and succeeds.
bool HexToNumber(std::string_view text, std::uint16_t& value);

// Line classes of the framing table (the USB class is UsbDevice of package/classes.h).
bool IsAsciiHexLine(std::uint16_t code);
bool IsEnvelopeLine(std::uint16_t code);
bool IsBusDevice(std::uint16_t remappedCode);

// Why the run clock raised the stop flag by itself, beyond a countdown running out.
enum class LineEnd : std::uint8_t {
  None,
  HungUp, // the open port's device or adapter went away
  Silent, // nothing arrived for the silence limit
};

class Link {
public:
  static constexpr std::size_t kRingSize = 1024;
  static constexpr std::size_t kAsciiBufferSize = 1024;

  Link(SerialPort& port, Clock& clock, EventLoop& events, const LinkTarget& target);

  void setHidTransport(HidTransport* hid) { hid_ = hid; }
  HidInput& hidInput() { return hidInput_; }
  // A USB device's report arrived: the line is alive, as when the port reads a byte.
  void hidInputArrived() { hidInputSeen_ = true; }
  SerialPort& port() { return port_; }

  // --- run clock -------------------------------------------------------------------------
  // Processes pending events, lowers an armed countdown by the elapsed time (at most 100 ms
  // per tick) and raises the stop flag once it runs out. Sleeps briefly in the event loop when
  // the last poll found nothing, so waits do not spin.
  void Tick();
  // Ticks until the countdown has gone down by ms or the stop flag is set.
  void WaitMs(std::uint32_t ms);
  std::uint32_t countdown() const { return countdown_; }
  void setCountdown(std::uint32_t ms) { countdown_ = ms; }
  bool stopFlag() const { return stop_; }
  void setStopFlag(bool on) { stop_ = on; }
  // Restarts elapsed-time measurement from now (start of a run).
  void restartClock() { lastTick_ = clock_.nowMs(); }

  // A hang-up of the open port, or (with a silence limit) nothing received for that long,
  // raises the stop flag at every tick until clearLineEnd(): waits end, and whatever clears the
  // stop flag on the way cannot revive a run whose device is gone.
  LineEnd lineEnd() const { return lineEnd_; }
  void clearLineEnd() { lineEnd_ = LineEnd::None; }
  // Milliseconds without a received byte after which the run ends; 0 turns the watch off. The
  // measurement starts afresh at every call.
  void watchSilence(std::uint32_t limitMs);
  std::uint32_t silenceLimit() const { return silenceLimit_; }

  // --- sending ---------------------------------------------------------------------------
  // Raw bytes in the line framing of the device class; pause: wait before the last byte.
  void SendRaw(const Text& bytes, std::uint16_t pauseMs = 0);
  // A command frame over the active transport.
  void SendFrame(const Text& message);

  // --- receiving -------------------------------------------------------------------------
  // Polls the line once and delivers the next received byte.
  bool ReceiveByte(std::uint8_t& b);
  void ResetReceiveState();
  std::uint8_t busByteCount() const { return busCount_; }

  // --- scrambler, keep-alive, bus address ------------------------------------------------
  std::uint8_t ScrambleByte(std::uint8_t b);
  std::uint32_t scramblerState() const { return scrambler_; }
  void setScramblerState(std::uint32_t s) { scrambler_ = s; }
  bool scrambling() const { return scrambling_; }
  void setScrambling(bool on) { scrambling_ = on; }
  PairChecksum& pairChecksum() { return pair_; }
  void PairChecksumStep(std::uint8_t b) { pair_.step(b); }

  std::int16_t keepAlive() const { return keepAlive_; }
  void setKeepAlive(std::int16_t ticks) { keepAlive_ = ticks; }
  // The 500 ms timer's share: counts the keep-alive down and, when it runs out, sends "Y" and
  // throws the answer away.
  void KeepAliveTimer();

  std::uint16_t busAddress() const { return busAddress_; }
  void setBusAddress(std::uint16_t a) { busAddress_ = a; }

  // --- trace -----------------------------------------------------------------------------
  // Told each frame and raw send as the run gave it ("frame 83 00 0C 80 ... (131 bytes)") and
  // the bytes delivered to the run in between ("answer 2B"), for a front end's verbose mode.
  void setTrace(std::function<void(const std::string&)> trace) { trace_ = std::move(trace); }
  // Tells the bytes delivered since the last send.
  void flushTrace();

  // The code after RemapRS485: 199 becomes 30199 when it is the lone bus image and the RS-485
  // option is off.
  std::uint16_t remappedType() const;

  // Frames as they go on the line (also used by the device simulator's tests).
  static std::string BuildAsciiHexFrame(std::string_view data);
  static std::string BuildBusFrame(std::uint16_t address, std::string_view payload);
  static std::string BuildEnvelope(std::uint16_t deviceType, std::string_view data);

private:
  void sendRaw(std::string_view bytes, std::uint16_t pauseMs);
  void writeRaw(std::string_view data, std::uint16_t pauseMs);
  void ringPush(std::uint8_t b);
  void asciiHexReceive(std::uint8_t b);
  void busReceive(std::uint8_t b);
  std::size_t ringUsed() const;

  SerialPort& port_;
  Clock& clock_;
  EventLoop& events_;
  const LinkTarget& target_;
  HidTransport* hid_ = nullptr;
  HidInput hidInput_;

  std::array<std::uint8_t, kRingSize> ring_{};
  std::uint16_t ringWrite_ = 0, ringRead_ = 0;
  std::array<std::uint8_t, kAsciiBufferSize + 1> ascii_{}; // positions 1..1024
  std::uint16_t asciiCount_ = 0;
  std::string bus_;
  std::uint8_t busCount_ = 0;

  PairChecksum pair_;
  std::uint32_t scrambler_ = 0;
  bool scrambling_ = false;

  std::uint32_t countdown_ = 0;
  std::uint32_t lastTick_ = 0;
  bool stop_ = false;
  bool pollEmpty_ = false;
  LineEnd lineEnd_ = LineEnd::None;
  std::uint32_t silenceLimit_ = 0;
  std::uint32_t lastInput_ = 0;
  bool hidInputSeen_ = false;

  std::int16_t keepAlive_ = 0;
  bool inKeepAlive_ = false;
  std::uint16_t busAddress_ = 0;

  void traceSend(const char* what, const Text& bytes);
  void traceDelivered(std::uint8_t b);
  std::function<void(const std::string&)> trace_;
  std::string traced_; // bytes delivered, not yet told
  std::size_t tracedCount_ = 0;
  bool framing_ = false; // SendFrame's own raw sends are part of its frame
};

// Turns the silence watch off for a wait that has a bound of its own while the device may
// rightly say nothing (it installs its update, say); the watch starts afresh afterwards.
class QuietWait {
public:
  explicit QuietWait(Link& link) : link_(link), limit_(link.silenceLimit()) {
    link_.watchSilence(0);
  }
  ~QuietWait() { link_.watchSilence(limit_); }
  QuietWait(const QuietWait&) = delete;
  QuietWait& operator=(const QuietWait&) = delete;

private:
  Link& link_;
  std::uint32_t limit_;
};

} // namespace isp
