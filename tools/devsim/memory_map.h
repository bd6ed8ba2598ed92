#pragma once
// How a boot loader addresses its memory, by memory layout (the image length): the block a
// query names, the address a write names, the value it answers for a block, its ready text and
// the microcontroller behind it (the option register groups).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace isp::devsim {

// The microcontrollers whose option registers the loader reads from the memory's last bytes.
bool IsGroupC(std::uint32_t format);
// ... of those, the ones whose registers are stored without their complements.
bool PlainOptions(std::uint32_t format);
// The layouts addressed with two bytes.
bool TwoByteAddresses(std::uint32_t format);

// The block a query ("L" or "C" and its address bytes) names; nothing when it names none.
std::optional<std::uint32_t> BlockFromQuery(std::uint32_t format, const std::string& address);
// The memory offset a write names; nothing when the address bytes do not fit the layout.
std::optional<std::uint32_t> AddressFromWrite(std::uint32_t format, const std::string& address);
// The value a block query answers for block n of this memory (a hash or a short checksum).
std::uint32_t BlockValue(std::uint32_t format, const std::vector<std::uint8_t>& memory,
                         std::uint32_t n);
// The answer to the start command.
std::string_view ReadyText(std::uint32_t format);

} // namespace isp::devsim
