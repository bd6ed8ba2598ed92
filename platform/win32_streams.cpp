#include <windows.h>

#include "platform/console.h"

namespace isp {

// A write to a pipe nobody reads fails here without a signal, and ports and files are opened
// as handles that never take a standard stream's place: only say which streams are missing.
ClosedStreams PrepareStandardStreams() {
  const auto missing = [](DWORD which) {
    const HANDLE h = GetStdHandle(which);
    return h == nullptr || h == INVALID_HANDLE_VALUE;
  };
  return {missing(STD_INPUT_HANDLE), missing(STD_OUTPUT_HANDLE), missing(STD_ERROR_HANDLE)};
}

} // namespace isp
