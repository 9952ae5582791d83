// The -lh5- encoder: LZ77 over an 8192-byte window (hash chains, one step of
// lazy evaluation), items gathered into blocks, each block sent with its own
// length-limited canonical Huffman trees by the block writer that the ARJ
// packer shares (huf_block.h).
#include <algorithm>
#include <cstring>
#include <new>

#include "huf_block.h"
#include "vx/lzh_codec.h"

namespace vx::lzh {

namespace {

constexpr int kWindow = 8192;
constexpr int kMaxMatch = 256;
constexpr int kMinMatch = 3;
constexpr int kBufSize = 2 * kWindow + 2 * kMaxMatch + 8;
constexpr int kHashBits = 15;
constexpr int kHashSize = 1 << kHashBits;
constexpr int kNil = -1;
constexpr int kMaxChain = 96;
// A block holds at most kLh5Blocks.max_items items: one byte each, two more
// for a match, a flag byte for every eight.
constexpr uint32_t kBlockBytes = 16000 * 3 + 16000 / 8 + 32;

}  // namespace

struct EncodeState {
  // Window and match finder.
  uint8_t buf[kBufSize];
  int32_t head[kHashSize];
  int32_t prev[kBufSize];
  int buf_len = 0;         // valid bytes in buf
  uint64_t remaining = 0;  // input bytes not yet read into buf
  bool input_ended = false;

  // Blocks and output.
  uint8_t block[kBlockBytes];
  uint8_t outbuf[2048];
  HufBlockWriter w;
  Output* out = nullptr;
  Input* in = nullptr;
  uint16_t crc = 0;
  uint64_t in_bytes = 0;

  void reset(Output* output, uint64_t limit) {
    std::fill(std::begin(head), std::end(head), kNil);
    buf_len = 0;
    input_ended = false;
    out = output;
    w.start(kLh5Blocks, block, sizeof block, sizeof block, out, outbuf, sizeof outbuf, limit);
    crc = 0;
    in_bytes = 0;
  }

  // ---- input --------------------------------------------------------------

  // Reads more input behind the valid bytes, up to the buffer's end.
  void fill() {
    while (!input_ended && remaining > 0 && buf_len < kBufSize && w.error() == kOk) {
      uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(remaining, kBufSize - buf_len));
      uint32_t got = 0;
      int32_t rc = in->read(buf + buf_len, want, &got);
      if (rc < 0) {
        w.fail(rc);
        return;
      }
      got = std::min(got, want);
      crc = crc16(crc, buf + buf_len, got);
      buf_len += static_cast<int>(got);
      remaining -= got;
      in_bytes += got;
      if (got < want) input_ended = true;
    }
  }

  // Moves the window down by kWindow bytes.
  void slide() {
    std::memmove(buf, buf + kWindow, buf_len - kWindow);
    buf_len -= kWindow;
    for (int32_t& h : head) h = h >= kWindow ? h - kWindow : kNil;
    for (int i = 0; i < kBufSize - kWindow; ++i) {
      int32_t p = prev[i + kWindow];
      prev[i] = p >= kWindow ? p - kWindow : kNil;
    }
  }

  static uint32_t hash(const uint8_t* p) {
    return ((static_cast<uint32_t>(p[0]) << 10) ^ (static_cast<uint32_t>(p[1]) << 5) ^ p[2]) & (kHashSize - 1);
  }

  void insert(int pos) {
    if (pos + kMinMatch > buf_len) return;
    uint32_t h = hash(buf + pos);
    prev[pos] = head[h];
    head[h] = pos;
  }

  // Longest match for `pos` among earlier positions (at most the window back);
  // the most recent one wins among equals.
  int find(int pos, int* dist) {
    int max_len = std::min(kMaxMatch, buf_len - pos);
    if (max_len < kMinMatch) return 0;
    int best = 0;
    int cand = head[hash(buf + pos)];
    int chain = kMaxChain;
    const uint8_t* cur = buf + pos;
    while (cand != kNil && chain-- > 0) {
      if (cand >= pos) {
        cand = prev[cand];
        continue;
      }
      if (pos - cand > kWindow) break;
      const uint8_t* m = buf + cand;
      if (m[best] == cur[best] && m[0] == cur[0]) {
        int l = 0;
        while (l < max_len && m[l] == cur[l]) ++l;
        if (l > best) {
          best = l;
          *dist = pos - cand;
          if (l == max_len) break;
        }
      }
      cand = prev[cand];
    }
    return best >= kMinMatch ? best : 0;
  }

  void add_literal(uint8_t c) { w.literal(c); }
  void add_match(int length, int dist) { w.match(length, static_cast<uint32_t>((dist - 1) & (kWindow - 1))); }
};

Encoder::Encoder() = default;
Encoder::~Encoder() = default;

int32_t Encoder::encode(Input& in, uint64_t size, Output& out, uint64_t limit, EncodeResult* result) {
  if (!st_) {
    st_.reset(new (std::nothrow) EncodeState);
    if (!st_) return kNoMemory;
  }
  EncodeState& s = *st_;
  s.reset(&out, limit);
  s.in = &in;
  s.remaining = size;
  uint16_t counter = 0;

  s.fill();
  int pos = 0;
  // Pending match found at pos (lazy evaluation looks one byte further).
  int cur_len = 0, cur_dist = 0;
  bool have_cur = false;
  while (s.w.error() == kOk && !s.w.overflow()) {
    if (counter++ == 0 && progress_) {
      int32_t rc = progress_();
      if (rc == kStop || rc < 0) {
        s.w.fail(kStop);
        break;
      }
    }
    if (s.buf_len - pos < kMaxMatch + 2 && !s.input_ended && s.remaining > 0) {
      if (pos >= kWindow + kMaxMatch && s.buf_len == kBufSize) {
        s.slide();
        pos -= kWindow;
      }
      s.fill();
    }
    if (pos >= s.buf_len) break;
    if (!have_cur) {
      s.insert(pos);
      cur_len = s.find(pos, &cur_dist);
      have_cur = true;
    }
    if (cur_len >= kMinMatch && pos + 1 < s.buf_len) {
      s.insert(pos + 1);
      int next_dist = 0;
      int next_len = s.find(pos + 1, &next_dist);
      if (next_len > cur_len) {
        s.add_literal(s.buf[pos]);
        ++pos;
        cur_len = next_len;
        cur_dist = next_dist;
        continue;  // position pos is already inserted
      }
      s.add_match(cur_len, cur_dist);
      for (int k = 2; k < cur_len; ++k) s.insert(pos + k);
      pos += cur_len;
      have_cur = false;
      continue;
    }
    if (cur_len >= kMinMatch) {
      s.add_match(cur_len, cur_dist);
      pos += cur_len;
    } else {
      s.add_literal(s.buf[pos]);
      ++pos;
    }
    have_cur = false;
  }
  s.w.finish();
  if (result) {
    result->in_bytes = s.in_bytes;
    result->out_bytes = s.w.out_bytes();
    result->crc = s.crc;
    result->overflow = s.w.overflow();
  }
  return s.w.error();
}

int32_t encode_buffer(const uint8_t* in, size_t size, std::vector<uint8_t>* out, EncodeResult* result, uint64_t limit) {
  if (!out) return kBadArgument;
  out->clear();
  MemoryInput input(in, size);
  VectorOutput output(*out);
  Encoder e;
  return e.encode(input, size, output, limit, result);
}

}  // namespace vx::lzh
