// Replays a fuzz target without libFuzzer, so every build (gcc, sanitizers) runs it as a test:
// each seed of the corpus, then a fixed number of deterministic mutations of those seeds.
//   <target>_replay <corpus folder or file>... [--mutations N] [--seed S] [--save FILE]
// A file argument runs that one input only (to reproduce a crash found by libFuzzer). With
// --save each input is written to FILE before it runs, so after a crash FILE holds it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Mutated inputs stay below this, whatever the seeds.
constexpr std::size_t kMaxInput = 1u << 20;

Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// xorshift64*: fixed seed, same sequence on every machine and compiler.
class Rng {
public:
  explicit Rng(std::uint64_t seed) : s_(seed == 0 ? 0x9E3779B97F4A7C15ull : seed) {}
  std::uint64_t next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 0x2545F4914F6CDD1Dull;
  }
  // 0 .. bound - 1; 0 for bound 0.
  std::size_t below(std::size_t bound) {
    return bound == 0 ? 0 : static_cast<std::size_t>(next() % bound);
  }
  std::uint8_t byte() { return static_cast<std::uint8_t>(next() >> 56); }

private:
  std::uint64_t s_;
};

void mutateOnce(Bytes& b, const std::vector<Bytes>& seeds, Rng& r) {
  static constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF,
                                                  '0',  '9',  'A',  'F',  '\n', '\r',
                                                  '=',  '[',  ']',  ';',  '.',  ' '};
  switch (r.below(8)) {
  case 0: // flip one bit
    if (!b.empty()) b[r.below(b.size())] ^= static_cast<std::uint8_t>(1u << r.below(8));
    break;
  case 1: // an interesting byte
    if (!b.empty()) b[r.below(b.size())] = kInteresting[r.below(std::size(kInteresting))];
    break;
  case 2: // a random byte
    if (!b.empty()) b[r.below(b.size())] = r.byte();
    break;
  case 3: // truncate
    b.resize(r.below(b.size() + 1));
    break;
  case 4: { // insert a few bytes
    const std::size_t at = r.below(b.size() + 1);
    Bytes ins(1 + r.below(8));
    for (auto& x : ins)
      x = r.below(2) == 0 ? r.byte() : kInteresting[r.below(std::size(kInteresting))];
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), ins.begin(), ins.end());
    break;
  }
  case 5: { // erase a range
    if (b.empty()) break;
    const std::size_t at = r.below(b.size());
    const std::size_t n = 1 + r.below(std::min<std::size_t>(16, b.size() - at));
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
            b.begin() + static_cast<std::ptrdiff_t>(at + n));
    break;
  }
  case 6: { // repeat a chunk of the input in place
    if (b.empty()) break;
    const std::size_t at = r.below(b.size());
    const std::size_t n = 1 + r.below(std::min<std::size_t>(32, b.size() - at));
    const Bytes chunk(b.begin() + static_cast<std::ptrdiff_t>(at),
                      b.begin() + static_cast<std::ptrdiff_t>(at + n));
    const std::size_t to = r.below(b.size() + 1);
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(to), chunk.begin(), chunk.end());
    break;
  }
  default: { // splice: this input's head, another seed's tail
    const Bytes& other = seeds[r.below(seeds.size())];
    const std::size_t keep = r.below(b.size() + 1);
    const std::size_t from = r.below(other.size() + 1);
    b.resize(keep);
    b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
    break;
  }
  }
  if (b.size() > kMaxInput) b.resize(kMaxInput);
}

std::string savePath;

void run(const Bytes& b) {
  if (!savePath.empty())
    std::ofstream(savePath, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  // A copy of exactly the input's size, so reading past its end is caught by the sanitizers.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[b.size() == 0 ? 1 : b.size()]);
  std::copy(b.begin(), b.end(), copy.get());
  LLVMFuzzerTestOneInput(b.empty() ? nullptr : copy.get(), b.size());
}

} // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> paths;
  long mutations = 2000;
  std::uint64_t seed = 0x5EED;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--mutations" && i + 1 < argc)
      mutations = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--save" && i + 1 < argc)
      savePath = argv[++i];
    else if (a == "--seed" && i + 1 < argc)
      seed = std::strtoull(argv[++i], nullptr, 0);
    else
      paths.emplace_back(a);
  }
  std::vector<fs::path> files;
  bool onlyFiles = !paths.empty();
  for (const auto& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      onlyFiles = false;
      for (const auto& e : fs::directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    } else if (fs::is_regular_file(p, ec)) {
      files.push_back(p);
    } else {
      std::fprintf(stderr, "no such corpus: %s\n", p.string().c_str());
      return 2;
    }
  }
  std::sort(files.begin(), files.end()); // the same order, so the same mutations, everywhere

  std::vector<Bytes> seeds;
  for (const auto& f : files)
    seeds.push_back(readFile(f));
  run(Bytes()); // the empty input
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    std::fprintf(stderr, "seed %s\n", files[i].filename().string().c_str());
    run(seeds[i]);
  }
  if (onlyFiles || seeds.empty()) {
    std::printf("%zu inputs run\n", seeds.size() + 1);
    return 0;
  }

  Rng r(seed);
  for (long i = 0; i < mutations; ++i) {
    Bytes b = seeds[r.below(seeds.size())];
    const std::size_t steps = 1 + r.below(4);
    for (std::size_t s = 0; s < steps; ++s)
      mutateOnce(b, seeds, r);
    run(b);
  }
  std::printf("%zu seeds and %ld mutations run\n", seeds.size(), mutations);
  return 0;
}
