/*
 * Checks the fixed-width load and store functions, little- and big-endian, against tables that
 * pair a value with its golden bytes. For each row the tests load the bytes and expect the value,
 * then store the value through StoreGuarded and expect the bytes, so neither direction is judged
 * by the other. A further test moves one pattern through eight buffer offsets, and two assertions
 * run at compile time.
 */
#include "vx/coding.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

// Golden bytes: each value and its bytes as the formats lay them out.
struct Case16 {
  uint16_t value;
  std::array<uint8_t, 2> le, be;
};
struct Case32 {
  uint32_t value;
  std::array<uint8_t, 4> le, be;
};
// Only the little-endian functions are tested at this width, so there is no big-endian column.
struct Case64 {
  uint64_t value;
  std::array<uint8_t, 8> le;
};

constexpr Case16 kCases16[] = {
    {0x0000, {0x00, 0x00}, {0x00, 0x00}}, {0x1234, {0x34, 0x12}, {0x12, 0x34}}, {0x00FF, {0xFF, 0x00}, {0x00, 0xFF}},
    {0xFF00, {0x00, 0xFF}, {0xFF, 0x00}}, {0x8001, {0x01, 0x80}, {0x80, 0x01}}, {0xFFFF, {0xFF, 0xFF}, {0xFF, 0xFF}},
};

constexpr Case32 kCases32[] = {
    {0x00000000u, {0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}},
    {0x04034B50u, {0x50, 0x4B, 0x03, 0x04}, {0x04, 0x03, 0x4B, 0x50}},  // "PK\3\4"
    {0x12345678u, {0x78, 0x56, 0x34, 0x12}, {0x12, 0x34, 0x56, 0x78}},
    {0x80000000u, {0x00, 0x00, 0x00, 0x80}, {0x80, 0x00, 0x00, 0x00}},  // the top bit of the last byte
    {0x000000FFu, {0xFF, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0xFF}},
    {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
};

constexpr Case64 kCases64[] = {
    {0, {0, 0, 0, 0, 0, 0, 0, 0}},
    {0x0102030405060708ull, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
    {0x8000000000000000ull, {0, 0, 0, 0, 0, 0, 0, 0x80}},
    {0x00000000FFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
    {0xFFFFFFFF00000000ull, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
    {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};

// Stores land in the middle of a guarded buffer: nothing around them moves.
template <size_t N, typename Store, typename V>
std::array<uint8_t, N> StoreGuarded(Store store, V value) {
  // One guard byte on either side: for N = 2 the buffer has 4 bytes, the store may touch 1 and 2,
  // and 0 and 3 must keep the fill.
  uint8_t buf[N + 2];
  // No byte in the tables is 0xA5, so a byte that the store leaves out shows up in the comparison
  // too.
  for (auto& b : buf) b = 0xA5;
  store(buf + 1, value);
  EXPECT_EQ(buf[0], 0xA5);
  EXPECT_EQ(buf[N + 1], 0xA5);
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = buf[1 + i];
  return out;
}

TEST(Coding, Sixteen) {
  for (const auto& c : kCases16) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(vx::load_le16(c.le.data()), c.value);
    EXPECT_EQ(vx::load_be16(c.be.data()), c.value);
    EXPECT_EQ((StoreGuarded<2>(vx::store_le16, c.value)), c.le);
    EXPECT_EQ((StoreGuarded<2>(vx::store_be16, c.value)), c.be);
  }
}

TEST(Coding, ThirtyTwo) {
  for (const auto& c : kCases32) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(vx::load_le32(c.le.data()), c.value);
    EXPECT_EQ(vx::load_be32(c.be.data()), c.value);
    EXPECT_EQ((StoreGuarded<4>(vx::store_le32, c.value)), c.le);
    EXPECT_EQ((StoreGuarded<4>(vx::store_be32, c.value)), c.be);
  }
}

TEST(Coding, SixtyFour) {
  for (const auto& c : kCases64) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(vx::load_le64(c.le.data()), c.value);
    EXPECT_EQ((StoreGuarded<8>(vx::store_le64, c.value)), c.le);
  }
}

// Loads at every alignment of a buffer read the same value.
TEST(Coding, AnyAlignment) {
  const uint8_t bytes[] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
  uint8_t buf[16 + 8];
  // Eight consecutive offsets cover every remainder modulo 8, wherever the compiler places the
  // buffer.
  for (size_t shift = 0; shift < 8; ++shift) {
    for (size_t i = 0; i < 8; ++i) buf[shift + i] = bytes[i];
    EXPECT_EQ(vx::load_le64(buf + shift), 0x0123456789ABCDEFull);
    EXPECT_EQ(vx::load_le32(buf + shift), 0x89ABCDEFu);
    EXPECT_EQ(vx::load_be32(buf + shift), 0xEFCDAB89u);
    // The last two bytes, 0x23 and 0x01, make 0x0123; at shift 7 they stand at 13 and 14, inside
    // the 24.
    EXPECT_EQ(vx::load_le16(buf + shift + 6), 0x0123);
  }
}

// The functions are usable in constant expressions.
constexpr uint8_t kMagic[] = {0x50, 0x4B, 0x05, 0x06};
static_assert(vx::load_le32(kMagic) == 0x06054B50u);
static_assert(vx::load_be16(kMagic) == 0x504B);

}  // namespace
