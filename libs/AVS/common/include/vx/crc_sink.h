// A sink that folds what passes into a CRC-32 and hands it on, cut at a
// limit: the check of a decoded entry made while it is written.
#pragma once

#include <cstdint>

#include "vx/codecio.h"
#include "vx/crc32.h"

namespace vx::codec {

class CrcSink final : public Sink {
 public:
  explicit CrcSink(Sink& out, uint64_t limit = ~uint64_t{0}) : out_(out), limit_(limit) {}
  // Bytes past the limit are dropped; a failed write of `out` is answered
  // and kept (failure()).
  int32_t write(const uint8_t* buf, uint32_t n) override {
    if (written_ + n > limit_) n = static_cast<uint32_t>(limit_ - written_);
    if (n == 0) return 0;
    crc_ = crc::crc32_update_raw(crc_, buf, n);
    written_ += n;
    int32_t r = out_.write(buf, n);
    if (r < 0 && failure_ == 0) failure_ = r;
    return r;
  }
  uint32_t crc() const { return ~crc_; }
  uint64_t written() const { return written_; }
  // The first failed write of `out`, 0 when none failed.
  int32_t failure() const { return failure_; }

 private:
  Sink& out_;
  uint64_t limit_;
  uint64_t written_ = 0;
  uint32_t crc_ = 0xFFFFFFFFu;
  int32_t failure_ = 0;
};

}  // namespace vx::codec
