#pragma once
// Standard input that keeps the program's events going while it waits: the window would go on
// processing its messages (the keep-alive timer above all, which keeps a device in its boot
// loader) while a question is open, so a terminal prompt must too.
#include <cstddef>
#include <functional>
#include <istream>
#include <streambuf>
#include <string>

#include "platform/console.h"
#include "platform/events.h"

namespace isp::cli {

class PumpedInput final : public std::streambuf {
public:
  // giveUp: checked between polls; true ends the input (Ctrl+C outside a run, say).
  PumpedInput(InputStream& input, EventLoop& events, std::function<bool()> giveUp = {})
      : input_(input), events_(events), giveUp_(std::move(giveUp)) {}

protected:
  int_type underflow() override;

private:
  InputStream& input_;
  EventLoop& events_;
  std::function<bool()> giveUp_;
  char buf_[4096];
};

// One line of commands: up to the newline, of which at most max bytes are kept (the rest is
// read and dropped, so a flood of bytes costs no memory). False at the end of the input.
inline constexpr std::size_t kCommandMax = 256;
bool ReadCommand(std::istream& in, std::string& line, std::size_t max = kCommandMax);

} // namespace isp::cli
