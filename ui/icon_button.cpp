/*
 * Keeps a button's enabled flag and icon name in step: both public setters go through set, which
 * accepts known names only.
 */
#include "ui/icon_button.h"

#include <stdexcept>

namespace isp {

Text iconName(const Text& name) {
  const Text upper = UpperText(name);
  for (auto n : kIconNames)
    if (upper == n) return upper;
  return Text();
}

IconButton::IconButton(std::string initialIcon, bool enabled)
    : enabled_(enabled), icon_(iconName(initialIcon).str()) {
  if (icon_.empty()) throw std::invalid_argument("unknown icon " + initialIcon);
}

void IconButton::LXenable(const Text& icon) { set(true, icon); }
void IconButton::LXdisable(const Text& icon) { set(false, icon); }

void IconButton::set(bool enabled, const Text& icon) {
  // Resolved before any member changes, so a throw leaves the state intact.
  const Text canonical = iconName(icon);
  if (canonical.empty()) throw std::invalid_argument("unknown icon " + icon.str());
  enabled_ = enabled;
  icon_ = canonical.str();
  // Runs after both members are set, even if neither value differs.
  if (onChange) onChange(*this);
}

} // namespace isp
