#pragma once
// `isp --list`: what firmware an executable carries, read as start-up reads it.
#include <iosfwd>
#include <string>
#include <vector>

namespace isp {

// Reads every package of the executable unattended (no device choice; message boxes go to
// err), prints the program choice list and the package list to out. Returns 0, or 1 when no
// image could be loaded.
int ListPrograms(const std::string& executablePath, const std::vector<std::string>& args,
                 std::ostream& out, std::ostream& err);

} // namespace isp
