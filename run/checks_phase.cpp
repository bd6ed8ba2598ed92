// The run's checks once the boot loader answers: boot loader version, region, the device's
// version, compatibility, questions and the language permission.
#include "run/programming.h"

#include <algorithm>
#include <initializer_list>

#include "devices/compare.h"
#include "devices/family.h"
#include "devices/handshake.h"
#include "devices/option_registers.h"
#include "link/link.h"
#include "link/serial_port.h"
#include "package/catalogue.h"
#include "package/classes.h"
#include "package/device_values.h"
#include "run/entry_table.h"
#include "run/format_table.h"
#include "run/language_server.h"
#include "run/port_dialog.h"
#include "run/run_helpers.h"
#include "run/serial_number.h"
#include "run/type_sets.h"
#include "run/version_rules.h"
#include "ui/status_panel.h"

namespace isp {

using runhelp::Bytes;
using runhelp::WordLowFirst;
using typesets::In;
using typesets::InRange;
using typesets::Is;

bool Programmer::readDeviceVersion() {
  RunState& s = c_.state;
  const auto parse = [&](const std::uint8_t* block) {
    std::array<std::uint8_t, 64> b{};
    std::copy(block, block + 64, b.begin());
    const VersionInfo v = ParseVersionBlock(b);
    deviceVersion_ = v.versionText;
    deviceCode_ = v.code;
    deviceLanguage_ = v.language;
    deviceBlock_ = b;
    deviceBlockRead_ = true;
  };
  // A garbled answer may have left the device's scrambler out of step with ours, and then
  // every resend is refused: a new key exchange comes before each resend, and the tries are
  // counted, since neither Stop nor a person is there in the automatic modes.
  const auto giveUp = [&] {
    c_.panel.LXstatus("ERROR", 4, kAttrBoldRed);
    s.end = RunEnd::Silent;
    return false;
  };
  // 64 bytes and a check byte of 13 plus their sum.
  const auto retry = [&](int tries, const Collected& got, std::size_t n) {
    c_.platform.ui.retrying({"version read",
                             got.bytes.empty()      ? "no answer"
                             : got.bytes.size() < n ? "answer cut short"
                                                    : "garbled answer",
                             tries + 1, kVersionReadTries});
  };
  const auto readBlock = [&](bool timing) -> bool {
    for (int tries = 0;; ++tries) {
      if (tries == kVersionReadTries) return giveUp();
      if (tries != 0) {
        exchangeKey();
        if (c_.link.stopFlag()) return false;
      }
      c_.port.RSclear(60);
      if (timing) timingWord(5);
      c_.link.SendFrame("W");
      const Collected got = collect(65, 1200);
      if (c_.link.stopFlag()) return false;
      std::uint8_t buf[65] = {};
      std::copy(got.bytes.begin(), got.bytes.end(), buf);
      // A check byte that never came counts as whatever was read last.
      if (got.bytes.size() < 65 && !got.bytes.empty()) buf[64] = got.bytes.back();
      std::uint8_t sum = 13;
      for (int i = 0; i < 64; ++i)
        AddWrap8(sum, buf[i]);
      if (got.inTime && sum == buf[64]) {
        parse(buf);
        return true;
      }
      if (tries + 1 < kVersionReadTries) retry(tries + 1, got, 65);
    }
  };
  const bool oldFormat = format() == 0x8000 || format() == 0x10000;
  if (!oldFormat) return readBlock(false);
  if (LoaderAtLeast(s.loaderVersion, "106")) {
    if (!readBlock(true)) return false;
    deviceClock_ = c_.images.clock24MHz;
    if (VersionKind(deviceVersion_) == 3) return true;
  }
  for (int tries = 0;; ++tries) {
    if (tries == kVersionReadTries) return giveUp();
    if (tries != 0) {
      exchangeKey();
      if (c_.link.stopFlag()) return false;
    }
    timingWord(5);
    if (c_.link.stopFlag()) return false;
    c_.link.SendFrame(Bytes({'L', 0x80, 0xFF}));
    const Collected got = collect(4, 1200);
    if (c_.link.stopFlag()) return false;
    const auto& r = got.bytes;
    if (r.size() == 4 && got.inTime &&
        (r[2] == static_cast<std::uint8_t>(~r[0]) || r[3] == static_cast<std::uint8_t>(~r[1]))) {
      const auto key = static_cast<std::uint16_t>(r[0] << 8 | r[1]);
      const std::array<std::uint8_t, 64> noBlock{};
      const VersionInfo v = IdentifyOldImage(noBlock, key);
      deviceVersion_ = v.versionText;
      deviceCode_ = v.code;
      deviceLanguage_ = v.language;
      deviceClock_ = v.clock24MHz;
      s.doubleTiming = deviceClock_;
      return true;
    }
    if (tries + 1 < kVersionReadTries) retry(tries + 1, got, 4);
  }
}

bool Programmer::regionParameters() {
  RunState& s = c_.state;
  const auto param = FindRegionParameter(c_.args);
  if (!param) return true;
  const auto wanted = WantedRegion(param->bytes);
  const auto current = ParseRegionParameter("REG=" + s.regionText.substr(0, 16).str() + "=");
  if (current && *current == param->bytes) return true;
  ServerContext sc{c_.platform.tcp,    c_.platform.clock,
                   c_.platform.events, [this] { return c_.link.stopFlag(); },
                   c_.panel,           c_.platform.random,
                   c_.settings,        s.runIdentifier};
  for (int tries = 0; tries < 4; ++tries) {
    if (!AskLanguageServer(sc)) {
      if (c_.link.stopFlag()) return false;
      c_.panel.LXstatus("Unknown parameter: " + param->arg, 4, kAttrBoldRed);
      s.end = RunEnd::RegionRefused;
      s.failure = "the language server did not grant " + param->arg;
      restartDevice();
      c_.link.setCountdown(0);
      return false;
    }
    Text cmd = Bytes({0xDD});
    for (auto b : wanted)
      cmd.push(b);
    for (auto b : values::regionCommandValue(s.regionKey))
      cmd.push(b);
    c_.link.SendFrame(cmd);
    const Collected got = collect(4, 800);
    if (c_.link.stopFlag()) return false;
    const auto& k = got.bytes;
    if (k.size() == 4)
      s.regionKey = static_cast<std::uint32_t>(k[0]) << 24 |
                    static_cast<std::uint32_t>(k[1]) << 16 | static_cast<std::uint32_t>(k[2]) << 8 |
                    k[3];
    s.regionLetter = 0;
    if (!readRegion()) break;
    const auto now = ParseRegionParameter("REG=" + s.regionText.substr(0, 16).str() + "=");
    if (now && *now == param->bytes) {
      c_.panel.LXstatus(LoaderVersionText(s.loaderVersion) + " / " + s.regionText.str(), 32, 0);
      return true;
    }
  }
  if (c_.link.stopFlag()) return false;
  c_.panel.LXstatus("Error updating region", 4, kAttrBoldRed);
  s.end = RunEnd::RegionNotSet;
  s.failure = "the device did not take " + param->arg;
  restartDevice();
  c_.link.setCountdown(0);
  return false;
}

// Asks a server whether this image may go into this device. A type pair goes to the default target
// in any mode; a mere language difference needs service mode and takes its address from a file
// beside the executable. Without service mode that second case is refused with no connection made.
bool Programmer::languagePermission(bool typePair) {
  RunState& s = c_.state;
  ServerTarget target = DefaultTarget(c_.settings);
  if (!typePair) {
    if (!c_.host.serviceMode()) return false;
    target = AddressFromFile(c_.executableDir + "/" + std::string(kAddressFileName), c_.settings);
  }
  // Whoever grants it, the technician sees which server is asked.
  c_.panel.LXadd("Connecting to " + target.host + ":" + std::to_string(target.port));
  std::uint16_t dcode = deviceCode_;
  const std::string deviceName = DeviceTypeName(dcode).str() + " " + VersionBody(deviceVersion_);
  std::uint16_t icode = type();
  const std::string imageName =
      DeviceTypeName(icode).str() + " " + VersionBody(c_.images.versionText);
  std::string first = std::string(kPermissionPhrase) + deviceName;
  ServerRequestPlan plan;
  plan.target = target;
  // The request names both sides, the device's type and version after the permission phrase and
  // the image's type and version, so the answer concerns this one combination.
  plan.request =
      BuildServerRequest(s.runIdentifier, first, imageName, ServerSecrets::From(c_.settings));
  plan.attemptMs = 3200;
  ServerContext sc{c_.platform.tcp,    c_.platform.clock,
                   c_.platform.events, [this] { return c_.link.stopFlag(); },
                   c_.panel,           c_.platform.random,
                   c_.settings,        s.runIdentifier};
  return RunServerRequest(sc, plan, [this] { exchangeKey(); });
}

Programmer::Next Programmer::checks() {
  RunState& s = c_.state;
  ImageStore& img = c_.images;

  if (expanderFamily()) expanderHeader();
  c_.panel.LXadd("ISP module version");
  Text answer;
  std::uint16_t reported = 0;
  const bool identified = queryLoaderId(answer, reported);
  if (c_.link.stopFlag()) return Next::End;
  if (!identified) {
    setResult(3);
    return Next::EndCycle;
  }
  s.reportedTypeCode = reported;
  loaderAnswer_ = answer;
  // An expander answers with its own type: its program is looked up among the packages.
  if (reported == 199 || InRange(reported, 193, 207)) {
    bool found = false;
    const auto programs = static_cast<std::uint16_t>(img.programChoiceList.size());
    for (std::uint16_t n = 1; n <= programs && !found; ++n) {
      img.packageNumber = n;
      loadImage();
      found = img.effectiveCode == reported;
    }
    if (!found) {
      s.end = RunEnd::NoProgram;
      s.failure = "no program here is for the expander found, type " + std::to_string(reported);
      return Next::End;
    }
  }

  s.loaderVersion = "000";
  s.regionText = Text();
  const bool late = c_.link.countdown() < 200 && c_.link.countdown() != 0;
  if (late) {
    c_.panel.LXstatus("unknown", 4, kAttrBoldRed);
  } else {
    std::string v;
    v += answer.size() > 1 ? answer[1] : '0';
    v += answer.size() > 3 ? answer[3] : '0';
    v += answer.size() > 4 ? answer[4] : '0';
    s.loaderVersion = Text(v);
    s.regionLetter = 0;
    if (LoaderAtLeast(v, "500")) {
      const bool read = reported != 0 && readRegion();
      if (!read) {
        if (!c_.link.stopFlag()) {
          restartDevice();
          c_.panel.LXstatus(LoaderVersionText(v) + " incorrect", 32, kAttrBoldRed);
          s.end = RunEnd::LoaderIncorrect;
          s.failure = "boot loader " + LoaderVersionText(v) +
                      (reported == 0 ? " reported no device type" : " gave no valid region");
        }
        c_.link.setCountdown(0);
        return Next::End;
      }
    }
    std::string shown = LoaderVersionText(v);
    if (!s.regionText.empty()) shown += " / " + s.regionText.str();
    c_.panel.LXstatus(shown, 32, 0);

    if (TakesRegionParameter(type()) && !regionParameters()) return Next::End;

    if (!s.regionText.empty()) {
      if (const auto minimum = DowngradeMinimum(type());
          minimum && !MeetsDowngradeMinimum(img.versionText, *minimum)) {
        c_.panel.LXadd("");
        c_.panel.LXadd("");
        c_.panel.LXstatus("Firmware for this device can not be downgraded below version " +
                              std::string(*minimum),
                          4, kAttrBoldRed);
        s.end = RunEnd::Downgrade;
        s.failure = "the firmware " + VersionXyz(img.versionText) + " is below the device's " +
                    "lowest allowed version " + std::string(*minimum);
        restartDevice();
        c_.link.setCountdown(0);
        return Next::End;
      }
    }

    if (format() == 0x7000 || format() == 0xE000) {
      sendConfirmed("8V");
      sendConfirmed(Bytes({'6', 0xAE}));
      if (c_.link.stopFlag()) return Next::End;
      c_.panel.LXadd("Option registers");
      bool ok = false;
      for (int tries = 0; tries < 3 && !ok; ++tries) {
        c_.link.SendFrame("5");
        const Collected got = collect(3, 1200);
        if (c_.link.stopFlag()) return Next::End;
        const auto& r = got.bytes;
        if (r.size() < 3) continue;
        if (r[0] == 5 && (r[1] == 0xAE || r[1] == 0xA6) && r[2] == 0x82) {
          c_.panel.LXstatus("ok", 4, 0);
          ok = true;
        } else {
          c_.panel.LXstatus("(0x" + HexText(r[0], 2).str() + ", 0x" + HexText(r[1], 2).str() +
                                ", 0x" + HexText(r[2], 2).str() + ")  ?",
                            4, kAttrBoldRed);
          c_.link.setCountdown(0);
          setResult(3);
          return Next::EndCycle;
        }
      }
      if (!ok) {
        setResult(3);
        return Next::EndCycle;
      }
    }
  }

  if (LoaderAtLeast(s.loaderVersion, "103") && (format() == 0x8000 || format() == 0x10000)) {
    std::uint8_t r7[7];
    for (auto& b : r7)
      b = static_cast<std::uint8_t>(c_.platform.random.next(256));
    Text unlock = "(";
    Text complement = "T";
    for (auto b : r7) {
      unlock.push(b);
      complement.push(static_cast<std::uint8_t>(~b));
    }
    const std::uint8_t check = values::unlockCheckByte(format(), r7);
    unlock.push(check);
    complement.push(static_cast<std::uint8_t>(~check));
    sendConfirmed(unlock);
    if (c_.link.stopFlag()) return Next::End;
    sendConfirmed(complement);
    if (c_.link.stopFlag()) return Next::End;
  }

  // The device's version.
  c_.link.setKeepAlive(8);
  s.doubleTiming = false;
  deviceClock_ = false;
  c_.panel.LXadd("Program version in hardware");
  deviceBlockRead_ = false;
  if (!readDeviceVersion()) return Next::End;

  if (reported != 0) {
    s.doubleTiming = false;
    std::string body = VersionKind(deviceVersion_) == 3 ? VersionBody(deviceVersion_)
                                                        : std::string(kUnknownVersion);
    if (VersionKind(deviceVersion_) != 3) body.resize(std::max<std::size_t>(body.size(), 48), ' ');
    deviceVersion_ = Text(std::string{static_cast<char>(reported & 0xFF), '\x03'} + body);
    deviceCode_ = reported;
  }
  if (deviceCode_ == 105 && type() == 100) deviceCode_ = 100;

  for (const FirmwareSet& set : sets::kSetsAtoD) {
    const bool allPresent = std::all_of(set.members.begin(), set.members.end(),
                                        [&](std::uint16_t m) { return img.present.test(m); });
    if (allPresent &&
        std::find(set.members.begin(), set.members.end(), deviceCode_) != set.members.end()) {
      OpenFile(img, c_.loadEnv, Text(), 0, deviceCode_);
      c_.target.deviceType = img.effectiveCode;
    }
  }

  s.doubleTiming = DoubleTiming(s.doubleTiming, VersionKind(deviceVersion_), deviceCode_,
                                img.versionKind(), type());

  const auto showVersions = [&] {
    const auto [dv, iv] = PaddedVersions(deviceVersion_, img.versionText);
    c_.panel.LXstatus(dv, 4, 0);
    if (VersionBody(deviceVersion_).rfind(kUnknownVersion, 0) == 0)
      c_.panel.LXadd(kUnknownVersionNote);
    c_.panel.LXadd("Program version in file");
    c_.panel.LXstatus(iv, 4, 0);
  };
  showVersions();

  CompatibilityInput ci;
  ci.deviceType = deviceCode_;
  ci.imageType = type();
  ci.reported = reported != 0;
  ci.imageTypeChecked = TypeCheckedDevice(type());
  ci.deviceVersion = deviceVersion_;
  ci.imageVersion = img.versionText;
  ci.deviceClock = deviceClock_;
  ci.imageClock = img.clock24MHz;
  ci.substituted156 = s.substitutedCode;
  const Compatibility compat = CheckCompatibility(ci);
  if (compat.overrideLine) c_.panel.LXadd("Overriding KORB VORAL by KORB vek !!!");
  if (compat.typePair && type() == 110 && img.imageLength > 0xFF80) {
    std::uint8_t* id = img.buffer() + values::kIdentityImageOffset;
    // The same device keeps the identity it reported; the image's own must not replace it.
    if (deviceCode_ == 110 && deviceBlockRead_)
      std::copy_n(deviceBlock_.begin() + values::kIdentityInVersionAnswer, 8, id);
    if (deviceCode_ == 44) {
      const std::uint32_t tick = c_.platform.clock.nowMs();
      const std::uint8_t fill[8] = {static_cast<std::uint8_t>(tick >> 8),
                                    static_cast<std::uint8_t>(tick),
                                    s.runIdentifier[0],
                                    s.runIdentifier[1],
                                    s.runIdentifier[2],
                                    static_cast<std::uint8_t>(c_.platform.random.next(256)),
                                    static_cast<std::uint8_t>(c_.platform.random.next(256)),
                                    static_cast<std::uint8_t>(c_.platform.random.next(256))};
      std::copy(std::begin(fill), std::end(fill), id);
    }
  }
  if (compat.incompatible && !img.overwriteMode) {
    std::uint16_t dcode = deviceCode_;
    const Text dname = DeviceTypeName(dcode);
    c_.panel.LXadd("Hardware");
    c_.panel.LXstatus(dcode != 0 ? dname : Text("??? (" + std::to_string(deviceCode_) + ")"), 4,
                      kAttrRed);
    c_.panel.LXadd("Firmware for");
    c_.panel.LXstatus(DeviceTypeName(type()), 4, kAttrRed);
    c_.panel.LXadd("");
    c_.panel.LXstatus("Versions conflict !!!", 4, kAttrBoldRed);
    s.end = RunEnd::Conflict;
    return Next::Finishing;
  }

  bool older = false;
  if (!(s.automaticDefaults && s.fullAutoMode))
    older = IsOlder(deviceVersion_, img.versionText, s.loaderVersion);
  // The bridge and its module come back for a second look after their own update.
  const bool bridgeFollowUp = s.followUpPass && (type() == 100 || type() == 105);
  if (older && !s.automaticMode && !bridgeFollowUp) {
    const bool several = expanderFamily() && severalExpanders();
    if (!Confirm(c_.platform.ui, "Firmware version in file is older than in device.\n\nContinue ?",
                 several ? 4 : 2, s.questionCounters[several ? kAskOlderExpanders : kAskOlder])) {
      s.end = RunEnd::Declined;
      return Next::Finishing;
    }
  }

  if (type() == 110 && img.imageLength > 0xFF80) {
    std::string sn;
    for (int i = 0; i < 8; ++i) {
      if (i != 0) sn += '-';
      sn += HexText(img.buffer()[0xFF78 + i], 2).str();
    }
    c_.panel.LXadd("SN");
    c_.panel.LXstatus(sn, 4, 0);
  }

  if (const auto speed = SpeedIncreaseFor(type());
      speed && !c_.portDialog.slow.ticked && type() != 79 &&
      LoaderAtLeast(s.loaderVersion, "106") && speed->word != entryWord_) {
    c_.panel.LXadd("Increase RS speed");
    bool acked = false;
    for (int tries = 1; tries <= 4 && !acked; ++tries) {
      if (tries == 3) c_.port.RSinit(speed->divisor, 'N');
      c_.link.SendFrame(Text(":" + WordLowFirst(speed->word)));
      bool answered = false;
      for (int waits = 0; waits < 2 && !acked; ++waits) {
        std::uint8_t b = 0;
        if (!waitByte(1400, b)) {
          if (c_.link.stopFlag()) return Next::End;
          break;
        }
        answered = true;
        acked = b == '+';
      }
      if (c_.link.stopFlag()) return Next::End;
      if (!acked && tries < 4)
        c_.platform.ui.retrying(
            {"speed change", answered ? "not confirmed" : "no answer", tries + 1, 4});
    }
    if (!acked) {
      s.end = RunEnd::SpeedRefused;
      return Next::EndCycle;
    }
    c_.port.RSinit(speed->divisor, 'N');
    c_.port.RSclear(200);
    c_.panel.LXstatus("ok", 4, 0);
  }

  if (type() == 40 && !LoaderAtLeast(s.loaderVersion, "109")) {
    OpenFile(img, c_.loadEnv, "CELLFW", 32772, 0);
    c_.panel.LXadd("Program version in hardware");
    showVersions();
    s.ispModuleUpdate = true;
  }

  if (!VersionsDiffer(deviceVersion_, img.versionText, s.loaderVersion)) {
    const bool same = compareMemory(false, "Comparing");
    if (c_.link.stopFlag()) return Next::End;
    if (same) {
      c_.panel.LXstatus("the same", 4, 0);
      const int option = checkOptionRegisters(false);
      if (c_.link.stopFlag()) return Next::End;
      if (option == 2) {
        c_.panel.LXstatus("need update", 4, 0);
      } else {
        setResultWithRegion(5);
        if (type() == 105 && img.present.test(100)) {
          // The bridge is up to date: the module behind it is next, through the bridge.
          imageLoadMarked_ = false;
          c_.usb.setFramed(true);
          loadImage(100);
          return Next::DeviceCycle;
        }
        return Next::Finishing;
      }
    } else {
      c_.panel.LXstatus("new", 4, 0);
    }
  }

  setResult(4);
  if (!s.automaticMode && !s.ispModuleUpdatePass) {
    bool yes = true;
    if (s.ispModuleUpdate)
      yes = Confirm(c_.platform.ui, "ISP module should be updated.  Continue ?", 1,
                    s.questionCounters[kAskModuleUpdate]);
    else if (type() == 50 && VersionXyz(deviceVersion_) == "1.00" &&
             VersionXyz(deviceVersion_) != VersionXyz(img.versionText))
      yes = Confirm(c_.platform.ui, "Updating firmware will result in settings loss.  Continue ?",
                    1, s.questionCounters[kAskSettingsLoss]);
    else if (!older && expanderFamily() && severalExpanders())
      yes = Confirm(c_.platform.ui, "Continue ?", 3, s.questionCounters[kAskContinueExpanders]);
    else if (!older && !bridgeFollowUp)
      yes = Confirm(c_.platform.ui, "Continue ?", 1, s.questionCounters[kAskContinue]);
    if (!yes) {
      s.end = RunEnd::Declined;
      return Next::Finishing;
    }
  }

  if (LanguageDiffers(deviceLanguage_, img.language) || compat.typePair) {
    if (!languagePermission(compat.typePair)) {
      if (c_.link.stopFlag()) return Next::End;
      c_.panel.LXadd("");
      c_.panel.LXstatus(compat.typePair ? "Versions conflict !!!"
                                        : "Language versions conflict !!!",
                        4, kAttrBoldRed);
      s.end = RunEnd::Conflict;
      return Next::Finishing;
    }
  }
  return Next::Programming;
}

} // namespace isp
