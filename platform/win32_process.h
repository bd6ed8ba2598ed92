#pragma once
#include <string>

namespace isp::win32 {

// One argument as a command line carries it, so that the started program's argument parsing
// (CommandLineToArgvW, the C runtime's) gives it back unchanged.
std::wstring QuoteArgument(const std::wstring& arg);

} // namespace isp::win32
