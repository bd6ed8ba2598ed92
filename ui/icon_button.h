#pragma once
// The picture buttons of the main window (Open, Program, Stop, Info): each shows an active or
// an inactive icon. The model keeps the enabled flag and the icon's name; the pictures belong
// to the front end.
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "package/ispstd.h"

namespace isp {

// The icon resources; callers may write them in any letter case ("IA_prog").
inline constexpr std::array<std::string_view, 8> kIconNames{
    "IA_OPEN", "IA_PROG", "IA_STOP", "IA_INFO", "II_OPEN", "II_PROG", "II_STOP", "II_INFO"};

// The canonical (upper-case) name of an icon, or an empty text when there is none such.
Text iconName(const Text& name);

class IconButton {
public:
  explicit IconButton(std::string initialIcon = "II_PROG", bool enabled = false);

  // Enable or disable the button and show the named icon. An unknown name is a programming
  // error (the names are fixed) and throws std::invalid_argument, leaving the button as it was.
  void LXenable(const Text& icon);
  void LXdisable(const Text& icon);

  bool enabled() const { return enabled_; }
  const std::string& icon() const { return icon_; }
  // The icon shows the active picture ("IA_...").
  bool active() const { return icon_.rfind("IA_", 0) == 0; }

  // Called after every change, for the front end to redraw.
  std::function<void(const IconButton&)> onChange;

private:
  void set(bool enabled, const Text& icon);
  bool enabled_;
  std::string icon_;
};

} // namespace isp
