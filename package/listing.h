#pragma once
// `isp --list`: what firmware an executable carries, read as start-up reads it.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "package/integrity.h"

namespace isp {

// One entry of the program choice list.
struct ListedProgram {
  unsigned number = 0; // the package number, 1-based in file order
  std::string text;    // version and device; empty when the image names no device
  Integrity integrity = Integrity::CheckValue; // what vouches for its bytes
};

// What an executable carries, read as start-up reads it.
struct ProgramListing {
  std::vector<ListedProgram> programs; // file order
  std::vector<std::string> packages;   // the package list, sorted
  bool loaded = false;                 // an image could be loaded
  // The damaged packages (DescribeDamagedPackages' lines), then what the loader would have
  // shown in message boxes; one text each, in that order.
  std::vector<std::string> messages;
};

// Reads every package of the executable unattended (no device choice, no message box).
ProgramListing ReadProgramListing(const std::string& executablePath,
                                  const std::vector<std::string>& args);

// The listing for people: the messages on err, the program choice list, the package list and
// what vouches for each package on out. Returns 0, or 1 when no image could be loaded.
int ListPrograms(const std::string& executablePath, const std::vector<std::string>& args,
                 std::ostream& out, std::ostream& err);

} // namespace isp

namespace isp {

class ExecutableBytes;
class OpenedPackages;

// A package the loader rejects.
struct DamagedPackage {
  unsigned number = 0;       // 1-based, in file order; 0 for one the search does not see
  std::uint64_t offset = 0;  // of its marker in the file
  std::string cause;         // what is wrong with it
  bool searchEnds = false;   // its length runs past the end: no package after it can be found
  bool othersFollow = false; // the search finds packages after it
};

// Every package of the executable the loader would reject, in file order.
// opened: the packages as start-up opened them, when it has.
std::vector<DamagedPackage> FindDamagedPackages(const ExecutableBytes& executable,
                                                const OpenedPackages* opened = nullptr);
std::vector<DamagedPackage> FindDamagedPackages(const std::string& executablePath);

// One line per damaged package, "isp: package 2 at offset 0x45e14 is damaged: the check value
// does not match" ("isp: a package at offset ..." for one the search does not see), and what
// that means for the packages after the first: reading stops there.
void DescribeDamagedPackages(const std::vector<DamagedPackage>& damaged, std::ostream& err);

} // namespace isp
