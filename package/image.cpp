#include "package/image.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace isp {
namespace {

constexpr std::string_view kCrLf = "\r\n";
// A pair of modem variants shares one catalogue name; images dated before the second variant
// existed must not claim it.
constexpr std::string_view kDualModemName = "MDM300/MDM900";
constexpr std::string_view kSecondModem = "/MDM900";
constexpr std::string_view kSecondModemSince = "13 2012-03-01";

Text withoutFirstCrLf(const Text& t) {
  std::string s = t.str();
  if (const auto at = s.find(kCrLf); at != std::string::npos) s.erase(at, kCrLf.size());
  return s;
}

bool isMemberOf(std::span<const std::uint16_t> members, std::uint16_t code) {
  return std::find(members.begin(), members.end(), code) != members.end();
}

// Highest-priority present member of sets A to D, 0 for none.
std::uint16_t preferredSlotCode(const PresentFlags& present) {
  // The list runs from lowest to highest priority, so the last match wins: with 146 and 147
  // present the result is 147.
  std::uint16_t best = 0;
  for (auto c : sets::kSlotPriority)
    if (present.test(c)) best = c;
  return best;
}

bool anyExpanderBut199(const PresentFlags& p) { return p.anyIn(193, 198) || p.anyIn(200, 207); }

// Returns after asking the application to end; the load that called it carries on to its last
// step.
void errorBox(const LoadEnvironment& env, ImageStore& store, const char* text) {
  env.ui.messageBox(text, BoxKind::Error, kOk);
  store.terminateRequested = true;
  env.ui.terminate();
}

struct ReadResult {
  bool failed = false;
  std::uint32_t packageLength = 0;
  RecordRead record; // the package's integrity record
};

// The executable form: slot or package N. Returns nothing when package N does not exist.
std::optional<ReadResult> readFromExecutable(ImageStore& store, const LoadEnvironment& env,
                                             std::uint16_t asked, bool& fromSlot) {
  ReadResult r;
  const ImageSlot* slot = nullptr;
  if (asked != 0) {
    for (const auto& s : store.slots)
      if (s.code == asked) slot = &s;
    if (slot == nullptr) r.failed = true;
  }
  // A card address chosen or found for this image stays for its next load; another image
  // starts from the automatic search.
  const std::uint32_t identity = std::uint32_t{store.packageNumber} << 16 | asked;
  if (identity != store.cardAddressImage) store.cardAddress = kCardAddressAuto;
  store.cardAddressImage = identity;
  std::optional<FileSource> file;
  std::optional<SpanSource> inMemory;
  ByteSource* source = nullptr;
  std::optional<PackageLocation> where;
  if (slot == nullptr) {
    if (env.executable) {
      source = &inMemory.emplace(env.executable->bytes());
      const auto& all = env.executable->packages();
      if (store.packageNumber == 0 || store.packageNumber > all.size()) return std::nullopt;
      where = all[store.packageNumber - 1];
    } else {
      file.emplace(env.executablePath);
      if (!file->opened()) {
        r.failed = true;
      } else {
        source = &*file;
        where = FindPackage(*source, store.packageNumber);
        if (file->failed())
          r.failed = true;
        else if (!where)
          return std::nullopt;
      }
    }
  }
  store.effectiveCode = 0;
  store.imageCode = 0;
  store.setCaption("");
  r.packageLength = slot != nullptr ? slot->packageLength : where ? where->packageLength : 0;
  const ImageFormat* f = FormatByPackageLength(r.packageLength);
  if (f == nullptr) {
    r.failed = true;
    return r;
  }
  if (f->hasFlag()) store.formats.set(*f);
  if (slot != nullptr) {
    std::memcpy(store.buffer(), slot->bytes.data(),
                std::min<std::size_t>(f->imageLength, slot->bytes.size()));
    r.record = slot->record;
    fromSlot = true;
  } else if (const auto* o = env.opened ? env.opened->package(store.packageNumber) : nullptr;
             o != nullptr && (o->bytes != nullptr || !o->ok)) {
    // A package start-up refused stays refused, also where the file alone would let it pass
    // (a record its predecessor announces, gone).
    if (o->bytes != nullptr) std::copy(o->plain().begin(), o->plain().end(), store.buffer());
    r.failed = !o->ok;
    r.record = o->record;
  } else if (!r.failed) {
    // The package, then whatever follows it up to an integrity record's length.
    const std::uint64_t end = where->dataOffset + r.packageLength;
    std::vector<std::uint8_t> sealed(r.packageLength);
    std::vector<std::uint8_t> following(
        end >= source->size() ? 0 : std::min<std::uint64_t>(kFollowingBytes, source->size() - end));
    if (!source->read(where->dataOffset, sealed) || !source->read(end, following)) {
      r.failed = true; // cut short: the check value is missing
    } else {
      r.failed = !OpenSealedPackage(sealed, following, store.buffer());
      r.record = ReadRecord(following);
    }
  }
  if (!r.failed) store.imageLength = f->imageLength;
  return r;
}

ReadResult readResource(ImageStore& store, const LoadEnvironment& env, const Text& name,
                        std::uint32_t packageLength) {
  ReadResult r;
  r.packageLength = packageLength;
  store.effectiveCode = 0;
  store.setCaption("");
  store.loadedFileName.clear();
  store.cardAddress = kCardAddressAuto;
  store.cardAddressImage = ImageStore::kNoCardAddressImage;
  const ImageFormat* f = FormatByPackageLength(packageLength);
  if (f == nullptr) {
    r.failed = true;
    return r;
  }
  if (f->hasFlag()) store.formats.set(*f);
  const auto payload = env.resource(name.view());
  if (payload.size() < packageLength) {
    r.failed = true;
    return r;
  }
  const auto following = payload.subspan(packageLength);
  r.failed = !OpenSealedPackage(payload.first(packageLength), following, store.buffer());
  r.record = ReadRecord(following);
  if (!r.failed) store.imageLength = f->imageLength;
  return r;
}

void parseImage(ImageStore& store, const ImageFormat& f, std::uint16_t& blockCode) {
  const std::uint8_t* img = store.buffer();
  VersionInfo vi;
  if (!f.fingerprintFallback()) {
    vi = ParseVersionBlock(std::span<const std::uint8_t, 64>(img + f.blockAt, 64));
  } else {
    store.clock24MHz = true;
    // For n = 0x8000 the block is tried at 0x7FC0. If its kind is not 3, the fingerprint covers
    // the last 128 bytes from 0x7F80, and the 64 bytes from 0x7F40 are handed over with it.
    const std::uint32_t n = f.imageLength;
    vi = ParseVersionBlock(std::span<const std::uint8_t, 64>(img + n - 64, 64));
    vi.clock24MHz = true;
    if (vi.versionText.size() < 2 || vi.versionText.at(1) != 3) {
      const auto fp = ImageFingerprint(std::span<const std::uint8_t, 128>(img + n - 128, 128));
      vi = IdentifyOldImage(std::span<const std::uint8_t, 64>(img + n - 192, 64), fp);
    }
    store.clock24MHz = vi.clock24MHz;
  }
  store.versionText = vi.versionText;
  store.language = vi.language;
  blockCode = vi.code;
}

std::uint16_t chooseDevice(const LoadEnvironment& env) {
  // Codes 1..512 as the name lookup sees them: the catalogue is sorted and the first entry of
  // a code wins.
  std::vector<ChoiceItem> items;
  for (const CatalogueEntry& e : Catalogue()) {
    if (e.code < 1 || e.code > 512 || (!items.empty() && items.back().number == e.code)) continue;
    items.push_back({std::string(e.name) + std::string(e.chipSuffix), e.code});
  }
  // Asks again for a number that is not in the list; dismissing the dialog ends the loop with 0.
  for (;;) {
    const auto chosen = env.ui.chooseOne(
        "Choose device", "Unknown program in file. Please choose device to continue.", items, true,
        -1);
    if (!chosen) return 0;
    const bool listed = std::any_of(items.begin(), items.end(),
                                    [&](const ChoiceItem& i) { return i.number == *chosen; });
    if (listed) return static_cast<std::uint16_t>(*chosen);
  }
}

Text captionText(ImageStore& store) {
  // A copy, so the lookup may change its argument without touching effectiveCode; chipSuffix is
  // filled on the way and used for the package list.
  std::uint16_t code = store.effectiveCode;
  Text caption = DeviceTypeName(code, store.chipSuffix) + kCrLf + store.displayVersion.view();
  const std::string& s = caption.str();
  // Compares as text from the minor version on, so that decides before the date does: 1.12 gives
  // "12..." and sorts below "13...", losing the second name, while text equal to the limit keeps
  // both.
  if (s.find(kDualModemName) != std::string::npos && store.versionKind() == 3 &&
      store.versionText.substr(4, 13).view() < kSecondModemSince) {
    std::string cut = s;
    cut.erase(cut.find(kSecondModem), kSecondModem.size());
    caption = cut;
  }
  return caption;
}

void setFamilyCaption(ImageStore& store, const FirmwareSet& set, bool freeze) {
  // Set before freezing, since setCaption does nothing once captionFrozen is true.
  store.setCaption(Text(set.familyLine) + kCrLf + store.displayVersion.view());
  if (freeze) store.captionFrozen = true;
}

} // namespace

// calloc: the zeroed pages cost nothing until an image is written into them.
ImageStore::ImageStore() : buffer_(static_cast<std::uint8_t*>(std::calloc(kImageBufferSize, 1))) {
  if (!buffer_) throw std::bad_alloc();
}

void OpenFile(ImageStore& store, const LoadEnvironment& env, const Text& resourceName,
              std::uint32_t packageLength, std::uint16_t code) {
  store.formats.clear();
  bool fromSlot = false;
  ReadResult r;
  if (!resourceName.empty()) {
    r = readResource(store, env, resourceName, packageLength);
  } else {
    std::uint16_t asked = code;
    if (store.readingDone && asked == 0) asked = preferredSlotCode(store.present);
    const auto read = readFromExecutable(store, env, asked, fromSlot);
    if (!read) {
      store.packageNumber = 0; // no package N: the previous image stays
      return;
    }
    r = *read;
  }
  store.loadedIntegrity = IntegrityOf(r.record.form);
  // What is written is what was packed.
  if (!r.failed && env.checkDigests && r.record.form == RecordRead::Form::Sha256 &&
      !SealHolds(r.record, {store.buffer(), FormatByPackageLength(r.packageLength)->imageLength})) {
    r.failed = true;
    env.ui.messageBox("The firmware package is damaged (its SHA-256 digest does not match its "
                      "bytes); it is not used. Pack the firmware again with isp-pack.",
                      BoxKind::Error, kOk);
  }
  if (r.failed) {
    store.packageNumber = 0;
    store.imageLength = 0; // the buffer may hold part of a rejected image
    store.formats.clear();
    store.setCaption("File read error");
    return;
  }

  std::uint16_t blockCode = 0;
  parseImage(store, *FormatByPackageLength(r.packageLength), blockCode);
  store.displayVersion = DisplayVersion(store.versionText);
  if (store.versionKind() == 3) {
    store.effectiveCode = blockCode;
    store.imageCode = blockCode;
  }

  store.overwriteMode = false;
  if (!env.args.empty() && UpperText(env.args.front()) == "OVERWRITE" && env.serviceMode()) {
    store.effectiveCode = store.rememberedCode;
    store.overwriteMode = true;
  }

  if (store.effectiveCode == 0) {
    const std::uint16_t chosen = chooseDevice(env);
    if (chosen == 0) return;
    store.effectiveCode = chosen;
    store.rememberedCode = chosen;
  }

  const Text caption = captionText(store);

  bool duplicate = false;
  bool toStore = false;
  const std::uint16_t ic = store.imageCode;
  const bool inAtoD = std::any_of(std::begin(sets::kSetsAtoD), std::end(sets::kSetsAtoD),
                                  [&](const FirmwareSet& s) { return isMemberOf(s.members, ic); });
  if (inAtoD || isMemberOf(sets::kE, ic)) {
    duplicate = store.present.test(ic);
    store.present.set(ic);
    toStore = inAtoD;
  }

  const PresentFlags& p = store.present;
  if (anyExpanderBut199(p)) {
    store.infoButtonShown = true;
    store.setCaption(sets::kSetE.familyLine);
  } else if (fromSlot) {
    store.setCaption(caption);
  } else if (p.any(sets::kA)) {
    setFamilyCaption(store, sets::kSetA, p.test(148));
  } else if (p.any(sets::kB)) {
    setFamilyCaption(store, sets::kSetB, true);
  } else if (p.any(sets::kC)) {
    store.infoButtonShown = true;
    setFamilyCaption(store, sets::kSetC, true);
  } else if (p.any(sets::kD)) {
    setFamilyCaption(store, sets::kSetD, p.test(105));
  } else {
    store.setCaption(caption);
  }

  if (!store.readingDone) {
    if (toStore) {
      if (store.slots.size() >= kSlotCount || store.imageLength > kImageSlotSize) {
        errorBox(env, store, "No space to load firmwares.");
      } else {
        ImageSlot slot;
        slot.code = ic;
        slot.packageLength = r.packageLength;
        // Only the image's own length is ever copied back, so that is all a slot keeps.
        slot.bytes.assign(store.buffer(), store.buffer() + store.imageLength);
        slot.record = r.record;
        store.slots.push_back(std::move(slot));
      }
    }
    const std::string entry = withoutFirstCrLf(caption).str() + store.chipSuffix.str();
    store.packageList.insert(
        std::upper_bound(store.packageList.begin(), store.packageList.end(), entry), entry);
    if (duplicate) errorBox(env, store, "Doubly defined firmware.");
  }

  if (resourceName.empty()) store.loadedFileName = env.executablePath;
}

void ReadFiles(ImageStore& store, const LoadEnvironment& env) {
  store.packageList.clear();
  store.programChoiceList.clear();
  store.programIntegrity.clear();
  store.packageNumber = 0;
  for (;;) {
    ++store.packageNumber;
    const std::uint16_t number = store.packageNumber;
    OpenFile(store, env, "", 0, 0);
    if (store.packageNumber == 0) break;
    std::uint16_t code = store.imageCode;
    Text suffix;
    DeviceTypeName(code, suffix);
    const Text entry = IntToStrWidth(number, 2) + ": " + store.caption().view() + suffix.view();
    store.programChoiceList.push_back(withoutFirstCrLf(entry).str());
    store.programIntegrity.push_back(store.loadedIntegrity);
  }
  store.readingDone = true;
  store.programChoiceOffered = store.programChoiceList.size() > 1;

  PresentFlags& p = store.present;
  bool incomplete = false;
  if (anyExpanderBut199(p)) {
    store.programChoiceOffered = false;
    if (!p.allIn(193, 207)) incomplete = true;
  }
  if (p.any(sets::kA)) {
    store.programChoiceOffered = false;
    if (!std::all_of(std::begin(sets::kA), std::end(sets::kA),
                     [&](std::uint16_t c) { return p.test(c); })) {
      std::uint16_t best = 0;
      for (auto c : sets::kA)
        if (p.test(c)) best = c;
      for (auto c : sets::kA)
        p.reset(c);
      store.captionFrozen = false;
      OpenFile(store, env, "", 0, best);
      incomplete = true;
    }
  }
  for (const auto& set : {sets::kSetB, sets::kSetC, sets::kSetD}) {
    if (p.any(set.members)) {
      store.programChoiceOffered = false;
      if (!std::all_of(set.members.begin(), set.members.end(),
                       [&](std::uint16_t c) { return p.test(c); }))
        incomplete = true;
    }
  }
  if (incomplete) env.ui.messageBox("Incomplete set of firmwares.", BoxKind::Warning, kOk);
}

} // namespace isp
