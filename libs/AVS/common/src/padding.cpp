#include "vx/padding.h"

#include <algorithm>
#include <memory>
#include <new>

namespace vx::codec {

namespace {

// Bytes looked at together: every byte of a block is tested and the answers
// are folded into one, with no exit inside the block.
constexpr size_t kBlock = 256;

// Whether the kBlock bytes at `p` are all padding.
//
// Entry: `p` points at kBlock readable bytes.  Exit: 1 when each of them is
// 0 or 0x1A, else 0.  The loop has a fixed count, no branch and no early
// exit, so the compiler makes it two vector compares, an OR and an AND per
// vector of bytes (16 at a time with SSE2, under one instruction a byte),
// and the caller tests the folded answer once per block.
inline uint8_t block_is_padding(const uint8_t* p) {
  uint8_t ok = 1;
  for (size_t i = 0; i < kBlock; ++i) ok &= static_cast<uint8_t>((p[i] == 0) | (p[i] == kDosEndOfFile));
  return ok;
}

}  // namespace

bool all_padding(const uint8_t* p, size_t n) {
  // Whole blocks first; a block that holds another byte ends the walk
  // there, so a tail that is not padding costs at most one block past it.
  size_t i = 0;
  for (; n - i >= kBlock; i += kBlock)
    if (!block_is_padding(p + i)) return false;
  for (; i < n; ++i)
    if (p[i] != 0 && p[i] != kDosEndOfFile) return false;
  return true;
}

int32_t padding_to_end(RandomSource& src, uint64_t from, uint64_t size, const std::function<int32_t()>& progress,
                       bool* padding) {
  *padding = false;
  if (from >= size) {
    *padding = true;
    return kOk;
  }
  std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[kPaddingPiece]);
  if (!piece) return kNoMemory;
  for (uint32_t n = 0; from < size; ++n) {
    if (n % kPaddingPiecesPerTick == kPaddingPiecesPerTick - 1 && progress) {
      const int32_t p = progress();
      if (p == kStop || p < 0) return kStop;
    }
    uint32_t got = 0;
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kPaddingPiece, size - from));
    if (src.read_at(from, piece.get(), want, &got) < 0 || got == 0) return kOk;
    got = std::min(got, want);
    if (!all_padding(piece.get(), got)) return kOk;
    from += got;
  }
  *padding = true;
  return kOk;
}

}  // namespace vx::codec
