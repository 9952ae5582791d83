// The padding that may follow an archive's end: zero bytes and 0x1A bytes
// (the end-of-file byte of MS-DOS copies) in any mix, as XMODEM transfers
// and DOS copies leave them.  The LZH and ARJ readers take such bytes after
// the end of an archive as no part of it; any other byte there is damage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "vx/codecio.h"

namespace vx::codec {

inline constexpr uint8_t kDosEndOfFile = 0x1A;

// Whether every one of the `n` bytes at `p` is padding (true for none).
bool all_padding(const uint8_t* p, size_t n);

// Bytes of the tail read at a time, and the pieces read between two
// questions to the progress callback (1 MiB).
inline constexpr uint32_t kPaddingPiece = 64 * 1024;
inline constexpr uint32_t kPaddingPiecesPerTick = 16;

// Whether the bytes of `src` from `from` to `size` are all padding: *padding
// true when they are (also when there are none).  The tail is read in pieces
// of kPaddingPiece bytes (at least a CachedSource block, so that no cache
// copies them first); a read that fails or ends short of `size` leaves the
// tail unconfirmed, and so no padding.  `progress` is asked before every
// 16th piece; kStop, or any failure it answers, ends the work with kStop.
// Otherwise kOk, or kNoMemory with *padding false when the piece cannot be
// had.
int32_t padding_to_end(RandomSource& src, uint64_t from, uint64_t size, const std::function<int32_t()>& progress,
                       bool* padding);

}  // namespace vx::codec
