#pragma once
#include <string>

namespace isp::timing {

// CPU time of this process so far, user and system, in seconds.
double ProcessCpuSeconds();
// A pseudo-terminal as the port dir/COMn that acknowledges every frame the moment it ends, until
// the process is ended; false with why where there are none.
bool AnswerFrames(const std::string& dir, int n, std::string& why);

} // namespace isp::timing
