// The codec cores' byte source and sink over the framework's sequential
// reader and writer (SeqIO), for the codec plug-ins.
#pragma once

#include "framework/interfaces.h"
#include "vx/codecio.h"

namespace vx::codec {

// Reads with SeqIO::Read: one call per read; a failure stores nothing.
class SeqSource final : public Source {
 public:
  explicit SeqSource(hOBJ seq) : seq_(seq) {}
  int32_t read(uint8_t* buf, uint32_t size, uint32_t* got) override {
    *got = 0;
    rc_t r = seqio::Read(seq_, got, buf, size);
    if (failed(r)) {
      *got = 0;
      return r;
    }
    if (*got > size) *got = size;
    return *got < size ? kEndOfData : kOk;
  }

 private:
  hOBJ seq_;
};

// Writes n bytes as the decoders do: the destination is first grown by n
// (SeqIO::GetSize, SeqIO::SetSize), then SeqIO::Write puts the bytes.
class SeqGrowSink final : public Sink {
 public:
  explicit SeqGrowSink(hOBJ seq) : seq_(seq) {}
  int32_t write(const uint8_t* buf, uint32_t n) override {
    uint64_t size = 0;
    rc_t r = seqio::GetSize(seq_, &size, 0);
    if (failed(r)) return r;
    r = seqio::SetSize(seq_, size + n);
    if (failed(r)) return r;
    uint32_t done = 0;
    r = seqio::Write(seq_, &done, buf, n);
    if (failed(r)) return r;
    return done == n ? kOk : kOutsideObject;
  }

 private:
  hOBJ seq_;
};

}  // namespace vx::codec
