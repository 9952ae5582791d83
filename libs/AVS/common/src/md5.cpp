/*
 * Computes MD5 piece by piece: init sets the chaining state, update hashes whole 64-byte blocks
 * and keeps the remainder in the context, and final pads through update before it writes the
 * digest. The bit count doubles as the buffer position, so a context must be initialised before
 * its first update and again before another message.
 */
#include "vx/md5.h"

#include <cstring>

#include "vx/coding.h"

namespace vx {

namespace {

constexpr uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// n must lie in 1 to 31, because n = 0 would shift a 32-bit value by 32, which is undefined; the
// steps pass 4 to 23.
inline uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// One step: a = b + ((a + f(b, c, d) + x + t) <<< s).  The 64 steps are
// written out, so that the message word and the constant of each are known
// at compile time and the four rounds run without loop or index arithmetic.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  a += f(b, c, d) + (x) + (t);           \
  a = rotl(a, s) + b;
// Picks the bit of y where x is 1 and the bit of z where x is 0: for x = 1 it is z ^ y ^ z = y.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// (x & z) | (y & ~z) with the two terms added: they share no bit, and the
// additions need not wait for each other.
#define MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

void transform(uint32_t st[4], const uint8_t* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
  // The steps work on copies, since the incoming state in st is still needed for the additions at
  // the end.
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
  // The roles of a, b, c and d rotate from step to step instead of the values moving, so every
  // four steps each variable is back in its place. Step i takes message word i, 5i + 1, 3i + 5 or
  // 7i modulo 16, depending on its round; step 17, in the second, takes 5 * 17 + 1 = 86, and 86
  // mod 16 = 6.
  MD5_STEP(MD5_F, a, b, c, d, m[0], K[0], 7)
  MD5_STEP(MD5_F, d, a, b, c, m[1], K[1], 12)
  MD5_STEP(MD5_F, c, d, a, b, m[2], K[2], 17)
  MD5_STEP(MD5_F, b, c, d, a, m[3], K[3], 22)
  MD5_STEP(MD5_F, a, b, c, d, m[4], K[4], 7)
  MD5_STEP(MD5_F, d, a, b, c, m[5], K[5], 12)
  MD5_STEP(MD5_F, c, d, a, b, m[6], K[6], 17)
  MD5_STEP(MD5_F, b, c, d, a, m[7], K[7], 22)
  MD5_STEP(MD5_F, a, b, c, d, m[8], K[8], 7)
  MD5_STEP(MD5_F, d, a, b, c, m[9], K[9], 12)
  MD5_STEP(MD5_F, c, d, a, b, m[10], K[10], 17)
  MD5_STEP(MD5_F, b, c, d, a, m[11], K[11], 22)
  MD5_STEP(MD5_F, a, b, c, d, m[12], K[12], 7)
  MD5_STEP(MD5_F, d, a, b, c, m[13], K[13], 12)
  MD5_STEP(MD5_F, c, d, a, b, m[14], K[14], 17)
  MD5_STEP(MD5_F, b, c, d, a, m[15], K[15], 22)
  MD5_STEP(MD5_G, a, b, c, d, m[1], K[16], 5)
  MD5_STEP(MD5_G, d, a, b, c, m[6], K[17], 9)
  MD5_STEP(MD5_G, c, d, a, b, m[11], K[18], 14)
  MD5_STEP(MD5_G, b, c, d, a, m[0], K[19], 20)
  MD5_STEP(MD5_G, a, b, c, d, m[5], K[20], 5)
  MD5_STEP(MD5_G, d, a, b, c, m[10], K[21], 9)
  MD5_STEP(MD5_G, c, d, a, b, m[15], K[22], 14)
  MD5_STEP(MD5_G, b, c, d, a, m[4], K[23], 20)
  MD5_STEP(MD5_G, a, b, c, d, m[9], K[24], 5)
  MD5_STEP(MD5_G, d, a, b, c, m[14], K[25], 9)
  MD5_STEP(MD5_G, c, d, a, b, m[3], K[26], 14)
  MD5_STEP(MD5_G, b, c, d, a, m[8], K[27], 20)
  MD5_STEP(MD5_G, a, b, c, d, m[13], K[28], 5)
  MD5_STEP(MD5_G, d, a, b, c, m[2], K[29], 9)
  MD5_STEP(MD5_G, c, d, a, b, m[7], K[30], 14)
  MD5_STEP(MD5_G, b, c, d, a, m[12], K[31], 20)
  MD5_STEP(MD5_H, a, b, c, d, m[5], K[32], 4)
  MD5_STEP(MD5_H, d, a, b, c, m[8], K[33], 11)
  MD5_STEP(MD5_H, c, d, a, b, m[11], K[34], 16)
  MD5_STEP(MD5_H, b, c, d, a, m[14], K[35], 23)
  MD5_STEP(MD5_H, a, b, c, d, m[1], K[36], 4)
  MD5_STEP(MD5_H, d, a, b, c, m[4], K[37], 11)
  MD5_STEP(MD5_H, c, d, a, b, m[7], K[38], 16)
  MD5_STEP(MD5_H, b, c, d, a, m[10], K[39], 23)
  MD5_STEP(MD5_H, a, b, c, d, m[13], K[40], 4)
  MD5_STEP(MD5_H, d, a, b, c, m[0], K[41], 11)
  MD5_STEP(MD5_H, c, d, a, b, m[3], K[42], 16)
  MD5_STEP(MD5_H, b, c, d, a, m[6], K[43], 23)
  MD5_STEP(MD5_H, a, b, c, d, m[9], K[44], 4)
  MD5_STEP(MD5_H, d, a, b, c, m[12], K[45], 11)
  MD5_STEP(MD5_H, c, d, a, b, m[15], K[46], 16)
  MD5_STEP(MD5_H, b, c, d, a, m[2], K[47], 23)
  MD5_STEP(MD5_I, a, b, c, d, m[0], K[48], 6)
  MD5_STEP(MD5_I, d, a, b, c, m[7], K[49], 10)
  MD5_STEP(MD5_I, c, d, a, b, m[14], K[50], 15)
  MD5_STEP(MD5_I, b, c, d, a, m[5], K[51], 21)
  MD5_STEP(MD5_I, a, b, c, d, m[12], K[52], 6)
  MD5_STEP(MD5_I, d, a, b, c, m[3], K[53], 10)
  MD5_STEP(MD5_I, c, d, a, b, m[10], K[54], 15)
  MD5_STEP(MD5_I, b, c, d, a, m[1], K[55], 21)
  MD5_STEP(MD5_I, a, b, c, d, m[8], K[56], 6)
  MD5_STEP(MD5_I, d, a, b, c, m[15], K[57], 10)
  MD5_STEP(MD5_I, c, d, a, b, m[6], K[58], 15)
  MD5_STEP(MD5_I, b, c, d, a, m[13], K[59], 21)
  MD5_STEP(MD5_I, a, b, c, d, m[4], K[60], 6)
  MD5_STEP(MD5_I, d, a, b, c, m[11], K[61], 10)
  MD5_STEP(MD5_I, c, d, a, b, m[2], K[62], 15)
  MD5_STEP(MD5_I, b, c, d, a, m[9], K[63], 21)
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

}  // namespace

void md5_init(Md5Context& c) {
  c.state[0] = 0x67452301;
  c.state[1] = 0xefcdab89;
  c.state[2] = 0x98badcfe;
  c.state[3] = 0x10325476;
  // Zero bits also means an empty buffer, as md5_update derives its position from this count.
  c.bits = 0;
  std::memset(c.block, 0, sizeof c.block);
}

void md5_update(Md5Context& c, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Bytes already waiting in the block, read before the new size is added to the count. After 70
  // bytes the count is 560 bits, and (560 >> 3) & 63 = 6.
  size_t used = static_cast<size_t>((c.bits >> 3) & 63);
  c.bits += static_cast<uint64_t>(size) << 3;
  if (used) {
    size_t take = 64 - used;
    if (size < take) {
      std::memcpy(c.block + used, p, size);
      return;
    }
    std::memcpy(c.block + used, p, take);
    transform(c.state, c.block);
    p += take;
    size -= take;
  }
  // Whole blocks are hashed straight from the input, without a copy through the context.
  while (size >= 64) {
    transform(c.state, p);
    p += 64;
    size -= 64;
  }
  // A tail of fewer than 64 bytes starts the buffer at offset 0, which agrees with the count,
  // since everything before it filled whole blocks.
  if (size) std::memcpy(c.block, p, size);
}

void md5_final(Md5Context& c, uint8_t out[16]) {
  // The message length is saved first, because the padding goes through md5_update and raises the
  // count.
  uint64_t bits = c.bits;
  uint8_t pad[72] = {0x80};
  size_t used = static_cast<size_t>((bits >> 3) & 63);
  // Pads to 56 modulo 64, so that the 8 length bytes complete a block and no input stays behind.
  // With 3 bytes used the padding is 53 bytes, with 55 it is the 0x80 byte alone, and with 56 it
  // is 64, the longest case, which spills into another block.
  size_t padlen = used < 56 ? 56 - used : 120 - used;
  uint8_t len[8];
  store_le64(len, bits);
  md5_update(c, pad, padlen);
  md5_update(c, len, 8);
  for (int i = 0; i < 4; ++i) store_le32(out + 4 * i, c.state[i]);
}

std::string md5_hex(const uint8_t digest[16]) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    // High nibble first: the byte 0x3f becomes "3f".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace vx
