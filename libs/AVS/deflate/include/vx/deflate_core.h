// Deflate packer on zlib's engine, keeping the CRC-32 of the input.
#pragma once

#include <cstdint>
#include <functional>

#include "vx/codecio.h"

namespace vx::deflate {

struct PackOptions {
  int window_bits = -15;  // negative: raw deflate; positive: zlib wrapper; |value| 9..15
  int level = -1;         // zlib's default (6)
  int mem_level = 8;
  int strategy = 0;
  // Called before every 258th block of output; the answer kStop stops the
  // packing with kStop (that block is not written).
  std::function<int32_t()> progress;
};

struct PackResult {
  int32_t rc = 0;         // 0, kCorruptData, kStop or a write failure
  uint64_t produced = 0;  // compressed bytes (0 on failure)
  uint32_t crc = 0;       // CRC-32 of the input consumed (valid on success)
};

// Packs exactly `amount` bytes of `src` into `dst`.  Input that ends early
// and any engine failure give kCorruptData.
PackResult pack(codec::Source& src, uint64_t amount, codec::Sink& dst, const PackOptions& opt = {});

}  // namespace vx::deflate
