// Package search and image loading on the bytes of an executable, as at start-up.
//   byte 0, low two bits: what the rest is
//     0: bytes appended to an executable (after the search start)
//     1: images to pack: per image a format byte, a code byte, a block kind byte, a length
//        byte and that many bytes written over its version block; then packed
//     2: a compiled-in resource package: a format byte, then the payload
//   byte 0, bit 2: "OVERWRITE" argument; bit 3: service mode; byte 1: the device chosen when
//   an image names none.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "package/container.h"
#include "package/formats.h"
#include "package/image.h"
#include "package/sample_image.h"
#include "testsupport/virtual.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Formats small enough to pack many times a second.
std::vector<const isp::ImageFormat*> SmallFormats() {
  std::vector<const isp::ImageFormat*> r;
  for (const auto& f : isp::kImageFormats)
    if (f.imageLength <= 0x8867) r.push_back(&f);
  return r;
}

Bytes PackedImages(isp::fuzz::Input& in) {
  using namespace isp;
  static const auto formats = SmallFormats();
  std::vector<Bytes> images;
  while (in.left() > 0 && images.size() < 6) {
    const ImageFormat& f = *formats[in.byte() % formats.size()];
    SampleImageSpec spec;
    spec.imageLength = f.imageLength;
    spec.code = in.byte();
    spec.kind = in.byte() % 7;
    spec.seed = spec.code;
    Bytes img;
    try {
      img = MakeSampleImage(spec);
    } catch (const std::invalid_argument&) {
      spec.kind = 5;
      img = MakeSampleImage(spec);
    }
    const std::string_view over = in.take(in.byte());
    const std::size_t at = std::min<std::size_t>(f.blockAt, img.size());
    std::copy_n(over.begin(), std::min(over.size(), img.size() - at),
                img.begin() + static_cast<std::ptrdiff_t>(at));
    images.push_back(std::move(img));
  }
  return AppendPackages(Bytes(3000, 0x90), images);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace isp;
  fuzz::Input in(data, size);
  const std::uint8_t how = in.byte();
  const std::uint8_t chosen = in.byte();

  test::ScriptedUi ui;
  ui.oneAnswers = {chosen, std::nullopt};
  ImageStore store;
  std::vector<std::string> args;
  if ((how & 4) != 0) args.push_back("overwrite");
  LoadEnvironment env{ui, "/fuzz/isp", args};
  env.serviceMode = [how] { return (how & 8) != 0; };
  Bytes resource;
  env.resource = [&resource](std::string_view name) {
    return name == "CELLFW" ? std::span<const std::uint8_t>(resource)
                            : std::span<const std::uint8_t>();
  };

  Bytes exe;
  switch (how & 3) {
  case 1: exe = PackedImages(in); break;
  case 2: {
    const ImageFormat& f = kImageFormats[in.byte() % kImageFormats.size()];
    const std::string_view payload = in.rest();
    resource.assign(payload.begin(), payload.end());
    OpenFile(store, env, "CELLFW", f.packageLength(), 0);
    if (store.imageLength > kImageBufferSize) __builtin_trap();
    return 0;
  }
  default: {
    exe.assign(kPackageSearchStart, 0x90);
    const std::string_view tail = in.rest();
    exe.insert(exe.end(), tail.begin(), tail.end());
    break;
  }
  }

  // The buffered search finds what the byte rule finds (on raw bytes; packing makes no
  // boundary cases, only long runs of the byte rule).
  for (unsigned n = 1; n <= 3 && (how & 3) == 0; ++n) {
    const auto fast = FindPackage(exe, n);
    const auto slow = FindPackageBytewise(exe, n);
    if (fast.has_value() != slow.has_value()) __builtin_trap();
    if (fast &&
        (fast->dataOffset != slow->dataOffset || fast->packageLength != slow->packageLength))
      __builtin_trap();
  }

  env.executable = std::make_shared<const ExecutableBytes>(std::move(exe));
  // The one-pass walk finds what the search for each package number finds.
  const auto& all = env.executable->packages();
  for (unsigned n = 1; n <= all.size() + 1 && n <= 8; ++n) {
    const auto one = FindPackage(env.executable->bytes(), n);
    if (one.has_value() != (n <= all.size())) __builtin_trap();
    if (one && (one->dataOffset != all[n - 1].dataOffset ||
                one->packageLength != all[n - 1].packageLength))
      __builtin_trap();
  }
  ReadFiles(store, env);
  for (std::uint16_t n = 1; n <= 3 && !store.terminateRequested; ++n) {
    store.packageNumber = n;
    OpenFile(store, env, "", 0, 0);
    if (store.imageLength > kImageBufferSize) __builtin_trap();
  }
  return 0;
}
