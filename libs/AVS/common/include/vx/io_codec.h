// The cores' random-access source and sinks over the framework's stream
// interface (IO), for the archive plug-ins.  They keep the end-of-data rule
// of vx/codecio.h: the kernel's RC_OUTSIDE_OBJECT for a read past the end of
// a stream is the end of the data (nothing stored, kEndOfData), and a short
// read answers kEndOfData whatever the stream answered.
#pragma once

#include "framework/interfaces.h"
#include "vx/codecio.h"

namespace vx::codec {

// Reads with IO::SeekRead, one call per read.
class IoSource final : public RandomSource {
 public:
  explicit IoSource(hOBJ io) : io_(io) {}
  int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t size, uint32_t* got) override {
    *got = 0;
    rc_t r = io::SeekRead(io_, got, offset, buf, size);
    if (failed(r)) {
      *got = 0;
      return r == RC_OUTSIDE_OBJECT ? kEndOfData : r;
    }
    if (*got > size) *got = size;
    return *got < size ? kEndOfData : kOk;
  }
  int32_t size(uint64_t* out) override { return io::GetSize(io_, out, 0); }

 private:
  hOBJ io_;
};

// Writes with IO::SeekWrite at increasing offsets from `start`; a short
// write is kOutsideObject.  rewind() cuts the stream back to `start` and
// writes from there again.
class IoSink final : public Sink {
 public:
  explicit IoSink(hOBJ io, uint64_t start = 0) : io_(io), start_(start), pos_(start) {}
  int32_t write(const uint8_t* buf, uint32_t n) override {
    uint32_t done = 0;
    rc_t r = io::SeekWrite(io_, &done, pos_, buf, n);
    if (failed(r)) return r;
    if (done != n) return kOutsideObject;
    pos_ += n;
    return kOk;
  }
  int32_t rewind() {
    pos_ = start_;
    return io::SetSize(io_, start_);
  }
  // The offset of the next write.
  uint64_t position() const { return pos_; }

 private:
  hOBJ io_;
  uint64_t start_;
  uint64_t pos_;
};

// Writes with IO::SeekWrite where asked; a short write is kOutsideObject.
class IoRandomSink final : public RandomSink {
 public:
  explicit IoRandomSink(hOBJ io) : io_(io) {}
  int32_t write_at(uint64_t offset, const uint8_t* buf, uint32_t n) override {
    uint32_t done = 0;
    rc_t r = io::SeekWrite(io_, &done, offset, buf, n);
    if (failed(r)) return r;
    return done == n ? kOk : kOutsideObject;
  }
  int32_t set_size(uint64_t size) override { return io::SetSize(io_, size); }

 private:
  hOBJ io_;
};

}  // namespace vx::codec
