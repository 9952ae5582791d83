// Deflated streams that give far more than a ZIP entry declares, made with
// zlib in the test (link ZLIB::ZLIB): zero bytes between a head and a tail.
// The zeros are deflated in pieces of 64 KiB, each alone and closed by a
// full flush, so that one piece's bytes stand for all of them: a stream of
// a GiB costs a few MB and no time to make.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vxtest/deflate_blocks.h"

namespace vxtest {

// The zeros of deflated_zeros come in pieces of this many bytes.
inline constexpr uint64_t kZeroPiece = 64 << 10;

// `data` deflated raw (no zlib wrapper) from a fresh stream, ended with
// `flush`: Z_FULL_FLUSH leaves the stream open at a byte boundary with no
// history that later blocks could refer to, Z_FINISH ends it with a final
// block.  Empty when zlib fails.
inline std::vector<uint8_t> raw_deflate(const std::string& data, int flush) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::vector<uint8_t> out(deflateBound(&z, data.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&z, flush);
  const bool whole = z.avail_in == 0 && (flush == Z_FINISH ? r == Z_STREAM_END : r == Z_OK);
  out.resize(whole ? out.size() - z.avail_out : 0);
  deflateEnd(&z);
  return out;
}

// A raw deflate stream of `head`, `zeros` zero bytes (a multiple of
// kZeroPiece) and `tail`.  Empty when zlib fails.
inline std::vector<uint8_t> deflated_zeros(const std::string& head, uint64_t zeros, const std::string& tail) {
  const std::vector<uint8_t> front = raw_deflate(head, Z_FULL_FLUSH);
  const std::vector<uint8_t> piece = raw_deflate(std::string(kZeroPiece, '\0'), Z_FULL_FLUSH);
  const std::vector<uint8_t> end = raw_deflate(tail, Z_FINISH);
  if (front.empty() || piece.empty() || end.empty() || zeros % kZeroPiece != 0) return {};
  std::vector<uint8_t> s = front;
  s.reserve(front.size() + piece.size() * (zeros / kZeroPiece) + end.size());
  for (uint64_t i = 0; i < zeros / kZeroPiece; ++i) s.insert(s.end(), piece.begin(), piece.end());
  s.insert(s.end(), end.begin(), end.end());
  return s;
}

}  // namespace vxtest
