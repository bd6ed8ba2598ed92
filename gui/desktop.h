#pragma once
// What the window needs of the desktop it runs on, before and beside the toolkit: one
// implementation for each operating system (posix_desktop.cpp, win32_desktop.cpp).

namespace isp::gui {

// Before the toolkit starts: its platform unless the user named one (offscreen for a picture),
// and the standard streams of a window program started from a console.
void PrepareDesktop(bool picture);

// A window can be shown here; false with nothing to show it on (no X server nor Wayland).
bool HasDisplay();

} // namespace isp::gui
