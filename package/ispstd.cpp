/*
 * Builds text, adds with an overflow check and asks Yes/No questions. The text functions work on a
 * plain std::string that becomes a Text, with its 255-byte cut, on return. Confirm keeps its state
 * in a counter owned by the caller.
 */
#include "package/ispstd.h"

#include <stdexcept>

namespace isp {

void AddChecked32(std::int32_t& v, std::int32_t x) {
  std::int32_t r = 0;
  // The sum goes to r first, so v keeps its old value when this throws.
  if (__builtin_add_overflow(v, x, &r)) throw std::overflow_error("AddChecked32 overflow");
  v = r;
}

Text IntToStrWidth(std::int32_t value, int width) {
  std::string s = std::to_string(value);
  // Text cuts at the right end, so wider padding would push the digits off.
  if (width > 255) width = 255;
  if (static_cast<int>(s.size()) < width)
    s.insert(0, static_cast<std::size_t>(width) - s.size(), ' ');
  return Text(s);
}

Text HexText(std::uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < digits && i < 255; ++i) {
    s.insert(s.begin(), kDigits[value & 0xFu]);
    value >>= 4;
  }
  return Text(s);
}

Text UpperText(const Text& t) {
  std::string s = t.str();
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return Text(s);
}

bool Confirm(UserInterface& ui, const Text& message, int kind, int& yesCounter) {
  // A running counter answers before kind is looked at, so no box appears.
  if (yesCounter != 0) {
    --yesCounter;
    return true;
  }
  BoxKind box = BoxKind::Information;
  unsigned buttons = kOk;
  switch (kind) {
  case 1:
    box = BoxKind::Confirmation;
    buttons = kYes | kNo;
    break;
  case 2:
    box = BoxKind::Warning;
    buttons = kYes | kNo;
    break;
  case 3:
    box = BoxKind::Confirmation;
    buttons = kYes | kNo | kYesToAll;
    break;
  case 4:
    box = BoxKind::Warning;
    buttons = kYes | kNo | kYesToAll;
    break;
  default: break;
  }
  const Answer a = ui.messageBox(message.str(), box, buttons);
  // An answer counts only if its button was offered.
  if (a == Answer::YesToAll && (buttons & kYesToAll)) {
    yesCounter = 130;
    return true;
  }
  if (a == Answer::Yes && (buttons & kYes)) {
    if (kind == 1 || kind == 2) yesCounter = 3;
    return true;
  }
  return false;
}

} // namespace isp
