#include "cli/pumped_input.h"

namespace isp::cli {

PumpedInput::int_type PumpedInput::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // Watched only while a line is awaited: input waiting unread (or an input at its end) would
  // otherwise wake every wait of a run at once.
  events_.watch(input_.waitHandle());
  int_type result = traits_type::eof();
  for (;;) {
    events_.processPending();
    if (giveUp_ && giveUp_()) break;
    const std::ptrdiff_t n = input_.read(buf_, sizeof buf_);
    if (n < 0) break;
    if (n > 0) {
      setg(buf_, buf_, buf_ + n);
      result = traits_type::to_int_type(*gptr());
      break;
    }
    events_.idle(100);
  }
  events_.unwatch(input_.waitHandle());
  return result;
}

bool ReadCommand(std::istream& in, std::string& line, std::size_t max) {
  line.clear();
  std::streambuf* buf = in.rdbuf();
  bool any = false;
  for (auto c = buf->sbumpc(); c != std::streambuf::traits_type::eof(); c = buf->sbumpc()) {
    any = true;
    if (c == '\n') return true;
    if (line.size() < max) line += static_cast<char>(c);
  }
  in.setstate(std::ios::eofbit);
  return any;
}

} // namespace isp::cli
