#include "link/link.h"

#include <utility>

#include <algorithm>

#include "package/device_values.h"

namespace isp {

// --- checksums and hex helpers -------------------------------------------------------------

void PairChecksum::step(std::uint8_t b) {
  // The two sums mix in a different order: the first rotates before adding, the second after the
  // XOR. From the start values 0x31 and 0xF7, the byte 5 gives 0x62 + 5 + 9 = 0x70 and (0x52 ^ 5)
  // rotated = 0xAE.
  first = Rotl8(first, 1);
  AddWrap8(first, b);
  AddWrap8(first, 9);
  AddWrap8(second, 0x5B);
  second = static_cast<std::uint8_t>(second ^ b);
  second = Rotl8(second, 1);
}

// The rotation makes the sum depend on byte order: 7 and '0' (0x30) give 0x37, rotated 0x6E.
void AddRotate8(std::uint8_t& sum, std::uint8_t b) {
  AddWrap8(sum, b);
  sum = Rotl8(sum, 1);
}

void AddRotate16(std::uint16_t& sum, std::uint8_t b) {
  AddWrap16(sum, b);
  sum = Rotl16(sum, 1);
}

// The mask drops higher bits, so ByteToHex can pass the whole byte for its low digit.
char HexDigit(unsigned nibble) { return "0123456789ABCDEF"[nibble & 0x0Fu]; }

Text ByteToHex(std::uint8_t b) {
  Text t;
  t += HexDigit(b >> 4u);
  t += HexDigit(b);
  return t;
}

bool HexToNumber(std::string_view text, std::uint16_t& value) {
  std::uint32_t v = 0;
  for (const char c : text) {
    // Tested before each digit, as one more would pass 16 bits: "FFFF" is accepted, "10000" fails
    // at its fifth digit. On failure value stays untouched.
    if (v > 0x0FFFu) return false;
    unsigned d = 0;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A') + 10u;
    else
      return false;
    v = v * 16u + d;
  }
  value = static_cast<std::uint16_t>(v);
  return true;
}

// --- line classes of the framing table ---------------------------------------------------

bool IsAsciiHexLine(std::uint16_t code) { return code == 24 || code == 86; }
bool IsEnvelopeLine(std::uint16_t code) { return code == 94 || code == 95 || code == 129; }
// Needs the remapped code: 30199 falls outside the range, so that device gets plain frames.
bool IsBusDevice(std::uint16_t remappedCode) { return remappedCode >= 193 && remappedCode <= 207; }

// --- link ----------------------------------------------------------------------------------

Link::Link(SerialPort& port, Clock& clock, EventLoop& events, const LinkTarget& target)
    : port_(port), clock_(clock), events_(events), target_(target), lastTick_(clock.nowMs()) {}

std::uint16_t Link::remappedType() const {
  static const PresentFlags kNone;
  static const FixedRs485Option kUnticked(false);
  return RemapRS485(target_.deviceType, target_.present ? *target_.present : kNone,
                    target_.rs485 ? *target_.rs485 : kUnticked);
}

void Link::Tick() {
  // Sleep on the port (woken by input or a due timer) rather than spin through an empty poll.
  if (pollEmpty_) {
    std::uint32_t slice = 1;
    // Without waking on input, the line has to be polled every millisecond. Otherwise a longer
    // sleep loses nothing; with 230 ms left it lasts at most 31 ms and ends at 199.
    if (events_.idleWakesOnInput()) {
      slice = kQuietSliceMs;
      // Wake when the countdown reaches the usual 200 ms floor or runs out, not a slice later.
      if (countdown_ > 200)
        slice = std::min(slice, countdown_ - 199);
      else if (countdown_ > 0)
        slice = std::min(slice, countdown_);
    }
    events_.idle(slice);
  }
  events_.processPending();
  const std::uint32_t now = clock_.nowMs();
  // Unsigned subtraction stays right when the millisecond counter wraps: from 0xFFFFFFFB to 5 is
  // 10.
  std::uint32_t elapsed = now - lastTick_;
  if (elapsed > 100) elapsed = 100; // a long pause (a dialog, say) counts as one short step
  // A countdown of 0 means not armed and never raises the stop flag.
  if (elapsed > 0 && countdown_ != 0) {
    countdown_ = countdown_ > elapsed ? countdown_ - elapsed : 0;
    if (countdown_ == 0) {
      // Left at 1 rather than 0, the countdown stays armed, so the flag comes up again if someone
      // clears it without setting a new countdown.
      countdown_ = 1;
      stop_ = true;
    }
  }
  lastTick_ = now;

  if (port_.takeInputSeen() || std::exchange(hidInputSeen_, false)) lastInput_ = now;
  // The first cause found is kept until it is cleared; a hang-up is looked for before silence.
  if (lineEnd_ == LineEnd::None) {
    if (port_.hungUp())
      lineEnd_ = LineEnd::HungUp;
    else if (silenceLimit_ != 0 && now - lastInput_ >= silenceLimit_)
      lineEnd_ = LineEnd::Silent;
  }
  if (lineEnd_ != LineEnd::None) stop_ = true;
}

void Link::watchSilence(std::uint32_t limitMs) {
  silenceLimit_ = limitMs;
  lastInput_ = clock_.nowMs();
  // Drops the mark of input seen before this call, which would otherwise move the starting point
  // at the next tick.
  port_.takeInputSeen();
}

// Measures by the countdown, so one must be armed; at 0 only the stop flag ends the wait. If less
// than ms is left, the countdown runs out and the flag ends it early. Even ms = 0 ticks once.
void Link::WaitMs(std::uint32_t ms) {
  const std::uint32_t start = countdown_;
  pollEmpty_ = true;
  do {
    Tick();
  } while (start - countdown_ < ms && !stop_);
}

std::uint8_t Link::ScrambleByte(std::uint8_t b) {
  if (!scrambling_) return b;
  // The output uses the state from before this byte: with 0x04030201, 0x10 becomes 0x11, 0x13,
  // 0x10 and finally 0x14. The plain byte then goes into the next state, so both ends must process
  // the same bytes in the same order.
  const std::uint32_t s = scrambler_;
  auto out = static_cast<std::uint8_t>(b ^ (s & 0xFFu));
  AddWrap8(out, (s >> 8u) & 0xFFu);
  out = static_cast<std::uint8_t>(out ^ ((s >> 16u) & 0xFFu));
  AddWrap8(out, (s >> 24u) & 0xFFu);
  scrambler_ = ~scrambler_;
  AddWrap32(scrambler_, values::kScramblerStep);
  scrambler_ = Rotl32(scrambler_, 3);
  AddWrap32(scrambler_, b);
  return out;
}

std::string Link::BuildAsciiHexFrame(std::string_view data) {
  std::string f(1, '\0');
  f += "FLW";
  // The cap keeps the count within the two hex digits after the fixed '0'. "A" gives a zero byte,
  // then FLW00141A2X: count 001, data 41, checksum A2.
  const std::size_t n = std::min<std::size_t>(data.size(), Text::kMax);
  std::string body;
  body += '0';
  body += ByteToHex(static_cast<std::uint8_t>(n)).str();
  for (std::size_t i = 0; i < n; ++i)
    body += ByteToHex(static_cast<std::uint8_t>(data[i])).str();
  std::uint8_t sum = 7;
  for (const char c : body)
    AddRotate8(sum, static_cast<std::uint8_t>(c));
  f += body;
  f += ByteToHex(sum).str();
  f += 'X';
  return f;
}

std::string Link::BuildBusFrame(std::uint16_t address, std::string_view payload) {
  // Built as one 255-byte text: a payload above 247 bytes loses its tail (and the checksum),
  // so the device rejects it rather than acting on part of it.
  Text f;
  f.push(0xFF).push(0xFF);
  f.push(static_cast<std::uint8_t>(address >> 8u)).push(static_cast<std::uint8_t>(address));
  // The length counts the 0xFF after it as well as the payload. Address 1 with payload "A" goes
  // out as FF FF 00 01 02 FF 41 6F 80; the sum leaves out the two leading 0xFF.
  f.push(static_cast<std::uint8_t>(payload.size() + 1)).push(0xFF);
  f += payload;
  std::uint16_t sum = 0x1357;
  for (std::size_t i = 2; i < f.size(); ++i)
    AddRotate16(sum, f.at(i));
  f.push(static_cast<std::uint8_t>(sum >> 8u)).push(static_cast<std::uint8_t>(sum));
  return f.str();
}

std::string Link::BuildEnvelope(std::uint16_t deviceType, std::string_view data) {
  // The length counts the prefix and the two checksum bytes too, while the sum covers only prefix
  // and data. "A" for type 95 gives "ZQ", 00 04, 03 41, then the inverted sum FF 71.
  const auto n = static_cast<std::uint16_t>(data.size() + 3);
  const std::uint8_t prefix = deviceType == 94 ? 1 : 3;
  std::string f = "ZQ";
  f += static_cast<char>(n >> 8u);
  f += static_cast<char>(n & 0xFFu);
  f += static_cast<char>(prefix);
  f += data;
  std::uint16_t sum = 0;
  for (std::size_t i = 4; i < f.size(); ++i)
    AddRotate16(sum, static_cast<std::uint8_t>(f[i]));
  sum = static_cast<std::uint16_t>(~sum);
  f += static_cast<char>(sum >> 8u);
  f += static_cast<char>(sum & 0xFFu);
  return f;
}

namespace {

// At most 16 bytes in hexadecimal, and the count when there are more.
std::string HexBytes(const Text& bytes) {
  std::string s;
  for (std::size_t i = 0; i < bytes.size() && i < 16; ++i)
    s += (i == 0 ? "" : " ") + ByteToHex(bytes.at(i)).str();
  if (bytes.size() > 16) s += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return s;
}

} // namespace

void Link::traceSend(const char* what, const Text& bytes) {
  if (!trace_ || framing_) return;
  flushTrace();
  trace_(std::string(what) + " " + HexBytes(bytes));
}

void Link::traceDelivered(std::uint8_t b) {
  if (tracedCount_ < 16) traced_ += (tracedCount_ == 0 ? "" : " ") + ByteToHex(b).str();
  ++tracedCount_;
}

void Link::flushTrace() {
  if (!trace_ || tracedCount_ == 0) return;
  std::string line = "answer " + traced_;
  if (tracedCount_ > 16) line += " ... (" + std::to_string(tracedCount_) + " bytes)";
  traced_.clear();
  tracedCount_ = 0;
  trace_(line);
}

void Link::SendRaw(const Text& bytes, std::uint16_t pauseMs) {
  traceSend("raw", bytes);
  sendRaw(bytes.view(), pauseMs);
}

void Link::sendRaw(std::string_view bytes, std::uint16_t pauseMs) {
  // The device cannot have answered what goes out now, so the next tick sleeps on the port
  // rather than read it first: a wait that wakes on input returns at once for whatever came
  // before, and a round trip is one poll and one read instead of two reads and two polls.
  if (events_.idleWakesOnInput()) pollEmpty_ = true;
  const std::uint16_t code = target_.deviceType;
  if (IsBusDevice(remappedType())) {
    bus_.clear();
    busCount_ = 0;
    writeRaw(BuildBusFrame(busAddress_, bytes.substr(0, Text::kMax)), pauseMs);
    return;
  }
  if (IsAsciiHexLine(code) || (IsEnvelopeLine(code) && !target_.directConnection)) {
    const std::string f =
        IsAsciiHexLine(code) ? BuildAsciiHexFrame(bytes) : BuildEnvelope(code, bytes);
    port_.RSadd(f);
    port_.RSflush();
    return;
  }
  writeRaw(bytes, pauseMs);
}

void Link::writeRaw(std::string_view data, std::uint16_t pauseMs) {
  if (pauseMs == 0 || data.empty()) {
    port_.RSwrite(data);
    return;
  }
  port_.RSwrite(data.substr(0, data.size() - 1));
  port_.RSclear(pauseMs);
  port_.RSwrite(data.substr(data.size() - 1));
}

void Link::SendFrame(const Text& message) {
  traceSend("frame", message);
  if (keepAlive_ != 0) keepAlive_ = 8;
  framing_ = true;
  struct FrameDone {
    bool& on;
    ~FrameDone() { on = false; }
  } done{framing_};
  if (UsbDevice(target_.deviceType)) {
    hidInput_.remaining = 0; // an answer not yet read belongs to the previous command
    if (hid_ != nullptr) hid_->sendFrame(message);
    return;
  }
  if (IsBusDevice(remappedType())) {
    sendRaw(message.view(), 0);
    return;
  }
  // Built in place: a frame never holds more than 255 bytes between two sends.
  std::array<char, Text::kMax> frame;
  std::size_t used = 0;
  auto raw = [&frame, &used](std::uint8_t b) { frame[used++] = static_cast<char>(b); };
  auto put = [&raw](std::uint8_t b) {
    raw(b);
    if (b == 0) raw(0x55); // a data zero; 0x00 before anything else marks start or end
  };
  raw(0);
  raw(0);
  raw(0);
  pair_ = PairChecksum{};
  const std::size_t n = message.size();
  for (std::size_t k = 0; k <= n; ++k) {
    const std::uint8_t plain = k == 0 ? static_cast<std::uint8_t>(n) : message.at(k - 1);
    put(k == 0 ? plain : ScrambleByte(plain));
    pair_.step(plain);
    if (used > 248) {
      sendRaw(std::string_view(frame.data(), used), 0);
      used = 0;
    }
  }
  const std::uint8_t first = pair_.first, second = pair_.second;
  put(ScrambleByte(first));
  put(ScrambleByte(second));
  raw(0);
  raw(0x69);
  sendRaw(std::string_view(frame.data(), used), 0);
}

std::size_t Link::ringUsed() const {
  // Adding the ring size keeps the difference positive after a wrap: write 5 and read 1020 give 9.
  return static_cast<std::size_t>((ringWrite_ + kRingSize - ringRead_) % kRingSize);
}

void Link::ringPush(std::uint8_t b) {
  // One slot stays free, since equal positions mean empty; the ring therefore holds 1023 bytes.
  if (ringUsed() == kRingSize - 1) return; // full: never overwrite what is still unread
  ring_[ringWrite_] = b;
  ringWrite_ = static_cast<std::uint16_t>((ringWrite_ + 1u) % kRingSize);
}

bool Link::ReceiveByte(std::uint8_t& b) {
  if (UsbDevice(target_.deviceType)) {
    bool delivered = false;
    if (hidInput_.remaining > 0) {
      if (hidInput_.readPos >= 0 &&
          hidInput_.readPos < static_cast<std::int32_t>(HidInput::kSize)) {
        b = hidInput_.data[static_cast<std::size_t>(hidInput_.readPos)];
        ++hidInput_.readPos;
        delivered = true;
      }
      --hidInput_.remaining;
    }
    pollEmpty_ = !delivered;
    if (delivered && trace_) traceDelivered(b);
    return delivered;
  }
  // Read from the port only while the ring has room for a whole decoded frame; otherwise the
  // bytes wait in the driver instead of overrunning what is still unread.
  bool arrived = false;
  if (ringUsed() + Text::kMax < kRingSize) {
    std::uint8_t in = 0;
    if (port_.RSread(in)) {
      arrived = true;
      if (IsAsciiHexLine(target_.deviceType))
        asciiHexReceive(in);
      else if (IsBusDevice(remappedType()))
        busReceive(in);
      else
        ringPush(in);
    }
  }
  if (ringRead_ == ringWrite_) {
    pollEmpty_ = !arrived; // a frame still coming in is no reason to sleep
    return false;
  }
  b = ring_[ringRead_];
  ringRead_ = static_cast<std::uint16_t>((ringRead_ + 1u) % kRingSize);
  pollEmpty_ = false;
  if (trace_) traceDelivered(b);
  return true;
}

void Link::asciiHexReceive(std::uint8_t b) {
  // A zero byte starts a new frame and lands at position 1. A full buffer ignores everything else
  // until the next one.
  if (b == 0) asciiCount_ = 0;
  if (asciiCount_ >= kAsciiBufferSize) return;
  ascii_[++asciiCount_] = b;
  const std::size_t count = asciiCount_;
  if (count <= 8 || ascii_[1] != 0 || ascii_[2] != 'f' || ascii_[3] != 'l' || ascii_[count] != 'X')
    return;
  auto chars = [this](std::size_t from, std::size_t len) {
    return std::string_view(reinterpret_cast<const char*>(&ascii_[from]), len);
  };
  std::uint16_t d = 0;
  // Nine characters surround the 2d data digits. An 'X' that comes too early fails here and
  // collecting goes on.
  if (!HexToNumber(chars(4, 3), d) || 2u * d + 9u != count) return;
  Text decoded;
  for (std::size_t i = 1; i <= d; ++i) {
    std::uint16_t v = 0;
    if (!HexToNumber(chars(2 * i + 5, 2), v)) return;
    decoded.push(static_cast<std::uint8_t>(v));
  }
  std::uint8_t sum = 7;
  for (std::size_t p = 4; p <= 2u * d + 6u; ++p)
    AddRotate8(sum, ascii_[p]);
  // Nothing reaches the ring before the whole frame has been decoded and its checksum matches.
  if (ByteToHex(sum).view() != chars(count - 2, 2)) return;
  for (std::size_t i = 0; i < decoded.size(); ++i)
    ringPush(decoded.at(i));
}

void Link::busReceive(std::uint8_t b) {
  if (busCount_ < 255) ++busCount_;
  if (bus_.size() < Text::kMax) bus_ += static_cast<char>(b);
  auto at = [this](std::size_t i) { return static_cast<std::uint8_t>(bus_[i]); };
  // Drops leading bytes until the buffer starts with exactly two 0xFF. From FF FF FF 00 the first
  // goes, and the last two become the frame start.
  for (;;) {
    const bool twoFF = bus_.size() >= 2 && at(0) == 0xFF && at(1) == 0xFF;
    const bool threeFF = twoFF && bus_.size() >= 3 && at(2) == 0xFF;
    // A length that no 255-byte frame can carry would fill the buffer and stall it.
    const bool hopeless = twoFF && bus_.size() >= 5 && at(4) + 7u > Text::kMax;
    if (bus_.size() < 2 || (twoFF && !threeFF && !hopeless)) break;
    bus_.erase(0, 1);
  }
  // Two 0xFF, two address bytes, the length itself and two checksum bytes make the 7 beyond the
  // stated length.
  if (bus_.size() < 7 || at(4) + 7u != bus_.size()) return;
  const std::size_t len = bus_.size();
  std::uint16_t sum = 0x1357;
  for (std::size_t i = 2; i + 2 < len; ++i)
    AddRotate16(sum, at(i));
  const bool good = at(len - 2) == (sum >> 8u) && at(len - 1) == (sum & 0xFFu);
  const std::uint8_t l = at(4);
  // Positions 5 and 6 are not passed on, so a length of 3 delivers one byte. The buffer is emptied
  // afterwards whether the frame was good or not.
  if (good && l >= 3 && at(5) == 0xFF)
    for (std::size_t i = 7; i < static_cast<std::size_t>(l) + 5u; ++i)
      ringPush(at(i));
  bus_.clear();
}

void Link::ResetReceiveState() {
  // Covers received data only; scrambler, checksum and stop flag keep their state.
  asciiCount_ = 0;
  bus_.clear();
  busCount_ = 0;
  ringRead_ = ringWrite_ = 0;
  hidInput_.remaining = 0;
}

void Link::KeepAliveTimer() {
  // Tick below processes events, which may call this timer again; the flag stops it from nesting.
  if (inKeepAlive_ || keepAlive_ == 0) return;
  --keepAlive_;
  if (keepAlive_ != 0) return;
  inKeepAlive_ = true;
  keepAlive_ = 8;
  // Disarmed, so the ticks below cannot run a countdown out and raise the stop flag. The 60 ms are
  // therefore measured on the clock.
  countdown_ = 0;
  SendFrame(Text("Y"));
  const std::uint32_t start = clock_.nowMs();
  std::uint8_t b = 0;
  while (clock_.nowMs() - start < 60) {
    Tick();
    ReceiveByte(b);
  }
  inKeepAlive_ = false;
}

} // namespace isp
