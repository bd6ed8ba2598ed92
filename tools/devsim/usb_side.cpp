// The USB HID devices: whole messages instead of a byte stream, command frames that are never
// scrambled, the switch frames that send a device off the bus to come back as its boot loader,
// and a bridge (105) passing the frames of the module behind it.
#include "tools/devsim/bytes.h"
#include "tools/devsim/engine.h"
#include "tools/devsim/memory_map.h"
#include "tools/devsim/timing.h"

namespace isp::devsim {

using namespace bits;

void Engine::receiveMessage(const std::string& content, std::uint32_t now) {
  // A bridge hands the module its own frames (0xE1 first) and its start frame.
  if (module_ != nullptr && (content.compare(0, 4, std::string("\xE1\0\0\0", 4)) == 0 ||
                             content == values::kStartFrame)) {
    module_->receiveMessage(content, now);
    return;
  }
  if (cfg_.faults.inLossRate > 0 && chance() < cfg_.faults.inLossRate) return;
  const std::uint16_t t = cfg_.type;
  const bool framed = content.compare(0, 3, std::string(3, '\0')) == 0 ||
                      (t == 100 && content.compare(0, 4, std::string("\xE1\0\0\0", 4)) == 0);
  if (framed) {
    // Command frames over USB are never scrambled.
    frames_.plain();
    for (std::size_t i = content[0] == '\xE1' ? 1 : 0; i < content.size(); ++i)
      if (frames_.feed(byteAt(content, i))) frameDone(now);
    return;
  }
  if (mode_ == Mode::App) {
    usbAppMessage(content, now);
    return;
  }
  heard_ = true;
  if (content.empty()) {
    send("ISP", now, 5); // the boot loader is listening
  } else if (content == values::bootString18(t) || content == values::bootString18(setMate(t))) {
    sendByte('?', now, 5);
  } else if (content == values::kStartCommand) {
    mode_ = Mode::Boot;
    send(ReadyText(cfg_.format), now, 5);
  } else {
    command(content.substr(0, usbCommandLength(content)), now);
  }
}

// Plain messages of the reports without a length: the command's own length, else the message
// without the zeros that fill the report.
std::size_t Engine::usbCommandLength(const std::string& m) const {
  const bool twoByte = TwoByteAddresses(cfg_.format);
  const std::uint8_t c = byteAt(m, 0);
  std::size_t n = 0;
  if (c == (newLetters() ? 0x83 : '#'))
    n = 1 + (twoByte ? 2 : 3) + 128;
  else if (c == 'L' || c == 'C')
    n = 1 + (twoByte ? 2 : 3);
  else if (c == 0x8A || c == ':')
    n = 3;
  if (n != 0) return std::min(n, m.size());
  n = m.size();
  while (n > 1 && m[n - 1] == '\0')
    --n;
  return n;
}

// The two network modules whose programs travel together take each other's strings: the
// tool enters whichever it finds with the strings of the program it loaded first.
std::uint16_t Engine::setMate(std::uint16_t t) {
  if (t == 131) return 154;
  if (t == 154) return 131;
  return t;
}

void Engine::usbAppMessage(const std::string& m, std::uint32_t now) {
  const std::uint16_t t = cfg_.type;
  if (t == 100 && m == values::kStartFrame) {
    ++restarts_;
    mode_ = Mode::Boot;
    return;
  }
  const bool switchFrame =
      (t == 105 && m == values::kSwitchFrame105) || (t == 262 && m == values::switchFrame262()) ||
      ((t == 131 || t == 141 || t == 142 || t == 144 || t == 154) &&
       (m == values::switchString13(t) || m == values::switchString13(setMate(t))));
  if (switchFrame) {
    // It answers (unless it goes at once), then leaves the bus and comes back as its boot
    // loader.
    if (!cfg_.quietSwitch) send("ISP-Ready", now, 5);
    ++restarts_;
    ++reenumerations_;
    usbAwayMs_ = kUsbAwayMs;
    mode_ = Mode::Boot;
  }
}

} // namespace isp::devsim
