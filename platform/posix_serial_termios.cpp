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

bool ApplyLine(int fd, std::uint32_t baud, Parity parity, LineState& actual) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  // Every flag from scratch, none kept from whoever used the port before: input bytes as they
  // came (with IGNPAR the driver drops the framing-error bytes a bus collision leaves, with
  // INPCK or PARMRK it changes them), no flow control, no echo or line editing, nothing added
  // to the output, 8 data bits and 1 stop bit, the modem lines dropped at close.
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = static_cast<tcflag_t>(CS8 | CREAD | CLOCAL | HUPCL | BOTHER | (BOTHER << IBSHIFT));
  for (cc_t& c : t.c_cc)
    c = 0; // no special characters; reads never wait (VMIN 0, VTIME 0)
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  termios2 withParity = t;
  if (parity != Parity::None) withParity.c_cflag |= static_cast<tcflag_t>(PARENB);
  if (parity == Parity::Odd) withParity.c_cflag |= static_cast<tcflag_t>(PARODD);
  if (ioctl(fd, TCSETS2, &withParity) != 0) {
    if (parity == Parity::None || ioctl(fd, TCSETS2, &t) != 0) return false;
  }
  return ReadLine(fd, actual);
}

} // namespace isp::posix_serial_detail
