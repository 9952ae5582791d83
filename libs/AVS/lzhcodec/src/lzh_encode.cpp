// The -lh5- encoder: LZ77 over an 8192-byte window (hash chains, one step of
// lazy evaluation), items gathered into blocks, each block sent with its own
// length-limited canonical Huffman trees.
#include "vx/lzh_codec.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <queue>

namespace vx::lzh {

namespace {

constexpr int kWindow = 8192;
constexpr int kMaxMatch = 256;
constexpr int kMinMatch = 3;
constexpr int kNC = 510;
constexpr int kNT = 19;
constexpr int kNP = 14;
constexpr int kPBit = 4;
constexpr int kTBit = 5;
constexpr int kCBit = 9;
constexpr int kBufSize = 2 * kWindow + 2 * kMaxMatch + 8;
constexpr int kHashBits = 15;
constexpr int kHashSize = 1 << kHashBits;
constexpr int kNil = -1;
constexpr int kMaxChain = 96;
constexpr size_t kBlockItems = 16000;

// Code lengths limited to 16 bits for the symbols of `freq`; symbols with a
// frequency of 0 get length 0.  Returns the number of symbols in use.
int make_lengths(const uint32_t* freq, int n, uint8_t* len) {
  std::fill_n(len, n, 0);
  struct Node {
    uint64_t f;
    int index;
  };
  auto cmp = [](const Node& a, const Node& b) {
    return a.f != b.f ? a.f > b.f : a.index > b.index;
  };
  std::priority_queue<Node, std::vector<Node>, decltype(cmp)> heap(cmp);
  std::vector<int> parent(2 * n, -1);
  int used = 0;
  for (int i = 0; i < n; ++i)
    if (freq[i]) {
      heap.push({freq[i], i});
      ++used;
    }
  if (used < 2) return used;
  int next = n;
  while (heap.size() > 1) {
    Node a = heap.top();
    heap.pop();
    Node b = heap.top();
    heap.pop();
    parent[a.index] = parent[b.index] = next;
    heap.push({a.f + b.f, next});
    ++next;
  }
  // Depth of each leaf.
  std::vector<int> depth(next, 0);
  for (int i = next - 2; i >= 0; --i)
    if (parent[i] >= 0) depth[i] = depth[parent[i]] + 1;
  uint32_t count[17] = {};
  for (int i = 0; i < n; ++i)
    if (freq[i]) count[std::min(depth[i], 16)]++;
  // Fold any deeper codes into 16 bits and restore the Kraft sum.
  uint64_t sum = 0;
  for (int l = 1; l <= 16; ++l) sum += static_cast<uint64_t>(count[l]) << (16 - l);
  while (sum > (1u << 16)) {
    count[16]--;
    for (int l = 15; l >= 1; --l)
      if (count[l]) {
        count[l]--;
        count[l + 1] += 2;
        break;
      }
    sum = 0;
    for (int l = 1; l <= 16; ++l) sum += static_cast<uint64_t>(count[l]) << (16 - l);
  }
  // Most frequent symbols get the shortest codes.
  std::vector<int> order;
  for (int i = 0; i < n; ++i)
    if (freq[i]) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return freq[a] > freq[b]; });
  size_t k = 0;
  for (int l = 1; l <= 16; ++l)
    for (uint32_t c = 0; c < count[l]; ++c) len[order[k++]] = static_cast<uint8_t>(l);
  return used;
}

void make_codes(const uint8_t* len, int n, uint16_t* code) {
  uint32_t count[17] = {};
  for (int i = 0; i < n; ++i) count[len[i]]++;
  count[0] = 0;
  uint32_t start[18];
  start[1] = 0;
  for (int l = 1; l <= 16; ++l) start[l + 1] = (start[l] + count[l]) << 1;
  for (int i = 0; i < n; ++i) code[i] = len[i] ? static_cast<uint16_t>(start[len[i]]++) : 0;
}

int bit_length(uint32_t v) {
  int b = 0;
  while (v) {
    ++b;
    v >>= 1;
  }
  return b;
}

}  // namespace

struct EncodeState {
  // Window and match finder.
  uint8_t buf[kBufSize];
  int32_t head[kHashSize];
  int32_t prev[kBufSize];
  int buf_len = 0;         // valid bytes in buf
  uint64_t remaining = 0;  // input bytes not yet read into buf
  bool input_ended = false;

  // Block items.
  std::vector<uint16_t> items_c;  // character code
  std::vector<uint16_t> items_p;  // distance - 1 for matches
  uint32_t c_freq[kNC], t_freq[kNT], p_freq[kNP];
  uint8_t c_len[kNC], t_len[kNT], p_len[kNP];
  uint16_t c_code[kNC], t_code[kNT], p_code[kNP];

  // Bit writer and output.
  uint32_t bitbuf = 0;
  int bitcount = 0;
  uint8_t outbuf[2048];
  uint32_t outlen = 0;
  uint64_t limit = 0, out_bytes = 0;
  bool overflow = false;
  int32_t error = kOk;
  Output* out = nullptr;
  Input* in = nullptr;
  uint16_t crc = 0;
  uint64_t in_bytes = 0;

  void reset() {
    std::fill(std::begin(head), std::end(head), kNil);
    buf_len = 0;
    input_ended = false;
    items_c.clear();
    items_p.clear();
    std::memset(c_freq, 0, sizeof c_freq);
    std::memset(t_freq, 0, sizeof t_freq);
    std::memset(p_freq, 0, sizeof p_freq);
    bitbuf = 0;
    bitcount = 0;
    outlen = 0;
    out_bytes = 0;
    overflow = false;
    error = kOk;
    crc = 0;
    in_bytes = 0;
  }

  // ---- output -------------------------------------------------------------

  void flush_out() {
    if (outlen != 0 && error == kOk && out->write(outbuf, outlen) < 0) error = kCorruptData;
    outlen = 0;
  }
  void put_byte(uint8_t b) {
    if (overflow || error != kOk) return;
    if (out_bytes >= limit) {
      overflow = true;
      return;
    }
    out_bytes++;
    outbuf[outlen++] = b;
    if (outlen == sizeof outbuf) flush_out();
  }
  void putbits(int n, uint32_t v) {
    // n <= 16
    bitbuf = (bitbuf << n) | (v & ((1u << n) - 1));
    bitcount += n;
    while (bitcount >= 8) {
      bitcount -= 8;
      put_byte(static_cast<uint8_t>(bitbuf >> bitcount));
    }
    bitbuf &= (1u << bitcount) - 1;
  }

  // ---- input --------------------------------------------------------------

  // Reads more input behind the valid bytes, up to the buffer's end.
  void fill() {
    while (!input_ended && remaining > 0 && buf_len < kBufSize && error == kOk) {
      uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(remaining, kBufSize - buf_len));
      uint32_t got = 0;
      int32_t rc = in->read(buf + buf_len, want, &got);
      if (rc < 0) {
        error = rc;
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

  // ---- blocks -------------------------------------------------------------

  void add_literal(uint8_t c) {
    items_c.push_back(c);
    items_p.push_back(0);
    c_freq[c]++;
    if (items_c.size() >= kBlockItems) send_block();
  }
  void add_match(int length, int dist) {
    uint16_t code = static_cast<uint16_t>(256 + length - kMinMatch);
    uint16_t p = static_cast<uint16_t>((dist - 1) & (kWindow - 1));
    items_c.push_back(code);
    items_p.push_back(p);
    c_freq[code]++;
    p_freq[bit_length(p)]++;
    if (items_c.size() >= kBlockItems) send_block();
  }

  void count_t_freq(int n) {
    std::memset(t_freq, 0, sizeof t_freq);
    int i = 0;
    while (i < n) {
      int k = c_len[i++];
      if (k == 0) {
        int count = 1;
        while (i < n && c_len[i] == 0) {
          ++i;
          ++count;
        }
        if (count <= 2) {
          t_freq[0] += count;
        } else if (count <= 18) {
          t_freq[1]++;
        } else if (count == 19) {
          t_freq[0]++;
          t_freq[1]++;
        } else {
          t_freq[2]++;
        }
      } else {
        t_freq[k + 2]++;
      }
    }
  }

  void write_pt_len(const uint8_t* len, int n, int nbit, int special) {
    while (n > 0 && len[n - 1] == 0) --n;
    putbits(nbit, static_cast<uint32_t>(n));
    int i = 0;
    while (i < n) {
      int k = len[i++];
      if (k <= 6) {
        putbits(3, static_cast<uint32_t>(k));
      } else {
        // 7 followed by k - 7 one bits and a zero bit.
        putbits(3, 7);
        for (int j = 7; j < k; ++j) putbits(1, 1);
        putbits(1, 0);
      }
      if (i == special) {
        while (i < 6 && i < n && len[i] == 0) ++i;
        putbits(2, static_cast<uint32_t>(i - special));
      }
    }
  }

  void put_tcode(int c) { putbits(t_len[c], t_code[c]); }

  void write_c_len(int n) {
    while (n > 0 && c_len[n - 1] == 0) --n;
    putbits(kCBit, static_cast<uint32_t>(n));
    int i = 0;
    while (i < n) {
      int k = c_len[i++];
      if (k == 0) {
        int count = 1;
        while (i < n && c_len[i] == 0) {
          ++i;
          ++count;
        }
        if (count <= 2) {
          for (int j = 0; j < count; ++j) put_tcode(0);
        } else if (count <= 18) {
          put_tcode(1);
          putbits(4, static_cast<uint32_t>(count - 3));
        } else if (count == 19) {
          put_tcode(0);
          put_tcode(1);
          putbits(4, 15);
        } else {
          put_tcode(2);
          putbits(kCBit, static_cast<uint32_t>(count - 20));
        }
      } else {
        put_tcode(k + 2);
      }
    }
  }

  void send_block() {
    size_t count = items_c.size();
    if (count == 0 || overflow || error != kOk) {
      items_c.clear();
      items_p.clear();
      std::memset(c_freq, 0, sizeof c_freq);
      std::memset(p_freq, 0, sizeof p_freq);
      return;
    }
    putbits(16, static_cast<uint32_t>(count));
    int c_used = make_lengths(c_freq, kNC, c_len);
    if (c_used <= 1) {
      int only = 0;
      for (int i = 0; i < kNC; ++i)
        if (c_freq[i]) only = i;
      std::fill_n(c_len, kNC, 0);
      putbits(kTBit, 0);
      putbits(kTBit, 0);
      putbits(kCBit, 0);
      putbits(kCBit, static_cast<uint32_t>(only));
    } else {
      make_codes(c_len, kNC, c_code);
      count_t_freq(kNC);
      int t_used = make_lengths(t_freq, kNT, t_len);
      if (t_used <= 1) {
        int only = 0;
        for (int i = 0; i < kNT; ++i)
          if (t_freq[i]) only = i;
        std::fill_n(t_len, kNT, 0);
        putbits(kTBit, 0);
        putbits(kTBit, static_cast<uint32_t>(only));
      } else {
        make_codes(t_len, kNT, t_code);
        write_pt_len(t_len, kNT, kTBit, 3);
      }
      write_c_len(kNC);
    }
    int p_used = make_lengths(p_freq, kNP, p_len);
    if (p_used <= 1) {
      int only = 0;
      for (int i = 0; i < kNP; ++i)
        if (p_freq[i]) only = i;
      std::fill_n(p_len, kNP, 0);
      putbits(kPBit, 0);
      putbits(kPBit, static_cast<uint32_t>(only));
    } else {
      make_codes(p_len, kNP, p_code);
      write_pt_len(p_len, kNP, kPBit, -1);
    }
    for (size_t i = 0; i < count && !overflow; ++i) {
      uint16_t c = items_c[i];
      if (c_len[c]) putbits(c_len[c], c_code[c]);
      if (c >= 256) {
        uint32_t p = items_p[i];
        int b = bit_length(p);
        if (p_len[b]) putbits(p_len[b], p_code[b]);
        if (b > 1) putbits(b - 1, p);
      }
    }
    items_c.clear();
    items_p.clear();
    std::memset(c_freq, 0, sizeof c_freq);
    std::memset(p_freq, 0, sizeof p_freq);
  }
};

Encoder::Encoder() = default;
Encoder::~Encoder() = default;

int32_t Encoder::encode(Input& in, uint64_t size, Output& out, uint64_t limit, EncodeResult* result) {
  if (!st_) {
    st_.reset(new (std::nothrow) EncodeState);
    if (!st_) return kNoMemory;
  }
  EncodeState& s = *st_;
  s.reset();
  s.in = &in;
  s.out = &out;
  s.limit = limit;
  s.remaining = size;
  uint16_t counter = 0;

  s.fill();
  int pos = 0;
  // Pending match found at pos (lazy evaluation looks one byte further).
  int cur_len = 0, cur_dist = 0;
  bool have_cur = false;
  while (s.error == kOk && !s.overflow) {
    if (counter++ == 0 && progress_) {
      int32_t rc = progress_();
      if (rc == kStop || rc < 0) {
        s.error = kStop;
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
  if (s.error == kOk && !s.overflow) {
    s.send_block();
    s.putbits(7, 0);
  }
  if (s.error == kOk) s.flush_out();
  if (result) {
    result->in_bytes = s.in_bytes;
    result->out_bytes = s.out_bytes;
    result->crc = s.crc;
    result->overflow = s.overflow;
  }
  return s.error;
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
