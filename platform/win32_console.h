#pragma once
// What the Windows console and process files share.
#include <windows.h>

#include <memory>
#include <string>

#include "platform/console.h"

namespace isp::win32 {

// The name of the event that asks the process pid to stop, as SIGTERM does on POSIX: each
// process of ours listens for its own (InstallStopHandlers), and a gang sets its ports'.
std::wstring StopRequestName(DWORD pid);

// A handle read by a thread of its own (pipes and consoles cannot be waited on for input),
// whose event is set while bytes or the end wait to be taken. owned: closed with the stream.
std::unique_ptr<InputStream> MakeThreadedInput(HANDLE source, bool owned);

} // namespace isp::win32
