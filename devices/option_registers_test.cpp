#include "devices/option_registers.h"

#include <gtest/gtest.h>

#include "devices/handshake.h"
#include "devices/test_rig.h"

namespace isp::test {
namespace {

// A device of the format in its boot loader with the image's firmware, keyed.
struct OptionRig {
  std::vector<std::uint8_t> img;
  std::unique_ptr<Rig> rig;
  OptionRig(std::uint16_t type, std::uint32_t format,
            void (*tweak)(devsim::DeviceConfig&) = nullptr, std::string loader = "500") {
    img = MakeImage(format);
    auto cfg = BootDevice(type, format, img);
    cfg.loaderVersion = loader;
    // Runs after the memory is filled in, because several tweaks derive their option bytes from
    // d.memory.
    if (tweak != nullptr) tweak(cfg);
    rig = std::make_unique<Rig>(cfg, img);
    // No identification runs here, so the version is set by hand; block 2 picks its commands by
    // it, and it must match what the simulated loader is given.
    rig->run.loaderVersion = Text(loader);
    rig->openAtDevice();
    // A silent device cannot take the key, which is expected and does not stop the setup. EXPECT
    // is used because ASSERT macros cannot return from a constructor.
    EXPECT_EQ(ExchangeLinkKey(rig->c()),
              cfg.faults.silent ? KeyResult::NotAccepted : KeyResult::Accepted);
  }
  OptionResult check(bool fix) { return CheckOptionRegisters(rig->c(), fix); }
  std::string status() const { return rig->lastStatusLine(); }
  // Searches the whole panel, since a new line is added after "protected" and "written" and the
  // last line no longer shows them.
  bool shows(const std::string& word) const {
    for (int i = 0; i < rig->panel.lineCount(); ++i)
      if (rig->panel.line(i).text.find(word) != std::string::npos) return true;
    return false;
  }
};

// The pairs device with one wrong complement in its option registers.
void badComplement(devsim::DeviceConfig& d) {
  for (std::size_t i = 0; i < 7; ++i) {
    d.optionBytes.push_back(d.memory[d.format - 7 + i]);
    d.optionBytes.push_back(static_cast<std::uint8_t>(~d.memory[d.format - 7 + i]));
  }
  // Index 3 is the complement of the second value, so the values themselves still equal the image
  // and only the complement test can fail.
  d.optionBytes[3] ^= 0x01;
}
void protectedDevice(devsim::DeviceConfig& d) { d.protectedMemory = true; }
void silentDevice(devsim::DeviceConfig& d) { d.faults.silent = true; }
// Protected, with a first option value other than the image's: 0x00 (not above any image
// value) or 0xFF (above it).
void protectedWithFirst(devsim::DeviceConfig& d, std::uint8_t first) {
  d.protectedMemory = true;
  for (std::size_t i = 0; i < 7; ++i) {
    const std::uint8_t v = i == 0 ? first : d.memory[d.format - 7 + i];
    d.optionBytes.push_back(v);
    d.optionBytes.push_back(static_cast<std::uint8_t>(~v));
  }
}
void protectedLowerValues(devsim::DeviceConfig& d) { protectedWithFirst(d, 0x00); }
void protectedHigherValues(devsim::DeviceConfig& d) { protectedWithFirst(d, 0xFF); }
void wrongOptions(devsim::DeviceConfig& d) {
  for (std::size_t i = 0; i < 7; ++i) {
    // 0x11 and 0xEE are proper complements, so the mismatch comes from the comparison with the
    // image.
    d.optionBytes.push_back(0x11);
    d.optionBytes.push_back(0xEE);
  }
}

TEST(OptionRegisters, FormatWithoutRegistersDoesNothing) {
  OptionRig o(12, 0x73C0);
  // The line count shows that not even the heading is added for such a format.
  const int lines = o.rig->panel.lineCount();
  EXPECT_EQ(o.check(true), OptionResult::NoRegisters);
  EXPECT_EQ(o.rig->panel.lineCount(), lines);
}

TEST(OptionRegistersTrailer, CheckMode) {
  {
    OptionRig o(30, 0x1947);
    EXPECT_EQ(o.check(false), OptionResult::Right);
    EXPECT_NE(o.status().find("ok"), std::string::npos);
  }
  {
    OptionRig o(30, 0x1947, badComplement);
    EXPECT_EQ(o.check(false), OptionResult::NeedUpdate);
  }
  {
    OptionRig o(30, 0x8867, protectedDevice);
    EXPECT_EQ(o.check(false), OptionResult::NeedUpdate);
  }
  {
    OptionRig o(30, 0x8447); // plain values; unprotected reads 0x00
    EXPECT_EQ(o.check(false), OptionResult::Right);
  }
  {
    // All three tries of the read run out, and a missing reply counts as NeedUpdate, not as an
    // error of its own.
    OptionRig o(30, 0x1947, silentDevice);
    EXPECT_EQ(o.check(false), OptionResult::NeedUpdate);
  }
}

TEST(OptionRegistersTrailer, FixUnprotectsAndWrites) {
  OptionRig o(30, 0x2147, protectedLowerValues);
  // Guards the test's premise: with an equal first byte there would be nothing to write. Round one
  // clears the protection, round two writes, and since 0x00 is not above the image's value, round
  // three reads back and finds a match.
  ASSERT_NE(o.img[0x2147 - 7], 0x00);
  EXPECT_EQ(o.check(true), OptionResult::Right);
  EXPECT_TRUE(o.shows("protected"));
  EXPECT_TRUE(o.shows("written"));
  EXPECT_FALSE(o.rig->engine->isProtected());
  EXPECT_EQ(o.rig->engine->optionBytes()[0], o.img[0x2147 - 7]);
}

TEST(OptionRegistersTrailer, FixWithHigherFirstValueMustRestart) {
  OptionRig o(30, 0x2147, protectedHigherValues);
  // 0xFF is above any other image value, so the write is followed by the restart notice instead of
  // another read.
  ASSERT_NE(o.img[0x2147 - 7], 0xFF);
  EXPECT_EQ(o.check(true), OptionResult::MustRestart);
  ASSERT_EQ(o.rig->ui.count("box"), 1u);
  EXPECT_EQ(o.rig->ui.shown[0].text, "Programming must restart in order to unprotect device.");
}

// Other values on an unprotected device are written as after an unprotect, then read back:
// programming over registers left wrong would be reported as a success.
TEST(OptionRegistersTrailer, FixWithoutUnprotectWritesTheValues) {
  OptionRig o(30, 0x21887, wrongOptions);
  EXPECT_EQ(o.check(true), OptionResult::Right);
  EXPECT_TRUE(o.shows("written"));
  EXPECT_FALSE(o.shows("ERROR"));
  EXPECT_EQ(o.rig->engine->optionBytes()[0], o.img[0x21887 - 7]);
  EXPECT_EQ(o.check(false), OptionResult::Right);
}

// Registers that keep their values through the write end the procedure as not written: the
// run must not go on to program the device with them wrong.
TEST(OptionRegisters, ValuesAWriteDoesNotChangeAreNotWritten) {
  for (const std::uint32_t format : {0x21887u, 0x3FF40u}) {
    SCOPED_TRACE(format);
    OptionRig o(30, format, [](devsim::DeviceConfig& d) {
      d.faults.stuckOptions = true;
      if (d.format == 0x3FF40) {
        d.optionBytes = {0x01, 0xF8, 0xF8};
      } else {
        for (std::size_t i = 0; i < 7; ++i) {
          d.optionBytes.push_back(0x11);
          d.optionBytes.push_back(0xEE);
        }
      }
    });
    EXPECT_EQ(o.check(true), OptionResult::NeedUpdate);
    EXPECT_NE(o.status().find("ERROR"), std::string::npos);
    EXPECT_EQ(o.rig->run.end, RunEnd::OptionsNotWritten);
    EXPECT_FALSE(o.rig->link->stopFlag());
  }
}

TEST(OptionRegistersTrailer, Type161OnlyShowsQuestionMark) {
  OptionRig o(161, 0x2147);
  EXPECT_EQ(o.check(false), OptionResult::NoRegisters);
  EXPECT_NE(o.status().find("?"), std::string::npos);
}

TEST(OptionRegistersTrailer, DeviceThatNeverUnprotectsEndsInsteadOfLoopingForever) {
  OptionRig o(30, 0x2147, [](devsim::DeviceConfig& d) {
    d.protectedMemory = true;
    // Far more refusals than the 16 rounds of kOptionRounds, so the round limit ends the call. The
    // lowered stop flag below confirms that no stop did.
    d.faults.stubbornProtection = 1000;
  });
  EXPECT_EQ(o.check(true), OptionResult::NeedUpdate);
  EXPECT_FALSE(o.rig->link->stopFlag());
}

TEST(OptionRegistersBlock2, CheckFixAndTheOlderTwoByteReply) {
  {
    OptionRig o(12, 0xD6C0);
    EXPECT_EQ(o.check(false), OptionResult::Right);
  }
  {
    // Boot loader "199" answers 0x01 0xF8: read as 0x01 0xF8 0xF8, right for 0xD6C0 ...
    OptionRig o(12, 0xD6C0, nullptr, "199");
    EXPECT_EQ(o.check(false), OptionResult::Right);
  }
  {
    // ... and different for 0x3FF40, whose third byte must be 0xFC.
    OptionRig o(
        12, 0x3FF40,
        [](devsim::DeviceConfig& d) {
          d.optionBytes = {0x01, 0xF8, 0xF8};
        },
        "199");
    EXPECT_EQ(o.check(false), OptionResult::NeedUpdate);
    EXPECT_EQ(o.check(true), OptionResult::Right);
    EXPECT_TRUE(o.shows("written")); // read back after the write
    EXPECT_TRUE(o.rig->run.optionUnlockSent);
    EXPECT_EQ(o.rig->engine->optionBytes()[2], 0xFC);
    EXPECT_EQ(o.check(false), OptionResult::Right);
  }
}

TEST(OptionRegistersBlock3, CheckAndFixWithRestart) {
  {
    OptionRig o(12, 0x3FFC4);
    EXPECT_EQ(o.check(false), OptionResult::Right);
  }
  OptionRig o(12, 0x3FFC4, protectedDevice);
  EXPECT_EQ(o.check(false), OptionResult::NeedUpdate);
  // Counted before the fix so that the difference below is the one restart it causes.
  const int restarts = o.rig->engine->restarts();
  EXPECT_EQ(o.check(true), OptionResult::Unprotected);
  EXPECT_TRUE(o.rig->run.restartMode);
  EXPECT_TRUE(o.shows("Restarting"));
  // The fix returns right after sending its frame. The simulator moves on only as the virtual
  // clock advances, so time has to pass before the restart can be seen.
  o.rig->link->WaitMs(0);
  o.rig->link->setCountdown(500);
  o.rig->link->WaitMs(300); // let the device restart
  EXPECT_EQ(o.rig->engine->restarts(), restarts + 1);
  EXPECT_FALSE(o.rig->engine->isProtected());
}

TEST(OptionRegistersBlock4, CheckAndFix) {
  {
    OptionRig o(12, 0x103E40);
    EXPECT_EQ(o.check(false), OptionResult::Right);
  }
  OptionRig o(12, 0x103E40, [](devsim::DeviceConfig& d) {
    d.protectedMemory = true;
    // Check mode sends no unprotect and leaves this fault unused. In fix mode the first unprotect
    // fails, the second works, and the third read gets '+'.
    d.faults.stubbornProtection = 1; // the first unprotect does not take
  });
  EXPECT_EQ(o.check(false), OptionResult::NeedUpdate);
  EXPECT_EQ(o.check(true), OptionResult::Right);
  EXPECT_FALSE(o.rig->engine->isProtected());
}

} // namespace
} // namespace isp::test
