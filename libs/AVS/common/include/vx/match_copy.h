// The copy of an LZ77 match inside a decoder's window, for every decoder
// whose window is one flat array: the bytes come out exactly as a copy of
// one byte at a time, front to back, would leave them, and nothing is
// written past the match's end (the window's bytes that follow are history
// that later matches may still read).
//
// `to` is the match's place, `from` its source in the same array, both
// with `length` bytes inside the array.  A source at least eight bytes
// behind its target is copied by words: every byte read lies eight or more
// behind the one being written, so it is final.  A source closer behind
// makes bytes that repeat every `to - from`: they are copied in pieces
// that grow with what is written, each from bytes that are final already.
// A source ahead of the target is read before it is overwritten; a source
// that is the target (a distance of a whole window) changes nothing.
#pragma once

#include <cstdint>
#include <cstring>

namespace vx {

// Any match: short ones byte by byte (cheaper than a call), overlapping ones
// as described above.
inline void copy_match(uint8_t* to, const uint8_t* from, uint32_t length) {
  if (length <= 16) {
    for (uint32_t i = 0; i < length; ++i) to[i] = from[i];
    return;
  }
  if (from == to) return;  // every byte onto itself: nothing changes
  if (from > to || static_cast<uint32_t>(to - from) >= length) {
    std::memmove(to, from, length);
    return;
  }
  // The bytes repeat every `dist`; `done` stays a multiple of it, so
  // to[done ..] repeats from[0 ..], and from[0 .. dist + done) ends where
  // to[done] starts: each piece copies between ranges that do not overlap.
  const uint32_t dist = static_cast<uint32_t>(to - from);
  uint32_t done = 0;
  while (length - done > dist + done) {
    std::memcpy(to + done, from, dist + done);
    done += dist + done;
  }
  std::memcpy(to + done, from, length - done);
}

// The same for the hot loop of a decoder, for the many short matches: a
// target eight or more bytes after its source is copied by words, the last
// word taken again ending at the match's end (rewriting bytes with the
// values they already hold).  Shorter distances and sources ahead of the
// target go to copy_match.
[[gnu::always_inline]] inline void copy_match_words(uint8_t* to, const uint8_t* from, uint32_t length) {
  if (to - from < 8) return copy_match(to, from, length);
  if (length >= 8) {
    uint8_t* const last = to + length - 8;
    const uint8_t* const last_from = from + length - 8;
    while (to < last) {
      std::memcpy(to, from, 8);
      to += 8;
      from += 8;
    }
    std::memcpy(last, last_from, 8);
    return;
  }
  if (length >= 4) {  // two words of four, overlapping as above
    std::memcpy(to, from, 4);
    std::memcpy(to + length - 4, from + length - 4, 4);
    return;
  }
  for (uint32_t i = 0; i < length; ++i) to[i] = from[i];
}

}  // namespace vx
