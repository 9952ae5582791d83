#pragma once
// Big-endian fields of the wire and file formats, loaded and stored byte by
// byte: no alignment needed, the same result on every host.

#include <cstdint>

namespace CommonFiles {
namespace Util {

inline void put_be16(unsigned char* out, uint16_t v) {
  out[0] = static_cast<unsigned char>(v >> 8);
  out[1] = static_cast<unsigned char>(v);
}
inline void put_be32(unsigned char* out, uint32_t v) {
  out[0] = static_cast<unsigned char>(v >> 24);
  out[1] = static_cast<unsigned char>(v >> 16);
  out[2] = static_cast<unsigned char>(v >> 8);
  out[3] = static_cast<unsigned char>(v);
}
inline void put_be64(unsigned char* out, uint64_t v) {
  put_be32(out, static_cast<uint32_t>(v >> 32));
  put_be32(out + 4, static_cast<uint32_t>(v));
}

inline uint16_t get_be16(const unsigned char* in) { return static_cast<uint16_t>((in[0] << 8) | in[1]); }
inline uint32_t get_be32(const unsigned char* in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | uint32_t{in[3]};
}
inline uint64_t get_be64(const unsigned char* in) { return (uint64_t{get_be32(in)} << 32) | get_be32(in + 4); }

}  // namespace Util
}  // namespace CommonFiles
