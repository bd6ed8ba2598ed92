#include "devices/compare.h"

#include <array>
#include <optional>

#include "devices/handshake.h"
#include "link/link.h"
#include "package/classes.h"
#include "package/sample_image.h"

namespace isp {
namespace {

std::uint8_t lowByte(std::uint32_t v) { return static_cast<std::uint8_t>(v & 0xFFu); }

// Positions past the end of the image read as 0xFF. With a 200-byte image, block 1 takes its first
// 72 bytes from the image and fills the other 56.
std::array<std::uint8_t, 128> imageBlock(const ImageStore& image, std::uint32_t n) {
  std::array<std::uint8_t, 128> b;
  b.fill(0xFF);
  const auto img = image.image();
  for (std::uint32_t i = 0; i < 128; ++i)
    if (128u * n + i < img.size()) b[i] = img[128u * n + i];
  return b;
}

std::uint8_t imageByte(const ImageStore& image, std::uint32_t at) {
  const auto img = image.image();
  return at < img.size() ? img[at] : 0xFF;
}

// A split of 0 must be tested first, or every block would count as past it. For 0x21887, block
// 1023 gives 0x1FF80 + 0x8000 = 0x27F80, while block 1024 drops the base and starts at 0x4000.
std::uint32_t deviceAddress(const CompareRule& r, std::uint32_t n) {
  if (r.split != 0 && n >= r.split) return 128u * (n - r.split) + 0x4000u;
  return 128u * n + r.base;
}

bool isShort(const CompareRule& r) { return r.expected == Expected::Short; }

} // namespace

const CompareRule* CompareRuleFor(std::uint32_t format) {
  // The loop variable has to be a reference: the returned pointer then points into the constant
  // table and stays valid, where a copy would be gone on return.
  for (const auto& r : kCompareRules)
    if (r.format == format) return &r;
  return nullptr;
}

Text QueryAddress(const CompareRule& r, std::uint32_t n) {
  const std::uint32_t a = 128u * n;
  Text t;
  switch (r.form) {
  case AddressForm::B: t.push(lowByte(a >> 16)).push(lowByte(a >> 8)).push(lowByte(a)); break;
  case AddressForm::C: {
    const std::uint32_t d = deviceAddress(r, n);
    t.push(lowByte(d >> 16)).push(lowByte(d >> 8)).push(lowByte(d));
    break;
  }
  case AddressForm::D: t.push(lowByte(a)).push(lowByte(a >> 8)).push(lowByte(a >> 16)); break;
  case AddressForm::E: {
    // Two bytes are enough for the form E rules in the table; the highest address is 511 * 128 =
    // 0xFF80.
    const std::uint32_t d = a + r.base;
    t.push(lowByte(d)).push(lowByte(d >> 8));
    break;
  }
  }
  return t;
}

std::uint32_t ExpectedReply(const CompareRule& r, const ImageStore& image, std::uint32_t n,
                            bool verify) {
  auto table = [&]() {
    const std::uint32_t at = r.table + 4u * n;
    return static_cast<std::uint32_t>(imageByte(image, at + 3)) << 24 |
           static_cast<std::uint32_t>(imageByte(image, at + 2)) << 16 |
           static_cast<std::uint32_t>(imageByte(image, at + 1)) << 8 | imageByte(image, at);
  };
  // The block itself only where the answer is computed from it.
  auto hash = [&](std::uint32_t address) {
    const auto bytes = imageBlock(image, n);
    return BlockHash(std::span<const std::uint8_t, 128>(bytes), address);
  };
  switch (r.expected) {
  case Expected::Table: return table();
  case Expected::Hash: return hash(128u * n);
  case Expected::HashAddress: return hash(deviceAddress(r, n));
  case Expected::TableThenHash: return (!verify && n < 1984) ? table() : hash(128u * n);
  case Expected::TableThenShifted: return 128u * n < 1216000u ? table() : hash(128u * n - 1197568u);
  case Expected::Short: {
    PairChecksum p{155, 69};
    for (std::uint8_t b : imageBlock(image, n))
      p.step(b);
    return static_cast<std::uint32_t>(p.first) << 24 | static_cast<std::uint32_t>(p.second) << 16 |
           static_cast<std::uint32_t>(lowByte(0xFFu ^ p.first)) << 8 | lowByte(0xFFu ^ p.second);
  }
  }
  return 0;
}

namespace {

// One pass over the blocks; nothing when five tries of a block failed and the comparison must
// start over.
std::optional<CompareResult> comparePass(DeviceContext& c, const CompareRule& rule, bool verify) {
  Link& l = c.link;
  const std::uint32_t format = rule.format;
  const std::uint32_t count = verify ? rule.blocksVerify : rule.blocksCompare;
  std::uint32_t n = rule.firstBlock;
  int mismatches = 0;
  bool lastMismatch = false;
  while (n + 1 <= count && mismatches < 3) {
    if (format == 0xBF184 && !verify && n >= 1984 && n <= 2015) n = 2016;
    bool mismatch = false, valid = false;
    auto what = [&] {
      return std::string(verify ? "verify" : "compare") + " block " + std::to_string(n);
    };
    for (int attempt = 0; attempt < 5 && !valid; ++attempt) {
      const bool bf = format == 0xBF184;
      const char letter = bf ? ((n < 1984 && !verify) ? 'L' : 'C')
                             : ((verify && MemoryWriteDevice(c.type())) ? 'C' : 'L');
      Text query;
      query += letter;
      query += QueryAddress(rule, n).view();
      l.SendFrame(query);
      const std::uint32_t want = ExpectedReply(rule, c.image, n, verify);
      l.setCountdown(1200);
      std::uint32_t reply = 0;
      int got = 0;
      for (; got < 4; ++got) {
        std::uint8_t b = 0;
        bool in = false;
        while (!in && !l.stopFlag() && l.countdown() >= 200) {
          l.Tick();
          in = l.ReceiveByte(b);
        }
        if (l.stopFlag()) return CompareResult::Stopped;
        if (!in) break;
        reply = reply << 8 | b;
      }
      valid = got == 4;
      if (valid && isShort(rule))
        valid =
            ((reply >> 24) + (reply >> 8)) % 256u == 0xFF && ((reply >> 16) + reply) % 256u == 0xFF;
      if (!valid) {
        DrainLine(c);
        if (l.stopFlag()) return CompareResult::Stopped;
        if (attempt + 1 < 5)
          c.ui.retrying({what(),
                         got == 0  ? "no answer"
                         : got < 4 ? "answer cut short"
                                   : "garbled answer",
                         attempt + 2, 5});
        ExchangeLinkKey(c);
        continue;
      }
      const bool skipped = !verify && n == 127 && (c.type() == 6 || c.type() == 57);
      if (!skipped) {
        const std::uint32_t mask = isShort(rule) ? 0xFFFF0000u : 0xFFFFFFFFu;
        mismatch = (reply & mask) != (want & mask);
      }
      c.panel.LXprogress(static_cast<std::int32_t>(n), static_cast<std::int32_t>(count - 1), 1);
    }
    if (!valid) return std::nullopt;
    lastMismatch = mismatch;
    if (mismatch) {
      // A comparison expects differences; a verification reads a differing block again.
      if (verify && mismatches + 1 < 3)
        c.ui.retrying({what(), "differs from the image", mismatches + 2, 3});
      ++mismatches;
    } else {
      mismatches = 0;
      ++n;
    }
  }
  if (!lastMismatch) return CompareResult::Same;
  c.run.differingBlock = static_cast<std::int32_t>(n);
  c.run.differingAddress = deviceAddress(rule, n);
  return CompareResult::Different;
}

} // namespace

CompareResult Compare_uP(DeviceContext& c, const Text& title, bool verify) {
  Link& l = c.link;
  const CompareRule* rule = CompareRuleFor(c.format());
  c.run.differingBlock = -1;
  for (int pass = 0;; ++pass) {
    c.panel.LXadd(title);
    SendTimingWord(c, 5);
    if (l.stopFlag()) return CompareResult::Stopped;
    if (rule == nullptr) return CompareResult::Different; // no image to compare with
    if (auto result = comparePass(c, *rule, verify)) return *result;
    DrainLine(c);
    if (l.stopFlag()) return CompareResult::Stopped;
    // During programming the Stop button is disabled, and in automatic mode always: a link
    // that never recovers ends as a run whose time ran out instead of starting over forever.
    if (pass + 1 >= kCompareStartOvers) {
      l.setCountdown(1);
      l.setStopFlag(true);
      return CompareResult::Stopped;
    }
    c.ui.retrying({verify ? "verify" : "compare", "a block gave no valid answer, starting over",
                   pass + 2, kCompareStartOvers});
    ExchangeLinkKey(c);
  }
}

} // namespace isp
