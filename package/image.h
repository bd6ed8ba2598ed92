#pragma once
// The loaded firmware image and the bookkeeping that lets one executable carry several: the
// process-wide image state as one context object, the firmware sets, and the two loads that
// fill it (OpenFile for one image, ReadFiles for every package at start-up).
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "package/catalogue.h"
#include "package/classes.h"
#include "package/container.h"
#include "package/formats.h"
#include "package/ispstd.h"
#include "package/opened_packages.h"
#include "platform/ui.h"

namespace isp {

inline constexpr std::uint16_t kCardAddressAuto = 255;
inline constexpr std::size_t kSlotCount = 5;

// Images that must be present together. Members in priority order, lowest first.
struct FirmwareSet {
  char letter;
  std::span<const std::uint16_t> members;
  bool keptInSlots;
  bool alwaysFreezes;          // freezes the caption whenever a member is present
  std::uint16_t freezesWhen;   // else: freezes only when this member is present (0: never)
  std::string_view familyLine; // caption line of the set
};

namespace sets {
inline constexpr std::uint16_t kA[] = {146, 152, 147, 148, 153};
inline constexpr std::uint16_t kB[] = {131, 154};
inline constexpr std::uint16_t kC[] = {157, 158};
inline constexpr std::uint16_t kD[] = {100, 105};
inline constexpr std::uint16_t kE[] = {193, 194, 195, 196, 197, 198, 199, 200,
                                       201, 202, 203, 204, 205, 206, 207};
// Sets A to D across sets, lowest priority first.
inline constexpr std::uint16_t kSlotPriority[] = {146, 152, 147, 148, 153, 131,
                                                  154, 157, 158, 100, 105};
inline constexpr FirmwareSet kSetA{'A', kA, true, false, 148, "Panel family PX control panels"};
inline constexpr FirmwareSet kSetB{'B', kB, true, true, 0, "Link family LM-U communicators"};
inline constexpr FirmwareSet kSetC{'C', kC, true, true, 0, "Wireless family WX-R controllers"};
inline constexpr FirmwareSet kSetD{'D', kD, true, false, 105, "Bridge family BR-U modules"};
inline constexpr FirmwareSet kSetE{'E', kE, false, false, 0, "Bus family EX expanders (RS-485)"};
inline constexpr FirmwareSet kSetsAtoD[] = {kSetA, kSetB, kSetC, kSetD};
} // namespace sets

// One image kept in memory at start-up: the set members come back from here, not the file.
struct ImageSlot {
  std::uint16_t code = 0;
  std::uint32_t packageLength = 0;
  std::vector<std::uint8_t> bytes; // the image, at most kImageSlotSize bytes
  RecordRead record;               // its package's integrity record
};

// The process-wide image state. One instance lives in the session; everything that reads the
// loaded image or its codes takes it by reference.
class ImageStore {
public:
  ImageStore();

  // The image buffer: kImageBufferSize bytes, only the first imageLength valid.
  std::uint8_t* buffer() { return buffer_.get(); }
  const std::uint8_t* buffer() const { return buffer_.get(); }
  std::span<const std::uint8_t> image() const { return {buffer_.get(), imageLength}; }

  std::uint32_t imageLength = 0;
  FormatFlags formats;

  std::uint16_t effectiveCode = 0;  // the code every device rule tests
  std::uint16_t imageCode = 0;      // the code in the image's version block
  std::uint16_t rememberedCode = 0; // last code chosen in the device choice dialog

  Text versionText;    // character 2 (index 1) is the version kind
  Text displayVersion; // " v..." or " ???"
  std::uint8_t language = kNoLanguage;
  bool clock24MHz = false;
  std::string loadedFileName;
  bool overwriteMode = false;
  std::uint16_t cardAddress = kCardAddressAuto;
  // Which load the card address belongs to (package number and asked code).
  static constexpr std::uint32_t kNoCardAddressImage = 0xFFFFFFFFu;
  std::uint32_t cardAddressImage = kNoCardAddressImage;
  std::uint16_t packageNumber = 0;

  // Version caption (the main window's label shows it); unchanged while frozen.
  const Text& caption() const { return caption_; }
  void setCaption(const Text& t) {
    if (!captionFrozen) caption_ = t;
  }
  bool captionFrozen = false;
  bool infoButtonShown = false;
  Text chipSuffix; // of the last catalogue lookup

  PresentFlags present;
  std::vector<ImageSlot> slots;         // at most kSlotCount, filled only while ReadFiles runs
  std::vector<std::string> packageList; // kept sorted, duplicates allowed
  std::vector<std::string> programChoiceList; // file order
  // What vouches for each package of programChoiceList, in the same order.
  std::vector<Integrity> programIntegrity;
  Integrity loadedIntegrity = Integrity::CheckValue; // of the last package loaded
  bool programChoiceOffered = false;
  bool readingDone = false;
  // A load asked the application to end ("No space...", "Doubly defined..."): the front end
  // quits once start-up processing is over.
  bool terminateRequested = false;

  // Version kind of the version text (its character 2), 0xFF when too short.
  std::uint8_t versionKind() const { return versionText.size() > 1 ? versionText.at(1) : 0xFF; }

private:
  struct FreeBuffer {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t[], FreeBuffer> buffer_;
  Text caption_;
};

// Where a load finds its packages and what it may ask.
struct LoadEnvironment {
  UserInterface& ui;
  std::string executablePath;    // absolute path of the running executable
  std::vector<std::string> args; // command-line arguments, program name excluded
  std::function<bool()> serviceMode = [] { return false; };
  // Compiled-in resource packages by name; tests hand in their own.
  std::function<std::span<const std::uint8_t>(std::string_view)> resource = ResourcePayload;
  // The executable as read at start-up; without it each load reads the file at executablePath,
  // which names what was loaded either way.
  std::shared_ptr<const ExecutableBytes> executable = nullptr;
  // Each image loaded is held against its record's SHA-256 before it is used; start-up, which
  // only looks at every package (and checks them by their CRC), turns it off for its loads.
  bool checkDigests = true;
  // Its packages opened up front (start-up reads them all); loads take them from here, and once
  // their images are released, still the verdict on each.
  std::shared_ptr<OpenedPackages> opened = nullptr;
};

// Loads one image: from the executable (empty name, length 0; code 0 for package N or the
// set member to prefer, code T for the set member T from its slot) or a compiled-in resource
// package (name and package length, code 0). Results land in the store.
void OpenFile(ImageStore& store, const LoadEnvironment& env, const Text& resourceName,
              std::uint32_t packageLength, std::uint16_t code);

// Reads every package of the executable at start-up: slots, both lists, set checks.
void ReadFiles(ImageStore& store, const LoadEnvironment& env);

} // namespace isp
