// The ARJ packer as plain C++: methods 1 to 3 (LZ77 with hash chains over a
// window of 8192 bytes back, static Huffman blocks with 17 position codes;
// 1 and 2 look one position ahead, 3 takes the first match) and method 4
// (greedy LZ77 over a 15800-byte reach, sent in the fast bit format without
// Huffman coding).  The output is the compressed data of an ARJ entry.
//
// Every array of a run comes from the caller's Allocator and goes back to
// it when the run ends; the plug-in hands in the kernel heap object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vx/codecio.h"

namespace vx::arj {

// Memory for a run.  alloc answers nullptr when it has none.
class Allocator {
 public:
  virtual ~Allocator() = default;
  virtual void* alloc(size_t size) = 0;
  virtual void release(void* p) = 0;
};

// Allocator over operator new (nothrow).
Allocator& default_allocator();

struct PackResult {
  int32_t rc = codec::kOk;  // kOk, or the first failure: kNoMemory, a read's or a write's code
  uint64_t in_bytes = 0;    // bytes taken from the input
  uint64_t out_bytes = 0;   // bytes the output took
};

// Search parameters of a method (see the table in arj_encode.cpp).
struct SearchParams {
  int hash_bits;    // b: the hash heads number 2^b
  int chain;        // N: at most N - 1 steps along a chain
  int window;       // W: bytes of input held at once
  int keep;         // K: bytes kept before a refill (0: every window starts afresh)
  int reach;        // D: the farthest distance of a match
  bool lazy;        // one position of look-ahead before a match is taken
  bool fast_bits;   // method 4's bit format instead of Huffman blocks
};

// The parameters of `method` (1 to 4); `amount` is the expected input size
// (method 4 takes fewer hash bits for small inputs).  False for any other
// method.
bool search_params(int method, uint64_t amount, SearchParams* out);

// Compresses everything `in` yields (until a read gives no byte) into `out`
// with ARJ `method`.  Methods other than 1 to 4 read and write nothing and
// answer kOk.  `amount` is only the hint above.
PackResult pack(int method, codec::Source& in, uint64_t amount, codec::Sink& out,
                Allocator& alloc = default_allocator());

// Convenience over memory.
PackResult encode_buffer(int method, const uint8_t* in, size_t size, std::vector<uint8_t>* out);

}  // namespace vx::arj
