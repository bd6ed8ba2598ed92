#include "tools/pack/pack.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "package/catalogue.h"
#include "package/container.h"
#include "package/formats.h"
#include "package/opened_packages.h"
#include "package/sample_image.h"
#include "platform/paths.h"

namespace isp::pack {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: isp-pack append <isp-executable> <output> <image>...\n"
    "       isp-pack payload <image> <output>\n"
    "       isp-pack sample <output> [--format HEX] [--kind 1-6] [--code N] [--version d.dd]\n"
    "                       [--date yyyy-mm-dd] [--description TEXT] [--language N]\n"
    "                       [--options 14-HEX-DIGITS] [--seed N]\n"
    "       isp-pack list <executable>\n"
    "       isp-pack --version | --help       (either wherever it stands)\n"
    "A name that starts with - is given as ./-name.\n";

// Text every isp front end carries (its exit line); a file without it is no isp executable,
// and firmware appended to it would never be found by anyone.
constexpr std::string_view kIspSignature = "isp: exit code ";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::vector<std::uint8_t> readFile(const std::string& path) {
  auto bytes = ReadWholeFile(path);
  if (!bytes) throw std::runtime_error("cannot read " + path);
  return *bytes;
}

// Written beside the target and renamed over it, so a failure never leaves half a file.
void writeFile(const std::string& path, std::span<const std::uint8_t> bytes,
               std::optional<fs::perms> perms = std::nullopt) {
  const fs::path target = PathOf(path);
  fs::path temp = target;
  temp += ".isp-pack-tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      throw std::runtime_error("cannot write " + path);
    }
  }
  std::error_code ec;
  if (perms) fs::permissions(temp, *perms, ec);
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw std::runtime_error("cannot write " + path + ": " + ec.message());
  }
}

std::uint32_t parseNumber(const std::string& text, const std::string& what, std::uint32_t max) {
  try {
    std::size_t used = 0;
    const unsigned long v = std::stoul(text, &used, 0);
    if (used != text.size() || v > max) throw std::out_of_range(what);
    return static_cast<std::uint32_t>(v);
  } catch (const std::logic_error&) {
    throw UsageError(what + " must be a number up to " + std::to_string(max) + ": " + text);
  }
}

std::string hex(std::uint32_t v) {
  std::ostringstream s;
  s << "0x" << std::uppercase << std::hex << v;
  return s.str();
}

int append(const std::vector<std::string>& a, std::ostream& out, std::ostream& err) {
  if (a.size() < 4) throw UsageError("append needs an executable, an output and images");
  const auto exe = readFile(a[1]);
  if (std::search(exe.begin(), exe.end(), kIspSignature.begin(), kIspSignature.end()) == exe.end())
    throw std::runtime_error(a[1] + " is not an isp executable (isp or isp-gui); nothing written");
  std::vector<std::vector<std::uint8_t>> images;
  for (std::size_t i = 3; i < a.size(); ++i) {
    images.push_back(readFile(a[i]));
    if (FormatByImageLength(static_cast<std::uint32_t>(images.back().size())) == nullptr ||
        images.back().size() > kImageBufferSize)
      throw std::runtime_error(a[i] + ": " + std::to_string(images.back().size()) +
                               " bytes is no image format; nothing written");
  }
  // What the executable already carries: firmware that is damaged is refused, and what only
  // the weak check value vouches for is said.
  std::vector<unsigned> weak;
  for (const auto& p : ListPackages(exe)) {
    if (!p.intact)
      throw std::runtime_error(a[1] + ": its package " + std::to_string(p.number) +
                               " is damaged (isp --list names the fault); start from an "
                               "executable without it; nothing written");
    if (p.integrity != Integrity::Sha256) weak.push_back(p.number);
  }
  if (!weak.empty()) {
    err << "isp-pack: warning: " << a[1] << ": " << (weak.size() == 1 ? "package" : "packages");
    for (std::size_t i = 0; i < weak.size(); ++i)
      err << (i == 0 ? " " : ", ") << weak[i];
    err << (weak.size() == 1 ? " carries" : " carry")
        << " no SHA-256 integrity record (packed by an older packer), so some damage to "
        << (weak.size() == 1 ? "it" : "them")
        << " could go unnoticed; append their images to an executable without packages to "
           "seal them too\n";
  }
  std::vector<std::uint8_t> packed;
  try {
    packed = AppendPackages(exe, images);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(a[1] + ": " + e.what() + "; nothing written");
  }
  std::error_code ec;
  const auto perms = fs::status(a[1], ec).permissions();
  writeFile(a[2], packed, ec ? std::nullopt : std::optional<fs::perms>(perms));
  const auto listed = ListPackages(packed);
  for (const auto& p : listed)
    out << DescribePackage(p) << '\n';
  // The loader refuses a second image of the same device ("Doubly defined firmware").
  for (std::size_t i = 0; i < listed.size(); ++i)
    for (std::size_t j = i + 1; j < listed.size(); ++j)
      if (listed[i].intact && listed[j].intact &&
          listed[i].packageLength == listed[j].packageLength && listed[i].code == listed[j].code &&
          listed[i].versionText == listed[j].versionText)
        err << "isp-pack: warning: packages " << listed[i].number << " and " << listed[j].number
            << " carry the same image (code " << listed[i].code << ","
            << DisplayVersion(listed[i].versionText).str() << ")\n";
  return 0;
}

int payload(const std::vector<std::string>& a, std::ostream& out) {
  if (a.size() != 3) throw UsageError("payload needs an image and an output");
  const auto image = readFile(a[1]);
  if (FormatByImageLength(static_cast<std::uint32_t>(image.size())) == nullptr ||
      image.size() > kImageBufferSize)
    throw std::runtime_error(a[1] + ": " + std::to_string(image.size()) +
                             " bytes is no image format; nothing written");
  writeFile(a[2], BuildPayload(image));
  out << a[2] << ": payload for package length "
      << hex(static_cast<std::uint32_t>(image.size() + 4)) << '\n';
  return 0;
}

int sample(const std::vector<std::string>& a, std::ostream& out) {
  if (a.size() < 2) throw UsageError("sample needs an output");
  SampleImageSpec s;
  std::map<std::string, std::string> opts;
  for (std::size_t i = 2; i < a.size(); i += 2) {
    if (a[i].rfind("--", 0) != 0 || i + 1 >= a.size()) throw UsageError("bad option " + a[i]);
    opts[a[i].substr(2)] = a[i + 1];
  }
  for (const auto& [key, value] : opts) {
    if (key == "format") {
      s.imageLength =
          parseNumber(value.rfind("0x", 0) == 0 ? value : "0x" + value, "format", 0xFFFFFFFFu);
    } else if (key == "kind") {
      s.kind = static_cast<int>(parseNumber(value, "kind", 6));
    } else if (key == "code") {
      s.code = static_cast<std::uint16_t>(parseNumber(value, "code", 0xFFFF));
    } else if (key == "version") {
      s.version = value;
    } else if (key == "date") {
      s.date = value;
    } else if (key == "description") {
      s.description = value;
    } else if (key == "language") {
      s.language = static_cast<std::uint8_t>(parseNumber(value, "language", 255));
    } else if (key == "seed") {
      s.seed = parseNumber(value, "seed", 0xFFFFFFFFu);
    } else if (key == "options") {
      if (value.size() != 14) throw UsageError("options must be 14 hexadecimal digits");
      for (std::size_t i = 0; i < 7; ++i)
        s.options[i] =
            static_cast<std::uint8_t>(parseNumber("0x" + value.substr(2 * i, 2), "options", 255));
    } else {
      throw UsageError("unknown option --" + key);
    }
  }
  if (FormatByImageLength(s.imageLength) == nullptr)
    throw UsageError(hex(s.imageLength) + " is no image format");
  std::vector<std::uint8_t> image;
  try {
    image = MakeSampleImage(s);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
  writeFile(a[1], image);
  out << a[1] << ": image format " << hex(s.imageLength) << ", code " << s.code << '\n';
  return 0;
}

int list(const std::vector<std::string>& a, std::ostream& out) {
  if (a.size() != 2) throw UsageError("list needs an executable");
  const auto file = readFile(a[1]);
  const auto packages = ListPackages(file);
  if (packages.empty()) out << "no packages\n";
  for (const auto& p : packages)
    out << DescribePackage(p) << '\n';
  return 0;
}

} // namespace

std::vector<ListedPackage> ListPackages(std::span<const std::uint8_t> file) {
  std::vector<ListedPackage> result;
  const ExecutableBytes executable(std::vector<std::uint8_t>(file.begin(), file.end()));
  const OpenedPackages opened(executable);
  const auto& where = executable.packages();
  for (unsigned n = 1; n <= where.size(); ++n) {
    ListedPackage p;
    p.number = n;
    p.packageLength = where[n - 1].packageLength;
    const ImageFormat* f = FormatByPackageLength(p.packageLength);
    p.knownFormat = f != nullptr;
    if (const auto* o = opened.package(n); f != nullptr && o != nullptr) {
      // The packer checks the SHA-256 too, which start-up leaves to the loads that write.
      p.intact = o->ok && (o->record.form != RecordRead::Form::Sha256 ||
                           SealHolds(o->record, o->plain().first(f->imageLength)));
      p.integrity = o->integrity;
      const std::uint8_t* img = o->bytes;
      VersionInfo v = ParseVersionBlock(std::span<const std::uint8_t, 64>(img + f->blockAt, 64));
      if (f->fingerprintFallback() && v.versionText.at(1) != 3) {
        const std::uint32_t len = f->imageLength;
        v = IdentifyOldImage(
            std::span<const std::uint8_t, 64>(img + len - 192, 64),
            ImageFingerprint(std::span<const std::uint8_t, 128>(img + len - 128, 128)));
      }
      p.code = v.code;
      p.versionText = v.versionText;
    }
    result.push_back(p);
  }
  return result;
}

std::string DescribePackage(const ListedPackage& p) {
  std::ostringstream s;
  s << (p.number < 10 ? " " : "") << p.number << ": ";
  if (!p.knownFormat) {
    s << "package length " << hex(p.packageLength) << " is no image format";
    return s.str();
  }
  s << "image format " << hex(p.packageLength - 4) << ", code " << p.code << ","
    << DisplayVersion(p.versionText).str();
  if (!p.intact)
    s << " (DAMAGED: check failed)";
  else if (p.integrity != Integrity::Sha256)
    s << " (" << IntegrityText(p.integrity) << ")";
  return s.str();
}

namespace {

// A word that reads as an option: "-" and more (a lone "-" is a name).
bool IsOption(const std::string& a) { return a.size() > 1 && a[0] == '-'; }

// The options sample takes, each followed by its value.
constexpr std::string_view kSampleOptions[] = {"--format",   "--kind",    "--code",
                                               "--version",  "--date",    "--description",
                                               "--language", "--options", "--seed"};

bool IsSampleOption(const std::string& a) {
  return std::find(std::begin(kSampleOptions), std::end(kSampleOptions), a) !=
         std::end(kSampleOptions);
}

// Refuses every option the command does not know, before anything is read or written: a word
// such as "--help" must never become the name of a file.
void CheckOptions(const std::vector<std::string>& args) {
  const bool sample = args[0] == "sample";
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!IsOption(a)) continue;
    if (!(sample && i >= 2 && IsSampleOption(a)))
      throw UsageError("unknown option " + a + " for " + args[0] +
                       " (a file whose name starts with - is given as ./" + a + ")");
    ++i; // its value, whatever it looks like
  }
}

} // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    // --help and --version are answered wherever they stand (sample's own --version is the
    // image's, and the values of sample's options are values).
    bool version = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--help" || a == "-h") {
        out << kUsage;
        return 0;
      }
      if (args[0] == "sample" && i >= 2 && IsSampleOption(a))
        ++i;
      else if (a == "--version" || a == "-V")
        version = true;
    }
    if (version) {
      out << "isp-pack 0.1.0\n";
      return 0;
    }
    if (args.empty()) throw UsageError("no command");
    const std::string& cmd = args[0];
    if (IsOption(cmd)) throw UsageError("unknown option " + cmd);
    CheckOptions(args);
    if (cmd == "append") return append(args, out, err);
    if (cmd == "payload") return payload(args, out);
    if (cmd == "sample") return sample(args, out);
    if (cmd == "list") return list(args, out);
    throw UsageError("unknown command " + cmd);
  } catch (const UsageError& e) {
    err << "isp-pack: " << e.what() << '\n' << kUsage;
    return 2;
  } catch (const std::exception& e) {
    err << "isp-pack: " << e.what() << '\n';
    return 1;
  }
}

} // namespace isp::pack
