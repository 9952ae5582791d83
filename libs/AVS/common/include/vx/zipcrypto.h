// Traditional PKWARE encryption of ZIP entries (decryption side).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vx/codecio.h"

namespace vx::zipcrypto {

class Keys {
 public:
  Keys() { reset(); }
  ~Keys() { wipe(); }
  void reset() {
    k0_ = 0x12345678u;
    k1_ = 0x23456789u;
    k2_ = 0x34567890u;
  }
  void init(const uint8_t* password, size_t len);
  void update(uint8_t plain);
  uint8_t decrypt(uint8_t cipher) {
    uint32_t t = (k2_ | 2u) & 0xffffu;
    uint8_t p = static_cast<uint8_t>(cipher ^ static_cast<uint8_t>((t * (t ^ 1u)) >> 8));
    update(p);
    return p;
  }
  void decrypt(uint8_t* data, size_t len) {
    for (size_t i = 0; i < len; ++i) data[i] = decrypt(data[i]);
  }
  void wipe();

 private:
  uint32_t k0_, k1_, k2_;
};

// The check byte that the last decrypted header byte must equal: the high
// byte of the DOS time when flags bit 3 (data descriptor) is set, else the
// high byte of the CRC-32.
inline uint8_t check_byte(uint16_t flags, uint16_t dos_time, uint32_t crc) {
  return (flags & 8) ? static_cast<uint8_t>(dos_time >> 8) : static_cast<uint8_t>(crc >> 24);
}

// Initialises `keys` from the password and runs them over the 12-byte
// header.  True when the check byte matches; the keys are then ready for
// data byte 0.
bool check_password(Keys& keys, const std::string& password, const uint8_t header[12], uint8_t expect);

// Overwrites memory in a way the compiler keeps.
void secure_wipe(void* p, size_t n);

// A source that decrypts what it reads from `base`.  It stops when its base
// brings no bytes.
class DecryptingSource final : public codec::Source {
 public:
  DecryptingSource(codec::Source& base, Keys& keys) : base_(base), keys_(keys) {}
  int32_t read(uint8_t* buf, uint32_t size, uint32_t* got) override {
    int32_t r = base_.read(buf, size, got);
    if (r >= 0) keys_.decrypt(buf, *got);
    else *got = 0;
    return r;
  }

 private:
  codec::Source& base_;
  Keys& keys_;
};

}  // namespace vx::zipcrypto
