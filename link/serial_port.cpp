#include "link/serial_port.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>

namespace isp {

namespace {

// "COM" is stripped only when the name starts with exactly these capitals.
std::string_view WithoutCom(std::string_view name) {
  return name.substr(0, 3) == "COM" ? name.substr(3) : name;
}

// Accepts the text when all of it is a number that fits. from_chars takes a minus but no plus, so
// a plus is removed first; "1A" fails because characters remain.
bool ToInt(std::string_view s, long long& v) {
  if (s.empty()) return false;
  if (s.front() == '+') s.remove_prefix(1);
  const auto* end = s.data() + s.size();
  const auto r = std::from_chars(s.data(), end, v);
  return r.ec == std::errc() && r.ptr == end;
}

} // namespace

SerialPort::SerialPort(SerialSystem& system, Clock& clock, EventLoop& events)
    : system_(system), clock_(clock), events_(events) {
  entries_.push_back(Entry{"&none", 8, 8, 64, 17, true, {}, {}});
}

SerialPort::~SerialPort() { RSdone(); }

std::uint32_t SerialPort::BaudOf(std::uint16_t divisor) {
  return 115200u / (divisor == 0 ? 1u : divisor);
}

Parity SerialPort::ParityOf(char parity) {
  switch (parity) {
  case 'E':
  case 'e': return Parity::Even;
  case 'O':
  case 'o': return Parity::Odd;
  default: return Parity::None;
  }
}

// COM10 sorts after COM9 because both are numbers. Mixed names can form a circle: COM9 before
// COM10 by number, COM10 before COM1A and COM1A before COM9 by bytes. This is therefore no valid
// comparison for std::sort.
bool SerialPort::PortNameGreater(const std::string& a, const std::string& b) {
  long long x = 0, y = 0;
  if (ToInt(WithoutCom(a), x) && ToInt(WithoutCom(b), y)) return x > y;
  return a > b; // std::string compares bytes as unsigned char
}

void SerialPort::LXinit(int left, int top, int step, bool accelerators) {
  const bool defaults = left == 0 && top == 0 && step == 0;
  if (defaults) {
    left = 8;
    top = 8;
    step = 17;
    width_ = 98;
    height_ = 124;
  }

  std::vector<std::string> names;
  try {
    names = system_.listPorts();
  } catch (const std::exception&) {
    // The system's list cannot be read: keep the ports of the previous build.
    for (int i = 1; i <= portCount_; ++i)
      names.push_back(names_[static_cast<std::size_t>(i)].str());
  }
  // A stable bubble sort: neighbours swap only when strictly greater.
  for (std::size_t end = names.size(); end > 1; --end)
    for (std::size_t i = 0; i + 1 < end; ++i)
      if (PortNameGreater(names[i], names[i + 1])) std::swap(names[i], names[i + 1]);

  portCount_ = static_cast<int>(std::min<std::size_t>(names.size(), kMaxPorts));
  names_.assign(1, Text());
  for (int i = 0; i < portCount_; ++i)
    names_.emplace_back(names[static_cast<std::size_t>(i)]);

  chosen_ = Text();
  entries_.clear();
  std::string pool = "1234567890";
  for (int i = 0; i <= portCount_; ++i) {
    Entry e;
    e.left = left;
    e.top = top + i * (step + 1);
    e.width = 64;
    e.height = step;
    if (i == 0) {
      e.caption = accelerators ? "&none" : "non&e";
    } else {
      e.caption = names_[static_cast<std::size_t>(i)].str();
      if (accelerators) {
        for (std::size_t p = 0; p < pool.size(); ++p) {
          const auto at = e.caption.find(pool[p]);
          if (at == std::string::npos) continue;
          e.caption.insert(at, 1, '&');
          pool.erase(p, 1);
          break;
        }
      }
    }
    entries_.push_back(std::move(e));
  }
  addSurveyed(left, top, step);
  selectEntry(0);
  savedClickHandler_ = clickHandler_;
}

void SerialPort::addSurveyed(int left, int top, int step) {
  std::vector<SerialSystem::Surveyed> surveyed;
  try {
    std::string problem;
    surveyed = system_.survey(problem);
  } catch (const std::exception&) {
    return;
  }
  std::vector<std::string> gone;
  for (const auto& s : surveyed) {
    const auto listed =
        std::find_if(names_.begin() + 1, names_.end(), [&](const Text& n) { return n == s.name; });
    if (listed != names_.end()) {
      if (s.device != s.name)
        entries_[static_cast<std::size_t>(listed - names_.begin())].device = s.device;
    } else if (entries_.size() <= static_cast<std::size_t>(kMaxPorts)) {
      Entry e;
      e.caption = s.name;
      e.device = s.device != s.name ? s.device : std::string();
      e.enabled = false;
      try {
        e.why = system_.probe(s.name);
      } catch (const std::exception&) {
        e.why = s.name + " does not open";
      }
      entries_.push_back(std::move(e));
    }
  }
  // Where the others left off, in the same order.
  std::sort(entries_.begin() + 1 + portCount_, entries_.end(),
            [](const Entry& a, const Entry& b) { return PortNameGreater(b.caption, a.caption); });
  for (std::size_t i = static_cast<std::size_t>(portCount_) + 1; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    e.left = left;
    e.top = top + static_cast<int>(i) * (step + 1);
    e.width = 64;
    e.height = step;
  }
}

void SerialPort::selectEntry(int i) {
  if (i < 0 || i > portCount_) return;
  selected_ = i;
  entryClicked();
}

// Updates the chosen port before calling the handler, so the handler can already read it.
void SerialPort::entryClicked() {
  chosen_ = Text();
  if (selected_ >= 1 && selected_ <= portCount_)
    chosen_ = names_[static_cast<std::size_t>(selected_)];
  if (savedClickHandler_) savedClickHandler_();
}

bool SerialPort::PortExists(const Text& name) {
  try {
    return system_.portExists(name.str());
  } catch (const std::exception&) {
    return false;
  }
}

void SerialPort::LXdisable() {
  for (auto& e : entries_)
    e.enabled = false;
}

void SerialPort::settlePause() {
  for (int i = 0; i < 3; ++i) {
    events_.processPending();
    clock_.sleepMs(8);
  }
  events_.processPending();
}

void SerialPort::CheckAvail(bool noScan) {
  entries_[0].enabled = true;
  for (int i = 1; i <= portCount_; ++i) {
    auto& e = entries_[static_cast<std::size_t>(i)];
    if (noScan) {
      e.enabled = true;
      continue;
    }
    e.enabled = OpenPort(names_[static_cast<std::size_t>(i)], 1, 'N');
    e.why.clear();
    if (!e.enabled) {
      e.why = system_.lastOpenFailure();
      if (e.why.empty()) e.why = names_[static_cast<std::size_t>(i)].str() + " does not open";
    }
    settlePause();
    RSdone();
    settlePause();
  }
  if (!noScan) {
    RSdone();
    settlePause();
  }
}

// Closes first, because the same port may be the one that is open. Both control lines end up low;
// RSinit raises them afterwards.
bool SerialPort::OpenPort(const Text& name, std::uint16_t divisor, char parity) {
  RSdone();
  try {
    line_ = system_.open(name.str(), BaudOf(divisor), ParityOf(parity));
  } catch (const std::exception&) {
    line_.reset();
  }
  if (!line_) return false;
  failed_ = false;
  watch();
  line_->setDtr(false);
  line_->setRts(false);
  return true;
}

// Pending output is dropped even when the call fails. With no port chosen it returns before
// OpenPort, so a line that was already open stays open.
bool SerialPort::RSinit(std::uint16_t divisor, char parity) {
  outCount_ = 0;
  if (chosen_.empty()) return false;
  if (!OpenPort(chosen_, divisor, parity)) return false;
  line_->setDtr(true);
  line_->setRts(true);
  return true;
}

// The descriptor leaves the event loop before the line is destroyed, while its number still
// belongs to this line. Buffered output is not written out.
void SerialPort::RSdone() {
  unwatch();
  line_.reset();
}

void SerialPort::watch() {
  unwatch();
  if (!line_) return;
  watched_ = line_->waitHandle();
  events_.watch(watched_);
}

void SerialPort::unwatch() {
  if (watched_.valid()) events_.unwatch(watched_);
  watched_ = {};
}

// False can mean that nothing is waiting, that the port is closed or that the device has gone.
bool SerialPort::RSread(std::uint8_t& byte) {
  if (!line_) return false;
  if (line_->readByte(byte)) {
    inputSeen_ = true;
    return true;
  }
  forgetVanished();
  return false;
}

void SerialPort::forgetVanished() {
  // A vanished device stops offering its wait handle; stop waiting on it, or idle() would
  // wake at once for ever on the hang-up.
  if (watched_.valid() && line_ && line_->waitHandle() != watched_) unwatch();
}

void SerialPort::RSadd(std::uint8_t byte) {
  if (!line_) return;
  // Byte 1025 first sends the 1024 before it. The flush sets the count to 0, which keeps the index
  // below inside the buffer.
  if (outCount_ >= kOutputSize) RSflush();
  out_[outCount_++] = byte;
}

void SerialPort::RSadd(std::string_view bytes) {
  while (line_ && !bytes.empty()) {
    if (outCount_ >= kOutputSize) RSflush();
    const std::size_t n = std::min(bytes.size(), kOutputSize - outCount_);
    std::memcpy(out_ + outCount_, bytes.data(), n);
    outCount_ += n;
    bytes.remove_prefix(n);
  }
}

// After a short write the unsent rest is dropped, not tried again, and failed_ stays set until a
// port is opened.
void SerialPort::RSflush() {
  if (!line_ || outCount_ == 0) return;
  if (line_->write(out_, outCount_) < outCount_) {
    failed_ = true;
    forgetVanished();
  }
  outCount_ = 0;
}

void SerialPort::RSwrite(std::string_view bytes) {
  RSadd(bytes);
  RSflush();
}

// Subtracting in 16 bits survives the wrap of the clock: from 65530 to 4 counts as 10 ms. The
// outer casts are needed because the operands are promoted to int.
void SerialPort::RSclear(std::uint16_t ms) {
  const auto start = static_cast<std::uint16_t>(clock_.nowMs());
  std::uint8_t b = 0;
  // Reads at least once, so a discard of 0 ms still takes one waiting byte.
  do {
    if (!RSread(b)) {
      events_.processPending();
      const auto spent =
          static_cast<std::uint16_t>(static_cast<std::uint16_t>(clock_.nowMs()) - start);
      // Handling events may have used up the time, and ms - spent would then be negative. A loop
      // that does not wake on input sleeps 1 ms at a time.
      if (ms > spent)
        events_.idle(events_.idleWakesOnInput() ? std::min<std::uint32_t>(kQuietSliceMs, ms - spent)
                                                : 1u);
    }
  } while (static_cast<std::uint16_t>(static_cast<std::uint16_t>(clock_.nowMs()) - start) < ms);
}

// A closed port reads as CTS off, and the setters below do nothing without a line.
bool SerialPort::RSgetCTS() { return line_ ? line_->cts() : false; }
void SerialPort::RSsetDTR() {
  if (line_) line_->setDtr(true);
}
void SerialPort::RSclrDTR() {
  if (line_) line_->setDtr(false);
}
void SerialPort::RSsetRTS() {
  if (line_) line_->setRts(true);
}
void SerialPort::RSclrRTS() {
  if (line_) line_->setRts(false);
}

void SerialPort::idle(std::uint32_t maxMs) { events_.idle(maxMs); }

} // namespace isp
