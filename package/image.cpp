#include "package/image.h"

namespace isp {

ImageStore::ImageStore() : buffer_(new std::uint8_t[kImageBufferSize]()) {}

void OpenFile(ImageStore& store, const LoadEnvironment&, const Text&, std::uint32_t,
              std::uint16_t) {
  store.packageNumber = 0;
}

void ReadFiles(ImageStore& store, const LoadEnvironment&) { store.readingDone = true; }

} // namespace isp
