#include "vx/crc32.h"

#include <libdeflate.h>

namespace vx::crc {

namespace {

struct Tables {
  uint32_t t[8][256];
  Tables() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n)
      for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xff];
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

uint32_t crc32_bitwise(uint32_t crc, const uint8_t* data, size_t len) {
  crc = ~crc;
  for (size_t i = 0; i < len; ++i) {
    uint32_t byte = data[i];
    for (int b = 0; b < 8; ++b) {
      if ((crc ^ byte) & 1) crc = (crc >> 1) ^ 0xEDB88320u;
      else crc >>= 1;
      byte >>= 1;
    }
  }
  return ~crc;
}

namespace {

// Below this length the library's per-call set-up costs more than the
// slices below.
constexpr size_t kLibraryFrom = 512;

uint32_t sliced_update(uint32_t c, const uint8_t* p, size_t len) {
  const Tables& T = tables();
  // Slicing by eight: bytes are combined field by field, so the result does
  // not depend on the host's byte order.
  while (len >= 8) {
    uint32_t lo = c ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                       static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    c = T.t[7][lo & 0xff] ^ T.t[6][(lo >> 8) & 0xff] ^ T.t[5][(lo >> 16) & 0xff] ^ T.t[4][lo >> 24] ^ T.t[3][p[4]] ^
        T.t[2][p[5]] ^ T.t[1][p[6]] ^ T.t[0][p[7]];
    p += 8;
    len -= 8;
  }
  while (len--) c = (c >> 8) ^ T.t[0][(c ^ *p++) & 0xff];
  return c;
}

}  // namespace

uint32_t crc32_update_raw(uint32_t c, const uint8_t* p, size_t len) {
  if (len < kLibraryFrom) return sliced_update(c, p, len);
  // libdeflate's CRC-32 folds many bytes at a time with carry-less
  // multiplication where the processor has it; it takes and gives the
  // finished (complemented) value.
  return ~libdeflate_crc32(~c, p, len);
}

uint32_t crc32(uint32_t crc, const uint8_t* data, size_t len) { return ~crc32_update_raw(~crc, data, len); }

const uint32_t* crc32_table() { return tables().t[0]; }

}  // namespace vx::crc
