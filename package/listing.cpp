#include "package/listing.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>
#include <sstream>

#include "package/container.h"
#include "package/formats.h"
#include "package/image.h"
#include "package/opened_packages.h"

namespace isp {
namespace {

std::string Hex(std::uint64_t v) {
  // The longest result is "0x", 16 digits and the terminating null, 19 bytes in all.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

} // namespace

std::vector<DamagedPackage> FindDamagedPackages(const ExecutableBytes& executable,
                                                const OpenedPackages* opened) {
  std::optional<OpenedPackages> own;
  if (opened == nullptr) opened = &own.emplace(executable);
  std::vector<DamagedPackage> damaged;
  const auto file = executable.bytes();
  const auto& packages = executable.packages();
  for (unsigned n = 1; n <= packages.size(); ++n) {
    const PackageLocation& where = packages[n - 1];
    // A package after a damaged one: what the loader never got to.
    if (!damaged.empty() && damaged.back().number == n - 1) damaged.back().othersFollow = true;
    DamagedPackage d;
    d.number = n;
    d.offset = where.dataOffset - 4 - kMarkerSize;
    const std::uint32_t length = where.packageLength;
    const std::uint64_t end = where.dataOffset + length;
    const auto* o = opened->package(n);
    if (FormatByPackageLength(length) == nullptr) {
      d.cause = "its length " + std::to_string(length) + " is no image format";
    } else if (end > file.size()) {
      d.cause = "its length " + std::to_string(length) + " runs past the end of the file (" +
                std::to_string(file.size() - where.dataOffset) + " bytes left); it was cut short";
      d.searchEnds = true;
    } else if (o != nullptr && !o->ok) {
      if (!o->checkValueHolds)
        d.cause = "its check value does not match its bytes";
      else if (!o->fault.empty())
        d.cause = o->fault;
      else
        d.cause = "its integrity record does not match its bytes";
    }
    if (d.cause.empty()) continue;
    damaged.push_back(std::move(d));
    if (damaged.back().searchEnds) break;
  }
  // What the search passed over, in its place in the file.
  for (const UnseenDamage& u : opened->unseen()) {
    DamagedPackage d;
    d.offset = u.offset;
    d.cause = u.cause;
    damaged.insert(std::upper_bound(damaged.begin(), damaged.end(), d,
                                    [](const DamagedPackage& a, const DamagedPackage& b) {
                                      return a.offset < b.offset;
                                    }),
                   std::move(d));
  }
  return damaged;
}

// The result is also empty when Read yields no executable.
std::vector<DamagedPackage> FindDamagedPackages(const std::string& executablePath) {
  const auto executable = ExecutableBytes::Read(executablePath);
  return executable ? FindDamagedPackages(*executable) : std::vector<DamagedPackage>{};
}

void DescribeDamagedPackages(const std::vector<DamagedPackage>& damaged, std::ostream& err) {
  bool first = true;
  for (const DamagedPackage& d : damaged) {
    if (d.number == 0) {
      err << "isp: a package at offset " << Hex(d.offset) << " is damaged: " << d.cause << ".";
    } else {
      err << "isp: package " << d.number << " at offset " << Hex(d.offset)
          << " is damaged: " << d.cause << ".";
      // Reading stops at the first package that does not load.
      if (first && d.searchEnds)
        err << " Any packages after it cannot be found.";
      else if (first && d.othersFollow)
        err << " The packages after it were not read.";
      first = false;
    }
    err << " Pack the firmware again with isp-pack.\n";
  }
}

ProgramListing ReadProgramListing(const std::string& executablePath,
                                  const std::vector<std::string>& args) {
  ProgramListing listing;
  const auto executable = ExecutableBytes::Read(executablePath);
  SilentUi ui(&listing.messages);
  LoadEnvironment env{ui, executablePath, args};
  env.executable = executable;
  env.checkDigests = false; // as start-up reads them
  if (executable) {
    std::ostringstream damaged;
    env.opened = std::make_shared<OpenedPackages>(*executable);
    DescribeDamagedPackages(FindDamagedPackages(*executable, env.opened.get()), damaged);
    std::istringstream lines(damaged.str());
    for (std::string line; std::getline(lines, line);)
      listing.messages.push_back(line);
  }
  ImageStore store;
  ReadFiles(store, env);
  store.packageNumber = 1;
  OpenFile(store, env, "", 0, 0);
  // Entries read "NN: text", in file order from package 1.
  for (std::size_t i = 0; i < store.programChoiceList.size(); ++i) {
    const std::string& entry = store.programChoiceList[i];
    const auto colon = entry.find(": ");
    listing.programs.push_back({static_cast<unsigned>(i + 1),
                                colon == std::string::npos ? entry : entry.substr(colon + 2),
                                store.programIntegrity[i]});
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
  out << "Integrity:\n";
  for (const auto& p : listing.programs) {
    out << "  package " << p.number << ": ";
    switch (p.integrity) {
    case Integrity::Sha256: out << "SHA-256 record\n"; break;
    case Integrity::Crc32:
      out << "CRC-32 record only (an earlier isp-pack; pack it again for a SHA-256 record)\n";
      break;
    case Integrity::CheckValue:
      out << "check value only (no integrity record: some damage near its end could go "
             "unnoticed; pack it again with isp-pack)\n";
      break;
    }
  }
  if (!listing.loaded) {
    err << "No firmware image could be loaded.\n";
    return 1;
  }
  return 0;
}

} // namespace isp
