/*
 * Decodes Quantum blocks into a history window by arithmetic decoding over adaptive models.
 * decode_block first decodes a selector, which leads either to a literal or to a match copied from
 * the window. Arith::decode turns code bits into a symbol and then updates the model used, so
 * symbols must be decoded in exactly the order they were coded. Models carry over from block to
 * block until init, while the arithmetic state starts anew with each block.
 */
#include "vx/quantum_core.h"

#include <algorithm>
#include <iterator>

namespace vx::quantum {

// Cumulative frequencies fall from count to 0, so each symbol starts with frequency 1 and m[0]
// holds the total. Entry count is the closing zero.
void Model::init(uint16_t start, uint16_t count) {
  halvings_left = 4;
  n = count;
  std::fill(std::begin(index), std::end(index), static_cast<uint16_t>(0xFFFF));
  for (uint16_t i = 0; i <= count; ++i) {
    m[i].symbol = static_cast<uint16_t>(start + i);
    m[i].cumfreq = static_cast<uint16_t>(count - i);
    if (i < count) index[start + i] = i;
  }
  m[count].symbol = 0;
}

// Entry i - 1 was just decoded. Adding 8 to the entries before i raises the frequency of that
// symbol alone, as a frequency is the difference between neighbours.
void Model::update(uint32_t i) {
  for (uint32_t j = 0; j < i; ++j) m[j].cumfreq = static_cast<uint16_t>(m[j].cumfreq + 8);
  if (m[0].cumfreq <= 3800) return;
  // The first three overflows halve and the fourth sorts; after that a sort comes at every
  // fiftieth.
  if (--halvings_left != 0) {
    for (int j = n - 1; j >= 0; --j) {
      m[j].cumfreq = static_cast<uint16_t>(m[j].cumfreq >> 1);
      // Keeps each frequency at least 1, since a symbol with an empty range could no longer be
      // decoded. Neighbours 9 and 8 both halve to 4, so the first becomes 5.
      if (m[j].cumfreq <= m[j + 1].cumfreq) m[j].cumfreq = static_cast<uint16_t>(m[j + 1].cumfreq + 1);
    }
    return;
  }
  halvings_left = 50;
  for (uint32_t j = 0; j < n; ++j) m[j].cumfreq = static_cast<uint16_t>((m[j].cumfreq - m[j + 1].cumfreq + 1) >> 1);
  // The order of equal frequencies depends on these exact swaps. Another sort could place ties
  // differently and later symbols would decode wrongly.
  for (uint32_t j = 0; j + 1 < n; ++j)
    for (uint32_t k = j + 1; k < n; ++k)
      if (m[k].cumfreq > m[j].cumfreq) std::swap(m[j], m[k]);
  for (int j = n - 1; j >= 0; --j) m[j].cumfreq = static_cast<uint16_t>(m[j].cumfreq + m[j + 1].cumfreq);
  for (uint32_t j = 0; j < n; ++j) index[m[j].symbol & 0xFF] = static_cast<uint16_t>(j);
}

int32_t Decoder::init(uint32_t bits) {
  if (bits < kMinBits || bits > kMaxBits) return kBadArgument;
  bits_ = bits;
  window_size_ = 1u << bits;
  uint32_t base = 0;
  // Extra bits run 0, 0, 0, 0, 1, 1, 2, 2 and bases 0, 1, 2, 3, 4, 6, 8, 12. The first 2 * bits
  // slots cover exactly 2^bits offsets.
  for (unsigned i = 0; i < 42; ++i) {
    pos_extra_[i] = static_cast<uint8_t>(i < 2 ? 0 : (i - 2) >> 1);
    pos_base_[i] = base;
    base += 1u << pos_extra_[i];
  }
  base = 0;
  for (unsigned i = 0; i < 27; ++i) {
    len_extra_[i] = static_cast<uint8_t>(i < 2 || i == 26 ? 0 : (i - 2) >> 2);
    len_base_[i] = base;
    base += 1u << len_extra_[i];
  }
  models_[kSelector].init(0, 7);
  for (unsigned k = 0; k < 4; ++k) models_[kLiteral0 + k].init(static_cast<uint16_t>(64 * k), 64);
  models_[kPos3].init(0, static_cast<uint16_t>(std::min(2 * bits, 24u)));
  models_[kPos4].init(0, static_cast<uint16_t>(std::min(2 * bits, 36u)));
  models_[kPosLong].init(0, static_cast<uint16_t>(2 * bits));
  models_[kLength].init(0, 27);
  return kOk;
}

namespace {

struct Arith {
  uint32_t low = 0, high = 0xFFFF, code = 0;

  uint32_t decode(Model& md, BitReader& bits) {
    const uint32_t total = md.m[0].cumfreq;
    uint32_t range = ((high - low) & 0xFFFF) + 1;
    uint32_t f = ((((code - low) & 0xFFFF) + 1) * total - 1) / range;
    uint32_t i = 1;
    while (i < md.n && md.m[i].cumfreq > f) ++i;
    uint32_t sym = md.m[i - 1].symbol;
    range = ((high - low) & 0xFFFF) + 1;
    // high is computed first because both lines need the old low.
    high = (low + (md.m[i - 1].cumfreq * range) / total - 1) & 0xFFFF;
    low = (low + (md.m[i].cumfreq * range) / total) & 0xFFFF;
    for (;;) {
      if ((low ^ high) & 0x8000) {
        // Low and high straddle the middle too closely, so their second bit is dropped: 0x7000 and
        // 0x8FFF become 0x6000 and 0x9FFF.
        if ((low & 0x4000) && !(high & 0x4000)) {
          code ^= 0x4000;
          low &= 0x3FFF;
          high |= 0x4000;
        } else {
          break;
        }
      }
      low = (low << 1) & 0xFFFF;
      high = ((high << 1) | 1) & 0xFFFF;
      code = ((code << 1) | bits.read(1)) & 0xFFFF;
    }
    md.update(i);
    return sym;
  }
};

}  // namespace

int32_t Decoder::decode_block(const uint8_t* in, uint32_t in_len, uint8_t* window, uint32_t* pos_io, uint32_t amount) {
  fetched_ = 0;
  if (!window_size_ || !window || amount == 0 || amount > kOutputMax) return kUnknownMethod;
  BitReader bits(in, std::min(in_len, kInputMax));
  // Records the reader position on every return below.
  struct Note {
    uint32_t& to;
    const BitReader& from;
    ~Note() { to = from.position(); }
  } note{fetched_, bits};
  Arith ac;
  ac.code = bits.read(16);
  const uint32_t mask = window_size_ - 1;
  uint32_t pos = *pos_io & mask;
  // A block may not wrap, so its output stays in one piece.
  if (static_cast<uint64_t>(amount) + pos > window_size_) return kUnknownMethod;
  uint32_t remaining = amount;
  while (remaining > 0) {
    if (bits.failed()) return kUnknownMethod;
    uint32_t sel = ac.decode(models_[kSelector], bits);
    if (sel < 4) {
      window[pos++] = static_cast<uint8_t>(ac.decode(models_[kLiteral0 + sel], bits));
      --remaining;
      continue;
    }
    uint32_t length;
    uint32_t slot;
    if (sel == 4) {
      slot = ac.decode(models_[kPos3], bits);
      length = 3;
    } else if (sel == 5) {
      slot = ac.decode(models_[kPos4], bits);
      length = 4;
    } else {
      uint32_t t = ac.decode(models_[kLength], bits);
      length = len_base_[t] + bits.read(len_extra_[t]) + 5;
      slot = ac.decode(models_[kPosLong], bits);
    }
    uint32_t offset = pos_base_[slot] + bits.read(pos_extra_[slot]) + 1;
    if (bits.failed() || length > remaining || offset > window_size_) return kUnknownMethod;
    uint32_t src = (pos + window_size_ - offset) & mask;
    // Copied bytewise because source and target may overlap: offset 1 repeats the previous byte.
    for (uint32_t k = 0; k < length; ++k) {
      window[pos++] = window[src];
      src = (src + 1) & mask;
    }
    remaining -= length;
  }
  if (bits.failed()) return kUnknownMethod;
  *pos_io = pos;
  return kOk;
}

}  // namespace vx::quantum
