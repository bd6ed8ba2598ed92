#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/large_buffer.h"

namespace isp {

// The bytes of a whole file, read-only, for as long as the object lives. Where the system
// allows, the file is mapped rather than copied: start-up reads megabytes of its own
// executable once, and a copy (and the zeroed memory it goes into) cost more than reading them.
class FileBytes {
public:
  virtual ~FileBytes() = default;
  virtual std::span<const std::uint8_t> bytes() const = 0;
  // The file was cut short while mapped: what lay past the cut now reads as zeros (so no
  // check over those bytes holds) instead of ending the process.
  virtual bool cutShort() const { return false; }
};

// Nothing when the file cannot be opened or read whole.
std::unique_ptr<FileBytes> MapWholeFile(const std::string& path);

// The first `size` bytes of memory read into, where a file could not be mapped.
std::unique_ptr<FileBytes> HeldFileBytes(LargeBuffer bytes, std::size_t size);

} // namespace isp
