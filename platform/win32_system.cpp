#include <windows.h>

#include <algorithm>

#include "platform/system.h"

namespace isp {

namespace {

// The system's timer runs at 15.6 ms unless asked for 1 ms; waits of a few milliseconds (the
// gaps the link times between bytes) would otherwise take a whole tick.
void FineTimer() {
  static const bool asked = [] { return timeBeginPeriod(1) == TIMERR_NOERROR; }();
  (void)asked;
}

HANDLE HandleOf(WaitHandle h) { return reinterpret_cast<HANDLE>(h.native()); }

} // namespace

std::uint32_t SystemClock::nowMs() {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER c{};
  QueryPerformanceCounter(&c);
  // Whole seconds and the rest apart, so that the product never overflows.
  const auto seconds = static_cast<std::uint64_t>(c.QuadPart / frequency);
  const auto rest = static_cast<std::uint64_t>(c.QuadPart % frequency);
  return static_cast<std::uint32_t>(seconds * 1000u +
                                    rest * 1000u / static_cast<std::uint64_t>(frequency));
}

void SystemClock::sleepMs(std::uint32_t ms) {
  FineTimer();
  Sleep(ms);
}

void WaitForInput(std::span<const WaitHandle> handles, std::uint32_t ms) {
  if (ms == 0) return;
  FineTimer();
  // MAXIMUM_WAIT_OBJECTS (64) bounds one wait; the loop never watches more than a few.
  HANDLE native[MAXIMUM_WAIT_OBJECTS];
  DWORD count = 0;
  for (const WaitHandle h : handles)
    if (count < MAXIMUM_WAIT_OBJECTS) native[count++] = HandleOf(h);
  const DWORD timeout = ms == UINT32_MAX ? INFINITE - 1 : ms;
  if (count == 0) {
    Sleep(timeout);
    return;
  }
  WaitForMultipleObjects(count, native, FALSE, timeout);
}

} // namespace isp
