// ARJ decoders.  Methods 1 to 3 share the static-Huffman bit stream of the
// LZH -lh7- method (16-bit block counts, 19 tree codes with a special index
// of 3, up to 510 character codes, 17 position codes); they run on the LZH
// decoder core.  Method 4 is decoded here.
#include "vx/arj_decode.h"

#include <algorithm>
#include <new>
#include <optional>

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

}  // namespace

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

namespace {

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

}  // namespace

// Method 4 a window at a time: the decoding stops when the window is full
// and goes on, a cut match first, once the window was handed out.
struct FastDecoder {
  std::vector<uint8_t> window;
  std::optional<BitInput> bits;
  uint32_t unpacked = 0;
  uint64_t done = 0;  // bytes decoded
  uint32_t wp = 0;
  uint32_t match_left = 0, match_src = 0;  // of a match cut by the window's end

  // Every part starts with a window of zeros, as a new decoder's is: a match
  // that reaches before the part's first byte (damaged data) copies zeros,
  // never what an earlier part, or an earlier read of this one, left there.
  int32_t begin(codec::Source& in, uint32_t packed, uint32_t size) {
    try {
      window.assign(kWindowSize, 0);
    } catch (const std::bad_alloc&) {
      return codec::kNoMemory;
    }
    bits.emplace(in, packed);
    unpacked = size;
    done = 0;
    wp = 0;
    match_left = 0;
    return codec::kOk;
  }

  // The next decoded bytes in *data: a full window, or what the end
  // leaves.  kOk while more may follow, else kEndOfData or the first error,
  // which comes with the bytes decoded before the damage: they are the
  // entry's as far as it could be read.
  int32_t piece(const uint8_t** data, uint32_t* size) {
    if (wp == kWindowSize) wp = 0;  // handed out
    copy_match();
    const int32_t err = fill();
    *data = window.data();
    *size = wp;
    if (err != codec::kOk) return err;
    // A full window may leave the rest of the last match to copy.
    return wp == kWindowSize && (done < unpacked || match_left > 0) ? codec::kOk : codec::kEndOfData;
  }

 private:
  // Decodes into the window until it is full, the size is reached or the
  // bits fail (their error, the bytes before it kept).  The window position
  // and the count live in locals while the window's bytes are written: a
  // byte store may alias any member, which would have them reloaded after
  // every byte.
  int32_t fill() {
    uint8_t* const w = window.data();
    const uint64_t total = unpacked;
    uint32_t p = wp;
    uint64_t d = done;
    int32_t err = codec::kOk;
    while (d < total && p < kWindowSize) {
      int ones = 0;
      while (ones < 7 && bits->get(1)) ++ones;
      const uint32_t code = (1u << ones) - 1 + bits->get(ones);
      if (code == 0) {
        const uint8_t lit = static_cast<uint8_t>(bits->get(8));
        if ((err = bits->error()) != codec::kOk) break;
        w[p++] = lit;
        ++d;
        continue;
      }
      int pones = 0;
      while (pones < 4 && bits->get(1)) ++pones;
      const uint32_t pos = (1u << (9 + pones)) - 512 + bits->get(9 + pones);
      if ((err = bits->error()) != codec::kOk) break;
      // pos is at most 15871, so one wrap always lands inside the window.
      uint32_t src = p >= pos + 1 ? p - pos - 1 : p + kWindowSize - pos - 1;
      uint32_t left = static_cast<uint32_t>(std::min<uint64_t>(code + 2, total - d));  // never past the size
      d += left;
      for (; left > 0 && p < kWindowSize; --left) {
        w[p++] = w[src];
        if (++src == kWindowSize) src = 0;
      }
      // What the window's end cut off is copied first into the next window.
      match_src = src;
      match_left = left;
    }
    wp = p;
    done = d;
    return err;
  }

  void copy_match() {
    for (; match_left > 0 && wp < kWindowSize; --match_left) {
      window[wp++] = window[match_src];
      if (++match_src == kWindowSize) match_src = 0;
    }
  }
};

namespace {

Result decode_fast(codec::Source& in, uint32_t packed, uint32_t unpacked, BlockWriter& w) {
  Result r;
  FastDecoder fast;
  int32_t rc = fast.begin(in, packed, unpacked);
  while (rc == codec::kOk) {
    const uint8_t* data = nullptr;
    uint32_t n = 0;
    rc = fast.piece(&data, &n);
    if (n > 0) {
      int32_t wr = w.write(data, n);
      if (wr < 0) rc = wr;
    }
  }
  r.rc = rc == codec::kEndOfData ? codec::kOk : rc;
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

Stream::Stream() = default;
Stream::~Stream() = default;

int32_t Stream::begin(int method, codec::Source& in, uint32_t packed, uint32_t unpacked) {
  method_ = method;
  reader_.reset();
  try {
    if (method == 4) {
      if (!fast_) fast_ = std::make_unique<FastDecoder>();
      return fast_->begin(in, packed, unpacked);
    }
    if (method < 0 || method > 3) return codec::kUnsupported;
    if (!lzh_) lzh_ = std::make_unique<lzh::Decoder>();
    input_ = std::make_unique<LzhInput>(in);
  } catch (const std::bad_alloc&) {
    return codec::kNoMemory;
  }
  return lzh_->begin(method == 0 ? lzh::kLh0 : lzh::kLh7, *input_, packed, unpacked);
}

int32_t Stream::read(uint8_t* buf, uint32_t size, uint32_t* got) {
  *got = 0;
  if (method_ == 4) {
    if (!fast_) return codec::kBadArgument;
    return reader_.read(buf, size, got, [this](uint8_t*, uint32_t, const uint8_t** data, uint32_t* n) {
      return fast_->piece(data, n);
    });
  }
  if (!lzh_ || !input_) return codec::kBadArgument;
  int32_t rc = lzh_->read(buf, size, got);
  if (rc == lzh::kUnsupported) return codec::kCorruptData;  // the data ran out or held an impossible code
  return rc;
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
