#pragma once
// isp-pack: builds firmware distributions. Appends images as packages to a copy of an isp
// executable, makes the compiled-in resource payload and sample images, and lists what an
// executable carries.
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "package/integrity.h"
#include "package/ispstd.h"

namespace isp::pack {

struct ListedPackage {
  unsigned number = 0;
  std::uint32_t packageLength = 0;
  bool knownFormat = false;
  bool intact = false; // the loader would take it: check value, integrity record, layout
  Integrity integrity = Integrity::CheckValue; // what vouches for it
  std::uint16_t code = 0;
  Text versionText;
};

// Every package of an executable's bytes, in file order.
std::vector<ListedPackage> ListPackages(std::span<const std::uint8_t> file);
// One line per package: number, image format, device type code, version, and what vouches
// for it when that is less than a SHA-256 record.
std::string DescribePackage(const ListedPackage& p);

// The command line of isp-pack without the program name. Returns the exit code: 0 done, 1 the
// work failed (nothing written), 2 a wrong command line.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace isp::pack
