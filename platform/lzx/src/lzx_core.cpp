#include "vx/lzx_core.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>

#include "vx/match_copy.h"

namespace vx::lzx {

namespace {

// Position slots: extra bits 0 for slots 0 to 3, then (slot - 2) / 2, at
// most 17; base(0) = 0 and base(s + 1) = base(s) + 2^extra(s).
struct Slots {
  std::array<uint32_t, kMaxPositionSlots + 1> base{};
  std::array<uint8_t, kMaxPositionSlots + 1> extra{};
  constexpr Slots() {
    uint32_t b = 0;
    for (unsigned s = 0; s <= kMaxPositionSlots; ++s) {
      extra[s] = static_cast<uint8_t>(s < 4 ? 0 : std::min((s - 2) / 2, 17u));
      base[s] = b;
      b += 1u << extra[s];
    }
  }
};
constexpr Slots kSlots;

// Position slots of each window size, 2^15 to 2^21.
constexpr uint32_t kSlotsOfBits[] = {30, 32, 34, 36, 38, 42, 50};

// Reading zero bits past a block's data is never part of a sound frame:
// the frame ends on its own bits.
constexpr uint64_t kSlackBits = 0;

// The first frames whose output has E8 translation undone.
constexpr uint32_t kTranslatedFrames = 32768;

uint32_t load32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

template <unsigned Symbols, unsigned TableBits>
typename HuffmanTable<Symbols, TableBits>::Shape HuffmanTable<Symbols, TableBits>::build(const uint8_t* lengths,
                                                                                         unsigned n) {
  std::memset(fast, 0, sizeof fast);
  std::memset(count, 0, sizeof count);
  std::memset(first, 0, sizeof first);
  std::memset(index, 0, sizeof index);
  if (n > Symbols) return Shape::kBad;
  for (unsigned s = 0; s < n; ++s) {
    if (lengths[s] > kMaxCodeLength) return Shape::kBad;
    ++count[lengths[s]];
  }
  count[0] = 0;
  // Codes left free at each length: below 0 the code is over-subscribed,
  // above 0 at the end it is incomplete.
  int64_t left = 1;
  unsigned used = 0;
  for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
    left = left * 2 - count[len];
    if (left < 0) {
      std::memset(count, 0, sizeof count);
      return Shape::kBad;
    }
    used += count[len];
  }
  if (used == 0) return Shape::kEmpty;
  if (left != 0) {
    std::memset(count, 0, sizeof count);
    return Shape::kBad;
  }
  uint32_t code = 0;
  uint16_t at = 0;
  uint32_t next[kMaxCodeLength + 1] = {};
  for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
    code = (code + count[len - 1]) << 1;
    first[len] = code;
    next[len] = code;
    index[len] = at;
    at = static_cast<uint16_t>(at + count[len]);
  }
  uint16_t fill[kMaxCodeLength + 1];
  std::memcpy(fill, index, sizeof fill);
  for (unsigned s = 0; s < n; ++s) {
    const unsigned len = lengths[s];
    if (len == 0) continue;
    sorted[fill[len]++] = static_cast<uint16_t>(s);
    const uint32_t c = next[len]++;
    if (len <= TableBits) {
      const unsigned span = 1u << (TableBits - len);
      const uint16_t e = static_cast<uint16_t>(s << 5 | len);
      std::fill(fast + (c << (TableBits - len)), fast + (c << (TableBits - len)) + span, e);
    }
  }
  return Shape::kComplete;
}

template <unsigned Symbols, unsigned TableBits>
uint32_t HuffmanTable<Symbols, TableBits>::lookup_long(uint32_t v) const {
  for (unsigned len = TableBits + 1; len <= kMaxCodeLength; ++len) {
    const uint32_t c = (v >> (kMaxCodeLength - len)) - first[len];
    if (c < count[len]) return static_cast<uint32_t>(sorted[index[len] + c]) << 5 | len;
  }
  return 0;
}

template struct HuffmanTable<kMainSymbolsMax, 11>;
template struct HuffmanTable<kLengthSymbols, 10>;
template struct HuffmanTable<kAlignedSymbols, 7>;
template struct HuffmanTable<kPretreeSymbols, 6>;

uint32_t Decoder::position_base(unsigned slot) { return slot <= kMaxPositionSlots ? kSlots.base[slot] : 0; }
uint8_t Decoder::position_extra(unsigned slot) { return slot <= kMaxPositionSlots ? kSlots.extra[slot] : 0; }

int32_t Decoder::init(uint32_t bits) {
  *this = Decoder{};
  if (bits < kMinBits || bits > kMaxBits) return kBadArgument;
  bits_ = bits;
  window_size_ = 1u << bits;
  position_slots_ = kSlotsOfBits[bits - kMinBits];
  main_symbols_ = kLiterals + 8 * position_slots_;
  failure_ = kOk;
  return kOk;
}

// Code lengths lengths[first .. last), sent through a pretree as changes
// against the lengths they replace.
int32_t Decoder::read_lengths(BitReader& br, uint8_t* lengths, unsigned first, unsigned last) {
  uint8_t pre_lengths[kPretreeSymbols];
  for (auto& l : pre_lengths) l = static_cast<uint8_t>(br.get(4));
  Pretree pre;
  if (pre.build(pre_lengths, kPretreeSymbols) != Pretree::Shape::kComplete) return kCorruptData;
  auto changed = [](uint8_t old, int by) {
    return static_cast<uint8_t>((old + 17 - by) % 17);
  };
  for (unsigned x = first; x < last;) {
    const int z = pre.decode(br);
    if (z < 0 || br.failed()) return kCorruptData;
    if (z <= 16) {
      lengths[x] = changed(lengths[x], z);
      ++x;
      continue;
    }
    unsigned run;
    uint8_t value = 0;
    if (z == 17) {
      run = br.get(4) + 4;
    } else if (z == 18) {
      run = br.get(5) + 20;
    } else {
      run = br.get(1) + 4;
      const int d = pre.decode(br);
      if (d < 0 || d > 16) return kCorruptData;
      value = changed(lengths[x], d);
    }
    // A run may not spill into the next range of lengths.
    if (br.failed() || run > last - x) return kCorruptData;
    std::fill(lengths + x, lengths + x + run, value);
    x += run;
  }
  return kOk;
}

// The trees of a verbatim or aligned-offset block, after the aligned tree.
int32_t Decoder::read_trees(BitReader& br) {
  int32_t r = read_lengths(br, main_lengths_, 0, kLiterals);
  if (r == kOk) r = read_lengths(br, main_lengths_, kLiterals, main_symbols_);
  if (r != kOk) return r;
  if (main_.build(main_lengths_, main_symbols_) != MainTable::Shape::kComplete) return kCorruptData;
  r = read_lengths(br, length_lengths_, 0, kLengthSymbols);
  if (r != kOk) return r;
  // No long matches in the block: the length tree may be empty.
  if (length_.build(length_lengths_, kLengthSymbols) == LengthTable::Shape::kBad) return kCorruptData;
  return kOk;
}

// One frame's input: bit-coded blocks through the bit reader, the bytes of
// uncompressed blocks straight from the data.  The bit reader restarts at
// the byte where the bytes of an uncompressed block end.
class Decoder::Frame {
 public:
  Frame(const uint8_t* in, uint32_t len) : in_(in), len_(len) {}

  BitReader& bits() {
    if (!br_) br_.emplace(in_ + at_, len_ - at_, nullptr, kSlackBits);
    return *br_;
  }
  // Leaves the bit reader at the next 16-bit word, skipping 1 to 16 bits.
  void align_to_bytes() {
    BitReader& br = bits();
    const uint64_t consumed = br.consumed();
    const uint64_t byte = (consumed + 16 - consumed % 16) / 8;
    overrun_ = br.failed() || byte > len_ - at_;
    at_ = overrun_ ? len_ : at_ + static_cast<uint32_t>(byte);
    br_.reset();
  }
  // n raw bytes, or null when the data end first.
  const uint8_t* bytes(uint32_t n) {
    if (br_ || overrun_ || n > len_ - at_) return nullptr;
    const uint8_t* p = in_ + at_;
    at_ += n;
    return p;
  }
  // Skips the pad byte after an odd-sized uncompressed block; false when
  // the data end first.
  bool skip_pad() {
    if (br_ || at_ >= len_) return false;
    ++at_;
    return true;
  }

 private:
  const uint8_t* in_;
  uint32_t len_;
  uint32_t at_ = 0;  // where the bit reader starts or the next raw byte lies
  bool overrun_ = false;
  std::optional<BitReader> br_;
};

namespace {

// The bits of decode_symbol straight from the reader, near the end of a
// frame's data: a value read past the end is zeros, and failed() says so
// before the value is acted on.
struct CheckedBits {
  BitReader& br;
  uint32_t peek16() const { return br.peek(kMaxCodeLength); }
  void skip(unsigned n) { br.skip(n); }
  uint32_t get(unsigned n) { return br.get(n); }
  void top_up() {}
  bool failed() const { return br.failed(); }
};

// The bits of decode_symbol lent by the reader, for the hot loop.  Whoever
// holds them sees to it that the bits a call takes are buffered: 48 before
// a main code (main and length codes take 32 at most), and top_up() tops
// up to 48 again before the offset's 21 at most, which needs eight
// readable bytes at `next` whenever fewer than 32 bits are left.  Every
// bit buffered is data, so nothing fails.
struct LentBits {
  uint64_t acc;
  unsigned count;  // < 64
  const uint8_t* next;
  uint32_t peek16() const { return static_cast<uint32_t>(acc >> 48); }
  void skip(unsigned n) {
    acc <<= n;
    count -= n;
  }
  uint32_t get(unsigned n) {  // n <= 32
    const auto v = static_cast<uint32_t>((acc >> 1) >> (63 - n));
    skip(n);
    return v;
  }
  void refill() { next += bits::refill_msb16le_word(acc, count, next); }
  void top_up() {
    if (count < 32) refill();
  }
  static constexpr bool failed() { return false; }
};

}  // namespace

// One literal or match of a verbatim or aligned-offset block into
// window[pos ..), pos moved past it.  The history before pos is
// history_base + pos bytes (at most the window); a match must lie within
// it and end by `end`, and nothing is written past `end`.  On failure
// (kCorruptData) the window from pos on may have changed.
template <bool Aligned, class Bits>
[[gnu::always_inline]] inline int32_t Decoder::decode_symbol(Bits& b, uint8_t* window, uint32_t& pos, uint32_t end,
                                                             uint64_t history_base) {
  uint32_t e = main_.lookup(b.peek16());
  if (e == 0) return kCorruptData;
  b.skip(e & 31);
  if (b.failed()) return kCorruptData;
  const uint32_t sym = e >> 5;
  if (sym < kLiterals) {
    window[pos++] = static_cast<uint8_t>(sym);
    return kOk;
  }
  const uint32_t m = sym - kLiterals;
  uint32_t length = m & 7;
  const uint32_t slot = m >> 3;
  if (length == 7) {
    e = length_.lookup(b.peek16());
    if (e == 0) return kCorruptData;
    b.skip(e & 31);
    length += e >> 5;
  }
  length += kMinMatch;
  b.top_up();
  uint32_t offset;
  if (slot < 3) {
    // Repeated offsets: R0 stays, R1 or R2 trade places with R0.
    offset = r_[slot];
    r_[slot] = r_[0];
    r_[0] = offset;
  } else {
    const unsigned extra = kSlots.extra[slot];
    uint32_t formatted = kSlots.base[slot];
    if (Aligned && extra >= 3) {
      formatted += b.get(extra - 3) << 3;
      e = aligned_.lookup(b.peek16());
      if (e == 0) return kCorruptData;
      b.skip(e & 31);
      formatted += e >> 5;
    } else {
      formatted += b.get(extra);
    }
    offset = formatted - 2;
    r_[2] = r_[1];
    r_[1] = r_[0];
    r_[0] = offset;
  }
  const uint64_t history = std::min<uint64_t>(history_base + pos, window_size_);
  if (b.failed() || length > end - pos || offset == 0 || offset > history) return kCorruptData;
  if (offset <= pos) {
    // The source lies before the destination in the window.
    copy_match_words(window + pos, window + (pos - offset), length);
  } else {
    // The source starts near the window's end, after the destination, and
    // may wrap to its start: the bytes up to the end, then those from the
    // start, which may be this match's own bytes (a distance below the
    // length).
    const uint32_t src = pos + window_size_ - offset;
    const uint32_t upto_end = std::min(length, window_size_ - src);
    copy_match(window + pos, window + src, upto_end);
    copy_match(window + pos + upto_end, window, length - upto_end);
  }
  pos += length;
  return kOk;
}

// Fills window[pos .. end) from a verbatim or aligned-offset block.
// On entry: end <= window size, the frame began at frame_start, so the
// history before pos is produced_ + (pos - frame_start) bytes (at most the
// window).  Every match must lie within that history and end by `end`;
// nothing is written past `end`.  On exit (kOk) window[pos .. end) is
// filled and the repeated offsets are those after the last match.
//
// The hot loop takes the reader's bits in locals while 16 bytes of the
// frame's data remain before a symbol: a word refill before the main code
// and one before the offset's bits take 12 at most.  The last symbols of
// the data are read through the reader itself, checked.
template <bool Aligned>
int32_t Decoder::decode_run(BitReader& br, uint8_t* window, uint32_t pos, uint32_t end, uint32_t frame_start) {
  // Modulo 2^64: history_base + pos is the history before pos.
  const uint64_t history_base = std::min<uint64_t>(produced_, window_size_) - frame_start;
  constexpr ptrdiff_t kHotInput = 16;
  const BitReader::Lent lent = br.lend();
  if (lent.count < 64 && pos < end && lent.end - lent.next >= kHotInput) {
    LentBits b{lent.acc, lent.count, lent.next};
    do {
      b.refill();
      const int32_t r = decode_symbol<Aligned>(b, window, pos, end, history_base);
      if (r != kOk) return r;
    } while (pos < end && lent.end - b.next >= kHotInput);
    br.give_back({b.acc, b.count, b.next, lent.end});
  }
  CheckedBits b{br};
  while (pos < end) {
    const int32_t r = decode_symbol<Aligned>(b, window, pos, end, history_base);
    if (r != kOk) return r;
  }
  return kOk;
}

void Decoder::undo_e8(uint8_t* out, uint32_t amount) const {
  if (amount <= 10) return;
  const int64_t size = e8_size_;
  const int64_t start = static_cast<int64_t>(produced_);
  // The last ten bytes of a frame are never translated.  Most bytes are no
  // E8: memchr finds the next one.
  const uint32_t last = amount - 10;
  for (uint32_t i = 0; i < last;) {
    const void* hit = std::memchr(out + i, 0xE8, last - i);
    if (!hit) break;
    i = static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - out);
    const int64_t here = start + i;
    const int64_t abs = static_cast<int32_t>(load32le(out + i + 1));
    if (abs >= -here && abs < size) {
      const int64_t rel = abs >= 0 ? abs - here : abs + size;
      const uint32_t v = static_cast<uint32_t>(rel);
      out[i + 1] = static_cast<uint8_t>(v);
      out[i + 2] = static_cast<uint8_t>(v >> 8);
      out[i + 3] = static_cast<uint8_t>(v >> 16);
      out[i + 4] = static_cast<uint8_t>(v >> 24);
    }
    i += 5;
  }
}

int32_t Decoder::decode_block(const uint8_t* in, uint32_t in_len, uint8_t* window, uint32_t* pos_io, uint32_t amount,
                              uint8_t* out) {
  if (failure_ != kOk) return failure_;
  if (!window || !out || !pos_io || (!in && in_len) || amount == 0 || amount > kFrameSize) return kBadArgument;
  const uint32_t mask = window_size_ - 1;
  const uint32_t start = *pos_io & mask;
  if (amount > window_size_ - start) return fail(kCorruptData);
  Frame frame(in, std::min(in_len, kInputMax));

  if (!header_read_) {
    BitReader& br = frame.bits();
    if (br.get(1)) {
      const uint32_t hi = br.get(16);
      e8_size_ = hi << 16 | br.get(16);
    }
    if (br.failed()) return fail(kCorruptData);
    header_read_ = true;
  }

  uint32_t pos = start;
  const uint32_t end = start + amount;
  while (pos < end) {
    if (block_remaining_ == 0) {
      // The pad of a block that ended with the previous frame's data starts
      // this frame's.
      if (pad_pending_ && !frame.skip_pad()) return fail(kCorruptData);
      pad_pending_ = false;
      BitReader& br = frame.bits();
      block_type_ = br.get(3);
      block_size_ = block_remaining_ = br.get(24);
      if (br.failed() || block_size_ == 0 || block_type_ < kVerbatim || block_type_ > kUncompressed)
        return fail(kCorruptData);
      types_seen_ |= 1u << block_type_;
      if (block_type_ == kAligned) {
        for (auto& l : aligned_lengths_) l = static_cast<uint8_t>(br.get(3));
        if (aligned_.build(aligned_lengths_, kAlignedSymbols) == AlignedTable::Shape::kBad) return fail(kCorruptData);
      }
      if (block_type_ == kUncompressed) {
        frame.align_to_bytes();
        const uint8_t* rs = frame.bytes(12);
        if (!rs) return fail(kCorruptData);
        for (unsigned k = 0; k < 3; ++k) r_[k] = load32le(rs + 4 * k);
      } else {
        int32_t r = read_trees(br);
        if (r != kOk || br.failed()) return fail(kCorruptData);
      }
    }
    const uint32_t run = std::min(block_remaining_, end - pos);
    if (block_type_ == kUncompressed) {
      const uint8_t* src = frame.bytes(run);
      if (!src) return fail(kCorruptData);
      std::memcpy(window + pos, src, run);
      pos += run;
      if (run == block_remaining_ && (block_size_ & 1)) pad_pending_ = !frame.skip_pad();
    } else {
      int32_t r = block_type_ == kAligned ? decode_run<true>(frame.bits(), window, pos, pos + run, start)
                                          : decode_run<false>(frame.bits(), window, pos, pos + run, start);
      if (r != kOk) return fail(r);
      pos += run;
    }
    block_remaining_ -= run;
  }

  std::memcpy(out, window + start, amount);
  if (e8_size_ != 0 && frames_ < kTranslatedFrames) undo_e8(out, amount);
  produced_ += amount;
  ++frames_;
  *pos_io = pos;
  return kOk;
}

}  // namespace vx::lzx
