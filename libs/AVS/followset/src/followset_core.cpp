#include "vx/followset_core.h"

#include <cstring>
#include <memory>

namespace vx::followset {

namespace {

constexpr uint32_t kWindow = 16384;
constexpr unsigned kSlack = 4;

// B(n): bits needed to index a set of n followers, that is to write n - 1
// (1 for 1 and 2, 2 for 3-4, 3 for 5-8, ... 6 for 33-64).
unsigned bits_for(unsigned n) {
  unsigned b = 0;
  while ((1u << b) < n) ++b;
  return b ? b : 1;
}

}  // namespace

Result decode(codec::Source& src, codec::Sink& dst, uint64_t amount, unsigned method,
              const std::function<int32_t()>& progress) {
  Result res;
  res.rc = codec::kUnsupported;
  if (method < 2 || method > 5) return res;
  const unsigned f = method - 1;
  const unsigned len_mask = 0xFFu >> f;
  const unsigned shift = 8 - f;
  const unsigned dist_mask = (1u << f) - 1;

  struct Work {
    uint8_t window[kWindow];
    uint8_t sets[256][64];
    uint8_t set_len[256];
  };
  auto wk = std::unique_ptr<Work>(new (std::nothrow) Work);
  if (!wk) {
    res.rc = codec::kNoMemory;
    return res;
  }
  std::memset(wk->window, 0, kWindow);  // bytes before the output read as zeros
  codec::ByteReader bytes(src);
  codec::BitReader br(bytes);
  for (int x = 255; x >= 0; --x) {
    unsigned n = br.bits(6);
    wk->set_len[x] = static_cast<uint8_t>(n);
    for (unsigned i = 0; i < n; ++i) wk->sets[x][i] = static_cast<uint8_t>(br.bits(8));
  }
  if (br.past_end() || bytes.last_result() < 0) return res;

  uint32_t w = 0;
  uint64_t left = amount;
  unsigned writes = 0;
  unsigned state = 0, L = 0, V = 0;
  uint8_t last = 0;
  auto put = [&](uint8_t c) -> int {  // 1 ok, 0 write failed
    wk->window[w++] = c;
    --left;
    if (w == kWindow) {
      if (dst.write(wk->window, kWindow) < 0) return 0;
      res.produced += kWindow;
      w = 0;
    }
    return 1;
  };
  // Corrupt or missing data: what was decoded is written out all the same,
  // so that a damaged entry keeps it; the result stays a failure.
  auto corrupt = [&]() -> Result {
    if (w && dst.write(wk->window, w) >= 0) res.produced += w;
    return res;
  };
  while (left > 0) {
    if (br.past_end() > kSlack || bytes.last_result() < 0) return corrupt();
    unsigned c;
    unsigned n = wk->set_len[last];
    if (n == 0 || br.bits(1)) {
      c = br.bits(8);
    } else {
      unsigned idx = br.bits(bits_for(n));
      if (idx >= n) return corrupt();  // index past the set
      c = wk->sets[last][idx];
    }
    last = static_cast<uint8_t>(c);
    switch (state) {
      case 0:
        if (c != 144) {
          bool full = w + 1 == kWindow;
          if (!put(static_cast<uint8_t>(c))) return res;
          if (full && ++writes > 257) {
            writes = 0;
            if (progress && progress() == codec::kStop) {
              res.rc = codec::kStop;
              return res;
            }
          }
        } else {
          state = 1;
        }
        break;
      case 1:
        if (c == 0) {
          if (!put(144)) return res;
          state = 0;
        } else {
          V = c;
          L = V & len_mask;
          state = L == len_mask ? 2 : 3;
        }
        break;
      case 2:
        L += c;
        state = 3;
        break;
      default: {
        uint64_t len = L + 3;
        uint32_t dist = ((V >> shift) & dist_mask) * 256 + c + 1;
        if (len > left) len = left;  // clip the last match at the declared size
        uint32_t from = (w - dist) & (kWindow - 1);
        while (len--) {
          uint8_t b = wk->window[from];
          from = (from + 1) & (kWindow - 1);
          if (!put(b)) return res;
        }
        state = 0;
        break;
      }
    }
  }
  if (w) {
    if (dst.write(wk->window, w) < 0) return res;
    res.produced += w;
  }
  res.rc = codec::kOk;
  return res;
}

}  // namespace vx::followset
