// The firmware identification texts: a version block of any bytes, an older image's second
// block and fingerprint, and the texts made from them.
#include <array>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_input.h"
#include "package/catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace isp;
  std::array<std::uint8_t, 64> block{};
  std::array<std::uint8_t, 128> tail{};
  if (data != nullptr) {
    std::memcpy(block.data(), data, size < 64 ? size : 64);
    if (size > 64) std::memcpy(tail.data(), data + 64, size - 64 < 128 ? size - 64 : 128);
  }

  const VersionInfo vi = ParseVersionBlock(block);
  if (vi.versionText.size() < 2) __builtin_trap(); // every caller reads the kind at index 1
  Text shown = DisplayVersion(vi.versionText);
  std::uint8_t language = vi.language;
  LanguageFromText(vi.versionText, language);
  std::uint16_t code = vi.code;
  Text suffix;
  shown = DeviceTypeName(code, suffix);

  const VersionInfo old = IdentifyOldImage(block, ImageFingerprint(tail));
  shown = DisplayVersion(old.versionText);

  // Any text where a version text is expected.
  const Text any(fuzz::AsText(data, size));
  shown = DisplayVersion(any);
  LanguageFromText(any, language);
  fuzz::Input in(data, size);
  code = in.word();
  shown = DeviceTypeName(code, suffix);
  return 0;
}
