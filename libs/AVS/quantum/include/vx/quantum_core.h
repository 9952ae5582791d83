// Quantum decoder core: adaptive arithmetic coding over frequency models
// feeding an LZ77 history window.  Plain C++; the plug-in layer supplies the
// window memory and the block's compressed bytes.
#pragma once

#include <cstdint>

#include "vx/result.h"

namespace vx::quantum {

using namespace vx::result;

inline constexpr uint32_t kMinBits = 10;
inline constexpr uint32_t kMaxBits = 21;
inline constexpr uint32_t kInputMax = 38912;   // compressed bytes of one block at most
inline constexpr uint32_t kOutputMax = 32768;  // decoded bytes of one block at most

// Big-endian bit reader over one block.  Bytes past the block's input read
// as 0.  A sound block never needs more than its own bytes, so a small slack
// past the largest block covers the look-ahead; reading further fails.
class BitReader {
 public:
  BitReader(const uint8_t* in, uint32_t len) : in_(in), len_(len) {}
  bool failed() const { return failed_; }
  uint32_t position() const { return pos_; }
  uint32_t read(unsigned n) {  // n <= 24
    uint32_t v = 0;
    while (n) {
      if (count_ < 17) refill();
      unsigned take = n < count_ ? n : count_;
      v = (v << take) | (buf_ >> (32 - take));
      buf_ = take == 32 ? 0 : buf_ << take;
      count_ -= take;
      n -= take;
    }
    return v;
  }

 private:
  uint8_t byte(uint32_t i) const { return i < len_ ? in_[i] : 0; }
  void refill() {
    uint32_t word = static_cast<uint32_t>(byte(pos_)) << 8 | byte(pos_ + 1);
    buf_ |= word << (16 - count_);
    count_ += 16;
    pos_ += 2;
    if (pos_ > kInputMax + kSlack) failed_ = true;
  }
  static constexpr uint32_t kSlack = 4;
  const uint8_t* in_;
  uint32_t len_;
  uint32_t pos_ = 0;
  uint32_t buf_ = 0;
  unsigned count_ = 0;
  bool failed_ = false;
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
  // looks ahead by up to 32 bits).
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
