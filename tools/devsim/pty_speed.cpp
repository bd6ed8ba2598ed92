// Kept apart: <asm/termbits.h> (termios2, any baud rate) clashes with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace isp::devsim {

std::uint32_t PtySpeed(int masterFd) {
  struct termios2 t {};
  if (ioctl(masterFd, TCGETS2, &t) != 0) return 0;
  return t.c_ospeed;
}

} // namespace isp::devsim
