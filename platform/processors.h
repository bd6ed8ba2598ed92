#pragma once
#include <functional>

namespace isp {

// The processors this process may run on (its affinity, as `taskset` sets it), at least 1: the
// machine's count would start more threads than there are processors to run them.
unsigned UsableProcessors();

// Runs work(0) .. work(count - 1) at once and returns when all have ended: work(0) on the
// calling thread, each other on a thread of its own. Where the system lets a thread be started
// on a chosen processor, each starts on one the caller is not on, and may then move anywhere
// the process may run: left to the scheduler, a new thread can wait a tick or more beside its
// parent before it is moved to an idle processor, which is longer than a package takes.
void RunSideBySide(unsigned count, const std::function<void(unsigned)>& work);

} // namespace isp
