// The match copy of the decoders against the copy it stands for, one byte
// at a time front to back: every distance that repeats bytes (1 to 20 and
// some larger), a source that is the target, sources ahead of it, lengths
// around the word and piece sizes; nothing past the match's end may change.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vx/match_copy.h"

namespace {

TEST(MatchCopy, AsOneByteAtATime) {
  std::vector<int64_t> shifts;  // to - from
  for (int64_t d = 1; d <= 20; ++d) shifts.push_back(d);
  for (int64_t d : {31, 32, 33, 64, 100, 300, 1500, 0, -1, -3, -8, -9, -100}) shifts.push_back(d);
  std::vector<uint32_t> lengths;
  for (uint32_t n = 0; n <= 40; ++n) lengths.push_back(n);
  for (uint32_t n : {63u, 64u, 65u, 100u, 257u, 258u, 1000u}) lengths.push_back(n);
  using Copy = void (*)(uint8_t*, const uint8_t*, uint32_t);
  const Copy copies[] = {&vx::copy_match, &vx::copy_match_words};
  int checked = 0;
  for (Copy copy : copies) {
    for (int64_t shift : shifts) {
      for (uint32_t length : lengths) {
        std::vector<uint8_t> window(4096);
        for (size_t i = 0; i < window.size(); ++i) window[i] = static_cast<uint8_t>(i * 131 + i / 7);
        std::vector<uint8_t> want = window;
        const size_t to = 1600;
        const size_t from = static_cast<size_t>(static_cast<int64_t>(to) - shift);
        for (uint32_t i = 0; i < length; ++i) want[to + i] = want[from + i];
        copy(window.data() + to, window.data() + from, length);
        ASSERT_EQ(window, want) << "shift " << shift << ", length " << length << ", copy " << (copy == copies[1]);
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 2 * 33 * 48);
}

}  // namespace
