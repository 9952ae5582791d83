// LZX decoder core (cabinet method 3): an LZ77 history window of 2^15 to
// 2^21 bytes, literals and matches coded with canonical Huffman trees that
// are sent delta-coded against the previous block's trees.  Plain C++; the
// plug-in layer supplies the window memory and the compressed bytes.
//
// The stream, as cabinets carry it:
//   - It is cut into frames of 32768 output bytes (the last may be
//     shorter); one cabinet data block holds one frame, and every frame
//     starts on a fresh 16-bit word of its own block.  decode_block() takes
//     one such frame.
//   - The bits are read from 16-bit little-endian words, most significant
//     bit first (vx::bits::Msb16LeBitReader).
//   - The first frame starts with the E8 header: one bit, and when it is
//     set a 32-bit translation size (high 16 bits first).
//   - Then blocks follow, each with a 3-bit type and a 24-bit output size.
//     A block may run over several frames; a frame may hold several
//     blocks.  Verbatim (1) and aligned-offset (2) blocks send their trees
//     first; uncompressed blocks (3) align to the next 16-bit word (1 to 16
//     bits of padding), give R0, R1, R2 as 32-bit little-endian values and
//     then their bytes, plus one pad byte when their size is odd (in the
//     same block of data when it has room, else first in the next).
//   - With the E8 header set, the output of each of the first 32768 frames
//     has its x86 CALL targets (E8 followed by a 32-bit absolute address)
//     turned back into relative ones.  The window keeps the untranslated
//     bytes, which later matches copy.
#pragma once

#include <cstdint>

#include "vx/readbits.h"
#include "vx/result.h"

namespace vx::lzx {

using namespace vx::result;

inline constexpr uint32_t kMinBits = 15;
inline constexpr uint32_t kMaxBits = 21;
inline constexpr uint32_t kFrameSize = 32768;  // output bytes of one block at most
inline constexpr uint32_t kInputMax = 65536;   // compressed bytes of one block looked at, at most

inline constexpr unsigned kLiterals = 256;
inline constexpr unsigned kMaxPositionSlots = 50;
inline constexpr unsigned kMainSymbolsMax = kLiterals + 8 * kMaxPositionSlots;
inline constexpr unsigned kLengthSymbols = 249;
inline constexpr unsigned kAlignedSymbols = 8;
inline constexpr unsigned kPretreeSymbols = 20;
inline constexpr unsigned kMaxCodeLength = 16;
inline constexpr uint32_t kMinMatch = 2;

using BitReader = bits::Msb16LeBitReader;

// A canonical Huffman code, decoded with a table of the codes up to
// TableBits long and a walk over the code lengths for longer ones.
template <unsigned Symbols, unsigned TableBits>
struct HuffmanTable {
  static_assert(Symbols <= 2048 && TableBits <= kMaxCodeLength);
  enum class Shape { kComplete, kEmpty, kBad };

  // fast[code prefix] = symbol << 5 | length, or 0 for a longer code.
  uint16_t fast[1u << TableBits];
  uint16_t count[kMaxCodeLength + 1];  // codes of each length
  uint32_t first[kMaxCodeLength + 1];  // the first code of each length
  uint16_t index[kMaxCodeLength + 1];  // where its symbols start in `sorted`
  uint16_t sorted[Symbols];            // symbols by code length, then value

  // Builds the code of lengths[0..n) (each 0..16).  kBad: over-subscribed
  // or incomplete, and the table is left undecodable; kEmpty: no symbol
  // has a code, and every decode fails.
  Shape build(const uint8_t* lengths, unsigned n);

  // The code that starts the 16 bits v (the first bit to read the most
  // significant): symbol << 5 | its length, or 0 when no code does.
  uint32_t lookup(uint32_t v) const {
    const uint32_t e = fast[v >> (kMaxCodeLength - TableBits)];
    return e != 0 ? e : lookup_long(v);
  }

  // The next symbol, or -1 when the bits are no code of this table.
  int decode(BitReader& br) const {
    const uint32_t e = lookup(br.peek(kMaxCodeLength));
    if (e == 0) return -1;
    br.skip(e & 31);
    return static_cast<int>(e >> 5);
  }

 private:
  uint32_t lookup_long(uint32_t v) const;
};

using MainTable = HuffmanTable<kMainSymbolsMax, 11>;
using LengthTable = HuffmanTable<kLengthSymbols, 10>;
using AlignedTable = HuffmanTable<kAlignedSymbols, 7>;
using Pretree = HuffmanTable<kPretreeSymbols, 6>;

// The decoding state of one folder: trees, repeated offsets, the block in
// progress and the E8 header.  The history window lives outside (the
// caller's memory) so the object can sit in a plug-in's per-object data.
class Decoder {
 public:
  // Sets up a fresh stream for a window of 2^bits (15 to 21; anything else
  // is kBadArgument and leaves the decoder unusable).
  int32_t init(uint32_t bits);

  // Decodes one frame of `in_len` compressed bytes (only the first
  // kInputMax are looked at) into `window` (of window_size() bytes) at
  // *pos, `amount` bytes (1..kFrameSize), and puts the frame's output, E8
  // translation undone, into out[0 .. amount).
  //
  // On success *pos is the position after the frame, window[*pos - amount
  // .. *pos) holds the frame untranslated, and the next call goes on with
  // the next frame.  The frame must fit between *pos (taken modulo the
  // window size) and the window's end.
  //
  // On failure (kCorruptData: the data are not a sound frame, or the frame
  // does not fit the window; kBadArgument: no window or output, an amount
  // of 0 or above kFrameSize, or no init) *pos is unchanged, the window
  // and `out` may hold part of the frame, and a data failure is final:
  // every later call answers it again, since the stream cannot be resumed.
  int32_t decode_block(const uint8_t* in, uint32_t in_len, uint8_t* window, uint32_t* pos, uint32_t amount,
                       uint8_t* out);

  uint32_t window_size() const { return window_size_; }
  uint32_t position_slots() const { return position_slots_; }
  // Output bytes of the frames decoded so far.
  uint64_t produced() const { return produced_; }
  // The E8 header: translation on, and its size.
  bool translating() const { return e8_size_ != 0; }
  uint32_t translation_size() const { return e8_size_; }
  // Block types met so far (bit t for type t): the tests show which kinds
  // a stream used.
  uint32_t block_types_seen() const { return types_seen_; }

  static uint32_t position_base(unsigned slot);
  static uint8_t position_extra(unsigned slot);

  enum : uint32_t { kVerbatim = 1, kAligned = 2, kUncompressed = 3 };

 private:
  class Frame;
  friend class Frame;

  int32_t fail(int32_t rc) { return failure_ = rc; }
  int32_t read_lengths(BitReader& br, uint8_t* lengths, unsigned first, unsigned last);
  int32_t read_trees(BitReader& br);
  template <bool Aligned>
  int32_t decode_run(BitReader& br, uint8_t* window, uint32_t pos, uint32_t end, uint32_t frame_start);
  template <bool Aligned, class Bits>
  int32_t decode_symbol(Bits& bits, uint8_t* window, uint32_t& pos, uint32_t end, uint64_t history_base);
  void undo_e8(uint8_t* out, uint32_t amount) const;

  uint32_t bits_ = 0;
  uint32_t window_size_ = 0;
  uint32_t position_slots_ = 0;
  uint32_t main_symbols_ = 0;
  int32_t failure_ = kBadArgument;  // until init
  bool header_read_ = false;
  uint32_t e8_size_ = 0;
  uint64_t produced_ = 0;
  uint32_t frames_ = 0;
  uint32_t r_[3] = {1, 1, 1};
  uint32_t block_type_ = 0;
  uint32_t block_remaining_ = 0;
  uint32_t block_size_ = 0;
  bool pad_pending_ = false;  // an odd uncompressed block ended with its frame's data
  uint32_t types_seen_ = 0;
  uint8_t main_lengths_[kMainSymbolsMax] = {};
  uint8_t length_lengths_[kLengthSymbols] = {};
  uint8_t aligned_lengths_[kAlignedSymbols] = {};
  MainTable main_{};
  LengthTable length_{};
  AlignedTable aligned_{};
};

}  // namespace vx::lzx
