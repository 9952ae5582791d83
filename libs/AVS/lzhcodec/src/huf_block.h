// The static-Huffman block writer of the LZH -lh5- encoder and the ARJ
// packer.  Both send LZ77 items in blocks, each block with its own
// length-limited canonical trees: a character tree over 510 codes (256
// literals and 254 match lengths), a tree over the 19 codes that send the
// character lengths, and a position tree.  The two formats differ only in
// the number of position codes and the width of their count, in when a
// block is full, and in whether an input without items still gets a block.
//
// The writer allocates nothing: the caller hands it the block buffer and the
// output buffer and keeps them alive while it writes.  The block buffer holds
// what the items need until their trees are known: a flag byte before every
// eight items (bit 7 first, 1 for a match), a literal as its byte, a match as
// its length code less 256 and its position code, low byte first.
#pragma once

#include <cstdint>

#include "vx/lzh_codec.h"

namespace vx::lzh {

struct BlockFormat {
  int np;                 // position codes: 14 (-lh5-) or 17 (ARJ)
  int pbit;               // bits of the position-code count: 4 or 5
  uint32_t max_items;     // a block is sent once it holds this many items; 0: no such limit
  bool send_empty;        // the final block is sent even when it holds no item
  int32_t write_failure;  // the error a failed write records; 0: the output's own code
};

inline constexpr BlockFormat kLh5Blocks{14, 4, 16000, false, kCorruptData};
inline constexpr BlockFormat kArjBlocks{17, 5, 0, true, 0};

// Number of significant bits of v (0 for 0).
inline int bit_length(uint32_t v) { return v ? 32 - __builtin_clz(v) : 0; }

class HufBlockWriter {
 public:
  static constexpr int kNC = 510;  // 256 literals and the match lengths 3 to 256
  static constexpr int kNT = 19;
  static constexpr int kMaxNP = 17;
  static constexpr uint32_t kMaxPosition = (1u << (kMaxNP - 1)) - 1;

  // Starts a run.  `items` of `items_size` bytes is the block buffer; a new
  // flag byte that would start at `budget` or later sends the block first
  // (a budget closer than 25 bytes to the buffer's end is taken that far in;
  // without a block buffer only raw bits may be written).  Output bytes
  // collect in `outbuf` and go to `out` whenever it is full; with `limit`
  // bytes written, the next byte is dropped and overflow() becomes true.
  void start(const BlockFormat& format, uint8_t* items, uint32_t items_size, uint32_t budget, Output* out,
             uint8_t* outbuf, uint32_t outbuf_size, uint64_t limit);

  // A literal byte, or a match of `length` (3 to 256) whose position code
  // (distance - 1) is `position` (below 2^(np - 1)).
  void literal(uint8_t c) {
    open_item();
    items_[pos_++] = c;
    c_freq_[c]++;
    close_item();
  }
  void match(int length, uint32_t position) {
    open_item();
    items_[flag_pos_] |= mask_;
    items_[pos_++] = static_cast<uint8_t>(length - 3);
    items_[pos_++] = static_cast<uint8_t>(position);
    items_[pos_++] = static_cast<uint8_t>(position >> 8);
    c_freq_[256 + length - 3]++;
    p_freq_[bit_length(position)]++;
    close_item();
  }

  // Sends the items gathered so far as one block.
  void send_block();
  // Sends the last block and 7 zero bits, then writes out what the output
  // buffer holds (nothing when an error or an overflow happened).
  void finish();

  // Raw bits, most significant first (n <= 16).
  void putbits(int n, uint32_t v) {
    bitbuf_ = (bitbuf_ << n) | (v & ((1u << n) - 1));
    bitcount_ += n;
    while (bitcount_ >= 8) {
      bitcount_ -= 8;
      put_byte(static_cast<uint8_t>(bitbuf_ >> bitcount_));
    }
    bitbuf_ &= (1u << bitcount_) - 1;
  }
  // Writes out the output buffer.
  void flush_out();

  // The run's first error (set by the writer on a failed write, or by the
  // caller for its own failures: the writer then writes nothing more).
  int32_t error() const { return error_; }
  void fail(int32_t rc) {
    if (error_ == kOk) error_ = rc;
  }
  bool overflow() const { return overflow_; }
  uint64_t out_bytes() const { return out_bytes_; }  // bytes produced, the limit's count
  uint64_t written() const { return written_; }      // bytes the output took

 private:
  void open_item() {
    if (mask_ == 1 && pos_ >= budget_) send_block();
    mask_ >>= 1;
    if (mask_ == 0) {
      mask_ = 0x80;
      flag_pos_ = pos_++;
      items_[flag_pos_] = 0;
    }
  }
  void close_item() {
    if (++count_ == max_items_) send_block();
  }
  void put_byte(uint8_t b) {
    if (overflow_ || error_ != kOk) return;
    if (out_bytes_ >= limit_) {
      overflow_ = true;
      return;
    }
    out_bytes_++;
    outbuf_[outlen_++] = b;
    if (outlen_ == outbuf_size_) flush_out();
  }
  void clear_block();
  // c_len_[0..n) as the t-codes that stand for it, in order: emit(code,
  // bits, value) for each, `bits` extra bits of `value` following the code
  // (0 for none).  A run of zero lengths is one code or two.
  template <class Emit>
  void for_each_c_len_code(int n, Emit emit) const;
  void count_t_freq(int n);
  void write_pt_len(const uint8_t* len, int n, int nbit, int special);
  void write_c_len(int n);
  void put_tcode(int c) { putbits(t_len_[c], t_code_[c]); }

  BlockFormat format_{};
  uint32_t max_items_ = 0;

  // Block buffer.
  uint8_t* items_ = nullptr;
  uint32_t budget_ = 0;
  uint32_t pos_ = 0, flag_pos_ = 0, count_ = 0;
  uint8_t mask_ = 1;

  // Trees.
  uint32_t c_freq_[kNC], t_freq_[kNT], p_freq_[kMaxNP];
  uint8_t c_len_[kNC], t_len_[kNT], p_len_[kMaxNP];
  uint16_t c_code_[kNC], t_code_[kNT], p_code_[kMaxNP];

  // Bit writer and output.
  uint32_t bitbuf_ = 0;
  int bitcount_ = 0;
  Output* out_ = nullptr;
  uint8_t* outbuf_ = nullptr;
  uint32_t outbuf_size_ = 0, outlen_ = 0;
  uint64_t limit_ = 0, out_bytes_ = 0, written_ = 0;
  bool overflow_ = false;
  int32_t error_ = kOk;
};

}  // namespace vx::lzh
