#include "vx/crc16.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// Bit at a time, straight from the polynomial.
uint16_t reference(uint16_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

TEST(Crc16, KnownValues) {
  struct Case {
    const char* text;
    uint16_t crc;
  } cases[] = {
      {"", 0x0000},
      {"a", 0xE8C1},
      {"123456789", 0xBB3D},  // CRC-16/ARC check value
      {"The quick brown fox jumps over the lazy dog", 0xFCDF},
  };
  for (const Case& c : cases) {
    auto p = reinterpret_cast<const uint8_t*>(c.text);
    EXPECT_EQ(vx::crc16(0, p, std::strlen(c.text)), c.crc) << c.text;
  }
}

// Every length up to a few words at every alignment, and long runs, with a
// non-zero starting value: the sixteen- and eight-byte steps and the byte tail agree
// with the reference.
TEST(Crc16, AgreesWithTheBitwiseReference) {
  std::mt19937 rng(99);
  std::vector<uint8_t> buf(5000);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  for (size_t align = 0; align < 8; ++align)
    for (size_t len = 0; len <= 40; ++len) {
      uint16_t start = static_cast<uint16_t>(rng());
      ASSERT_EQ(vx::crc16(start, buf.data() + align, len), reference(start, buf.data() + align, len))
          << "align " << align << " len " << len;
    }
  for (int i = 0; i < 200; ++i) {
    size_t align = rng() % 8, len = rng() % (buf.size() - 8);
    uint16_t start = static_cast<uint16_t>(rng());
    ASSERT_EQ(vx::crc16(start, buf.data() + align, len), reference(start, buf.data() + align, len)) << len;
  }
}

// A stream fed in pieces has the CRC of the whole.
TEST(Crc16, PiecesChainToTheWhole) {
  std::vector<uint8_t> buf(1000);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 31 + 7);
  uint16_t whole = vx::crc16(0, buf.data(), buf.size());
  for (size_t cut : {1u, 7u, 8u, 9u, 500u, 999u}) {
    uint16_t c = vx::crc16(0, buf.data(), cut);
    EXPECT_EQ(vx::crc16(c, buf.data() + cut, buf.size() - cut), whole) << cut;
  }
}

}  // namespace
