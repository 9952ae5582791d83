// Bounded bit readers: one that takes bits most significant first (LZH, ARJ,
// Quantum), one that takes them least significant first (implode, shrink,
// reduce) and one that takes 16-bit little-endian words, each most
// significant bit first (LZX).  Plain C++; a reader runs over a block of memory, over a Feed
// that hands it the data piece by piece, or over both (memory first).
//
// The reader keeps 32 to 64 bits in a 64-bit accumulator and refills it a
// whole word at a time while eight or more bytes of the current piece
// remain, a byte at a time otherwise.  After construction and after every
// skip() or get() at least 32 bits are buffered, so peek(n) for n <= 32
// never reads input.
//
// Past the end of the data.  The reader never reads outside its pieces:
// past their end it supplies zero bits.  It counts the zero bits the caller
// has consumed (overrun_bits(); bits merely buffered ahead do not count) and
// once that count exceeds the slack given at construction, failed() is
// true.  Values read past the end are zeros and mean nothing: a decoder
// checks failed() before it acts on one (a whole symbol at a time is
// enough, since one symbol reads at most a few bytes of zeros), and ends
// with its own error code.  A slack of 0 makes the first zero bit consumed
// a failure; a decoder whose sound streams may end inside their last code
// allows a little more.  Failures of the feed itself are the feed's to
// report (see SourceFeed::error()).
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "the readers load input words little-endian");

namespace vx::bits {

// Supplies a reader's data after its first piece, piece by piece.
class Feed {
 public:
  virtual ~Feed() = default;
  // Points *data at the next piece and returns its size; 0 when there is
  // no more data (its end, or a failure the feed keeps).  A piece stays
  // valid until the next call.
  virtual size_t next_piece(const uint8_t** data) = 0;
};

// A Feed over a pull source with `int32_t read(uint8_t* buf, uint32_t size,
// uint32_t* got)` (negative: failure; fewer bytes than asked: maybe the
// end).  Takes at most `limit` bytes, in reads of at most Chunk bytes, and
// reads only when the reader has used up the previous piece.  A read that
// fails or brings nothing ends the data.
template <class Src, uint32_t Chunk>
class SourceFeed final : public Feed {
 public:
  SourceFeed(Src& src, uint64_t limit) : src_(src), left_(limit) {}

  size_t next_piece(const uint8_t** data) override {
    if (left_ == 0) return 0;
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(Chunk, left_));
    uint32_t got = 0;
    int32_t rc = src_.read(buf_, want, &got);
    if (rc < 0) {
      if (error_ == 0) error_ = rc;
      got = 0;
    }
    got = std::min(got, want);  // a source answering more than asked is not believed
    if (got == 0) {
      left_ = 0;  // the data end early: zeros from here on
      return 0;
    }
    left_ -= got;
    *data = buf_;
    return got;
  }

  // The first failed read's code, or 0.
  int32_t error() const { return error_; }

 private:
  Src& src_;
  uint64_t left_;
  int32_t error_ = 0;
  uint8_t buf_[Chunk];
};

// The slack that stops a reader where a byte-at-a-time reader keeping 25
// to 32 bits ahead stops once it has fetched more than `zero_bytes` zero
// bytes past the data (the LZH and ARJ readers count that way): it has then
// consumed at least zero_bytes - 3 whole bytes of zeros.
constexpr uint64_t slack_of_lookahead_reader(uint32_t zero_bytes) { return (uint64_t{zero_bytes} - 4) * 8 + 7; }

// Tops up an LSB-first bit buffer (`bits` <= 56 valid bits, the lowest
// first) from `next`, where at least eight bytes must be readable: the
// whole word goes in, and the whole bytes that fit are taken, leaving 56 to
// 63 bits.  The bytes beyond those taken land above the counted bits; the
// next refill puts them there again, identical.  Returns the bytes taken.
inline unsigned refill_lsb_word(uint64_t& hold, unsigned& bits, const uint8_t* next) {
  uint64_t word;
  std::memcpy(&word, next, 8);
  hold |= word << bits;
  unsigned take = (63 - bits) >> 3;
  bits |= 56;  // bits + 8 * take
  return take;
}

// The MSB-first counterpart of refill_lsb_word: tops up `hold` (`bits` <=
// 56 valid bits from the top) with the whole bytes that fit from the eight
// readable at `next`, leaving 56 to 63 bits.  The bytes beyond those taken
// land below the counted bits, where the next refill puts them again,
// identical.  Returns the bytes taken.
inline unsigned refill_msb_word(uint64_t& hold, unsigned& bits, const uint8_t* next) {
  uint64_t word;
  std::memcpy(&word, next, 8);
  hold |= __builtin_bswap64(word) >> bits;
  unsigned take = (63 - bits) >> 3;
  bits |= 56;  // bits + 8 * take
  return take;
}

// The kMsb16Le counterpart (see Order below): tops up `hold` (`bits` <= 63
// valid bits from the top) with the whole 16-bit words that fit from the
// eight bytes readable at `next`, each word's bytes swapped, leaving 48 to
// 63 bits.  Returns the bytes taken (whole words).
inline unsigned refill_msb16le_word(uint64_t& hold, unsigned& bits, const uint8_t* next) {
  uint64_t word;
  std::memcpy(&word, next, 8);
  word = __builtin_bswap64(word);
  word = (word & 0xFF00FF00FF00FF00u) >> 8 | (word & 0x00FF00FF00FF00FFu) << 8;
  hold |= word >> bits;
  unsigned take = ((63 - bits) >> 4) * 2;
  bits += take * 8;
  return take;
}

// kMsb16Le: the data are 16-bit little-endian words, and the bits of each
// word are taken most significant first (bytes b0 b1 give the bits of b1,
// then those of b0).  The reader then refills whole words only, so that a
// word's two bytes always come in together; a last odd byte of the data
// stands in a word whose other byte is 0.
enum class Order { kMsbFirst, kLsbFirst, kMsb16Le };

template <Order O>
class BitReader {
 public:
  static constexpr unsigned kMaxPeek = 32;

  // Reads `size` bytes at `data` (may be 0), then whatever `feed` supplies
  // (may be null).  More than `slack_bits` zero bits consumed past the end
  // is a failure.
  BitReader(const uint8_t* data, size_t size, Feed* feed, uint64_t slack_bits)
      : next_(data), end_(data + size), feed_(feed), slack_bits_(slack_bits) {
    refill();
  }
  BitReader(const BitReader&) = delete;
  BitReader& operator=(const BitReader&) = delete;

  // The next n bits (n <= 32) without consuming them, the first bit read
  // as the most significant of the value for kMsbFirst and as the least
  // significant for kLsbFirst.
  uint32_t peek(unsigned n) const {
    if constexpr (kFromTop) {
      return static_cast<uint32_t>((acc_ >> 1) >> (63 - n));  // n = 0 gives 0
    } else {
      return static_cast<uint32_t>(acc_ & ((uint64_t{1} << n) - 1));
    }
  }
  void skip(unsigned n) {  // n <= 32
    if constexpr (kFromTop) {
      acc_ <<= n;
    } else {
      acc_ >>= n;
    }
    count_ -= n;
    if (count_ < kMaxPeek) refill();
  }
  uint32_t get(unsigned n) {  // n <= 32
    uint32_t v = peek(n);
    skip(n);
    return v;
  }

  // A decoder's hot loop may keep the reader's state in registers: lend()
  // hands out the buffered bits and the untaken rest of the current piece,
  // give_back() takes them back.  In between the loop calls nothing else on
  // the reader; it takes bits from the top of `acc` (kMsbFirst and
  // kMsb16Le), keeps `next` within [next, end) as lent, and tops up with
  // refill_msb_word() (refill_msb16le_word() for kMsb16Le) only while eight
  // bytes remain.  `count` may be 64 as lent (the byte and word refills
  // fill up to 64 bits), which neither refill takes.  Zero bits past the
  // end never enter the loop, so the overrun count stays exact.
  struct Lent {
    uint64_t acc;
    unsigned count;
    const uint8_t* next;
    const uint8_t* end;
  };
  Lent lend() const {
    static_assert(kFromTop, "lent state is refilled most significant bit first");
    return {acc_, count_, next_, end_};
  }
  void give_back(const Lent& s) {
    acc_ = s.acc;
    count_ = s.count;
    next_ = s.next;
    if (count_ < kMaxPeek) refill();
  }

  // Zero bits consumed past the end of the data.
  uint64_t overrun_bits() const { return zero_bits_ > count_ ? zero_bits_ - count_ : 0; }
  bool failed() const { return overrun_bits() > slack_bits_; }
  // Bytes taken from the data into the accumulator so far (the reader
  // looks ahead by up to 64 bits).
  uint64_t fetched() const { return taken_ + static_cast<uint64_t>(next_ - piece_start_); }
  // Bits consumed so far, the zero bits past the end included.
  uint64_t consumed() const { return fetched() * 8 + zero_bits_ + filler_bits_ - count_; }

 private:
  static constexpr bool kFromTop = O != Order::kLsbFirst;

  void refill() {
    if (end_ - next_ >= 8) {
      if constexpr (O == Order::kMsb16Le) {
        next_ += refill_msb16le_word(acc_, count_, next_);
      } else if constexpr (O == Order::kMsbFirst) {
        next_ += refill_msb_word(acc_, count_, next_);
      } else {
        next_ += refill_lsb_word(acc_, count_, next_);
      }
      return;
    }
    refill_bytes();
  }

  void refill_bytes() {
    if constexpr (O == Order::kMsb16Le) {
      refill_words();
      return;
    }
    while (count_ <= 56) {
      if (next_ == end_ && !next_piece()) {
        zero_bits_ += 8;  // a zero byte: nothing to add
        count_ += 8;
        continue;
      }
      uint64_t b = *next_++;
      if constexpr (O == Order::kMsbFirst) {
        acc_ |= b << (56 - count_);
      } else {
        acc_ |= b << count_;
      }
      count_ += 8;
    }
  }

  // kMsb16Le near the end: a word at a time.  The two bytes of a word may
  // lie in two pieces; a missing high byte (the data end after a low byte)
  // reads as 0 and is not counted as past the end.
  void refill_words() {
    while (count_ <= 48) {
      if (next_ == end_ && !next_piece()) {
        zero_bits_ += 16;
        count_ += 16;
        continue;
      }
      uint64_t lo = *next_++;
      uint64_t hi = 0;
      if (next_ != end_ || next_piece()) {
        hi = *next_++;
      } else {
        filler_bits_ += 8;
      }
      acc_ |= (hi << 8 | lo) << (48 - count_);
      count_ += 16;
    }
  }

  bool next_piece() {
    if (!feed_) return false;
    const uint8_t* data = nullptr;
    size_t n = feed_->next_piece(&data);
    taken_ += static_cast<uint64_t>(next_ - piece_start_);
    if (n == 0) {
      feed_ = nullptr;  // the end stays the end
      piece_start_ = next_ = end_;
      return false;
    }
    piece_start_ = next_ = data;
    end_ = data + n;
    return true;
  }

  uint64_t acc_ = 0;
  unsigned count_ = 0;
  const uint8_t* next_;
  const uint8_t* end_;
  const uint8_t* piece_start_ = next_;
  Feed* feed_;
  uint64_t taken_ = 0;  // bytes of the pieces before the current one
  uint64_t zero_bits_ = 0;
  uint64_t filler_bits_ = 0;  // kMsb16Le: the 0 high byte of a last odd byte
  uint64_t slack_bits_;
};

using MsbBitReader = BitReader<Order::kMsbFirst>;
using LsbBitReader = BitReader<Order::kLsbFirst>;
using Msb16LeBitReader = BitReader<Order::kMsb16Le>;

}  // namespace vx::bits
