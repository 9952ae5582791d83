// The static-Huffman block writer shared by the -lh5- encoder and the ARJ
// packer (see huf_block.h).
#include "huf_block.h"

#include <algorithm>
#include <cstring>

namespace vx::lzh {

namespace {

constexpr int kTBit = 5;  // bits of the tree-code count
constexpr int kCBit = 9;  // bits of the character-code count
constexpr int kMaxSymbols = HufBlockWriter::kNC;
constexpr int kMaxNodes = 2 * kMaxSymbols;
constexpr uint32_t kGroupBytes = 1 + 8 * 3;  // a flag byte and eight matches

// A min-heap of tree nodes ordered by frequency, then by node index; no two
// entries compare equal, so the order in which nodes leave it is fixed.
class NodeHeap {
 public:
  struct Node {
    uint64_t f;
    int index;
  };
  void push(Node n) {
    size_t i = size_++;
    while (i > 0) {
      size_t up = (i - 1) / 2;
      if (!less(n, a_[up])) break;
      a_[i] = a_[up];
      i = up;
    }
    a_[i] = n;
  }
  Node pop() {
    Node top = a_[0];
    Node last = a_[--size_];
    size_t i = 0;
    for (;;) {
      size_t c = 2 * i + 1;
      if (c >= size_) break;
      if (c + 1 < size_ && less(a_[c + 1], a_[c])) ++c;
      if (!less(a_[c], last)) break;
      a_[i] = a_[c];
      i = c;
    }
    if (size_ > 0) a_[i] = last;
    return top;
  }
  size_t size() const { return size_; }

 private:
  static bool less(const Node& a, const Node& b) { return a.f != b.f ? a.f < b.f : a.index < b.index; }
  Node a_[kMaxSymbols];
  size_t size_ = 0;
};

// Code lengths limited to 16 bits for the `n` (at most 510) symbols of
// `freq`; symbols with a frequency of 0 get length 0.  Returns the number of
// symbols in use.
int make_lengths(const uint32_t* freq, int n, uint8_t* len) {
  std::fill_n(len, n, 0);
  NodeHeap heap;
  int16_t parent[kMaxNodes];
  std::fill_n(parent, 2 * n, static_cast<int16_t>(-1));
  int used = 0;
  for (int i = 0; i < n; ++i)
    if (freq[i]) {
      heap.push({freq[i], i});
      ++used;
    }
  if (used < 2) return used;
  int next = n;
  while (heap.size() > 1) {
    NodeHeap::Node a = heap.pop();
    NodeHeap::Node b = heap.pop();
    parent[a.index] = parent[b.index] = static_cast<int16_t>(next);
    heap.push({a.f + b.f, next});
    ++next;
  }
  // Depth of each node: a parent is always created after its children.
  int depth[kMaxNodes] = {};
  for (int i = next - 2; i >= 0; --i)
    if (parent[i] >= 0) depth[i] = depth[parent[i]] + 1;
  uint32_t count[17] = {};
  for (int i = 0; i < n; ++i)
    if (freq[i]) count[std::min(depth[i], 16)]++;
  // Fold any deeper codes into 16 bits and restore the Kraft sum.
  auto kraft = [&count] {
    uint64_t sum = 0;
    for (int l = 1; l <= 16; ++l) sum += static_cast<uint64_t>(count[l]) << (16 - l);
    return sum;
  };
  while (kraft() > (1u << 16)) {
    count[16]--;
    for (int l = 15; l >= 1; --l)
      if (count[l]) {
        count[l]--;
        count[l + 1] += 2;
        break;
      }
  }
  // Most frequent symbols get the shortest codes; equal frequencies keep the
  // symbol order.
  int order[kMaxSymbols];
  int k = 0;
  for (int i = 0; i < n; ++i)
    if (freq[i]) order[k++] = i;
  std::sort(order, order + k, [freq](int a, int b) { return freq[a] != freq[b] ? freq[a] > freq[b] : a < b; });
  k = 0;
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

// The one symbol of a table in use (0 when none is).
int only_symbol(const uint32_t* freq, int n) {
  int only = 0;
  for (int i = 0; i < n; ++i)
    if (freq[i]) only = i;
  return only;
}

}  // namespace

void HufBlockWriter::start(const BlockFormat& format, uint8_t* items, uint32_t items_size, uint32_t budget, Output* out,
                           uint8_t* outbuf, uint32_t outbuf_size, uint64_t limit) {
  format_ = format;
  max_items_ = format.max_items;
  items_ = items;
  // A flag byte and eight matches always fit behind the budget.
  budget_ = items_size > kGroupBytes ? std::min(budget, items_size - kGroupBytes) : 0;
  out_ = out;
  outbuf_ = outbuf;
  outbuf_size_ = outbuf_size;
  limit_ = limit;
  outlen_ = 0;
  out_bytes_ = 0;
  written_ = 0;
  overflow_ = false;
  error_ = kOk;
  bitbuf_ = 0;
  bitcount_ = 0;
  std::memset(t_freq_, 0, sizeof t_freq_);
  clear_block();
}

void HufBlockWriter::clear_block() {
  pos_ = 0;
  flag_pos_ = 0;
  count_ = 0;
  mask_ = 1;
  std::memset(c_freq_, 0, sizeof c_freq_);
  std::memset(p_freq_, 0, sizeof p_freq_);
}

void HufBlockWriter::flush_out() {
  if (outlen_ != 0 && error_ == kOk) {
    int32_t rc = out_->write(outbuf_, outlen_);
    if (rc < 0) {
      error_ = format_.write_failure != 0 ? format_.write_failure : rc;
    } else {
      written_ += outlen_;
    }
  }
  outlen_ = 0;
}

template <class Emit>
void HufBlockWriter::for_each_c_len_code(int n, Emit emit) const {
  int i = 0;
  while (i < n) {
    int k = c_len_[i++];
    if (k != 0) {
      emit(k + 2, 0, 0u);
      continue;
    }
    int count = 1;
    while (i < n && c_len_[i] == 0) {
      ++i;
      ++count;
    }
    if (count <= 2) {
      for (int j = 0; j < count; ++j) emit(0, 0, 0u);
    } else if (count <= 18) {
      emit(1, 4, static_cast<uint32_t>(count - 3));
    } else if (count == 19) {
      emit(0, 0, 0u);
      emit(1, 4, 15u);
    } else {
      emit(2, kCBit, static_cast<uint32_t>(count - 20));
    }
  }
}

void HufBlockWriter::count_t_freq(int n) {
  std::memset(t_freq_, 0, sizeof t_freq_);
  for_each_c_len_code(n, [this](int code, int, uint32_t) { t_freq_[code]++; });
}

void HufBlockWriter::write_pt_len(const uint8_t* len, int n, int nbit, int special) {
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

void HufBlockWriter::write_c_len(int n) {
  while (n > 0 && c_len_[n - 1] == 0) --n;
  putbits(kCBit, static_cast<uint32_t>(n));
  for_each_c_len_code(n, [this](int code, int bits, uint32_t value) {
    put_tcode(code);
    if (bits) putbits(bits, value);
  });
}

void HufBlockWriter::send_block() {
  const uint32_t count = count_;
  if ((count == 0 && !format_.send_empty) || overflow_ || error_ != kOk) {
    clear_block();
    return;
  }
  putbits(16, count);
  int c_used = make_lengths(c_freq_, kNC, c_len_);
  if (c_used <= 1) {
    int only = only_symbol(c_freq_, kNC);
    std::fill_n(c_len_, kNC, 0);
    putbits(kTBit, 0);
    putbits(kTBit, 0);
    putbits(kCBit, 0);
    putbits(kCBit, static_cast<uint32_t>(only));
  } else {
    make_codes(c_len_, kNC, c_code_);
    count_t_freq(kNC);
    int t_used = make_lengths(t_freq_, kNT, t_len_);
    if (t_used <= 1) {
      int only = only_symbol(t_freq_, kNT);
      std::fill_n(t_len_, kNT, 0);
      putbits(kTBit, 0);
      putbits(kTBit, static_cast<uint32_t>(only));
    } else {
      make_codes(t_len_, kNT, t_code_);
      write_pt_len(t_len_, kNT, kTBit, 3);
    }
    write_c_len(kNC);
  }
  const int np = format_.np;
  int p_used = make_lengths(p_freq_, np, p_len_);
  if (p_used <= 1) {
    int only = only_symbol(p_freq_, np);
    std::fill_n(p_len_, np, 0);
    putbits(format_.pbit, 0);
    putbits(format_.pbit, static_cast<uint32_t>(only));
  } else {
    make_codes(p_len_, np, p_code_);
    write_pt_len(p_len_, np, format_.pbit, -1);
  }
  // The items, read back from the block buffer.
  uint32_t at = 0;
  uint8_t flags = 0, mask = 1;
  for (uint32_t i = 0; i < count && !overflow_; ++i) {
    mask = static_cast<uint8_t>(mask >> 1);
    if (mask == 0) {
      mask = 0x80;
      flags = items_[at++];
    }
    if ((flags & mask) == 0) {
      uint8_t c = items_[at++];
      if (c_len_[c]) putbits(c_len_[c], c_code_[c]);
      continue;
    }
    int c = 256 + items_[at];
    uint32_t p = items_[at + 1] | static_cast<uint32_t>(items_[at + 2]) << 8;
    at += 3;
    if (c_len_[c]) putbits(c_len_[c], c_code_[c]);
    int b = bit_length(p);
    if (p_len_[b]) putbits(p_len_[b], p_code_[b]);
    if (b > 1) putbits(b - 1, p);
  }
  clear_block();
}

void HufBlockWriter::finish() {
  if (error_ == kOk && !overflow_) {
    send_block();
    putbits(7, 0);
  }
  if (error_ == kOk) flush_out();
}

}  // namespace vx::lzh
