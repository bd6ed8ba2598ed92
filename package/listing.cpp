/*
 * Finds the damaged packages of an executable and lists its firmware without a person present.
 * ReadProgramListing opens the packages once, turns the damage report into messages, then runs the
 * loader with a user interface that records box texts and declines every choice. ListPrograms
 * prints the result and derives the exit code from it. The order matters, because damage lines
 * must come before the loader's own messages.
 */
#include "package/listing.h"

#include <cstdio>
#include <ostream>
#include <sstream>

#include "package/container.h"
#include "package/formats.h"
#include "package/image.h"

namespace isp {
namespace {

// Answers nothing: a listing must never wait for a person.
class UnattendedUi final : public UserInterface {
public:
  explicit UnattendedUi(std::vector<std::string>& messages) : messages_(messages) {}
  Answer messageBox(const std::string& text, BoxKind, unsigned) override {
    // The text is kept because nobody sees the box; Closed is neither Yes nor Yes to All, so
    // Confirm takes it as a refusal.
    messages_.push_back(text);
    return Answer::Closed;
  }
  std::optional<int> chooseOne(const std::string&, const std::string&,
                               const std::vector<ChoiceItem>&, bool, int) override {
    return std::nullopt;
  }
  std::optional<std::vector<int>> chooseMany(const std::string&,
                                             const std::vector<ChoiceItem>&) override {
    return std::nullopt;
  }
  void showText(const std::string&, const std::string&) override {}
  std::optional<std::string> inputBox(const std::string&, const std::string&,
                                      const std::string&) override {
    return std::nullopt;
  }
  bool showPortDialog(PortDialog&) override { return false; }
  void setTitle(const std::string&) override {}
  void terminate() override {}

private:
  // Refers to the caller's vector, which must outlive this object.
  std::vector<std::string>& messages_;
};

std::string Hex(std::uint64_t v) {
  // The longest result is "0x", 16 digits and the terminating null, 19 bytes in all.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

} // namespace

// Walks the located packages and tests each in order of cost: its length first, then its
// integrity, and a full unscramble only for one already known to be bad. The length tests also
// guard the subspans below, which must not reach past the file.
std::vector<DamagedPackage> FindDamagedPackages(const ExecutableBytes& executable,
                                                const OpenedPackages* opened) {
  std::vector<DamagedPackage> damaged;
  const auto file = executable.bytes();
  const auto& packages = executable.packages();
  for (unsigned n = 1; n <= packages.size(); ++n) {
    const PackageLocation& where = packages[n - 1];
    // A package after a damaged one: what the loader never got to.
    if (!damaged.empty() && damaged.back().number == n - 1) damaged.back().othersFollow = true;
    DamagedPackage d;
    d.number = n;
    // dataOffset points behind the marker and the 4-byte length, so both are subtracted to reach
    // the marker.
    d.offset = where.dataOffset - 4 - kMarkerSize;
    const std::uint32_t length = where.packageLength;
    const std::uint64_t end = where.dataOffset + length;
    // The format test comes first, so a length that fits no format and also runs past the end is
    // reported as no image format, with searchEnds left false.
    if (FormatByPackageLength(length) == nullptr) {
      d.cause = "its length " + std::to_string(length) + " is no image format";
    } else if (end > file.size()) {
      d.cause = "its length " + std::to_string(length) + " runs past the end of the file (" +
                std::to_string(file.size() - where.dataOffset) + " bytes left); it was cut short";
      d.searchEnds = true;
    } else {
      const auto sealed = file.subspan(where.dataOffset, length);
      // The record may be cut off at the end of the file, so the span is shortened to the bytes
      // that are there.
      const auto following =
          file.subspan(end, std::min<std::uint64_t>(kIntegrityRecordSize, file.size() - end));
      // Most packages are whole: start-up has opened them already, or their integrity record
      // says so without unscrambling them.
      const auto* o = opened != nullptr ? opened->package(n) : nullptr;
      // Results from start-up are used when there are any; the integrity record is consulted only
      // without them.
      if (o != nullptr ? !o->ok : !SealedPackageIntact(sealed, following)) {
        // This second unscrambling only tells the two causes apart, and its output is thrown away.
        // The last 4 bytes of the sealed data are the check value, low byte first: 78 56 34 12
        // reads as 0x12345678.
        std::vector<std::uint8_t> plain(length);
        if (!UnscramblePackage(sealed.first(length - 4),
                               static_cast<std::uint32_t>(sealed[length - 4]) |
                                   static_cast<std::uint32_t>(sealed[length - 3]) << 8 |
                                   static_cast<std::uint32_t>(sealed[length - 2]) << 16 |
                                   static_cast<std::uint32_t>(sealed[length - 1]) << 24,
                               plain.data()))
          d.cause = "its check value does not match its bytes";
        else
          d.cause = "its integrity record does not match its bytes";
      }
    }
    // An empty cause marks a whole package, which is left out of the result.
    if (d.cause.empty()) continue;
    damaged.push_back(std::move(d));
    // d has been moved from, so the flag is read from the stored entry.
    if (damaged.back().searchEnds) break;
  }
  return damaged;
}

// The result is also empty when Read yields no executable.
std::vector<DamagedPackage> FindDamagedPackages(const std::string& executablePath) {
  const auto executable = ExecutableBytes::Read(executablePath);
  return executable ? FindDamagedPackages(*executable) : std::vector<DamagedPackage>{};
}

void DescribeDamagedPackages(const std::vector<DamagedPackage>& damaged, std::ostream& err) {
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    const DamagedPackage& d = damaged[i];
    err << "isp: package " << d.number << " at offset " << Hex(d.offset)
        << " is damaged: " << d.cause << ".";
    // Reading stops at the first package that does not load.
    if (i == 0 && d.searchEnds)
      err << " Any packages after it cannot be found.";
    else if (i == 0 && d.othersFollow)
      err << " The packages after it were not read.";
    err << " Pack the firmware again with isp-pack.\n";
  }
}

ProgramListing ReadProgramListing(const std::string& executablePath,
                                  const std::vector<std::string>& args) {
  ProgramListing listing;
  const auto executable = ExecutableBytes::Read(executablePath);
  // ui writes straight into listing.messages, so whatever the loader shows from here on is
  // appended there.
  UnattendedUi ui(listing.messages);
  LoadEnvironment env{ui, executablePath, args};
  env.executable = executable;
  if (executable) {
    std::ostringstream damaged;
    // Set before the damage check so that it can reuse these results instead of testing each
    // package again.
    env.opened = std::make_shared<OpenedPackages>(*executable);
    DescribeDamagedPackages(FindDamagedPackages(*executable, env.opened.get()), damaged);
    // The report is split at its line ends so that each damaged package becomes one message.
    std::istringstream lines(damaged.str());
    for (std::string line; std::getline(lines, line);)
      listing.messages.push_back(line);
  }
  ImageStore store;
  ReadFiles(store, env);
  store.packageNumber = 1;
  OpenFile(store, env, "", 0, 0);
  // Entries read "NN: text", in file order from package 1.
  for (const auto& entry : store.programChoiceList) {
    // The number is taken from the position in the list, not from the text: "02: abc" as first
    // entry gives number 1 and text "abc". An entry without ": " is kept whole.
    const auto colon = entry.find(": ");
    listing.programs.push_back({static_cast<unsigned>(listing.programs.size() + 1),
                                colon == std::string::npos ? entry : entry.substr(colon + 2)});
  }
  listing.packages = store.packageList;
  listing.loaded = !store.loadedFileName.empty();
  return listing;
}

int ListPrograms(const std::string& executablePath, const std::vector<std::string>& args,
                 std::ostream& out, std::ostream& err) {
  const ProgramListing listing = ReadProgramListing(executablePath, args);
  for (const auto& m : listing.messages)
    err << m << '\n';
  out << "Programs:\n";
  for (const auto& p : listing.programs) {
    // An image that names no device gets its device only from a person; say so.
    out << (p.number < 10 ? " " : "") << p.number << ": "
        << (p.text.empty() ? "(no device chosen)" : p.text) << '\n';
  }
  out << "Packages:\n";
  for (const auto& p : listing.packages)
    out << "  " << p << '\n';
  // Only a failed load gives 1; damaged packages alone are reported on err and still return 0.
  if (!listing.loaded) {
    err << "No firmware image could be loaded.\n";
    return 1;
  }
  return 0;
}

} // namespace isp
