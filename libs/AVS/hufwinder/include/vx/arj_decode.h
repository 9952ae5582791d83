// ARJ decoders as plain C++: methods 1 to 3 (static Huffman blocks, the
// LZH -lh7- bit stream over a 26624-byte window) and method 4 (the fast
// method without Huffman coding).  The plug-in adapts its sequential
// streams to Source and Sink; tests adapt memory buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "vx/codecio.h"

namespace vx::arj {

inline constexpr uint32_t kWindowSize = 26624;
inline constexpr uint32_t kMaxZeroBytes = 65;  // zero bytes supplied past the data

// Called before every 258th block written; a negative answer (kStop) ends
// the decoding with that code.
using Progress = std::function<int32_t()>;

struct Result {
  int32_t rc = codec::kOk;  // kOk, or the first error
  uint64_t produced = 0;    // bytes passed to the sink
};

// Decodes `unpacked` bytes of ARJ method `method` from at most `packed`
// bytes of `in`.  Methods other than 1 to 4 produce nothing (kUnsupported).
// The output never exceeds `unpacked`; the window is written in blocks of
// at most kWindowSize bytes.
Result decode(int method, codec::Source& in, uint32_t packed, uint32_t unpacked, codec::Sink& out,
              const Progress& progress = {});

// Convenience over memory; refuses an entry larger than `limit` up front.
Result decode_buffer(int method, const uint8_t* in, size_t in_size, uint32_t unpacked, size_t limit,
                     std::vector<uint8_t>* out);

}  // namespace vx::arj
