#pragma once
// The calls that hidapi itself answers, the same on every system (posix_hidapi.cpp and
// win32_hidapi.cpp add the report layouts and the arrival and removal events).
#include <string>

#include "platform/hidapi_hid.h"

namespace isp {

// What differs between the systems around the library.
struct HidLibraryText {
  // The library's wide strings as UTF-8 (wchar_t is UTF-32 on Linux, UTF-16 on Windows).
  std::string (*utf8)(const wchar_t* text);
  // The device path as the system's events name the device; never null in.
  std::string (*path)(const char* libraryPath);
  // Why the device at path did not open (the library keeps no error code).
  HidOpenFailure (*whyNotOpened)(const std::string& path);
};

// enumerate, open (non-blocking), close, write and read through hidapi.
HidApiCalls HidLibraryCalls(const HidLibraryText& system);

} // namespace isp
