// Big-endian fields: the bytes a store writes and the value a load reads.
#include "common_files/util/byte_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace CommonFiles::Util;

TEST(ByteOrder, StoresWriteTheMostSignificantByteFirst) {
  unsigned char b[8] = {};
  // Each store starts again at b, so the wider ones must also overwrite what the narrower ones
  // left there.
  put_be16(b, 0xA1B2);
  EXPECT_EQ(std::vector<unsigned char>(b, b + 2), (std::vector<unsigned char>{0xA1, 0xB2}));
  put_be32(b, 0x01020384u);
  EXPECT_EQ(std::vector<unsigned char>(b, b + 4), (std::vector<unsigned char>{0x01, 0x02, 0x03, 0x84}));
  put_be64(b, 0x8877665544332211ull);
  EXPECT_EQ(std::vector<unsigned char>(b, b + 8),
            (std::vector<unsigned char>{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
}

TEST(ByteOrder, LoadsReadWhatStoresWrote) {
  // Bytes with the top bit set stand in several places: a load that sign-extended 0x80 or 0xFF
  // would fill the bits above it with ones.
  const unsigned char in[8] = {0xFE, 0x80, 0x7F, 0x01, 0x00, 0xFF, 0x10, 0x02};
  EXPECT_EQ(get_be16(in), 0xFE80);
  EXPECT_EQ(get_be32(in), 0xFE807F01u);
  EXPECT_EQ(get_be64(in), 0xFE807F0100FF1002ull);
  for (uint64_t v : {uint64_t{0}, ~uint64_t{0}, uint64_t{0x0123456789ABCDEF}, uint64_t{1} << 63}) {
    unsigned char b[8];
    put_be64(b, v);
    EXPECT_EQ(get_be64(b), v);
    // The casts keep the low bits: 0x0123456789ABCDEF becomes 0x89ABCDEF here and 0xCDEF below.
    put_be32(b, static_cast<uint32_t>(v));
    EXPECT_EQ(get_be32(b), static_cast<uint32_t>(v));
    put_be16(b, static_cast<uint16_t>(v));
    EXPECT_EQ(get_be16(b), static_cast<uint16_t>(v));
  }
}

}  // namespace
