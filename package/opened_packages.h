#pragma once
// Every package of an executable unscrambled and checked up front, several at once: each
// package's unscrambling is one long serial chain, so start-up spreads them over the cores.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "package/container.h"
#include "package/integrity.h"
#include "platform/large_buffer.h"

namespace isp {

class OpenedPackages {
public:
  // threads 0: one per processor this process may use.
  explicit OpenedPackages(const ExecutableBytes& executable, unsigned threads = 0);
  // Package n (1-based) as opened; nothing for a package whose length is no image format or
  // runs past the end of the file.
  struct Opened {
    std::span<const std::uint8_t> plain() const { return {bytes, size}; }
    const std::uint8_t* bytes = nullptr; // its image bytes, in the object's own buffer
    std::size_t size = 0;
    bool ok = false; // the loader takes it: its bytes and the file's layout say so
    bool checkValueHolds = false;
    bool recordHolds = false;
    Integrity integrity = Integrity::CheckValue; // what vouches for it
    RecordRead record;                           // its integrity record
    std::string fault; // why the file's layout rejects it (integrity.h); empty if it does not
  };
  const Opened* package(unsigned n) const;
  // Frees the image bytes (every Opened's bytes become null) and keeps the verdicts, which
  // stand for every later load of a package.
  void releaseImages();
  // Damage the search does not see as a package, in file order.
  const std::vector<UnseenDamage>& unseen() const { return unseen_; }

private:
  LargeBuffer plain_; // every package's image bytes, one after another
  std::vector<std::optional<Opened>> opened_;
  std::vector<UnseenDamage> unseen_;
};

} // namespace isp
