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
#include "run/serial_number.h"
#include "run/type_sets.h"
#include "run/version_rules.h"
#include "ui/status_panel.h"

namespace isp {

using typesets::In;
using typesets::InRange;

using typesets::Is;

namespace {

Text Bytes(std::initializer_list<std::uint8_t> bytes) {
  Text t;
  for (auto b : bytes)
    t.push(b);
  return t;
}

std::string WordLowFirst(std::uint16_t w) {
  return {static_cast<char>(w & 0xFFu), static_cast<char>(w >> 8)};
}

// The program of the packages that holds one of these codes ends the repetition: such
// devices are not found by trying one handshake after the other.
bool SpecialProgramPresent(const PresentFlags& p) {
  for (int c : {100, 105, 131, 146, 147, 148, 152, 153, 154, 157, 158})
    if (p.test(static_cast<std::uint16_t>(c))) return true;
  return p.anyIn(193, 198) || p.anyIn(200, 207);
}

} // namespace

Programmer::Programmer(RunContext& ctx)
    : c_(ctx), dev_{ctx.link,   ctx.port,  ctx.panel,           ctx.platform.ui,
                    ctx.images, ctx.state, ctx.platform.random, ctx.platform.clock} {}

std::uint16_t Programmer::type() const { return c_.images.effectiveCode; }
std::uint16_t Programmer::family() const {
  return RemapRS485(type(), c_.images.present, c_.portDialog);
}
std::uint32_t Programmer::format() const { return dev_.format(); }

void Programmer::setResult(int code) { c_.state.resultCode = code; }
void Programmer::setResultWithRegion(int code) {
  c_.state.resultCode = code | static_cast<int>((c_.state.regionLetter & 0xFFu) << 8);
}
void Programmer::requestTerminate() {
  terminate_ = true;
  c_.platform.ui.terminate();
}

// ---------------------------------------------------------------------------------------------
// Program and Stop commands

void Programmer::IstopClick() {
  c_.link.setCountdown(0);
  c_.link.setStopFlag(true);
  c_.state.userStop = true;
}

void Programmer::IprogramClick() {
  running_ = true;
  RunState& s = c_.state;
  s.regionLetter = 0;
  s.questionCounters.fill(0);
  for (auto& b : s.runIdentifier)
    b = static_cast<std::uint8_t>(c_.platform.random.next(256));
  c_.panel.LXclear();
  c_.images.packageNumber = 0;
  for (;;) {
    ++c_.images.packageNumber;
    Programowanie();
    c_.link.setKeepAlive(0);
    const PresentFlags& p = c_.images.present;
    if (s.userStop || s.ispReached || (s.resultCode & 0xFF) != 3 || c_.images.packageNumber == 0 ||
        s.chosenPackageNumber != 0 || c_.images.effectiveCode == 0 || SpecialProgramPresent(p) ||
        (p.test(199) && c_.portDialog.rs485.ticked))
      break;
  }
  if (!s.userStop && c_.images.packageNumber == 0) setResult(3);
  c_.port.RSdone();
  if (c_.link.countdown() != 0) c_.panel.LXstatus("?", 4, 0);
  c_.host.AllEnable(true);
  if (endProgramAfterRun_ || (s.ispReached && s.fullAutoMode)) requestTerminate();
  endProgramAfterRun_ = false;
  s.automaticMode = false;
  running_ = false;
}

// ---------------------------------------------------------------------------------------------
// One run

void Programmer::Programowanie() {
  RunState& s = c_.state;
  c_.host.AllDisable(s.automaticMode);
  c_.link.restartClock();
  c_.link.setCountdown(0);
  s.expanderIndex = 65535;
  s.programmingStarted = false;
  s.written = false;
  s.finishedByFollowUpPass = false;
  attempts_ = 0;
  delayedSuccess_ = false;

  Next next = Next::DeviceCycle;
  while (next != Next::End) {
    switch (next) {
    case Next::DeviceCycle:
      s.ispReached = false;
      s.followUpPass = false;
      s.ispModuleUpdatePass = false;
      s.needsFollowUpPass = false;
      s.powerCyclePromptAllowed = true;
      s.entryRetryCounter = 0;
      next = Next::Attempt;
      break;
    case Next::Attempt: next = attemptStart(); break;
    case Next::OpenPort: next = openPort(); break;
    case Next::Entry: next = entry(); break;
    case Next::Ready: next = readyAndIdentify(); break;
    case Next::Checks: next = checks(); break;
    case Next::Programming: next = programming(); break;
    case Next::Finishing: next = finishing(); break;
    case Next::EndCycle: next = endCycle(); break;
    case Next::End: break;
    }
  }
}

void Programmer::loadImage() {
  OpenFile(c_.images, c_.loadEnv, Text(), 0, 0);
  c_.state.deviceTypeCode = c_.images.effectiveCode;
  c_.state.packageNumber = c_.images.packageNumber;
  c_.state.cardAddress = c_.images.cardAddress;
  c_.target.deviceType = c_.images.effectiveCode;
}

Programmer::Next Programmer::attemptStart() {
  RunState& s = c_.state;
  c_.link.setScrambling(false);
  s.ispModuleUpdate = false;
  s.needsFollowUpPass = false;

  // Link choice: the serial port of the port dialog (skipped when the command line named one).
  if (UsbDevice(type())) {
    c_.panel.LXadd("USB devices are not supported by this build");
    c_.panel.LXstatus("ERROR", 4, kAttrBoldRed);
    return Next::End;
  }
  PortDialog::Context pc;
  pc.deviceType = type();
  pc.present = &c_.images.present;
  pc.serviceMode = c_.host.serviceMode();
  pc.manualProgramSelect = &c_.host.manualProgramSelect();
  pc.userStop = &s.userStop;
  if (!c_.portDialog.ChoosePort(c_.platform.ui, pc)) return Next::End;
  c_.host.setStatusBarPort(" " + c_.port.chosenPort().str());
  if (!c_.portDialog.directRS.visible) c_.portDialog.directRS.ticked = false;
  c_.target.directConnection = c_.portDialog.directRS.ticked;
  s.restartMode = c_.portDialog.restart.ticked || s.ispModuleUpdatePass;

  if (!chooseProgram()) return Next::End;

  if (c_.images.imageLength == 0 || c_.images.effectiveCode == 0) {
    setResult(1);
    if (s.fullAutoMode) requestTerminate();
    return Next::End;
  }

  const std::uint32_t tick = c_.platform.clock.nowMs();
  c_.link.setScramblerState(((tick & 0xFFFFu) << 16) | c_.platform.random.next(65535));
  if (type() == 6 || type() == 57)
    for (auto& b : s.extraRandom)
      b = static_cast<std::uint8_t>(c_.platform.random.next(256));

  if ((s.fullAutoMode && Is(typesets::kRestartInFullAuto, type())) ||
      AlwaysRestartDevice(type(), c_.images.present, c_.portDialog))
    s.restartMode = true;

  if (!chooseCardAddress()) return Next::End;
  c_.link.setBusAddress(c_.images.cardAddress);

  if (s.followUpPass) return followUpWait();
  return Next::OpenPort;
}

bool Programmer::chooseProgram() {
  RunState& s = c_.state;
  const auto& list = c_.images.programChoiceList;
  const PresentFlags& p = c_.images.present;
  const bool sets =
      (list.size() == 5 && p.test(146) && p.test(147) && p.test(148) && p.test(152) &&
       p.test(153)) ||
      (list.size() == 2 && ((p.test(131) && p.test(154)) || (p.test(157) && p.test(158)) ||
                            (p.test(100) && p.test(105))));
  const bool needed = list.size() > 1 && !sets;
  if (needed && (s.restartMode || c_.host.manualProgramSelect()) && !s.ispModuleUpdatePass &&
      s.chosenPackageNumber == 0) {
    std::vector<ChoiceItem> items;
    for (std::size_t i = 0; i < list.size(); ++i)
      items.push_back({list[i], static_cast<int>(i + 1)});
    const auto chosen = c_.platform.ui.chooseOne(
        "Choose program", "File contains several programs. Please choose program to use.", items,
        true, -1);
    if (!chosen) return false;
    s.chosenPackageNumber = static_cast<std::int16_t>(*chosen);
    c_.host.programChosen();
  }
  if (s.chosenPackageNumber != 0)
    c_.images.packageNumber = static_cast<std::uint16_t>(s.chosenPackageNumber);
  loadImage();
  return c_.images.packageNumber != 0;
}

bool Programmer::chooseCardAddress() {
  if (!Is(typesets::kCardAddressed, type()) || c_.state.restartMode) return true;
  std::vector<ChoiceItem> items{{"auto", 255}};
  for (int a = 0; a <= 15; ++a)
    items.push_back({std::to_string(a), a});
  const int preselect = c_.images.cardAddress > 15 ? 0 : c_.images.cardAddress + 1;
  const auto chosen = c_.platform.ui.chooseOne("Choose card address", "", items, false, preselect);
  if (!chosen) return false;
  c_.images.cardAddress = static_cast<std::uint16_t>(*chosen);
  c_.state.cardAddress = c_.images.cardAddress;
  return true;
}

Programmer::Next Programmer::openPort() {
  if (!c_.port.RSinit(1, 'N')) {
    setResult(2);
    if (c_.state.fullAutoMode) requestTerminate();
    return Next::End;
  }
  const IspPrompt prompt =
      IspPromptFor(family(), type(), c_.state.restartMode, c_.state.powerCyclePromptAllowed);
  if (!prompt.first.empty()) c_.panel.LXadd(prompt.first);
  if (!prompt.second.empty()) c_.panel.LXadd(prompt.second);
  return Next::Entry;
}

// ---------------------------------------------------------------------------------------------
// Entering ISP mode

std::string Programmer::entryString(std::uint16_t t) const {
  if (t == 10) return values::entryString7();
  if (t == 46) return values::entryString18();
  if (family() == 30199) return values::entryString30199();
  return values::entryString(t);
}

void Programmer::sendEntryWord(const std::string& entry, std::uint16_t word, std::uint16_t pause) {
  entryWord_ = word;
  c_.link.SendRaw(Text(entry + WordLowFirst(word)), pause);
}

bool Programmer::waitPrompt(std::uint32_t limit, bool soft) {
  c_.link.setCountdown(limit);
  c_.state.countdownStart = limit;
  for (;;) {
    c_.link.Tick();
    if (c_.link.stopFlag()) return false;
    std::uint8_t b = 0;
    if (c_.link.ReceiveByte(b) && b == '?') return true;
    if (soft && limit != 0 && c_.link.countdown() < 200) return false;
  }
}

// A plain wait that keeps events going; unlike WaitMs it needs no countdown loaded.
void Programmer::pause(std::uint32_t ms) {
  const std::uint32_t start = c_.platform.clock.nowMs();
  while (c_.platform.clock.nowMs() - start < ms && !c_.link.stopFlag()) {
    c_.link.Tick();
    c_.platform.events.idle(std::min<std::uint32_t>(ms - (c_.platform.clock.nowMs() - start), 10));
  }
}

Programmer::Collected Programmer::collect(std::size_t n, std::uint32_t limit) {
  Collected got;
  c_.link.setCountdown(limit);
  while (got.bytes.size() < n && !c_.link.stopFlag() && c_.link.countdown() >= 200) {
    c_.link.Tick();
    std::uint8_t b = 0;
    while (got.bytes.size() < n && c_.link.ReceiveByte(b))
      got.bytes.push_back(b);
  }
  got.inTime = c_.link.countdown() >= 200;
  return got;
}

bool Programmer::waitByte(std::uint32_t limit, std::uint8_t& b) {
  c_.link.setCountdown(limit);
  for (;;) {
    if (c_.link.ReceiveByte(b)) return true;
    if (c_.link.stopFlag() || c_.link.countdown() < 200) return false;
    c_.link.Tick();
  }
}

void Programmer::runEntryScript(std::uint16_t fam, std::uint16_t t) {
  const bool restart = c_.state.restartMode;
  SerialPort& port = c_.port;
  for (const EntryStep& step : EntryScript(fam)) {
    if ((step.when == EntryWhen::Normal && restart) ||
        (step.when == EntryWhen::Restart && !restart))
      continue;
    const auto a16 = static_cast<std::uint16_t>(step.a);
    switch (step.op) {
    case EntryOp::Open: port.RSinit(a16, step.b ? 'E' : 'N'); break;
    case EntryOp::Discard: port.RSclear(a16); break;
    case EntryOp::DiscardOne: port.RSclear(0); break;
    case EntryOp::Pause: pause(step.a); break;
    case EntryOp::Wake: wake(); break;
    case EntryOp::SendEntryWord:
      sendEntryWord(entryString(t), a16, static_cast<std::uint16_t>(step.b));
      break;
    case EntryOp::SendEntry: c_.link.SendRaw(Text(entryString(t))); break;
    case EntryOp::SendEntryTyped:
      sendEntryWord(values::entryString15(t) + static_cast<char>(t & 0xFFu), a16, 0);
      break;
    case EntryOp::SendBytewise: {
      entryWord_ = a16;
      const std::string bytes = entryString(t) + WordLowFirst(a16);
      for (char ch : bytes) {
        c_.platform.clock.sleepMs(step.b);
        c_.link.SendRaw(Text(std::string(1, ch)));
      }
      break;
    }
    case EntryOp::SendText: c_.link.SendRaw(Text(step.text)); break;
    case EntryOp::Wait: waitPrompt(step.a, false); break;
    case EntryOp::SoftWait: waitPrompt(step.a, true); break;
    case EntryOp::SpeedWord:
    case EntryOp::BusCard:
    case EntryOp::FixedWord:
    case EntryOp::SpeedTable: enterByProcedure(); break;
    case EntryOp::HalvingSpeed: {
      // Slower and slower until the device answers; 96 (1200 bit/s) is the last.
      for (std::uint16_t d = 6;; d = static_cast<std::uint16_t>(d * 2)) {
        if (d > 96) {
          entryGaveUp_ = true;
          return;
        }
        port.RSinit(d, 'N');
        port.RSclear(100);
        if (!restart) {
          wake();
          sendEntryWord(entryString(t), 0xFFF3, 0);
        }
        port.RSinit(4, 'N');
        port.RSclear(0);
        if (waitPrompt(1200, true) || c_.link.stopFlag()) return;
        port.RSdone();
      }
    }
    case EntryOp::ThreeStrings: {
      if (restart) {
        port.RSinit(12, 'N');
        waitPrompt(0, false);
        return;
      }
      port.RSinit(24, 'N');
      port.RSclear(100);
      wake();
      sendEntryWord(entryString(t), 0xFFB2, 200);
      port.RSclear(50);
      if (waitPrompt(1200, true) || c_.link.stopFlag() || t != 19) return;
      wake();
      sendEntryWord(values::secondEntryString(t), 0xFFB2, 200);
      port.RSclear(50);
      if (waitPrompt(1200, true) || c_.link.stopFlag()) return;
      port.RSinit(24, 'N');
      port.RSclear(100);
      wake();
      sendEntryWord(values::thirdEntryString(t), 0xFFB2, 200);
      port.RSclear(50);
      waitPrompt(1200, false);
      return;
    }
    case EntryOp::SpeedCycle: {
      if (restart) {
        port.RSinit(t == 255 ? 12 : 6, 'N');
        waitPrompt(0, false);
        return;
      }
      struct Speed {
        std::uint16_t divisor, word255, word254;
      };
      static constexpr Speed kSteps[] = {
          {24, 0xFFB2, 0xFF64}, {12, 0xFFD9, 0xFFB2}, {6, 0xFFEC, 0xFFD9}};
      unsigned stepIndex = t == 255 ? 1 : 0;
      for (int tries = 0; tries < 6; ++tries, stepIndex = (stepIndex + 1) % 3) {
        const Speed& sp = kSteps[stepIndex];
        port.RSinit(sp.divisor, 'N');
        port.RSclear(100);
        wake();
        sendEntryWord(entryString(t), t == 255 ? sp.word255 : sp.word254, 0);
        port.RSclear(0);
        if (waitPrompt(1200, true) || c_.link.stopFlag()) return;
      }
      return;
    }
    }
    if (c_.link.stopFlag()) return;
  }
}

Programmer::Next Programmer::entry() {
  RunState& s = c_.state;
  for (;;) {
    setResult(3);
    entryGaveUp_ = false;
    entryWord_ = 0;
    runEntryScript(family(), type());
    if (entryGaveUp_) return Next::End;
    if (c_.link.stopFlag() && !s.userStop && family() == 30199 && s.entryRetryCounter < 1) {
      ++s.entryRetryCounter;
      c_.link.setStopFlag(false);
      continue;
    }
    break;
  }
  if (c_.link.stopFlag()) {
    if (s.fullAutoMode) requestTerminate();
    return Next::End;
  }
  return Next::Ready;
}

Programmer::Next Programmer::readyAndIdentify() {
  RunState& s = c_.state;
  if (!SkipsReadyAnswer(family(), type(), s.restartMode)) {
    if (SendsStartCommand(type())) c_.link.SendRaw(Text(values::kStartCommand));
    const ReadyAnswer expected = ReadyAnswerFor(format());
    c_.link.setCountdown(1400);
    std::string window;
    bool found = false;
    while (!found && !c_.link.stopFlag() && c_.link.countdown() >= 200) {
      c_.link.Tick();
      std::uint8_t b = 0;
      while (!found && c_.link.ReceiveByte(b)) {
        window.push_back(static_cast<char>(b));
        if (window.size() > 9) window.erase(0, window.size() - 9);
        found = ReadyAnswerMatches(expected, window);
      }
    }
    if (!found) {
      if (s.fullAutoMode) requestTerminate();
      return Next::End;
    }
    if (Is(typesets::kCardAddressShown, type()) && !s.restartMode)
      c_.panel.LXstatus("ok #" + std::to_string(c_.state.cardAddress), 4, 0);
    else
      c_.panel.LXstatus("ok", 4, 0);
  }

  exchangeKey();
  if (c_.link.stopFlag()) return Next::End;
  s.ispReached = true;

  if (const SpeedChange* sc = SpeedChangeFor(family()); sc && !c_.portDialog.slow.ticked) {
    c_.panel.LXadd(sc->line);
    sendConfirmed(Bytes({sc->command[0], sc->command[1], sc->command[2]}));
    if (c_.link.stopFlag()) return Next::End;
    c_.port.RSinit(sc->divisor, 'N');
    c_.port.RSclear(200);
    c_.panel.LXstatus("ok", 4, 0);
  }
  return Next::Checks;
}

// ---------------------------------------------------------------------------------------------
// Boot loader, version and compatibility checks

bool Programmer::readDeviceVersion() {
  RunState& s = c_.state;
  const auto parse = [&](const std::uint8_t* block) {
    std::array<std::uint8_t, 64> b{};
    std::copy(block, block + 64, b.begin());
    const VersionInfo v = ParseVersionBlock(b);
    deviceVersion_ = v.versionText;
    deviceCode_ = v.code;
    deviceLanguage_ = v.language;
  };
  // 64 bytes and a check byte of 13 plus their sum.
  const auto readBlock = [&](bool timing) -> bool {
    for (;;) {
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
    }
  };
  const bool oldFormat = format() == 0x8000 || format() == 0x10000;
  if (!oldFormat) return readBlock(false);
  if (LoaderAtLeast(s.loaderVersion, "106")) {
    if (!readBlock(true)) return false;
    deviceClock_ = c_.images.clock24MHz;
    if (VersionKind(deviceVersion_) == 3) return true;
  }
  for (;;) {
    timingWord(5);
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
  restartDevice();
  c_.link.setCountdown(0);
  return false;
}

bool Programmer::languagePermission(bool typePair) {
  RunState& s = c_.state;
  ServerTarget target = DefaultTarget(c_.settings);
  if (!typePair) {
    if (!c_.host.serviceMode()) return false;
    target = AddressFromFile(c_.executableDir + "/" + std::string(kAddressFileName), c_.settings);
    if (!(target == DefaultTarget(c_.settings)))
      c_.panel.LXadd("Connecting to " + target.host + ":" + std::to_string(target.port));
  }
  std::uint16_t dcode = deviceCode_;
  const std::string deviceName = DeviceTypeName(dcode).str() + " " + VersionBody(deviceVersion_);
  std::uint16_t icode = type();
  const std::string imageName =
      DeviceTypeName(icode).str() + " " + VersionBody(c_.images.versionText);
  std::string first = std::string(kPermissionPhrase) + deviceName;
  ServerRequestPlan plan;
  plan.target = target;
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
    if (!found) return Next::End;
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
    std::uint8_t* id = img.buffer() + 0xFF78;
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
    return Next::Finishing;
  }

  bool older = false;
  if (!(s.automaticDefaults && s.fullAutoMode))
    older = IsOlder(deviceVersion_, img.versionText, s.loaderVersion);
  if (older && !s.automaticMode) {
    if (!Confirm(c_.platform.ui, "Firmware version in file is older than in device.\n\nContinue ?",
                 2, s.questionCounters[kAskOlder]))
      return Next::Finishing;
  }

  if (type() == 110 && img.imageLength > 0xFF80) {
    std::string sn;
    for (int i = 0; i < 8; ++i)
      sn += (i ? "-" : "") + HexText(img.buffer()[0xFF78 + i], 2).str();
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
      for (int waits = 0; waits < 2 && !acked; ++waits) {
        std::uint8_t b = 0;
        if (!waitByte(1400, b)) {
          if (c_.link.stopFlag()) return Next::End;
          break;
        }
        acked = b == '+';
      }
      if (c_.link.stopFlag()) return Next::End;
    }
    if (!acked) return Next::EndCycle;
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
    else if (!older)
      yes = Confirm(c_.platform.ui, "Continue ?", 1, s.questionCounters[kAskContinue]);
    if (!yes) return Next::Finishing;
  }

  if (LanguageDiffers(deviceLanguage_, img.language) || compat.typePair) {
    if (!languagePermission(compat.typePair)) {
      if (c_.link.stopFlag()) return Next::End;
      c_.panel.LXadd("");
      c_.panel.LXstatus(compat.typePair ? "Versions conflict !!!"
                                        : "Language versions conflict !!!",
                        4, kAttrBoldRed);
      return Next::Finishing;
    }
  }
  return Next::Programming;
}

// ---------------------------------------------------------------------------------------------
// Erase, blank check, write and verify

Programmer::Next Programmer::programming() {
  RunState& s = c_.state;
  const FormatRow* row = FormatRowFor(format());
  if (row == nullptr) {
    c_.panel.LXadd("Image format not supported");
    c_.panel.LXstatus("ERROR", 4, kAttrBoldRed);
    return Next::End;
  }
  for (;;) {
    s.programmingStarted = true;
    c_.link.setKeepAlive(0);
    if (++attempts_ >= 4) return Next::End;
    const bool lockAll = !(MemoryWriteDevice(type()) && !s.automaticMode);
    c_.host.AllDisable(lockAll);
    if (lockAll) c_.host.setInputEnabled(false);

    const int option = checkOptionRegisters(true);
    if (option == 2) return Next::EndCycle;
    if (option == 3) return Next::Attempt;
    if (option == 4) {
      s.restartMode = true;
      return Next::Entry;
    }
    exchangeKey();
    if (c_.link.stopFlag()) return Next::End;

    bool retry = false;
    if (!Is(typesets::kNoErase, type())) {
      c_.panel.LXadd("Erasing");
      if (const auto unlock = UnlockFor(format(), type())) {
        sendConfirmed(Text(unlock->first));
        if (c_.link.stopFlag()) return Next::End;
        sendConfirmed(Text(unlock->second));
        if (c_.link.stopFlag()) return Next::End;
      }
      if (type() == 49 || type() == 92) {
        sendConfirmed(Bytes({0x1D, 0x12}));
        if (c_.link.stopFlag()) return Next::End;
        pause(175);
      }
      const bool newLoader = LoaderAtLeast(s.loaderVersion, "500");
      Text erase = newLoader ? Bytes({0x8B}) : Text("k");
      if (format() == 0xBF184) erase.push(0x0C);
      const int erases = format() == 0x8000 || format() == 0x10000 ? 2 : 1;
      for (int i = 0; i < erases; ++i) {
        timingWord(16000);
        sendConfirmed(erase, true);
        if (c_.link.stopFlag()) return Next::End;
      }
      c_.panel.LXstatus("ok", 4, 0);
      c_.panel.LXadd("Blank checking");
      timingWord(5);
      if (c_.link.stopFlag()) return Next::End;
      c_.panel.LXprogress(0, 8192, 1);
      c_.link.SendFrame(format() == 0xBF184 ? Bytes({0x95, 0x0C}) : Bytes({0x95}));
      std::int32_t progress = 0;
      for (;;) {
        std::uint8_t b = 0;
        const bool got = waitByte(2200, b);
        if (c_.link.stopFlag()) return Next::End;
        if (!got || b == '-') {
          drainLine();
          retry = true;
          break;
        }
        if (b == '.') progress += static_cast<std::int32_t>(row->blankStep);
        if (b == '+') progress = 0;
        c_.panel.LXprogress(progress, 8192, 1);
        if (progress == 0) {
          c_.panel.LXstatus("ok", 4, 0);
          break;
        }
      }
      if (retry) continue;
    }

    c_.panel.LXadd(MemoryWriteDevice(type()) ? "Writing to memory" : "Programming");
    timingWord(65);
    if (c_.link.stopFlag()) return Next::End;
    const bool newLoader = LoaderAtLeast(s.loaderVersion, "500");
    const std::uint8_t* image = c_.images.buffer();
    const std::uint32_t first = row->firstBlock;
    const std::uint32_t count = row->blocks;
    const bool always = AlwaysWritesBlocks(format(), type());
    for (std::uint32_t b = first; b < count; ++b) {
      const std::uint8_t* block = image + b * 128u;
      const bool blank = std::all_of(block, block + 128, [](std::uint8_t v) { return v == 0xFF; });
      if (always || !blank) {
        Text cmd = newLoader ? Bytes({0x83}) : Text("#");
        cmd += BlockAddressBytes(*row, b);
        for (int i = 0; i < 128; ++i)
          cmd.push(block[i]);
        sendConfirmed(cmd);
        if (c_.link.stopFlag()) return Next::End;
      }
      c_.panel.LXprogress(static_cast<std::int32_t>(b - first + 1),
                          static_cast<std::int32_t>(count - first), 1);
    }
    if (type() == 49 || type() == 92) {
      sendConfirmed(Bytes({0x1D, 0x00}));
      if (c_.link.stopFlag()) return Next::End;
      pause(800);
    }
    c_.panel.LXstatus("ok", 4, 0);

    if (!SkipVerify(type())) {
      const bool verified = compareMemory(true, "Verifying");
      if (!verified) {
        if (c_.link.stopFlag()) return Next::End;
        c_.panel.LXstatus("ERROR", 4, kAttrBoldRed);
        continue;
      }
    }
    if (const auto done = CompletionFor(format())) {
      sendConfirmed(Text(done->command));
      if (c_.link.stopFlag()) return Next::End;
      if (done->showOk) c_.panel.LXstatus("ok", 4, 0);
    }
    s.needsFollowUpPass = UpdatedOnWrite(type());
    s.written = true;
    s.finishedByFollowUpPass = true;
    return Next::Finishing;
  }
}

// ---------------------------------------------------------------------------------------------
// Finishing

Programmer::Next Programmer::finishing() {
  RunState& s = c_.state;
  if (!(s.followUpPass && Is(typesets::kSelfRestartInFollowUp, type()))) {
    c_.panel.LXadd("Restarting");
    restartDevice();
    if (c_.link.stopFlag()) return Next::End;
    c_.panel.LXstatus("ok", 4, 0);
  }
  if (s.needsFollowUpPass) {
    c_.port.RSdone();
    c_.link.setCountdown(0);
    const std::uint32_t start = c_.platform.clock.nowMs();
    while (c_.platform.clock.nowMs() - start < 2700) {
      c_.link.Tick();
      std::uint8_t b = 0;
      while (c_.link.ReceiveByte(b)) {
      }
      if (c_.link.stopFlag()) return Next::End;
    }
    s.followUpPass = true;
    return Next::Attempt;
  }
  if (Is(typesets::kSettleAfterRestart, type())) {
    c_.link.setCountdown(400);
    while (c_.link.countdown() >= 200 && !c_.link.stopFlag()) {
      c_.link.Tick();
      std::uint8_t b = 0;
      while (c_.link.ReceiveByte(b)) {
      }
    }
    if (c_.link.stopFlag()) return Next::End;
  }
  if (s.programmingStarted) {
    if (s.ispModuleUpdate) {
      s.ispModuleUpdatePass = true;
      return Next::Attempt;
    }
    if (Is(typesets::kDelayedSuccess, type()))
      delayedSuccess_ = true;
    else if (!(type() == 199 || Is(typesets::kExpander, type()))) {
      c_.panel.LXadd("");
      c_.panel.LXstatus("program successfully updated", 0, kAttrBoldGreen);
    }
    if (Is(typesets::kDefaultSettingsOffered, type()) &&
        c_.images.versionText.substr(4, 2).str() >= "09")
      restoreDefaults();
    if (c_.link.stopFlag()) return Next::End;
  }
  if (Is(typesets::kDelayedSuccess, type()) && !serialNumber()) return Next::End;
  if (delayedSuccess_) {
    c_.panel.LXadd("");
    c_.panel.LXstatus("program successfully updated", 0, kAttrBoldGreen);
  }
  if ((s.resultCode & 0xFF) != 5 && s.written) setResultWithRegion(6);
  if ((s.resultCode & 0xFF) == 5 && s.finishedByFollowUpPass && UpdatedOnWrite(type())) {
    c_.panel.LXadd("");
    c_.panel.LXstatus("program successfully updated", 0, kAttrBoldGreen);
    setResultWithRegion(6);
  }
  c_.link.setCountdown(0);
  if (s.automaticMode) endProgramAfterRun_ = true;
  return Next::EndCycle;
}

void Programmer::restoreDefaults() {
  RunState& s = c_.state;
  if (!s.automaticDefaults && !s.automaticMode) {
    c_.host.bringToFront();
    std::string code;
    for (;;) {
      code.clear();
      while (code.size() < 4) {
        const char ch = static_cast<char>('a' + c_.platform.random.next(26));
        if (code.find(ch) == std::string::npos) code += ch;
      }
      break;
    }
    for (;;) {
      const auto reply = c_.platform.ui.inputBox(
          "Restoring default settings",
          "Restore default settings ?  If yes, enter the following text (4 chars): " + code + ".",
          "");
      if (!reply) break;
      if (*reply == code) {
        s.automaticDefaults = true;
        break;
      }
    }
  }
  if (s.automaticDefaults) {
    c_.panel.LXadd("Restoring default settings");
    if (deviceRestoreDefaults())
      c_.panel.LXstatus("ok", 0, 0);
    else
      c_.panel.LXstatus("ERROR", 0, kAttrBoldRed);
    c_.link.setCountdown(1000);
    c_.link.WaitMs(251);
    s.automaticDefaults = false;
  }
}

// Reads the serial number (twice alike), writes a new one when the command line asks and the
// service mode and the language server allow it, and shows it. False ends the run.
bool Programmer::serialNumber() {
  const SerialNumberRequest wanted = ParseSerialNumberRequest(c_.args);
  bool writingAllowed = true;
  bool permissionAsked = false;
  bool permitted = false;
  for (;;) {
    c_.panel.LXadd("Reading serial number");
    std::optional<SerialRead> read;
    std::string previous;
    bool havePrevious = false;
    for (int reads = 1; !read; ++reads) {
      if (reads == 8) {
        c_.panel.LXstatus("?", 4, 0);
        return false;
      }
      c_.port.RSinit(24, 'N');
      c_.port.RSclear(60);
      if (!c_.link.stopFlag()) c_.link.SendRaw(Bytes({0xFF, '#', '?', '\r'}));
      const Collected got = collect(23, 1000);
      if (c_.link.stopFlag()) return false;
      const std::string answer(got.bytes.begin(), got.bytes.end());
      const bool inTime = got.inTime;
      if (inTime && havePrevious && answer.compare(0, 14, previous, 0, 14) == 0)
        read = ParseSerialRead(answer);
      previous = answer;
      havePrevious = true;
    }
    c_.panel.LXstatus("ok", 4, 0);
    const std::uint32_t transformed = values::serialCheckTransform(read->check);
    const std::string text = read->text();

    if (writingAllowed && wanted.any()) {
      if (!permissionAsked) {
        permissionAsked = true;
        ServerContext sc{c_.platform.tcp,    c_.platform.clock,
                         c_.platform.events, [this] { return c_.link.stopFlag(); },
                         c_.panel,           c_.platform.random,
                         c_.settings,        c_.state.runIdentifier};
        permitted = c_.host.serviceMode() && AskLanguageServer(sc);
        if (c_.link.stopFlag()) return false;
      }
      if (permitted) {
        std::uint32_t serial = wanted.value;
        while (serial == 0) {
          const auto reply = c_.platform.ui.inputBox(
              "Serial number",
              text == "???" ? "Serial number in device is invalid. Enter new serial number:"
                            : "Enter new serial number:",
              text);
          if (!reply) return false;
          serial = ParseSerialInput(*reply).value_or(0);
        }
        writingAllowed = false;
        c_.panel.LXadd("Writing serial number");
        c_.link.SendRaw(Text(SerialWriteCommand(serial, transformed)));
        std::string window;
        c_.link.setCountdown(1000);
        while (window != "#+\r" && !c_.link.stopFlag() && c_.link.countdown() >= 200) {
          c_.link.Tick();
          std::uint8_t b = 0;
          while (window != "#+\r" && c_.link.ReceiveByte(b)) {
            window.push_back(static_cast<char>(b));
            if (window.size() > 3) window.erase(0, 1);
          }
        }
        if (c_.link.stopFlag()) return false;
        if (window != "#+\r") {
          c_.panel.LXstatus("?", 4, 0);
          return false;
        }
        c_.panel.LXstatus("ok", 4, 0);
        continue;
      }
    }
    c_.panel.LXstatus("SN = " + text, 0, read->valid() ? kAttrBoldBlue : kAttrBoldRed);
    return true;
  }
}

Programmer::Next Programmer::followUpWait() {
  RunState& s = c_.state;
  const std::uint16_t t = type();
  c_.panel.LXadd("Waiting for end of programming");
  if (In(t, {26, 102, 136, 146, 147, 148, 150, 152, 153, 157, 158, 160}) || InRange(t, 119, 125))
    c_.port.RSinit(1, 'N');
  if (In(t, {29, 30, 37, 42, 99, 135, 140})) c_.port.RSinit(6, 'N');
  std::uint32_t limit = 75000;
  if (In(t, {29, 30, 37, 42})) limit = 45000;
  if (In(t, {26, 99, 100, 105, 146, 147, 148, 152, 153, 157, 158})) limit = 32000;
  if (t == 160) limit = 50000;
  if (In(t, {131, 144, 154})) limit = 90000;
  c_.link.setCountdown(limit);
  s.countdownStart = limit;

  std::string window;
  int count = 0;
  std::uint32_t lastCheck = c_.platform.clock.nowMs();
  bool done = false;
  const bool runWord = In(t, {102, 136, 150}) || InRange(t, 119, 125);
  const bool prompt = In(t, {29, 30, 37, 42, 135, 140});
  const bool rdy = In(t, {26, 99, 146, 147, 148, 152, 153, 157, 158, 160});
  while (!done && !c_.link.stopFlag()) {
    c_.panel.LXprogress(static_cast<std::int32_t>(limit - c_.link.countdown()),
                        static_cast<std::int32_t>(limit), 1);
    c_.link.Tick();
    c_.platform.events.idle(5); // the port is read directly here, so the link never sleeps
    if (runWord || prompt || rdy) {
      if (rdy) s.restartMode = true;
      std::uint8_t b = 0;
      while (!done && c_.port.RSread(b)) {
        window.push_back(static_cast<char>(b));
        if (window.size() > 3) window.erase(0, 1);
        if (prompt && b == '?') done = true;
        if (runWord && window == "run") done = true;
        if (rdy && window == "rdy") {
          s.powerCyclePromptAllowed = false;
          done = true;
        }
      }
    } else if (c_.platform.clock.nowMs() - lastCheck >= 250) {
      lastCheck = c_.platform.clock.nowMs();
      if (c_.port.PortExists(c_.port.chosenPort())) {
        ++count;
        if (count >= 4) {
          if (c_.port.RSinit(1, 'N'))
            c_.port.RSdone();
          else
            count = 0;
        }
      } else {
        count = 0;
      }
      done = count >= 6;
    }
  }
  if (c_.link.stopFlag()) return Next::End;
  c_.panel.LXstatus("ok", 4, 0);
  if (prompt) return Next::Ready;
  if (AlwaysRestartDevice(t, c_.images.present, c_.portDialog) && t != 116 && t != 160) {
    c_.link.setCountdown(0);
    return Next::EndCycle;
  }
  return Next::OpenPort;
}

Programmer::Next Programmer::endCycle() {
  // Expanders on a bus are programmed one bus address after the other; every other device
  // has one cycle.
  RunState& s = c_.state;
  if (s.expanderIndex >= 1024) return Next::End;
  s.expanderResults[s.expanderIndex].result = static_cast<std::uint8_t>(s.resultCode & 0xFF);
  ++s.expanderIndex;
  if (s.expanderIndex < 1024) return Next::DeviceCycle;
  return Next::End;
}

// ---------------------------------------------------------------------------------------------
// Device operations

// The restart command is confirmed like any command (the boot loader acknowledges it before it
// restarts), except for type 43, whose loader restarts without a word.
void Programmer::restartDevice() {
  if (type() == 43) {
    c_.link.SendFrame(Bytes({0xF4}));
    c_.port.RSclear(250);
    return;
  }
  SendConfirmed(dev_, Bytes({0xF4}));
}

void Programmer::exchangeKey() { ExchangeLinkKey(dev_); }
void Programmer::sendConfirmed(const Text& command, bool longWaits) {
  SendConfirmed(dev_, command, longWaits);
}
void Programmer::timingWord(std::uint16_t value) { SendTimingWord(dev_, value); }
void Programmer::drainLine() { DrainLine(dev_); }
void Programmer::wake() { SendWakePreamble(dev_); }
bool Programmer::queryLoaderId(Text& answer, std::uint16_t& code) {
  const LoaderId id = QueryLoaderId(dev_);
  answer = id.answer;
  code = id.code;
  return id.accepted;
}
bool Programmer::readRegion() { return ReadRegion(dev_); }
bool Programmer::compareMemory(bool verify, const Text& line) {
  return Compare_uP(dev_, line, verify) == CompareResult::Same;
}
int Programmer::checkOptionRegisters(bool fix) {
  return static_cast<int>(CheckOptionRegisters(dev_, fix));
}
bool Programmer::deviceRestoreDefaults() { return RestoreDefaults(dev_); }
void Programmer::enterByProcedure() {
  RunEntry(dev_);
  // A bus card found by the search keeps its address for later runs.
  c_.images.cardAddress = c_.state.cardAddress;
}

} // namespace isp
