// Quantum decoder core: adaptive arithmetic coding over frequency models
// feeding an LZ77 history window.  Plain C++; the plug-in layer supplies the
// window memory and the block's compressed bytes.
#pragma once

#include <cstdint>

#include "vx/readbits.h"
#include "vx/result.h"

namespace vx::quantum {

using namespace vx::result;

inline constexpr uint32_t kMinBits = 10;
inline constexpr uint32_t kMaxBits = 21;
inline constexpr uint32_t kInputMax = 38912;   // compressed bytes of one block at most
inline constexpr uint32_t kOutputMax = 32768;  // decoded bytes of one block at most

// Big-endian bit reader over one block.  Bytes past the block's input read
// as 0.  A sound block never needs more than its own bytes and the two that
// the arithmetic decoder's code register holds beyond them, so reading
// further than two bytes past the largest block fails.
class BitReader {
 public:
  BitReader(const uint8_t* in, uint32_t len) : bits_(in, len, nullptr, slack_bits(len)) {}
  bool failed() const { return bits_.failed(); }
  // Input bytes taken into the reader so far (it looks ahead by up to
  // 64 bits, never past the input).
  uint32_t position() const { return static_cast<uint32_t>(bits_.fetched()); }
  uint32_t read(unsigned n) { return bits_.get(n); }  // n <= 24

 private:
  static constexpr uint32_t kSlack = 2;
  static uint64_t slack_bits(uint32_t len) {
    return len < kInputMax + kSlack ? uint64_t{kInputMax + kSlack - len} * 8 : 0;
  }
  bits::MsbBitReader bits_;
};

struct ModelEntry {
  uint16_t symbol;
  uint16_t cumfreq;
};

struct Model {
  uint16_t halvings_left;
  uint16_t n;
  ModelEntry m[65];     // n + 1 entries used
  uint16_t index[256];  // symbol -> entry, 0xFFFF when absent

  void init(uint16_t start, uint16_t count);
  void update(uint32_t i);
};

// Models and slot tables.  The history window lives outside (the caller's
// memory) so the object can sit in a plug-in's per-object data.
class Decoder {
 public:
  // Builds the slot tables and the nine models for a window of 2^bits.
  int32_t init(uint32_t bits);

  // Decodes one block of `in_len` compressed bytes into `window` (of
  // 2^bits bytes) at *pos, `amount` bytes (1..kOutputMax).  On success *pos
  // is the position after the block and the block's bytes are
  // window[*pos - amount .. *pos).  On failure *pos is unchanged.
  int32_t decode_block(const uint8_t* in, uint32_t in_len, uint8_t* window, uint32_t* pos, uint32_t amount);

  uint32_t window_size() const { return window_size_; }
  // Input bytes the last block fetched into the bit reader (the reader
  // looks ahead by up to 64 bits, never past the block).
  uint32_t fetched() const { return fetched_; }
  const Model& model(unsigned k) const { return models_[k]; }
  uint32_t position_base(unsigned s) const { return pos_base_[s]; }
  uint8_t position_extra(unsigned s) const { return pos_extra_[s]; }
  uint32_t length_base(unsigned s) const { return len_base_[s]; }
  uint8_t length_extra(unsigned s) const { return len_extra_[s]; }

  enum : unsigned { kSelector = 0, kLiteral0 = 1, kPos3 = 5, kPos4 = 6, kPosLong = 7, kLength = 8, kModels = 9 };

 private:
  uint32_t bits_ = 0;
  uint32_t window_size_ = 0;
  uint32_t fetched_ = 0;
  uint32_t pos_base_[42] = {};
  uint8_t pos_extra_[42] = {};
  uint32_t len_base_[27] = {};
  uint8_t len_extra_[27] = {};
  Model models_[kModels] = {};
};

}  // namespace vx::quantum
