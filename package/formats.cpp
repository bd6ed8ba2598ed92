/*
 * Scans the format table linearly by length or flag; null means that no entry matches.
 */
#include "package/formats.h"

namespace isp {

const ImageFormat* FormatByImageLength(std::uint32_t imageLength) {
  for (const auto& f : kImageFormats)
    if (f.imageLength == imageLength) return &f;
  return nullptr;
}

const ImageFormat* FormatByPackageLength(std::uint32_t packageLength) {
  // Lengths below 4 would wrap into a huge image length.
  return packageLength < 4 ? nullptr : FormatByImageLength(packageLength - 4);
}

bool FormatFlags::is(std::uint32_t imageLength) const {
  const ImageFormat* f = format();
  return f != nullptr && f->imageLength == imageLength;
}

const ImageFormat* FormatFlags::format() const {
  // Format 0x8000 stores kNoFlag, the value of a cleared flag_, so without hasFlag() a cleared
  // state would return that format.
  for (const auto& f : kImageFormats)
    if (f.hasFlag() && f.flag == flag_) return &f;
  return nullptr;
}

} // namespace isp
