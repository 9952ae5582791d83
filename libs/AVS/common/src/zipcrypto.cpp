/*
 * Steps a three-word key state with plaintext bytes and uses it to test a password against a
 * 12-byte header.
 */
#include "vx/zipcrypto.h"

#include "vx/crc32.h"

namespace vx::zipcrypto {

void Keys::update(uint8_t c) {
  const uint32_t* t = crc::crc32_table();
  k0_ = (k0_ >> 8) ^ t[(k0_ ^ c) & 0xff];
  k1_ = (k1_ + (k0_ & 0xff)) * 134775813u + 1u;
  // The order of the three lines matters: k1_ takes the low byte of the new k0_, and k2_ the high
  // byte of the new k1_.
  k2_ = (k2_ >> 8) ^ t[(k2_ ^ (k1_ >> 24)) & 0xff];
}

void Keys::init(const uint8_t* password, size_t len) {
  reset();
  for (size_t i = 0; i < len; ++i) update(password[i]);
}

void Keys::wipe() { secure_wipe(this, sizeof *this); }

bool check_password(Keys& keys, const std::string& password, const uint8_t header[12], uint8_t expect) {
  keys.init(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  uint8_t last = 0;
  // All twelve bytes are decrypted although only the last is compared, since each one advances the
  // keys.
  for (int i = 0; i < 12; ++i) last = keys.decrypt(header[i]);
  return last == expect;
}

void secure_wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

}  // namespace vx::zipcrypto
