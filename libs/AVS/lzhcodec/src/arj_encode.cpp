// The ARJ packer (see vx/arj_encode.h).  Match finding runs on hash chains
// over a window of input; methods 1 to 3 send their items through the
// static-Huffman block writer of the -lh5- encoder with ARJ's position codes,
// method 4 writes its own plain bit codes.
#include "vx/arj_encode.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "huf_block.h"

namespace vx::arj {

namespace {

constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 256;
// Methods 1 to 3 refill once no more than this many bytes are ahead, so a
// search and the look-ahead search behind it always see a whole longest
// match.
constexpr int kLookahead = 2 * kMaxMatch + 4;
// A match of minimum length this far back is worth less than two literals.
constexpr uint32_t kFarMinMatch = 16384;
constexpr uint32_t kBlockSize = 16384;
constexpr uint32_t kBlockMargin = 30;  // stays free behind the last flag byte's eight items
constexpr uint32_t kSmallestBlock = 2048;
constexpr uint32_t kOutSize = 4096;
constexpr uint16_t kNone = 0xFFFF;
// Method 4 takes fewer hash bits when the whole input fits this size.
constexpr uint64_t kSmallInput = 16383;

//                                 b   N     W      K     D      lazy   fast bits
constexpr SearchParams kHuffLazy{12, 1024, 12288, 8192, 8192, true, false};
constexpr SearchParams kHuffGreedy{12, 1024, 12288, 8192, 8192, false, false};
constexpr SearchParams kFast{14, 32, 30720, 0, 15800, false, true};

// The block writer's output: the caller's sink.
class SinkOutput final : public lzh::Output {
 public:
  explicit SinkOutput(codec::Sink& sink) : sink_(sink) {}
  int32_t write(const uint8_t* buf, uint32_t size) override { return sink_.write(buf, size); }

 private:
  codec::Sink& sink_;
};

class NewAllocator final : public Allocator {
 public:
  void* alloc(size_t size) override { return ::operator new(size, std::nothrow); }
  void release(void* p) override { ::operator delete(p); }
};

// One compression run: the arrays taken from the allocator, the window with
// its hash chains, and the writer.
class Packer {
 public:
  Packer(const SearchParams& sp, codec::Source& in, codec::Sink& out, Allocator& alloc)
      : sp_(sp), in_(in), out_(out), alloc_(alloc) {}
  ~Packer() {
    for (void* p : {static_cast<void*>(win_), static_cast<void*>(link_), static_cast<void*>(head_),
                    static_cast<void*>(block_), static_cast<void*>(outbuf_), static_cast<void*>(w_)})
      if (p) alloc_.release(p);
  }
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  PackResult run() {
    PackResult r;
    if (!allocate()) {
      r.rc = codec::kNoMemory;
      return r;
    }
    if (sp_.fast_bits) {
      pack_fast();
    } else {
      pack_huffman();
    }
    r.rc = w_->error();
    r.in_bytes = in_bytes_;
    r.out_bytes = w_->written();
    return r;
  }

 private:
  template <class T>
  bool take(T** p, size_t count) {
    *p = static_cast<T*>(alloc_.alloc(count * sizeof(T)));
    return *p != nullptr;
  }

  bool allocate() {
    const size_t heads = size_t{1} << sp_.hash_bits;
    if (!take(&win_, static_cast<size_t>(sp_.window)) || !take(&link_, static_cast<size_t>(sp_.window)) ||
        !take(&head_, heads) || !take(&outbuf_, kOutSize))
      return false;
    void* w = alloc_.alloc(sizeof(lzh::HufBlockWriter));
    if (!w) return false;
    w_ = new (w) lzh::HufBlockWriter;
    if (sp_.fast_bits) {
      w_->start(lzh::kArjBlocks, nullptr, 0, 0, &out_, outbuf_, kOutSize, UINT64_MAX);
      return true;
    }
    // A smaller block buffer only makes the blocks shorter.
    for (block_size_ = kBlockSize; block_size_ >= kSmallestBlock; block_size_ = block_size_ / 10 * 9)
      if (take(&block_, block_size_)) break;
    if (!block_) return false;
    w_->start(lzh::kArjBlocks, block_, block_size_, block_size_ - kBlockMargin, &out_, outbuf_, kOutSize, UINT64_MAX);
    return true;
  }

  // Reads behind the bytes in the window until it is full or the input ends.
  void fill() {
    while (!ended_ && len_ < sp_.window && w_->error() == codec::kOk) {
      uint32_t want = static_cast<uint32_t>(sp_.window - len_);
      uint32_t got = 0;
      int32_t rc = in_.read(win_ + len_, want, &got);
      if (rc < 0) {
        w_->fail(rc);
        return;
      }
      got = std::min(got, want);
      if (got == 0) ended_ = true;
      len_ += static_cast<int>(got);
      in_bytes_ += got;
    }
  }

  // Keeps the last K bytes of the window (methods 1 to 3) before a refill;
  // chain entries that fall out of the window become "none".
  void slide() {
    if (len_ <= sp_.keep) return;
    const int moved = len_ - sp_.keep;
    std::memmove(win_, win_ + moved, static_cast<size_t>(sp_.keep));
    auto lower = [moved](uint16_t v) -> uint16_t {
      return v == kNone || v < moved ? kNone : static_cast<uint16_t>(v - moved);
    };
    const size_t heads = size_t{1} << sp_.hash_bits;
    for (size_t h = 0; h < heads; ++h) head_[h] = lower(head_[h]);
    for (int i = 0; i < sp_.keep; ++i) link_[i] = lower(link_[i + moved]);
    len_ = sp_.keep;
    pos_ -= moved;
  }

  void clear_heads() { std::fill_n(head_, size_t{1} << sp_.hash_bits, kNone); }

  // The hash of the three bytes at i: ((h << s) ^ byte) & mask, run over
  // them, where s = (b + 2) / 3 shifts the first byte out after three steps.
  uint32_t hash(int i) const {
    const int s = (sp_.hash_bits + 2) / 3;
    const uint32_t mask = ((1u << sp_.hash_bits) - 1) | 0xFF;
    uint32_t h = win_[i];
    h = ((h << s) ^ win_[i + 1]) & mask;
    return ((h << s) ^ win_[i + 2]) & mask;
  }

  // Puts position i at the head of its chain; positions without three bytes
  // behind them start no match and join no chain.
  void insert(int i) {
    if (i + kMinMatch > len_) {
      link_[i] = kNone;
      return;
    }
    uint32_t h = hash(i);
    link_[i] = head_[h];
    head_[h] = static_cast<uint16_t>(i);
  }

  // Longest earlier match for position i (already inserted) within reach,
  // cut to the bytes ahead; 0 when none reaches the minimum.  *dist gets its
  // distance.
  int find(int i, uint32_t* dist) const {
    const int max_len = std::min(kMaxMatch, len_ - i);
    if (max_len < kMinMatch) return 0;
    const uint8_t* cur = win_ + i;
    int best = 0;
    int steps = sp_.chain - 1;
    for (uint16_t c = link_[i]; c != kNone && steps-- > 0; c = link_[c]) {
      // Chains run from near to far; c is always below i.
      const int d = i - c;
      if (d > sp_.reach) break;
      const uint8_t* cand = win_ + c;
      // Only a candidate that agrees at the end of the best match so far can beat it.
      if (cand[best] != cur[best] || (best > 0 && cand[best - 1] != cur[best - 1])) continue;
      int l = 0;
      while (l < max_len && cand[l] == cur[l]) ++l;
      if (l > best) {
        best = l;
        *dist = static_cast<uint32_t>(d);
        if (l >= max_len) break;
      }
    }
    return best >= kMinMatch ? best : 0;
  }

  // Methods 1 to 3.  Entry: the window is empty.  Each turn starts with the
  // position inserted and its best match (g, distance gd) known; a refill
  // happens only between turns, so the pending match stays valid (distances
  // are relative).
  void pack_huffman() {
    clear_heads();
    fill();
    pos_ = 0;
    uint32_t gd = 0;
    int g = 0;
    if (len_ > 0) {
      insert(0);
      g = find(0, &gd);
    }
    while (w_->error() == codec::kOk) {
      if (!ended_ && len_ - pos_ <= kLookahead) {
        slide();
        fill();
        continue;
      }
      if (pos_ >= len_) break;
      if (!sp_.lazy) {
        if (g >= kMinMatch) {
          w_->match(g, gd - 1);
          for (int k = 1; k < g; ++k) insert(pos_ + k);
          pos_ += g;
        } else {
          w_->literal(win_[pos_++]);
        }
      } else {
        int m = 0;
        uint32_t md = 0;
        if (pos_ + 1 < len_) {
          insert(pos_ + 1);
          m = find(pos_ + 1, &md);
        }
        const uint32_t h = gd - 1, mh = md - 1;
        const bool literal = g < kMinMatch || (g == kMinMatch && h > kFarMinMatch) || g < m - 1 ||
                             (m == g + 1 && (mh >> 1) < h);
        if (literal) {
          w_->literal(win_[pos_++]);
          g = m;
          gd = md;
          continue;
        }
        w_->match(g, h);
        for (int k = 2; k < g; ++k) insert(pos_ + k);
        pos_ += g;
      }
      g = 0;
      if (pos_ < len_) {
        insert(pos_);
        g = find(pos_, &gd);
      }
    }
    w_->finish();
  }

  // Method 4's code of v: k subtractions of 2^(first + j) for j = 0, 1, ...
  // while v is at least the next one (at most `most`), k one bits, a zero
  // bit unless k is the most, then first + k bits of the rest.
  void put_fast_code(uint32_t v, int first, int most) {
    int k = 0;
    while (k < most && v >= (1u << (first + k))) {
      v -= 1u << (first + k);
      ++k;
    }
    if (k > 0) w_->putbits(k, (1u << k) - 1);
    if (k < most) w_->putbits(1, 0);
    if (first + k > 0) w_->putbits(first + k, v);
  }

  // Method 4: greedy matching, each window of input on its own.
  void pack_fast() {
    while (w_->error() == codec::kOk) {
      clear_heads();
      len_ = 0;
      fill();
      if (len_ == 0) break;
      for (pos_ = 0; pos_ < len_ && w_->error() == codec::kOk;) {
        insert(pos_);
        uint32_t d = 0;
        int g = find(pos_, &d);
        if (g < kMinMatch) {
          w_->putbits(1, 0);
          w_->putbits(8, win_[pos_++]);
          continue;
        }
        put_fast_code(static_cast<uint32_t>(g - 2), 0, 7);
        put_fast_code(d - 1, 9, 4);
        for (int k = 1; k < g; ++k) insert(pos_ + k);
        pos_ += g;
      }
      if (ended_) break;
    }
    if (w_->error() == codec::kOk) {
      w_->putbits(7, 0);
      w_->flush_out();
    }
  }

  const SearchParams& sp_;
  codec::Source& in_;
  SinkOutput out_;
  Allocator& alloc_;

  uint8_t* win_ = nullptr;
  uint16_t* link_ = nullptr;
  uint16_t* head_ = nullptr;
  uint8_t* block_ = nullptr;
  uint32_t block_size_ = 0;
  uint8_t* outbuf_ = nullptr;
  lzh::HufBlockWriter* w_ = nullptr;

  int len_ = 0;  // bytes in the window
  int pos_ = 0;  // the position being coded
  bool ended_ = false;
  uint64_t in_bytes_ = 0;
};

}  // namespace

Allocator& default_allocator() {
  static NewAllocator a;
  return a;
}

bool search_params(int method, uint64_t amount, SearchParams* out) {
  switch (method) {
    case 1:
    case 2:
      *out = kHuffLazy;
      return true;
    case 3:
      *out = kHuffGreedy;
      return true;
    case 4:
      *out = kFast;
      if (amount <= kSmallInput) out->hash_bits = 12;
      return true;
    default:
      return false;
  }
}

PackResult pack(int method, codec::Source& in, uint64_t amount, codec::Sink& out, Allocator& alloc) {
  SearchParams sp{};
  if (!search_params(method, amount, &sp)) return {};
  Packer p(sp, in, out, alloc);
  return p.run();
}

PackResult encode_buffer(int method, const uint8_t* in, size_t size, std::vector<uint8_t>* out) {
  PackResult r;
  if (!out) {
    r.rc = codec::kBadArgument;
    return r;
  }
  out->clear();
  codec::MemorySource src(in, size);
  codec::VectorSink sink(*out);
  return pack(method, src, size, sink);
}

}  // namespace vx::arj
