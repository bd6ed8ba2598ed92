// The run's programming attempts: erase, blank check, write and verify.
#include "run/programming.h"

#include <algorithm>
#include <initializer_list>
#include <optional>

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

namespace {

// The number of blocks a program fills, from the little-endian word 8 bytes into its header
// block; none when the header lies outside the image or the word is beyond the format.
std::optional<std::uint32_t> UsedBlocks(const ImageStore& img, std::uint32_t header,
                                        std::uint32_t formatBlocks) {
  // The whole 128-byte header block must lie inside the image, although only its bytes 8 to 11 are
  // read here, because the write loop may later send that block complete.
  if (img.imageLength < header + 128) return std::nullopt;
  const std::uint8_t* p = img.buffer() + header + 8;
  // Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more cannot run
  // into a sign bit. The bytes 28 01 00 00 give 0x128, which is 296 blocks.
  const std::uint32_t used =
      static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
      static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  if (used > formatBlocks) return std::nullopt;
  return used;
}

} // namespace

// A failed attempt that the next one repeats from the erase, while there is a next one.
void Programmer::nextAttempt(const std::string& what, const std::string& why) {
  // attempts_ already includes the attempt that failed: a failure in the first reports attempt 2
  // of 3, and one in the third reports nothing.
  if (attempts_ < 3) c_.platform.ui.retrying({what, why, attempts_ + 1, 3});
}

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
    if (++attempts_ >= 4) {
      // A device that updates itself wanted the program again after each follow-up pass.
      if (s.followUpPass) {
        c_.panel.LXadd("The device does not keep the new program");
        c_.panel.LXstatus("ERROR", 4, kAttrBoldRed);
      } else if (s.end == RunEnd::None) {
        s.end = attemptEnd_;
        s.failure = attemptFailure_;
      }
      return Next::End;
    }
    const bool lockAll = !(MemoryWriteDevice(type()) && !s.automaticMode);
    c_.host.AllDisable(lockAll);
    if (lockAll) c_.host.setInputEnabled(false);

    const int option = checkOptionRegisters(true);
    if (option == 2) return Next::EndCycle;
    if (option == 3 || option == 4) optionsRestart_ = true;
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
      s.memoryTouched = true;
      for (int i = 0; i < erases; ++i) {
        timingWord(16000);
        s.confirmLabel = "erase";
        sendConfirmed(erase, true);
        s.confirmLabel.clear();
        if (c_.link.stopFlag()) return Next::End;
      }
      c_.panel.LXstatus("ok", 4, 0);
      c_.panel.LXadd("Blank checking");
      timingWord(5);
      if (c_.link.stopFlag()) return Next::End;
      c_.panel.LXprogress(0, 8192, 1);
      c_.link.SendFrame(format() == 0xBF184 ? Bytes({0x95, 0x0C}) : Bytes({0x95}));
      // Dots while the device checks, "+" once its memory reads blank. Only the "+" passes: a
      // "-", silence or any other byte (a garbled answer) fails the attempt.
      std::int32_t progress = 0;
      for (;;) {
        std::uint8_t b = 0;
        const bool got = waitByte(2200, b);
        if (c_.link.stopFlag()) return Next::End;
        // A USB report is padded with zeros after its answer.
        if (got && b == 0 && UsbDevice(type())) continue;
        if (got && b == '.') {
          progress += static_cast<std::int32_t>(row->blankStep);
          c_.panel.LXprogress(progress, 8192, 1);
          continue;
        }
        if (got && b == '+') {
          c_.panel.LXprogress(0, 8192, 1);
          c_.panel.LXstatus("ok", 4, 0);
          break;
        }
        drainLine();
        c_.panel.LXstatus("ERROR", 4, kAttrBoldRed);
        const std::string why = !got       ? "no answer"
                                : b == '-' ? "memory not blank"
                                           : "answered 0x" + HexText(b, 2).str();
        attemptEnd_ = RunEnd::BlankCheckFailed;
        attemptFailure_ = "blank check: " + why;
        retry = true;
        nextAttempt("blank check", why);
        break;
      }
      if (retry) continue;
    }

    c_.panel.LXadd(MemoryWriteDevice(type()) ? "Writing to memory" : "Programming");
    timingWord(65);
    if (c_.link.stopFlag()) return Next::End;
    const bool newLoader = LoaderAtLeast(s.loaderVersion, "500");
    const std::uint8_t* image = c_.images.buffer();
    std::uint32_t first = row->firstBlock;
    std::uint32_t count = row->blocks;
    // A program that says how many of its blocks it fills, and keeps that header in a block of
    // its own that goes last, in place of the first unused one.
    std::uint32_t headerAt = 0xFFFFFFFFu;
    if (const std::uint32_t field = ImageFieldOffset(type()); field != 0) {
      const std::optional<std::uint32_t> used = UsedBlocks(c_.images, field, count);
      if (!used) {
        c_.panel.LXstatus("ERROR", 4, kAttrBoldRed);
        c_.panel.LXadd("The program's block count is out of range: the package is damaged.");
        s.end = RunEnd::None;
        return Next::End;
      }
      first = 0;
      count = *used + 1;
      if (MemoryWriteDevice(type())) headerAt = *used;
    }
    const bool always = AlwaysWritesBlocks(format(), type());
    Text cmd; // one buffer for every block's command
    cmd.reserve(132);
    for (std::uint32_t b = first; b < count; ++b) {
      const std::uint32_t source = b == headerAt ? ImageFieldOffset(type()) / 128u : b;
      const std::uint8_t* block = image + source * 128u;
      const bool blank = std::all_of(block, block + 128, [](std::uint8_t v) { return v == 0xFF; });
      if (always || !blank) {
        s.memoryTouched = true; // the types that write without erasing first
        cmd.clear();
        cmd.push(newLoader ? std::uint8_t{0x83} : std::uint8_t{'#'});
        cmd += BlockAddressBytes(*row, source);
        cmd += std::string_view(reinterpret_cast<const char*>(block), 128);
        s.confirmLabel = "block " + std::to_string(b);
        sendConfirmed(cmd);
        s.confirmLabel.clear();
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
        attemptEnd_ = RunEnd::VerifyFailed;
        attemptFailure_ = "verify: ";
        if (s.differingBlock >= 0) {
          const std::uint32_t at = s.differingAddress;
          attemptFailure_ += "block " + std::to_string(s.differingBlock) + " at 0x" +
                             HexText(at, at > 0xFFFF ? 6 : 4).str() + " differs from the image";
        } else {
          attemptFailure_ += "the memory differs from the image";
        }
        nextAttempt("verify", "memory differs from the image");
        continue;
      }
    }
    if (const auto done = CompletionFor(format())) {
      sendConfirmed(Text(done->command));
      if (c_.link.stopFlag()) return Next::End;
    }
    // The comparison (and the completion command after it) confirm the step once.
    if (!c_.panel.lastHasStatus()) c_.panel.LXstatus("ok", 4, 0);
    s.needsFollowUpPass = UpdatedOnWrite(type());
    s.written = true;
    s.memoryTouched = false;
    s.finishedByFollowUpPass = true;
    return Next::Finishing;
  }
}

} // namespace isp
