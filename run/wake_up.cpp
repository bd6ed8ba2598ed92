// Keypads and bus devices asleep in their application: each kind is woken its own way (a
// switch string, a run of 0xFF and a synchronisation string, a start text at 1200 bit/s, an
// entry string at 4800), then its boot loader announces itself and takes a key; the others
// first have to answer their application's challenge.
#include <algorithm>
#include <array>
#include <span>

#include "devices/family.h"
#include "link/link.h"
#include "link/serial_port.h"
#include "package/device_values.h"
#include "run/programming.h"
#include "run/run_helpers.h"

namespace isp {
namespace {

using runhelp::Bytes;

bool in(std::span<const std::uint16_t> set, std::uint16_t t) {
  return std::find(set.begin(), set.end(), t) != set.end();
}

// Woken by 256 times 0xFF and the 6-byte synchronisation string.
constexpr std::uint16_t kLongWake[] = {76, 77, 78, 79, 111, 119, 120, 121, 122, 124, 125, 136, 150};
// Woken by two 0xFF and the 5-byte synchronisation string.
constexpr std::uint16_t kShortWake[] = {91, 94, 113, 128, 133};
// Woken by their start text at 1200 bit/s.
constexpr std::uint16_t kStartText[] = {67, 89};
// Sent their entry string at 4800 (as is family 30199).
constexpr std::uint16_t kEntryAt4800[] = {90, 93, 112, 126, 132, 143, 149};
// Their boot loaders announce themselves without a challenge first.
constexpr std::uint16_t kAnnouncing[] = {
    67,  76,  77,  78,  79,  80,  88, 89, 90, 93,  111, 112, 119, 120, 121, 122, 124, 125,
    126, 132, 136, 143, 149, 150, 81, 82, 97, 101, 109, 114, 115, 91,  94,  113, 128, 133};
// Their boot loaders talk at 4800.
constexpr std::uint16_t kSlowBus[] = {28, 90, 93, 112, 118, 126, 132, 134, 143, 149, 151};
// The application's challenge arrives in envelopes and is answered a byte at a time.
constexpr std::uint16_t kEnvelopeChallenge[] = {95, 129};
// Types whose announcement call the plan of the shared procedures names.
constexpr std::uint16_t kPlanned[] = {81, 82, 97, 101, 109, 114, 115};

} // namespace

void Programmer::wakeUpBlock(std::uint16_t t) {
  SerialPort& port = c_.port;
  Link& link = c_.link;
  const RunState& s = c_.state;
  const std::uint16_t fam = family();
  const bool restart = s.restartMode;

  if (t == 94 || in(kEnvelopeChallenge, t)) {
    // The switch string reaches the application outside the line framing.
    port.RSinit(1, 'N');
    c_.target.deviceType = 0;
    link.SendRaw(Text(t == 94 ? values::switchString8(t) : values::switchString9(t)));
    c_.target.deviceType = t;
    pause(125);
  }
  if (!restart) {
    if (in(kLongWake, t)) {
      port.RSinit(t == 79 ? 1 : 12, 'N');
      for (int i = 1; i <= 256; ++i) {
        link.SendRaw(Bytes({0xFF}));
        if (i >= 242 && i <= 254) port.RSclear(50);
        if (i >= 255) port.RSclear(200);
      }
      link.SendRaw(Text(values::kSync6), 50);
      port.RSclear(2);
      port.RSclear(2);
    } else if (in(kShortWake, t) || in(kStartText, t)) {
      // Two 0xFF wake the line, then the synchronisation string or, at 1200 bit/s, the start text.
      const bool startText = in(kStartText, t);
      if (startText) port.RSinit(96, 'N');
      if (t == 91) port.RSinit(12, 'N');
      for (int i = 0; i < 2; ++i) {
        link.SendRaw(Bytes({0xFF}));
        port.RSclear(60);
      }
      link.SendRaw(startText ? Text(values::startText14(t)) : Text(values::kSync5), 200);
      port.RSclear(60);
    } else if (fam == 30199 || in(kEntryAt4800, t)) {
      // Family 30199 tries 19200 first, then 4800.
      port.RSinit(fam == 30199 && s.entryRetryCounter == 0 ? 6 : 24, 'N');
      wake();
      link.SendRaw(Text(entryString(t)), 200);
      port.RSclear(40);
    }
  }
  if (link.stopFlag()) return;

  if (in(kAnnouncing, t) || restart || fam == 30199) {
    if (in(kPlanned, t)) {
      enterByProcedure();
      return;
    }
    const std::uint16_t d = fam == 30199 || in(kSlowBus, t) ? 24 : t == 91 ? 12 : 1;
    AwaitAnnounceAndKey(dev_, WakeBlockArgs(fam, d, restart, s.fullAutoMode));
    return;
  }
  challenge(t);
  if (!link.stopFlag()) AwaitAnnounceAndKey(dev_, ChallengeArgs());
}

// The application offers "ISP", eight challenge bytes and CR; the mixed bytes answer it.
void Programmer::challenge(std::uint16_t t) {
  SerialPort& port = c_.port;
  Link& link = c_.link;
  port.RSinit(1, 'N');
  port.RSclear(100);
  const bool enveloped = in(kEnvelopeChallenge, t);
  link.setCountdown(enveloped ? 25000 : unattendedBound());
  std::string got;
  while (got.size() < 12) {
    link.Tick();
    if (link.stopFlag()) return;
    std::uint8_t b = 0;
    while (got.size() < 12 && link.ReceiveByte(b)) {
      got.push_back(static_cast<char>(b));
      while (got.size() >= 3 && got.compare(0, 3, "ISP") != 0)
        got.erase(0, 1);
      if (got.size() == 12 && got[11] != '\r') got.clear();
    }
  }
  std::array<std::uint8_t, 8> x{};
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<std::uint8_t>(got[3 + i]);
  const auto answer = values::challengeAnswer(x);
  pause(125);
  if (enveloped) {
    for (std::size_t i = 0; i < answer.size() && !link.stopFlag(); ++i) {
      if (i > 0) pause(60);
      link.SendRaw(Bytes({answer[i], static_cast<std::uint8_t>(answer[i] ^ 0xFFu)}));
    }
    return;
  }
  Text reply("isp");
  for (std::uint8_t b : answer)
    reply.push(b);
  reply += '\r';
  link.SendRaw(reply);
}

} // namespace isp
