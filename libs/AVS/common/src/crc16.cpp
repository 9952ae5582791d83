// Eight bytes per step (slicing by eight): table k holds the CRC of a byte
// followed by k zero bytes, so the eight lookups of a step are independent.
#include "vx/crc16.h"

#include <array>
#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the loop loads input words little-endian");

namespace vx {
namespace {

using Tables = std::array<std::array<uint16_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i;
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xA001u : r >> 1;
    t[0][i] = static_cast<uint16_t>(r);
  }
  for (unsigned k = 1; k < 8; ++k)
    for (unsigned i = 0; i < 256; ++i) t[k][i] = static_cast<uint16_t>((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
  return t;
}

constexpr Tables kTables = make_tables();

}  // namespace

uint16_t crc16(uint16_t crc, const uint8_t* data, size_t size) {
  uint32_t c = crc;
  for (; size >= 8; size -= 8, data += 8) {
    uint64_t w;
    std::memcpy(&w, data, 8);
    w ^= c;
    c = kTables[7][w & 0xFF] ^ kTables[6][(w >> 8) & 0xFF] ^ kTables[5][(w >> 16) & 0xFF] ^
        kTables[4][(w >> 24) & 0xFF] ^ kTables[3][(w >> 32) & 0xFF] ^ kTables[2][(w >> 40) & 0xFF] ^
        kTables[1][(w >> 48) & 0xFF] ^ kTables[0][w >> 56];
  }
  for (; size > 0; --size) c = kTables[0][(c ^ *data++) & 0xFF] ^ (c >> 8);
  return static_cast<uint16_t>(c);
}

}  // namespace vx
