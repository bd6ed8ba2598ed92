/*
 * Checks the AES block cipher against known vectors, the buffer mode against results rebuilt from
 * single block encryptions, and the CRC against its check value. The exchange tests then put a
 * Link and a SerialPort on an in-memory wire: what the exchange sends is read back from the
 * recorded writes, and answers are queued as input before the receive call. Time comes from a
 * virtual clock, so the timeout can be checked to within a few milliseconds.
 */
#include "link/cipher.h"

#include <gtest/gtest.h>

#include "link/fake_serial.h"
#include "package/device_values.h"
#include "testsupport/virtual.h"

namespace isp {
namespace {

// Takes two digits at a time, so "69c4" gives the bytes 0x69 and 0xC4; an odd last digit is
// dropped.
std::string FromHex(std::string_view h) {
  std::string s;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    s += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return s;
}

// Reads 16 bytes without a length check, so s must hold at least that many. Later ones are
// ignored, which lets the 17-byte buffer below be compared by its first block.
Block ToBlock(const std::string& s) {
  Block b{};
  for (std::size_t i = 0; i < 16; ++i)
    b[i] = static_cast<std::uint8_t>(s[i]);
  return b;
}

TEST(BlockCipher, KnownAnswerVectors) {
  struct Case {
    const char *key, *plain, *cipher;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
       "3925841d02dc09fbdc118597196a0b32"},
  };
  BlockCipher c;
  for (const auto& k : cases) {
    c.PrepareKey(FromHex(k.key));
    Block b = ToBlock(FromHex(k.plain));
    c.EncryptBlock(b);
    EXPECT_EQ(b, ToBlock(FromHex(k.cipher)));
    // Decrypts in place with no second PrepareKey: one call has to set up both directions.
    c.DecryptBlock(b);
    EXPECT_EQ(b, ToBlock(FromHex(k.plain)));
  }
}

TEST(BlockCipher, KeyTextIsCutOrPaddedTo16Bytes) {
  BlockCipher a, b;
  Block x{}, y{};
  a.PrepareKey("0123456789ABCDEFGHIJ");
  b.PrepareKey("0123456789ABCDEF");
  a.EncryptBlock(x);
  b.EncryptBlock(y);
  EXPECT_EQ(x, y);
  a.PrepareKey("abc");
  b.PrepareKey(std::string("abc") + std::string(13, '\0'));
  // Both blocks hold ciphertext by now and must start out equal again for the second comparison.
  x = y = Block{};
  a.EncryptBlock(x);
  b.EncryptBlock(y);
  EXPECT_EQ(x, y);
}

TEST(BufferMode, RoundTripsKeepLengthAndChainFromTheEncryptedZeroBlock) {
  const std::string key = "some key";
  // Covers no data, a tail alone (1, 5, 15), exactly one block, and whole blocks with a one-byte
  // tail (17, 33).
  for (const std::size_t n : {0u, 1u, 5u, 15u, 16u, 17u, 33u}) {
    SCOPED_TRACE(n);
    std::string plain;
    for (std::size_t i = 0; i < n; ++i)
      plain += static_cast<char>(i * 37 + 1);
    std::string data = plain;
    EncryptBuffer(data, key);
    EXPECT_EQ(data.size(), n);
    if (n > 0) {
      EXPECT_NE(data, plain);
    }
    DecryptBuffer(data, key);
    EXPECT_EQ(data, plain);
  }
  BlockCipher c;
  c.PrepareKey(key);
  Block iv{};
  c.EncryptBlock(iv);
  // Shorter than a block: XOR with the encryption of the starting block.
  Block pad = iv;
  // With no full block before it, the tail is XORed with the zero block encrypted twice.
  c.EncryptBlock(pad);
  std::string five = "hello";
  EncryptBuffer(five, key);
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(static_cast<std::uint8_t>(five[i]), static_cast<std::uint8_t>("hello"[i] ^ pad[i]));
  // 17 bytes: one chained block, then the tail against the encryption of that block.
  std::string seventeen(17, 'q');
  EncryptBuffer(seventeen, key);
  Block first{};
  for (std::size_t i = 0; i < 16; ++i)
    first[i] = static_cast<std::uint8_t>('q' ^ iv[i]);
  c.EncryptBlock(first);
  EXPECT_EQ(ToBlock(seventeen), first);
  c.EncryptBlock(first);
  EXPECT_EQ(static_cast<std::uint8_t>(seventeen[16]), static_cast<std::uint8_t>('q' ^ first[0]));
}

TEST(Crc32, CatalogueCheckValue) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : std::string_view("123456789"))
    Crc32Step(crc, static_cast<std::uint8_t>(c));
  EXPECT_EQ(crc, 0x0376E6E7u);
}

// The members are built in the order they stand in, and later ones take references to earlier
// ones, so clock, events and system must stay above port, and target above link. Type 146 is in
// neither the ASCII-hex nor the envelope class, nor in the bus range.
struct ExchangeTest : ::testing::Test {
  test::VirtualClock clock{100};
  test::VirtualEventLoop events{clock};
  test::SeqRandom random{7};
  test::FakeSerialSystem system;
  SerialPort port{system, clock, events};
  LinkTarget target{.deviceType = 146};
  Link link{port, clock, events, target};
  const std::string key{values::kDefaultMessageKey};
  EncryptedExchange exchange{link, random, key};

  void SetUp() override {
    port.setChosenPort("COM1");
    ASSERT_TRUE(port.RSinit(1, 'N'));
    link.restartClock();
  }
  std::string answer(std::string_view payload, std::size_t leadFF = 3) {
    return BuildEncryptedFrame(payload, "\x01\x02\x03\x04\x05\x06\x07\x08", 0x00, leadFF, key);
  }
};

TEST_F(ExchangeTest, SentFrameOfAShortMessage) {
  exchange.SendEncrypted("ENTER");
  const std::string line = system.wire->written();
  // Four 0xFF and two length bytes, then 4 lead + 5 message + 3 fill + 4 CRC bytes: 6 + 16 = 22.
  ASSERT_EQ(line.size(), 22u);
  EXPECT_EQ(line.substr(0, 6), std::string("\xFF\xFF\xFF\xFF\x80\x05", 6));
  std::string body = line.substr(6);
  DecryptBuffer(body, key);
  EXPECT_EQ(body.substr(4, 5), "ENTER");
  std::uint32_t crc = 0xFFFFFFFFu;
  // The CRC covers the two unencrypted length bytes and the 12 plain bytes before it, but not the
  // 0xFF run.
  Crc32Step(crc, 0x80);
  Crc32Step(crc, 0x05);
  for (std::size_t i = 0; i < 12; ++i)
    Crc32Step(crc, static_cast<std::uint8_t>(body[i]));
  EXPECT_EQ(body.substr(12),
            std::string({static_cast<char>(crc >> 24), static_cast<char>(crc >> 16),
                         static_cast<char>(crc >> 8), static_cast<char>(crc)}));
  // Long messages need no fill: 20 bytes make a 34-byte frame.
  system.wire->writes.clear();
  exchange.SendEncrypted(std::string(20, 'm'));
  EXPECT_EQ(system.wire->written().size(), 34u);
}

TEST_F(ExchangeTest, AnswersAreFoundAfterNoiseBadLengthsAndBadChecksums) {
  std::string corrupt = answer("wrong");
  // This body is exactly one cipher block, so a single flipped bit garbles all of it on
  // decryption.
  corrupt.back() = static_cast<char>(corrupt.back() ^ 1);
  struct Case {
    std::string name, line, payload;
  };
  // The oversized length is 0xF8 = 248, one more than kMaxAnswer.
  const Case cases[] = {
      {"three 0xFF", answer("OK-12"), "OK-12"},
      {"five 0xFF", answer("OK-12", 5), "OK-12"},
      {"noise first", "\x12\xFF\x34" + answer("long answer of twenty"), "long answer of twenty"},
      {"oversized length", std::string("\xFF\xFF\xFF\x00\xF8", 5) + answer("next"), "next"},
      {"bad checksum", corrupt + answer("good"), "good"},
      {"empty payload", answer(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one link, so bytes and a stop flag left by the previous case must go first.
    link.ResetReceiveState();
    link.setStopFlag(false);
    system.wire->feed(c.line);
    EXPECT_EQ(exchange.ReceiveEncrypted().str(), c.payload);
    EXPECT_FALSE(link.stopFlag());
  }
}

TEST_F(ExchangeTest, SilenceEndsEmptyAfterAboutASecond) {
  const auto start = clock.nowMs();
  EXPECT_TRUE(exchange.ReceiveEncrypted().empty());
  EXPECT_NEAR(static_cast<double>(clock.nowMs() - start), 1200.0, 3.0);
  link.setStopFlag(true); // Stop ends it at once
  const auto again = clock.nowMs();
  EXPECT_TRUE(exchange.ReceiveEncrypted().empty());
  EXPECT_EQ(clock.nowMs(), again);
}

} // namespace
} // namespace isp
