// ARJ decoders as plain C++: methods 1 to 3 (static Huffman blocks, the
// LZH -lh7- bit stream over a 26624-byte window) and method 4 (the fast
// method without Huffman coding).  The plug-in adapts its sequential
// streams to Source and Sink; tests adapt memory buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "vx/codecio.h"
#include "vx/read_pieces.h"

namespace vx::lzh {
class Decoder;
}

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

struct FastDecoder;
class LzhInput;

// The same work for a reader that pulls a part's bytes, methods 0 (stored)
// to 4: begin() takes the part (`in` stays in use until the last read),
// read() hands out up to `size` decoded bytes, filling `buf` unless the
// part ends.  kOk while more may follow, else the part's end with its last
// bytes: kEndOfData, or an error (kCorruptData for damaged data, a stored
// part shorter than its size kOutsideObject), which every later read
// repeats with none.  A stream decodes one part at a time; its memory is
// kept from part to part, and each begin() starts afresh (a window of a new
// decoder, whatever an earlier part or read left in it), so that a part
// begun again gives the same bytes, damaged or not.
class Stream {
 public:
  Stream();
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int32_t begin(int method, codec::Source& in, uint32_t packed, uint32_t unpacked);
  int32_t read(uint8_t* buf, uint32_t size, uint32_t* got);

 private:
  int method_ = -1;
  std::unique_ptr<FastDecoder> fast_;
  std::unique_ptr<LzhInput> input_;
  std::unique_ptr<lzh::Decoder> lzh_;
  codec::PieceReader reader_;
};

// Convenience over memory; refuses an entry larger than `limit` up front.
Result decode_buffer(int method, const uint8_t* in, size_t in_size, uint32_t unpacked, size_t limit,
                     std::vector<uint8_t>* out);

}  // namespace vx::arj
