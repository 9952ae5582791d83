// ARJ decoders.  Methods 1 to 3 share the static-Huffman bit stream of the
// LZH -lh7- method (16-bit block counts, 19 tree codes with a special index
// of 3, up to 510 character codes, 17 position codes); they run on the LZH
// decoder core.  Method 4 is decoded here.
#include "vx/arj_decode.h"

#include <algorithm>
#include <new>

#include "vx/lzh_codec.h"
#include "vx/readbits.h"

namespace vx::arj {
namespace {

constexpr uint32_t kTickEvery = 258;  // output blocks between progress ticks

// Passes output to the sink in blocks of at most one window, counts it,
// and asks the progress callback before every 258th block.
class BlockWriter {
 public:
  BlockWriter(codec::Sink& out, const Progress& progress) : out_(out), progress_(progress) {}

  int32_t write(const uint8_t* buf, uint32_t n) {
    while (n > 0) {
      uint32_t part = std::min(n, kWindowSize);
      if (++calls_ % kTickEvery == 0 && progress_) {
        int32_t rc = progress_();
        if (rc < 0) return stop(rc);
      }
      int32_t rc = out_.write(buf, part);
      if (rc < 0) return stop(rc);
      produced_ += part;
      buf += part;
      n -= part;
    }
    return codec::kOk;
  }
  uint64_t produced() const { return produced_; }
  int32_t stopped() const { return stopped_; }

 private:
  int32_t stop(int32_t rc) {
    stopped_ = rc;
    return rc;
  }
  codec::Sink& out_;
  const Progress& progress_;
  uint64_t produced_ = 0;
  uint32_t calls_ = 0;
  int32_t stopped_ = codec::kOk;
};

class LzhInput final : public lzh::Input {
 public:
  explicit LzhInput(codec::Source& src) : src_(src) {}
  int32_t read(uint8_t* buf, uint32_t size, uint32_t* got) override {
    *got = 0;
    int32_t rc = src_.read(buf, size, got);
    if (rc < 0) return rc;
    if (*got > size) *got = size;
    return lzh::kOk;
  }

 private:
  codec::Source& src_;
};

class LzhOutput final : public lzh::Output {
 public:
  explicit LzhOutput(BlockWriter& w) : w_(w) {}
  int32_t write(const uint8_t* buf, uint32_t size) override { return w_.write(buf, size); }

 private:
  BlockWriter& w_;
};

Result decode_huffman(codec::Source& in, uint32_t packed, uint32_t unpacked, BlockWriter& w) {
  Result r;
  LzhInput input(in);
  LzhOutput output(w);
  try {
    lzh::Decoder d;
    r.rc = d.decode(lzh::kLh7, input, packed, unpacked, output, nullptr);
  } catch (const std::bad_alloc&) {
    r.rc = codec::kNoMemory;
  }
  if (w.stopped() < 0) {
    r.rc = w.stopped();
  } else if (r.rc == lzh::kUnsupported) {
    r.rc = codec::kCorruptData;  // the data ran out or held an impossible code
  }
  r.produced = w.produced();
  return r;
}

// The bits of method 4, most significant first.  Past the compressed data
// they are zeros; more than kMaxZeroBytes of them, counted as a reader that
// keeps 25 to 32 bits ahead fetches them, are an error.
class BitInput {
 public:
  BitInput(codec::Source& src, uint32_t packed)
      : feed_(src, packed), bits_(nullptr, 0, &feed_, bits::slack_of_lookahead_reader(kMaxZeroBytes)) {}

  uint32_t get(int n) { return bits_.get(static_cast<unsigned>(n)); }
  // The first failed read's code, or kCorruptData once the zeros ran out.
  int32_t error() const {
    if (feed_.error() < 0) return feed_.error();
    return bits_.failed() ? codec::kCorruptData : codec::kOk;
  }

 private:
  bits::SourceFeed<codec::Source, 4096> feed_;
  bits::MsbBitReader bits_;
};

Result decode_fast(codec::Source& in, uint32_t packed, uint32_t unpacked, BlockWriter& w) {
  Result r;
  std::vector<uint8_t> window;
  try {
    window.assign(kWindowSize, 0);
  } catch (const std::bad_alloc&) {
    r.rc = codec::kNoMemory;
    return r;
  }
  BitInput br(in, packed);
  int32_t err = codec::kOk;
  uint32_t wp = 0;
  uint64_t done = 0;
  auto put = [&](uint8_t b) {
    window[wp++] = b;
    if (wp == kWindowSize) {
      if (err == codec::kOk) err = w.write(window.data(), wp);
      wp = 0;
    }
  };
  while (done < unpacked && err == codec::kOk) {
    int ones = 0;
    while (ones < 7 && br.get(1)) ++ones;
    uint32_t code = (1u << ones) - 1 + br.get(ones);
    if (code == 0) {
      uint8_t lit = static_cast<uint8_t>(br.get(8));
      if ((err = br.error()) != codec::kOk) break;
      put(lit);
      ++done;
      continue;
    }
    int pones = 0;
    while (pones < 4 && br.get(1)) ++pones;
    uint32_t pos = (1u << (9 + pones)) - 512 + br.get(9 + pones);
    if ((err = br.error()) != codec::kOk) break;
    // pos is at most 15871, so one wrap always lands inside the window.
    uint32_t src = wp >= pos + 1 ? wp - pos - 1 : wp + kWindowSize - pos - 1;
    uint64_t len = std::min<uint64_t>(code + 2, unpacked - done);  // never past the entry's size
    done += len;
    for (; len > 0 && err == codec::kOk; --len) {
      put(window[src]);
      if (++src == kWindowSize) src = 0;
    }
  }
  if (err == codec::kOk && wp > 0) err = w.write(window.data(), wp);
  r.rc = err;
  r.produced = w.produced();
  return r;
}

}  // namespace

Result decode(int method, codec::Source& in, uint32_t packed, uint32_t unpacked, codec::Sink& out,
              const Progress& progress) {
  BlockWriter w(out, progress);
  if (method >= 1 && method <= 3) return decode_huffman(in, packed, unpacked, w);
  if (method == 4) return decode_fast(in, packed, unpacked, w);
  Result r;
  r.rc = codec::kUnsupported;
  return r;
}

Result decode_buffer(int method, const uint8_t* in, size_t in_size, uint32_t unpacked, size_t limit,
                     std::vector<uint8_t>* out) {
  Result r;
  if (!out) {
    r.rc = codec::kBadArgument;
    return r;
  }
  out->clear();
  if (unpacked > limit) {
    r.rc = codec::kUnsupported;
    return r;
  }
  codec::MemorySource src(in, in_size);
  codec::VectorSink sink(*out);
  uint32_t packed = static_cast<uint32_t>(std::min<size_t>(in_size, UINT32_MAX));
  return decode(method, src, packed, unpacked, sink);
}

}  // namespace vx::arj
