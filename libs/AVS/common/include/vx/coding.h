// Byte order: fixed-width integers loaded from and stored to byte arrays in
// a stated order, whatever the host's.  Every field of a file or wire format
// goes through these, one field at a time, so no structure is ever laid over
// foreign bytes.
//
// The functions assemble values with shifts over unsigned bytes: defined for
// any alignment and any host, and compilers fold them into a single load or
// store (with a byte swap where the orders differ).  The caller guarantees
// that the bytes are there: a load reads exactly 2, 4 or 8 bytes from `p`, a
// store writes exactly that many.
#pragma once

#include <cstdint>

namespace vx {

// ------------------------------------------------------------ little-endian
constexpr uint16_t load_le16(const uint8_t* p) { return static_cast<uint16_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8); }

constexpr uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

constexpr uint64_t load_le64(const uint8_t* p) { return uint64_t{load_le32(p)} | uint64_t{load_le32(p + 4)} << 32; }

constexpr void store_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

constexpr void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

constexpr void store_le64(uint8_t* p, uint64_t v) {
  store_le32(p, static_cast<uint32_t>(v));
  store_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

// --------------------------------------------------------------- big-endian
constexpr uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>(uint32_t{p[0]} << 8 | uint32_t{p[1]}); }

constexpr uint32_t load_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

constexpr void store_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

constexpr void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace vx
