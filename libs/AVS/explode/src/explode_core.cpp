#include "vx/explode_core.h"

#include <cstring>
#include <memory>

namespace vx::explode {

namespace {

// Canonical code over the stored bit lengths, decoded bit by bit.  The
// implode trees are these codes with every bit inverted.
struct Tree {
  uint16_t count[17] = {};
  uint16_t symbol[256] = {};
};

// Reads a stored tree of n codes and builds it; false on malformed data.
bool read_tree(codec::ByteReader& in, unsigned n, Tree& t) {
  uint8_t lens[256];
  uint8_t b;
  in.next(&b);
  unsigned runs = b + 1u, k = 0;
  while (runs--) {
    if (!in.next(&b)) return false;
    unsigned len = (b & 0x0f) + 1u, cnt = (b >> 4) + 1u;
    if (k + cnt > n) return false;
    while (cnt--) lens[k++] = static_cast<uint8_t>(len);
  }
  if (k != n) return false;
  for (unsigned s = 0; s < n; ++s) t.count[lens[s]]++;
  int left = 1;
  for (unsigned len = 1; len <= 16; ++len) {
    left <<= 1;
    left -= t.count[len];
    if (left < 0) return false;  // over-subscribed
  }
  if (left != 0) return false;  // incomplete
  uint16_t offs[18];
  offs[1] = 0;
  for (unsigned len = 1; len <= 16; ++len) offs[len + 1] = static_cast<uint16_t>(offs[len] + t.count[len]);
  for (unsigned s = 0; s < n; ++s) t.symbol[offs[lens[s]]++] = static_cast<uint16_t>(s);
  return true;
}

int decode_sym(codec::BitReader& br, const Tree& t) {
  int code = 0, first = 0, index = 0;
  for (unsigned len = 1; len <= 16; ++len) {
    code |= static_cast<int>(br.bits(1) ^ 1u);
    int count = t.count[len];
    if (code - first < count) return t.symbol[index + (code - first)];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return -1;
}

constexpr uint32_t kWindow = 32768;
constexpr unsigned kSlack = 4;  // bytes made up past the input's end before giving up

}  // namespace

Result decode(codec::Source& src, codec::Sink& dst, uint64_t amount, uint32_t flags) {
  Result res;
  res.rc = codec::kUnsupported;
  if (amount == 0) return res;
  auto trees = std::make_unique<Tree[]>(3);
  codec::ByteReader bytes(src);
  const bool lit = flags & kFlagLiteralTree;
  if (lit && !read_tree(bytes, 256, trees[0])) return res;
  if (!read_tree(bytes, 64, trees[1]) || !read_tree(bytes, 64, trees[2])) return res;
  if (bytes.last_result() < 0) return res;
  const Tree& lt = trees[0];
  const Tree& lent = trees[1];
  const Tree& distt = trees[2];
  const unsigned low_bits = (flags & kFlag8kDictionary) ? 7 : 6;
  const unsigned min_len = lit ? 3 : 2;

  std::unique_ptr<uint8_t[]> window(new (std::nothrow) uint8_t[kWindow]);
  if (!window) {
    res.rc = codec::kNoMemory;
    return res;
  }
  std::memset(window.get(), 0, kWindow);  // bytes before the output read as zeros
  codec::BitReader br(bytes);
  uint32_t w = 0;
  uint64_t left = amount;
  auto flush = [&](uint32_t n) -> bool {
    if (n == 0) return true;
    if (dst.write(window.get(), n) < 0) return false;
    res.produced += n;
    return true;
  };
  // Corrupt or missing data: what was decoded is written out all the same,
  // so that a damaged entry keeps it; the result stays a failure.
  auto corrupt = [&]() -> Result {
    flush(w);
    return res;
  };
  while (left > 0) {
    if (br.past_end() > kSlack || bytes.last_result() < 0) return corrupt();
    if (br.bits(1)) {
      int c;
      if (lit) {
        c = decode_sym(br, lt);
        if (c < 0) return corrupt();
      } else {
        c = static_cast<int>(br.bits(8));
      }
      window[w++] = static_cast<uint8_t>(c);
      --left;
      if (w == kWindow) {
        if (!flush(w)) return res;
        w = 0;
      }
      continue;
    }
    uint32_t dist = br.bits(low_bits);
    int dc = decode_sym(br, distt);
    if (dc < 0) return corrupt();
    dist += (static_cast<uint32_t>(dc) << low_bits) + 1;
    int lc = decode_sym(br, lent);
    if (lc < 0) return corrupt();
    uint64_t len = static_cast<uint32_t>(lc) + min_len;
    if (lc == 63) len += br.bits(8);
    if (len > left) len = left;  // clip the last match at the declared size
    left -= len;
    uint32_t from = (w - dist) & (kWindow - 1);
    while (len--) {
      window[w++] = window[from++];
      from &= kWindow - 1;
      if (w == kWindow) {
        if (!flush(w)) return res;
        w = 0;
      }
    }
  }
  if (br.past_end() > kSlack) return corrupt();
  if (!flush(w)) return res;
  res.rc = res.produced ? codec::kOk : codec::kUnsupported;
  return res;
}

}  // namespace vx::explode
