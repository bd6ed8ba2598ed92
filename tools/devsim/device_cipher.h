#pragma once
// The device side of the encrypted entry exchange: AES-128 in the chaining mode the messages
// use, and the CRC-32 that guards them.
#include <cstdint>
#include <string>
#include <string_view>

namespace isp::devsim {

// In place, length unchanged; the key is cut or padded with zeros to 16 bytes.
void Encrypt(std::string& data, std::string_view key);
void Decrypt(std::string& data, std::string_view key);
// CRC-32/MPEG-2 from 0xFFFFFFFF, no final XOR.
std::uint32_t Crc32(std::string_view bytes);

} // namespace isp::devsim
