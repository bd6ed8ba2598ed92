#include "run/result.h"

#include <cstdio>

namespace isp {

const char* ResultWord(ResultCode r) {
  switch (r) {
  case ResultCode::NoRun: return "none";
  case ResultCode::NoImage: return "no-image";
  case ResultCode::PortFailed: return "port-failed";
  case ResultCode::NoIspMode: return "no-isp-mode";
  case ResultCode::Failed: return "failed";
  case ResultCode::TheSame: return "same";
  case ResultCode::Written: return "written";
  }
  // Reached by low bytes 7 to 255, which ResultOf casts without a check.
  return "unknown";
}

const char* OutcomeWord(ResultCode r, RunEnd end) {
  if (r == ResultCode::TheSame || r == ResultCode::Written || r == ResultCode::NoRun ||
      r == ResultCode::NoImage || r == ResultCode::PortFailed)
    return ResultWord(r);
  switch (end) {
  case RunEnd::None: break;
  case RunEnd::Stopped: return "stopped";
  case RunEnd::Disconnected: return "disconnected";
  case RunEnd::Silent: return "device silent";
  case RunEnd::Conflict: return "conflict";
  case RunEnd::Declined: return "declined";
  case RunEnd::NotSupported: return "not supported";
  case RunEnd::SpeedRefused: return "speed refused";
  case RunEnd::NotOpened: return "not opened";
  case RunEnd::SeveralUsb: return "several devices";
  case RunEnd::NotBack: return "not back after update";
  case RunEnd::NothingToUpdate: return "nothing to update";
  case RunEnd::Downgrade: return "downgrade";
  case RunEnd::LoaderIncorrect: return "loader incorrect";
  case RunEnd::NoProgram: return "no program";
  case RunEnd::RegionRefused: return "region refused";
  case RunEnd::RegionNotSet: return "region not set";
  case RunEnd::BlankCheckFailed: return "blank check failed";
  case RunEnd::VerifyFailed: return "verify failed";
  case RunEnd::OptionsNotWritten: return "options not written";
  case RunEnd::DefaultsNotRestored: return "defaults not restored";
  case RunEnd::PowerCycleNeeded: return "power cycle needed";
  case RunEnd::Cancelled: return "cancelled";
  }
  return ResultWord(r);
}

std::string ClosingLine(const EndFacts& f) {
  static constexpr const char* kNoAnswer =
      "no device answered: check the cable and that the device is in its boot loader";
  switch (f.result) {
  case ResultCode::NoRun: return "nothing was done";
  case ResultCode::NoImage:
    return f.packagesDamaged ? "no firmware: the package in this program is damaged"
                             : "no firmware in this program: add it with isp-pack";
  case ResultCode::PortFailed:
    return f.portFailure.empty() ? "the port did not open"
                                 : "the port did not open: " + f.portFailure;
  case ResultCode::TheSame: return "not changed: the device already holds this program";
  case ResultCode::Written: return "program successfully updated";
  case ResultCode::NoIspMode:
  case ResultCode::Failed: break;
  }
  const bool reached = f.result == ResultCode::Failed;
  if (f.leftWithoutProgram) {
    // What that means and what to do stands above; this line says how the write ended.
    if (f.end == RunEnd::VerifyFailed) return "verify failed: the memory differs from the program";
    if (f.end == RunEnd::BlankCheckFailed)
      return "blank check failed: the memory did not read blank";
    const char* how = f.end == RunEnd::Stopped        ? "stopped"
                      : f.end == RunEnd::Silent       ? "device silent"
                      : f.end == RunEnd::Disconnected ? "disconnected"
                                                      : "failed";
    return std::string(how) + ": the write was not finished";
  }
  switch (f.end) {
  case RunEnd::Stopped: return "stopped";
  case RunEnd::Disconnected:
    return "disconnected: check the cable and the adapter, then program again";
  case RunEnd::Silent:
    return reached ? "device silent: it stopped answering; check the cable, then program again"
                   : kNoAnswer;
  case RunEnd::Conflict: return "not changed: this program does not fit the device";
  case RunEnd::Declined: return "not changed: the question was answered No";
  case RunEnd::NotSupported: return "not supported: this program has no entry for the device";
  case RunEnd::SpeedRefused: return "failed: the device did not take the higher link speed";
  case RunEnd::NotOpened: return "not opened: the USB device is there but does not open";
  case RunEnd::SeveralUsb: return "not changed: several USB devices; name the one to program";
  case RunEnd::NotBack: return "not back after update: the USB device did not come back";
  case RunEnd::NothingToUpdate:
    return "not changed: no expander on the bus could be updated (the list says why)";
  case RunEnd::Downgrade: return "refused: the device takes no firmware older than its limit";
  case RunEnd::LoaderIncorrect: return "refused: the boot loader gave no device type or region";
  case RunEnd::NoProgram: return "not changed: no program here is for the expander found";
  case RunEnd::RegionRefused: return "refused: the region change (REG=) was not granted";
  case RunEnd::RegionNotSet: return "failed: the device did not take the region (REG=)";
  case RunEnd::BlankCheckFailed: return "failed: the memory did not read blank; program it again";
  case RunEnd::VerifyFailed: return "failed: the memory differs from the program; program it again";
  case RunEnd::OptionsNotWritten:
    return "failed: the option registers did not take their values; not programmed";
  case RunEnd::DefaultsNotRestored:
    return "written, but the default settings were not restored: restore them at the device";
  case RunEnd::PowerCycleNeeded: return "switch the device off and on, then program again";
  case RunEnd::Cancelled: return "cancelled";
  case RunEnd::None: break;
  }
  return reached ? "failed: the device was not programmed; program it again" : kNoAnswer;
}

std::string EndHint(const EndFacts& f) {
  // The device answered in these: no cable is at fault, and the word alone does not say what
  // to do.
  switch (f.end) {
  case RunEnd::Downgrade:
    return "the device refuses firmware older than its lowest allowed version; program it with "
           "that version or a newer one";
  case RunEnd::LoaderIncorrect:
    return "the device's boot loader gave no device type or no valid region, so it was not "
           "programmed; the device needs service";
  case RunEnd::NoProgram:
    return "this executable carries no program for the expander found; add its firmware with "
           "isp-pack, or untick that expander";
  case RunEnd::RegionRefused:
    return "the language server did not grant the region change (REG=); run without REG= or "
           "have the change granted";
  case RunEnd::RegionNotSet:
    return "the device did not take the region (REG=); run the tool again, and if it fails "
           "again the device needs service";
  case RunEnd::BlankCheckFailed:
    return "the device's memory did not read blank after every erase; run the tool again (the "
           "device waits in its boot loader), and if it fails again the device needs service";
  case RunEnd::VerifyFailed:
    return "the device's memory differs from the firmware after every attempt; run the tool "
           "again (the device waits in its boot loader), and if it fails again the device needs "
           "service";
  case RunEnd::OptionsNotWritten:
    return "the device did not take the values its option registers must hold, so it was not "
           "programmed; the device needs service";
  case RunEnd::DefaultsNotRestored:
    return "the firmware was written, but the device did not restore its default settings; "
           "restore them at the device";
  case RunEnd::NotBack:
    return "the device was written but did not come back from installing the update; unplug it "
           "and plug it in again, then run the tool again to check it";
  case RunEnd::PowerCycleNeeded:
    return "the device must restart for its option registers (erased, when its protection was "
           "cleared); switch it off and on, then run the tool again";
  default: break;
  }
  switch (f.result) {
  case ResultCode::NoImage:
    if (f.packagesDamaged) return "no firmware could be loaded: the package named above is damaged";
    return std::string("this executable carries no firmware; add it with isp-pack (isp-pack "
                       "append ") +
           f.tool + " " + f.tool + "-with-firmware IMAGE...)";
  case ResultCode::PortFailed:
    if (f.portFailure.empty()) return {};
    return "the port did not open: " + f.portFailure;
  case ResultCode::NoIspMode:
    if (f.end != RunEnd::None && f.end != RunEnd::Silent) return {};
    return "no device answered; check the cable, that the device has power, and that its boot "
           "loader runs (many devices start it only right after power-on)";
  default: return {};
  }
}

bool EndIsFailure(ResultCode r) {
  return r != ResultCode::NoRun && r != ResultCode::TheSame && r != ResultCode::Written;
}

std::string ExitLine(std::uint32_t exitCode, const char* word, char deviceRegion) {
  const char region = ReportedRegion(exitCode, deviceRegion);
  const bool printable = region > ' ' && region < 127;
  std::string line = "isp: exit code " + std::to_string(exitCode) + " result " +
                     std::to_string(static_cast<unsigned>(ResultOf(exitCode))) + " (" +
                     (word != nullptr ? word : ResultWord(ResultOf(exitCode))) + ") region ";
  if (region == 0)
    line += "-";
  else if (printable)
    line += region;
  else
    line += "?";
  return line;
}

std::optional<std::uint32_t> ParseExitLine(const std::string& line) {
  unsigned long long value = 0;
  unsigned result = 0;
  char word[32] = {};
  char region[4] = {};
  int used = 0;
  if (std::sscanf(line.c_str(), "isp: exit code %llu result %u (%31[a-z -]) region %3s%n", &value,
                  &result, word, region, &used) != 4)
    return std::nullopt;
  if (static_cast<std::size_t>(used) != line.size() || value > 0xFFFFFFFFull ||
      (value & 0xFFu) != result)
    return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

} // namespace isp
