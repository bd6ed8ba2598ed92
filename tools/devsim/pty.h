#pragma once
// The simulator as a process: the device behind a pseudo-terminal that the tool opens through
// a COMn alias, in real time.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "tools/devsim/engine.h"
#include "tools/devsim/options.h"

namespace isp::devsim {

// What a command line on standard input does, and the line to answer on standard output.
using CommandHandler = std::function<std::string(std::string_view line, std::uint32_t nowMs)>;

// Serves the device until stop becomes true; powerCycle requests a power cycle, service the
// service functions that start the boot loader. Prints the
// port (alias and pty) on stdout once ready. With commands, each line of standard input goes to
// it and its answer is printed (the end of the input ends nothing). Returns the process exit
// code.
int RunOnPty(LinePeer& engine, const Options& options, std::atomic<bool>& stop,
             std::atomic<bool>& powerCycle, std::atomic<bool>& service, std::string& error,
             const CommandHandler& commands = nullptr);

// The output speed the other side set on the pty (0 when it cannot be read).
std::uint32_t PtySpeed(int masterFd);

} // namespace isp::devsim
