#pragma once
// Firmware packages appended to the executable: a 16-byte marker, a 4-byte length L, L - 4
// scrambled image bytes and a 4-byte check value. The same payload without marker and length
// is the compiled-in resource package.
#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/large_buffer.h"
#include "platform/mapped_file.h"

namespace isp {

inline constexpr std::uint32_t kPackageSearchStart = 0x45E00;
inline constexpr std::size_t kMarkerSize = 16;

// Built at run time so that the marker never appears literally in our own executable.
std::array<std::uint8_t, kMarkerSize> PackageMarker();

// Unscrambler / scrambler state, shared by file and resource packages and by the packer.
class PackageScrambler {
public:
  PackageScrambler();
  std::uint8_t unscramble(std::uint8_t stored);
  std::uint8_t scramble(std::uint8_t plain);
  std::uint32_t checkWord() const { return check_; }

private:
  void step(std::uint8_t plain, std::uint8_t stored);
  std::uint32_t mask_;
  std::uint32_t check_;
  std::uint32_t index_ = 0;
};

struct PackageLocation {
  std::uint64_t dataOffset;    // file position after the length field
  std::uint32_t packageLength; // L
};

// Random access to the bytes of an executable.
class ByteSource {
public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Reads exactly into.size() bytes at offset; false when they cannot be read.
  virtual bool read(std::uint64_t offset, std::span<std::uint8_t> into) = 0;
  // All the bytes, when they already lie in memory; empty otherwise. Saves the search a copy.
  virtual std::span<const std::uint8_t> inMemory() const { return {}; }
};

class SpanSource final : public ByteSource {
public:
  explicit SpanSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> into) override;
  std::span<const std::uint8_t> inMemory() const override { return bytes_; }

private:
  std::span<const std::uint8_t> bytes_;
};

// One open handle on a file; reads what the search and the load need, never the whole file.
class FileSource final : public ByteSource {
public:
  explicit FileSource(const std::string& path);
  bool opened() const { return opened_; }
  // A read failed (an I/O error, or the file shrank under us).
  bool failed() const { return failed_; }
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, std::span<std::uint8_t> into) override;

private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
  bool opened_ = false;
  bool failed_ = false;
};

// The running executable, mapped or read once (as a checksum tool would), and where its
// packages lie; start-up searches and checks them all, and each later load takes its bytes
// from here instead of searching the file again.
class ExecutableBytes {
public:
  // Nothing when the file cannot be read whole.
  static std::shared_ptr<const ExecutableBytes> Read(const std::string& path);
  explicit ExecutableBytes(std::vector<std::uint8_t> bytes);
  std::span<const std::uint8_t> bytes() const { return file_->bytes(); }
  const std::vector<PackageLocation>& packages() const { return packages_; }
  // The file was cut short after it was mapped (its bytes past the cut read as zeros).
  bool cutShort() const { return file_->cutShort(); }

private:
  explicit ExecutableBytes(std::unique_ptr<FileBytes> file);
  std::unique_ptr<FileBytes> file_;
  std::vector<PackageLocation> packages_;
};

// Finds package n (1-based) in the bytes of an executable, exactly as the byte-by-byte rule
// does: from kPackageSearchStart, a 16-byte window, a marker followed by length 0 ignored, the
// search ending once the read position is within 8 bytes of the end, and each following
// search starting after the previous package.
std::optional<PackageLocation> FindPackage(ByteSource& source, unsigned n);
std::optional<PackageLocation> FindPackage(std::span<const std::uint8_t> file, unsigned n);
// Every package in file order, found in one pass: entry n - 1 is FindPackage(source, n).
std::vector<PackageLocation> FindAllPackages(ByteSource& source);
std::vector<PackageLocation> FindAllPackages(std::span<const std::uint8_t> file);
// The same rule, one byte at a time; the reference for tests.
std::optional<PackageLocation> FindPackageBytewise(std::span<const std::uint8_t> file, unsigned n);

// Unscrambles payload (image bytes) into out and compares the check value; false on mismatch.
bool UnscramblePackage(std::span<const std::uint8_t> scrambled, std::uint32_t checkValue,
                       std::uint8_t* out);
// The whole check of one package: sealed is its L bytes (scrambled image and check value),
// following whatever comes after them. Unscrambles into out.
bool OpenSealedPackage(std::span<const std::uint8_t> sealed,
                       std::span<const std::uint8_t> following, std::uint8_t* out);

// One package for OpenSealedPackages: the same three as OpenSealedPackage, and its result.
struct SealedPackageJob {
  std::span<const std::uint8_t> sealed;
  // What follows the sealed bytes, up to kFollowingBytes of it (integrity.h): the record.
  std::span<const std::uint8_t> following;
  std::uint8_t* out = nullptr;
  bool ok = false;              // both below
  bool checkValueHolds = false; // the check word equals the check value
  bool recordHolds = false;     // the record matches, or there is none (integrity.h's rule)
};
// Opens every job that next() hands out (nullptr once there is none left) in this thread,
// several side by side: one package's unscrambling is a serial chain that leaves most of the
// processor idle, so a few chains interleaved cost little more than one.
enum class Unscrambler {
  Fastest,  // the vector steps where the processor has them
  Portable, // the plain steps only; the reference the vector steps are tested against
};
void OpenSealedPackages(const std::function<SealedPackageJob*()>& next,
                        Unscrambler how = Unscrambler::Fastest);

// CRC-32 (the common polynomial), which the integrity records hold.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes);
// Its register (start 0xFFFFFFFF, no final inversion) fed more bytes.
std::uint32_t CrcUpdate(std::uint32_t reg, std::span<const std::uint8_t> bytes);

// Scrambled image bytes, the check value and the integrity record: the resource payload.
std::vector<std::uint8_t> BuildPayload(std::span<const std::uint8_t> image);
// Marker, length, payload and the integrity record of package `index` of its file: one
// package as appended to an executable.
std::vector<std::uint8_t> BuildPackage(std::span<const std::uint8_t> image, std::uint16_t index = 1,
                                       bool nextHasRecord = false);

// A copy of an executable, padded with zeros to kPackageSearchStart so the search reaches what
// follows, with each image appended as a package after those it already carries. Throws
// std::invalid_argument, before building anything, for the first image whose length is no
// image format, and for an executable whose last package is damaged or followed by other
// bytes (a package appended there could not be told from damage).
std::vector<std::uint8_t> AppendPackages(std::span<const std::uint8_t> executable,
                                         std::span<const std::vector<std::uint8_t>> images);

// Compiled-in resource packages by name ("CELLFW"); empty when the build carries none.
std::span<const std::uint8_t> ResourcePayload(std::string_view name);

// Reads a whole file; nothing when it cannot be opened or read.
std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::string& path);

} // namespace isp
