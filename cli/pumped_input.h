#pragma once
// Standard input that keeps the program's events going while it waits: the window would go on
// processing its messages (the keep-alive timer above all, which keeps a device in its boot
// loader) while a question is open, so a terminal prompt must too.
#include <functional>
#include <streambuf>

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

} // namespace isp::cli
