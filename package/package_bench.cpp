// Start-up cost of reading the packages: ReadFiles over an executable carrying eight large
// images (about 8 MB), and the unscrambler on its own over the largest image.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "package/container.h"
#include "package/image.h"
#include "package/sample_image.h"
#include "testsupport/virtual.h"

namespace isp {
namespace {

std::string WriteDistribution() {
  const auto path = (std::filesystem::temp_directory_path() / "isp-package-bench").string();
  std::vector<std::vector<std::uint8_t>> images;
  for (std::uint16_t code = 20; code < 28; ++code) {
    SampleImageSpec s;
    s.imageLength = 0x100CC0;
    s.code = code;
    s.seed = code;
    images.push_back(MakeSampleImage(s));
  }
  const auto bytes = AppendPackages(std::vector<std::uint8_t>(2'000'000, 0x90), images);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

void BM_ReadFiles(benchmark::State& state) {
  const std::string path = WriteDistribution();
  test::ScriptedUi ui;
  for (auto _ : state) {
    ImageStore store;
    LoadEnvironment env{ui, path, {}};
    ReadFiles(store, env);
    benchmark::DoNotOptimize(store.programChoiceList.size());
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_ReadFiles)->Unit(benchmark::kMillisecond);

void BM_Unscramble(benchmark::State& state) {
  const std::vector<std::uint8_t> image(kImageBufferSize, 0x5A);
  const auto payload = BuildPayload(image);
  std::vector<std::uint8_t> out(image.size());
  const std::span<const std::uint8_t> all(payload);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        OpenSealedPackage(all.first(image.size() + 4), all.subspan(image.size() + 4), out.data()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(image.size()));
}
BENCHMARK(BM_Unscramble)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace isp
