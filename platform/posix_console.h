#pragma once
#include <memory>

#include "platform/console.h"

namespace isp {

// A descriptor as an InputStream; owned: closed with the stream.
std::unique_ptr<InputStream> MakeFdInput(int fd, bool owned);

} // namespace isp
