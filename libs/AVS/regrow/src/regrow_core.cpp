/*
 * Expands shrunk data by reading codes of 9 to 13 bits and turning each into a string through a
 * table of parent links and final bytes. Each code after the first also defines an entry while
 * there is room: the previous string plus the first byte of the current one. Code 256 introduces a
 * control code that widens the codes or has partial_clear() free entries for reuse. Output
 * collects in a 4096-byte buffer and stops at the requested amount, even in the middle of a
 * string.
 */
#include "vx/regrow_core.h"

#include <memory>

namespace vx::regrow {

namespace {

constexpr unsigned kCodes = 8192;
// Has the mark bit of partial_clear() set too, so an entry must be tested for free before its mark
// is looked at.
constexpr uint16_t kFree = 0xFFFF;

struct Work {
  uint16_t parent[kCodes + 1];
  uint8_t value[kCodes];
  uint8_t stack[kCodes];
  uint8_t out[4096];
};

// Frees the strings that no other entry extends. With 257 built on 97, 258 on 257 and 259 on 258,
// only 259 is freed and next_free becomes 259.
void partial_clear(Work& wk, unsigned& next_free) {
  // Mark the codes in use, unmark every one that is a parent, free the rest.
  static constexpr uint16_t kMark = 0x8000;
  for (unsigned c = 257; c < next_free && c < kCodes; ++c)
    if (wk.parent[c] != kFree) wk.parent[c] |= kMark;
  for (unsigned c = 257; c < next_free && c < kCodes; ++c) {
    if (wk.parent[c] == kFree) continue;
    unsigned p = wk.parent[c] & ~kMark;
    if (p > 256 && p < kCodes && wk.parent[p] != kFree) wk.parent[p] &= static_cast<uint16_t>(~kMark);
  }
  for (unsigned c = 257; c < next_free && c < kCodes; ++c)
    if (wk.parent[c] != kFree && (wk.parent[c] & kMark)) wk.parent[c] = kFree;
  unsigned f = 257;
  while (f < kCodes && wk.parent[f] != kFree) ++f;
  next_free = f;
}

}  // namespace

Result decode(codec::Source& src, codec::Sink& dst, uint64_t amount, const std::function<int32_t()>& progress) {
  Result res;
  auto wk = std::unique_ptr<Work>(new (std::nothrow) Work);
  if (!wk) {
    res.rc = codec::kNoMemory;
    return res;
  }
  for (unsigned c = 0; c <= kCodes; ++c) wk->parent[c] = kFree;
  for (unsigned c = 0; c < 256; ++c) wk->value[c] = static_cast<uint8_t>(c);
  codec::ByteReader bytes(src);
  codec::BitReader br(bytes);
  unsigned size = 9, next_free = 257, pending = 0, ticks = 0;
  auto flush = [&]() -> bool {
    if (pending && dst.write(wk->out, pending) < 0) return false;
    res.produced += pending;
    pending = 0;
    return true;
  };
  // Corrupt data: what was decoded is written out all the same, so that a
  // damaged entry keeps it; the result stays a failure.
  auto corrupt = [&]() {
    flush();
    res.rc = codec::kUnsupported;
    res.corrupt = true;
    return res;
  };
  auto emit = [&](uint8_t b) -> int {  // 1 go on, 0 stop (amount reached), -1 failure
    wk->out[pending++] = b;
    if (pending == sizeof wk->out && !flush()) return -1;
    if (res.produced + pending >= amount) return 0;
    if (++ticks > 257) {
      ticks = 0;
      if (progress && progress() == codec::kStop) {
        res.rc = codec::kStop;
        return -1;
      }
    }
    return 1;
  };

  // Must come before the first emit(), which stores its byte before it compares with the amount.
  if (amount == 0) return res;
  unsigned p = br.bits(9);
  if (br.past_end() || bytes.last_result() < 0) {
    res.rc = bytes.last_result() < 0 ? bytes.last_result() : codec::kEndOfData;
    return res;
  }
  if (p >= 256) return corrupt();
  uint8_t last = static_cast<uint8_t>(p);
  int e = emit(last);
  if (e < 0) return res.rc == codec::kStop ? res : corrupt();
  while (e > 0) {
    unsigned code = br.bits(size);
    // Control codes may follow one another, and a new width applies at once: after 256 and 1 at 9
    // bits, the next code is read with 10.
    while (code == 256 && !br.past_end()) {
      unsigned sub = br.bits(size);
      if (sub == 1) {
        if (++size > 13) return corrupt();
      } else if (sub == 2) {
        partial_clear(*wk, next_free);
      }
      code = br.bits(size);
    }
    if (br.past_end()) break;  // the input ended: no further code
    if (bytes.last_result() < 0) {
      res.rc = bytes.last_result();
      return res;
    }
    // Expand onto the stack from its end downwards.
    unsigned sp = kCodes;
    unsigned c = code;
    if (c >= 257 && wk->parent[c] == kFree) {  // KwKwK: the code being defined now
      // If p stands for "ab", last is 'a' and the result is "aba"; the final byte goes on the
      // stack first because it fills downwards.
      wk->stack[--sp] = last;
      c = p;
    }
    while (c >= 257) {
      if (c >= kCodes || wk->parent[c] == kFree || sp == 0) return corrupt();
      // A clear can free the previous code p and make it next_free, so that the new entry becomes
      // its own parent.
      if (wk->parent[c] == c) return corrupt();
      wk->stack[--sp] = wk->value[c];
      c = wk->parent[c];
    }
    if (c == 256 || sp == 0) return corrupt();
    last = static_cast<uint8_t>(c);
    wk->stack[--sp] = last;
    for (unsigned i = sp; i < kCodes && e > 0; ++i) e = emit(wk->stack[i]);
    if (e < 0) return res.rc == codec::kStop ? res : corrupt();
    if (next_free < kCodes) {
      wk->parent[next_free] = static_cast<uint16_t>(p);
      wk->value[next_free] = last;
      // Steps over entries that survived a clear.
      while (++next_free < kCodes && wk->parent[next_free] != kFree) {
      }
    }
    p = code;
  }
  if (!flush()) return corrupt();
  res.rc = codec::kOk;
  return res;
}

}  // namespace vx::regrow
