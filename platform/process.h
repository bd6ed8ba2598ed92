#pragma once
// Other processes of ours: a gang runs one isp process a port and reads what it writes.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/console.h"

namespace isp {

class ChildProcess {
public:
  virtual ~ChildProcess() = default;
  // Its standard output.
  virtual InputStream& output() = 0;
  // Asks it to stop its run and end with its last line, as a supervisor would (SIGTERM; on
  // Windows the stop request InstallStopHandlers listens for).
  virtual void requestStop() = 0;
  // Waits for its end: its exit status, or nothing when it did not exit by itself (a signal).
  virtual std::optional<int> wait() = 0;
};

// Starts program with args (argument 0 not included): standard input empty, standard output a
// pipe to us, standard error discarded. nullptr when it cannot be started.
std::unique_ptr<ChildProcess> StartChild(const std::string& program,
                                         const std::vector<std::string>& args);

} // namespace isp
