// MD5 message digest (RFC 1321).  The context is a plain record of 88 bytes
// that the digester hands out as its hash context; Md5 wraps it for callers
// that want the digest as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vx {

struct Md5Context {
  uint32_t state[4];
  uint64_t bits;      // message length so far, in bits
  uint8_t block[64];  // bytes of the block being filled
};
static_assert(sizeof(Md5Context) == 88);

void md5_init(Md5Context& c);
void md5_update(Md5Context& c, const void* data, size_t size);
// Pads the message and stores the digest; the context is spent.
void md5_final(Md5Context& c, uint8_t out[16]);

// The digest as 32 lowercase hex digits.
std::string md5_hex(const uint8_t digest[16]);

// MD5 of a byte string, as 32 lowercase hex digits.
class Md5 {
 public:
  Md5() { md5_init(c_); }
  void update(const uint8_t* p, size_t n) { md5_update(c_, p, n); }
  // Ends the message: call once.
  std::string hex() {
    uint8_t d[16];
    md5_final(c_, d);
    return md5_hex(d);
  }

 private:
  Md5Context c_;
};

}  // namespace vx
