// Start-up cost of reading the packages: ReadFiles over an executable carrying eight large
// images (about 8 MB), and the unscrambler on its own over the largest image.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "package/container.h"
#include "package/image.h"
#include "package/integrity.h"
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

// Packages opened side by side in one thread, as each start-up thread does. The packages
// lie one after another as in an executable, not each at the start of a page of its own: where
// a byte is stored at the same place in its page as a byte read just after it, the processor
// holds the read back, which would measure something start-up does not do.
void BM_UnscrambleSideBySide(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> file;
  for (std::size_t k = 0; k < count; ++k) {
    const auto payload =
        BuildPayload(std::vector<std::uint8_t>(kImageBufferSize, static_cast<std::uint8_t>(k)));
    file.insert(file.end(), payload.begin(), payload.end());
    file.resize(file.size() + 20); // the next package's marker and length
  }
  const std::size_t stride = kImageBufferSize + 4 + kRecordSize + 20;
  std::vector<std::uint8_t> out(count * kImageBufferSize + 4096);
  for (auto _ : state) {
    std::vector<SealedPackageJob> jobs;
    for (std::size_t k = 0; k < count; ++k) {
      const auto all = std::span<const std::uint8_t>(file).subspan(k * stride);
      jobs.push_back({all.first(kImageBufferSize + 4), all.subspan(kImageBufferSize + 4),
                      out.data() + 2048 + k * kImageBufferSize});
    }
    std::size_t next = 0;
    OpenSealedPackages([&] { return next < jobs.size() ? &jobs[next++] : nullptr; },
                       state.range(1) != 0 ? Unscrambler::Portable : Unscrambler::Fastest);
    benchmark::DoNotOptimize(jobs.back().ok);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(count) *
                          static_cast<std::int64_t>(kImageBufferSize));
}
// Arguments: packages, and 1 for the portable steps only.
BENCHMARK(BM_UnscrambleSideBySide)
    ->ArgsProduct({{1, 2, 3, 4, 5, 6, 8}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace isp
