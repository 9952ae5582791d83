// Byte source and sink used by the plain codec cores.  The plug-in layer
// adapts its sequential-I/O objects to these; tests adapt memory buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vx/readbits.h"

namespace vx::codec {

// Result codes shared with the plug-in layer (same values as the kernel's).
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kEndOfData = 65;
inline constexpr int32_t kNoMemory = static_cast<int32_t>(0x80000041u);
inline constexpr int32_t kBadArgument = static_cast<int32_t>(0x80000046u);
inline constexpr int32_t kCorruptData = static_cast<int32_t>(0x8000004Bu);
inline constexpr int32_t kStop = static_cast<int32_t>(0x80000051u);
inline constexpr int32_t kUnsupported = static_cast<int32_t>(0x800000D8u);

// A pull source: read up to `size` bytes, store the count in *got.
// 0 or kEndOfData (fewer bytes, possibly none) are success; negative fails.
class Source {
 public:
  virtual ~Source() = default;
  virtual int32_t read(uint8_t* buf, uint32_t size, uint32_t* got) = 0;
};

// A push sink: take all `n` bytes or fail with a negative code.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual int32_t write(const uint8_t* buf, uint32_t n) = 0;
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
