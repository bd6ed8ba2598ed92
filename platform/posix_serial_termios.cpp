// The arbitrary-rate terminal interface lives in <asm/termbits.h>, whose struct termios clashes
// with the C library's <termios.h>; this file is the only one that includes it.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "platform/posix_serial.h"

namespace isp::posix_serial_detail {

namespace {

// PARODD means something only while PARENB is set, so that bit is tested first.
Parity ParityOfFlags(tcflag_t cflag) {
  if ((cflag & PARENB) == 0) return Parity::None;
  return (cflag & PARODD) != 0 ? Parity::Odd : Parity::Even;
}

} // namespace

bool ReadLine(int fd, LineState& actual) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  actual.baud = t.c_ospeed;
  actual.parity = ParityOfFlags(t.c_cflag);
  return true;
}

// Prepares the setting without parity, then a copy with it, so that the fallback differs in
// nothing but the parity bits.
bool ApplyLine(int fd, std::uint32_t baud, Parity parity, LineState& actual) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS | CBAUD |
                                      (CBAUD << IBSHIFT));
  // BOTHER, set for output and input alike, makes the kernel take the rates from c_ospeed and
  // c_ispeed as plain numbers, such as 6400.
  t.c_cflag |= static_cast<tcflag_t>(CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT));
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  // With both at zero a read returns 0 at once when nothing waits, which readByte() counts on.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  termios2 withParity = t;
  if (parity != Parity::None) withParity.c_cflag |= static_cast<tcflag_t>(PARENB);
  if (parity == Parity::Odd) withParity.c_cflag |= static_cast<tcflag_t>(PARODD);
  if (ioctl(fd, TCSETS2, &withParity) != 0) {
    if (parity == Parity::None || ioctl(fd, TCSETS2, &t) != 0) return false;
  }
  // A driver may accept the call and still settle on another rate or parity, so the caller gets
  // what is really in force.
  return ReadLine(fd, actual);
}

} // namespace isp::posix_serial_detail
