/*
 * Feeds a std::istream from a file descriptor, running the event loop's pending work and the
 * give-up check before each wait of at most 100 ms, so that timers still fire while a reader
 * blocks.
 */
#include "cli/pumped_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace isp::cli {

PumpedInput::int_type PumpedInput::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    events_.processPending();
    if (giveUp_ && giveUp_()) return traits_type::eof();
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    // An interrupted poll goes round again, so giveUp_ is asked right after a signal.
    if (ready < 0 && errno != EINTR) return traits_type::eof();
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }
}

} // namespace isp::cli
