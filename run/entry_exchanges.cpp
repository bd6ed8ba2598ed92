// Entries with an exchange or a loop of their own: the opening exchange of family 7, the six
// tries of 135 and 140, the encrypted entry request, and the USB serial devices whose port
// leaves and comes back as the boot loader's.
#include "devices/family.h"
#include "link/cipher.h"
#include "link/link.h"
#include "link/serial_port.h"
#include "package/device_values.h"
#include "run/programming.h"
#include "run/run_helpers.h"
#include "ui/status_panel.h"

namespace isp {

using runhelp::WordLowFirst;

void Programmer::hello(std::uint16_t) {
  SerialPort& port = c_.port;
  port.RSinit(24, 'N');
  port.RSclear(100);
  c_.link.SendRaw(Text(values::kFamily7Opening));
  // The application answers with its reply among whatever else it prints.
  c_.link.setCountdown(unattendedBound());
  std::string window;
  while (window != values::kFamily7Reply) {
    c_.link.Tick();
    if (c_.link.stopFlag()) return;
    std::uint8_t b = 0;
    while (window != values::kFamily7Reply && c_.link.ReceiveByte(b)) {
      window.push_back(static_cast<char>(b));
      if (window.size() > values::kFamily7Reply.size()) window.erase(0, 1);
    }
  }
  std::string entry = std::string(values::kFamily7Fixed) + WordLowFirst(0xFFB2);
  entry.push_back(static_cast<char>(values::family7CheckByte(entry)));
  entryWord_ = 0xFFB2;
  c_.link.SendRaw(Text(entry));
}

bool Programmer::sixTries(std::uint16_t t) {
  SerialPort& port = c_.port;
  if (c_.state.restartMode) {
    port.RSinit(6, 'N');
    waitPrompt(0, false);
    return true;
  }
  for (int attempt = 1; attempt <= 6; ++attempt) {
    if (attempt % 2 == 1) {
      port.RSinit(1, 'N');
      port.RSclear(100);
      c_.link.SendRaw(Text(entryString(t)), 50);
      pause(125);
      port.RSinit(6, 'N');
      port.RSclear(100);
    } else {
      port.RSinit(6, 'N');
      port.RSclear(100);
      c_.link.SendRaw(Text(values::secondEntryString(t)));
    }
    if (waitPrompt(2000, true) || c_.link.stopFlag()) return true;
  }
  return false;
}

bool Programmer::encryptedEntry() {
  c_.port.RSinit(6, 'N');
  c_.port.RSclear(125);
  wake();
  EncryptedExchange crypt(c_.link, c_.platform.random, c_.settings.messageKey);
  crypt.SendEncrypted(Text(values::kEncryptedEntryRequest));
  const Text token = crypt.ReceiveEncrypted();
  // Only the device's token, handed back unchanged, starts its boot loader.
  if (c_.link.stopFlag() || token.size() != 5 || token.at(0) != 0xFF) return false;
  pause(125);
  crypt.SendEncrypted(token);
  pause(125);
  return !c_.link.stopFlag();
}

void Programmer::announceAfterOwnEntry() {
  const RunState& s = c_.state;
  const EntryPlan plan = PlanEntry(type(), s.restartMode, s.fullAutoMode, s.followUpPass);
  if (plan.procedure == EntryProcedure::AnnounceKey)
    AwaitAnnounceAndKey(dev_, plan.announce);
  else if (plan.procedure == EntryProcedure::PromptPattern)
    AwaitPromptAndPattern(dev_, plan.announce);
}

void Programmer::reenumerate(std::uint16_t t) {
  SerialPort& port = c_.port;
  Link& link = c_.link;
  for (int i = 0; i < 3; ++i)
    port.RSdone();
  link.setCountdown(58000);
  c_.state.countdownStart = 58000;
  if (t == 87) c_.panel.LXadd("Unplug the USB cable");
  const Text name = port.chosenPort();
  for (int missing = 0; missing < 4 && !link.stopFlag();) {
    link.WaitMs(125);
    missing = port.PortExists(name) ? 0 : missing + 1;
  }
  if (link.stopFlag()) return;
  if (t == 87) {
    c_.panel.LXstatus("ok", 4, 0);
    c_.panel.LXadd("Plug the USB cable");
  }
  // Listed a few times in a row and then opening twice: the boot loader's port has settled.
  for (int count = 0; count < 6 && !link.stopFlag();) {
    link.WaitMs(125);
    count = port.PortExists(name) ? count + 1 : 0;
    if (count > 3) count = port.RSinit(1, 'N') ? count + 1 : 0;
  }
  if (!link.stopFlag() && t == 87) c_.panel.LXstatus("ok", 4, 0);
}

} // namespace isp
