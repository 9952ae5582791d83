// Byte sources and sinks of the plain codec and archive cores: one
// sequential pair (Source, Sink) and one random-access pair (RandomSource,
// RandomSink).  The plug-in layer adapts kernel streams to these
// (vx/seqio_codec.h, vx/io_codec.h); tests adapt memory buffers.
//
// End of data, the one rule of every source here.  A read stores up to
// `size` bytes and their count in *got.  It stores fewer only where the data
// end, and then answers kEndOfData; a read that is filled answers kOk (even
// when it ends exactly at the end: the next read then stores nothing and
// answers kEndOfData).  A read at or past the end stores nothing and answers
// kEndOfData.  A negative answer is a failure and stores nothing.
// Callers take any non-negative answer as success and tell the end by the
// count; the answer kEndOfData only confirms it.
//
// Sinks take all `n` bytes or fail with a negative answer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "vx/readbits.h"
#include "vx/result.h"

namespace vx::codec {

using namespace vx::result;

// A pull source: the next `size` bytes at most.
class Source {
 public:
  virtual ~Source() = default;
  virtual int32_t read(uint8_t* buf, uint32_t size, uint32_t* got) = 0;
};

// A push sink.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual int32_t write(const uint8_t* buf, uint32_t n) = 0;
};

// Random-access input: `size` bytes at most from `offset`.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t size, uint32_t* got) = 0;
  virtual int32_t size(uint64_t* out) = 0;
};

// All `n` bytes at `offset` of `src`: kOk, `short_read` when `src` holds
// fewer, or the failure of the read.
inline int32_t read_exactly(RandomSource& src, uint64_t offset, uint8_t* buf, uint32_t n, int32_t short_read) {
  uint32_t got = 0;
  int32_t r = src.read_at(offset, buf, n, &got);
  if (r < 0) return r;
  return got == n ? kOk : short_read;
}

// Source over the `len` bytes from `off` of a RandomSource, read in order:
// a read past them, or past the end of `in`, is short.
class RangeSource final : public Source {
 public:
  RangeSource(RandomSource& in, uint64_t off, uint64_t len) : in_(in), off_(off), left_(len) {}
  int32_t read(uint8_t* buf, uint32_t size, uint32_t* got) override {
    *got = 0;
    if (left_ == 0) return kEndOfData;
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, left_));
    int32_t r = in_.read_at(off_, buf, n, got);
    if (r < 0) {
      *got = 0;
      return r;
    }
    if (*got > n) *got = n;
    off_ += *got;
    left_ -= *got;
    if (*got == 0) left_ = 0;  // the base ended early: no more data
    return *got < size ? kEndOfData : kOk;
  }

 private:
  RandomSource& in_;
  uint64_t off_;
  uint64_t left_;
};

// A RandomSource that answers small reads from two blocks of `src` read
// ahead, for the scans of archive headers: many reads of a few dozen bytes
// at nearby offsets become one read of the underlying stream per block.
// Reads of a block's size or more, reads while the cache is off, and reads
// that the blocks cannot answer go to `src` as they are.  A block is read
// from the offset asked for; a block that ended at the end of the data
// answers every read within and after it, short as `src` would.  The cache
// keeps what it read: turn it off (which drops the blocks) before `src` can
// change.  The room for the blocks is taken at the first small read and is
// not cleared: only the bytes a block read stored are ever handed out, and
// a cache over a file of a few hundred bytes (a member of a cabinet set, an
// archive's header) costs no more than that read.
class CachedSource final : public RandomSource {
 public:
  static constexpr uint32_t kBlock = 32 * 1024;

  explicit CachedSource(RandomSource& src) : src_(src) {}

  void set_enabled(bool on) {
    enabled_ = on;
    if (!on) {
      data_.reset();
      for (Block& b : blocks_) b = Block{};
    }
  }

  int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t size, uint32_t* got) override {
    *got = 0;
    if (!enabled_ || size >= kBlock) return src_.read_at(offset, buf, size, got);
    for (unsigned i = 0; i < 2; ++i) {
      if (serve(i, offset, buf, size, got)) return *got < size ? kEndOfData : kOk;
    }
    if (!data_) data_.reset(new uint8_t[size_t{2} * kBlock]);
    const unsigned victim = last_ ^ 1u;
    Block& b = blocks_[victim];
    b = Block{};
    uint32_t n = 0;
    const int32_t rc = src_.read_at(offset, &data_[victim * size_t{kBlock}], kBlock, &n);
    if (rc >= 0) {
      b = Block{true, rc == kEndOfData, offset, std::min(n, kBlock)};
      if (serve(victim, offset, buf, size, got)) return *got < size ? kEndOfData : kOk;
    }
    // A failed read of the whole block may not fail for the bytes asked for.
    *got = 0;
    return src_.read_at(offset, buf, size, got);
  }

  int32_t size(uint64_t* out) override { return src_.size(out); }

 private:
  struct Block {
    bool valid = false;
    bool at_end = false;  // the data end at start + length
    uint64_t start = 0;
    uint32_t length = 0;
  };

  bool serve(unsigned i, uint64_t offset, uint8_t* buf, uint32_t size, uint32_t* got) {
    const Block& b = blocks_[i];
    if (!b.valid || offset < b.start) return false;
    const uint64_t rel = offset - b.start;
    const uint32_t avail = rel >= b.length ? 0 : static_cast<uint32_t>(b.length - rel);
    if (size > avail && !b.at_end) return false;
    const uint32_t n = std::min(size, avail);
    if (n) std::memcpy(buf, &data_[i * size_t{kBlock} + rel], n);
    *got = n;
    last_ = i;
    return true;
  }

  RandomSource& src_;
  bool enabled_ = true;
  std::unique_ptr<uint8_t[]> data_;  // the two blocks, kBlock bytes each; only their `length` bytes are set
  Block blocks_[2];
  unsigned last_ = 1;  // the block used last; the other is replaced first
};

// Random-access output: all `n` bytes at `offset`, or a failure.
class RandomSink {
 public:
  virtual ~RandomSink() = default;
  virtual int32_t write_at(uint64_t offset, const uint8_t* buf, uint32_t n) = 0;
  virtual int32_t set_size(uint64_t size) = 0;
};

// A sink that gathers small writes for a stream that should take large
// ones (a temporary file): the bytes gather in `buffer` (grown to kGather at
// the first need, and kept by its owner from entry to entry) and go out
// whenever it is full, so that every write of `out` but the last is of
// kGather bytes; a piece of kGather or more that finds nothing gathered
// goes straight through.  finish() writes what is gathered.  A failed write
// of `out` fails the write that sent it, or finish(); without memory for
// the buffer every piece goes straight through.
class GatherSink final : public Sink {
 public:
  static constexpr uint32_t kGather = 64 * 1024;

  GatherSink(Sink& out, std::vector<uint8_t>& buffer) : out_(out), buf_(buffer) {}
  int32_t write(const uint8_t* buf, uint32_t n) override {
    if (used_ == 0 && n >= kGather) return out_.write(buf, n);
    if (buf_.size() < kGather) {
      try {
        buf_.resize(kGather);
      } catch (const std::bad_alloc&) {
        return out_.write(buf, n);
      }
    }
    while (n > 0) {
      const uint32_t take = n < kGather - used_ ? n : kGather - used_;
      std::memcpy(buf_.data() + used_, buf, take);
      used_ += take;
      buf += take;
      n -= take;
      if (used_ == kGather) {
        int32_t rc = finish();
        if (rc < 0) return rc;
      }
    }
    return kOk;
  }
  int32_t finish() {
    if (used_ == 0) return kOk;
    const uint32_t n = used_;
    used_ = 0;
    return out_.write(buf_.data(), n);
  }

 private:
  Sink& out_;
  std::vector<uint8_t>& buf_;
  uint32_t used_ = 0;
};

// Source over a memory block.
class MemorySource final : public Source {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int32_t read(uint8_t* buf, uint32_t size, uint32_t* got) override {
    size_t n = size_ - pos_ < size ? size_ - pos_ : size;
    if (n) std::memcpy(buf, data_ + pos_, n);
    pos_ += n;
    *got = static_cast<uint32_t>(n);
    return n < size ? kEndOfData : kOk;
  }
  size_t position() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Sink appending to a vector.
class VectorSink final : public Sink {
 public:
  explicit VectorSink(std::vector<uint8_t>& out) : out_(out) {}
  int32_t write(const uint8_t* buf, uint32_t n) override {
    out_.insert(out_.end(), buf, buf + n);
    return kOk;
  }

 private:
  std::vector<uint8_t>& out_;
};

// Byte-at-a-time reader over a Source with a block buffer.  Past the end of
// the source (or after a failure) it yields zero bytes and remembers why.
// A BitReader takes the rest of its data from it piece by piece.
class ByteReader final : public bits::Feed {
 public:
  explicit ByteReader(Source& src) : src_(src) {}
  // Returns false when no byte came; *byte is then 0.
  bool next(uint8_t* byte) {
    if (pos_ == len_ && !refill()) {
      *byte = 0;
      return false;
    }
    *byte = buf_[pos_++];
    return true;
  }
  int32_t last_result() const { return last_; }
  bool exhausted() const { return exhausted_; }

  // The unread rest of the buffer, or the next block.
  size_t next_piece(const uint8_t** data) override {
    if (pos_ == len_ && !refill()) return 0;
    *data = buf_ + pos_;
    size_t n = len_ - pos_;
    pos_ = len_;
    return n;
  }

 private:
  bool refill() {
    if (exhausted_) return false;
    uint32_t got = 0;
    int32_t r = src_.read(buf_, sizeof buf_, &got);
    last_ = r;
    pos_ = 0;
    len_ = r < 0 ? 0 : got;
    if (len_ == 0) exhausted_ = true;
    return len_ != 0;
  }
  Source& src_;
  uint8_t buf_[4096];
  uint32_t pos_ = 0, len_ = 0;
  int32_t last_ = 0;
  bool exhausted_ = false;
};

// LSB-first bit reader over what a ByteReader has not yet handed out.  It
// reads ahead: once it exists, the ByteReader is its alone.
class BitReader {
 public:
  explicit BitReader(ByteReader& in) : bits_(nullptr, 0, &in, kUnlimited) {}
  uint32_t bits(unsigned n) { return bits_.get(n); }  // n <= 24
  // Number of bytes made up beyond the end of the input.  A sound stream
  // never needs them; decoders allow a little slack and then give up, so a
  // truncated entry cannot run on for as long as its declared size says.
  unsigned past_end() const { return static_cast<unsigned>((bits_.overrun_bits() + 7) / 8); }

 private:
  static constexpr uint64_t kUnlimited = UINT64_MAX;  // the callers judge past_end() themselves
  bits::LsbBitReader bits_;
};

}  // namespace vx::codec
