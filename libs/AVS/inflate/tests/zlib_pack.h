// zlib's deflate, for the inflate tests and benchmark: packs a whole buffer,
// optionally against a preset dictionary (raw streams that refer back into
// data decoded before them).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

inline std::vector<uint8_t> zlib_pack(const std::vector<uint8_t>& in, int level, int wbits,
                                      int strategy = Z_DEFAULT_STRATEGY, const std::vector<uint8_t>* dict = nullptr) {
  z_stream z{};
  std::vector<uint8_t> out;
  if (deflateInit2(&z, level, Z_DEFLATED, wbits, 8, strategy) != Z_OK) return out;
  if (dict) deflateSetDictionary(&z, dict->data(), static_cast<uInt>(dict->size()));
  out.resize(deflateBound(&z, in.size()) + 64);
  z.next_in = const_cast<uint8_t*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&z, Z_FINISH);
  out.resize(r == Z_STREAM_END ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}
