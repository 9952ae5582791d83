// The padding check that the LZH and ARJ readers run over the bytes after an
// archive's end: zero and 0x1A bytes in any mix are padding, any other byte
// is not, wherever it stands, and a tail that cannot be read whole is not
// taken for padding.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vx/padding.h"
#include "vxtest/counting_source.h"

namespace {

using namespace vx::codec;
using vxtest::CountingSource;

// Zero and 0x1A bytes mixed, `n` of them.
std::vector<uint8_t> padding(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i % 3 == 1 ? kDosEndOfFile : 0;
  return v;
}

// Every byte value at the first, the last and middle places of buffers that
// end inside a block of the check, on its boundary and after it.
TEST(Padding, EveryByteOtherThanZeroAnd1AIsFoundWhereverItStands) {
  EXPECT_TRUE(all_padding(nullptr, 0));
  for (const size_t n : {size_t{1}, size_t{63}, size_t{255}, size_t{256}, size_t{257}, size_t{1000}}) {
    const auto clean = padding(n);
    EXPECT_TRUE(all_padding(clean.data(), n)) << n;
    for (const size_t at : {size_t{0}, n / 2, size_t{255}, size_t{256}, n - 1}) {
      if (at >= n) continue;
      for (unsigned v = 0; v < 256; ++v) {
        auto b = clean;
        b[at] = static_cast<uint8_t>(v);
        EXPECT_EQ(all_padding(b.data(), n), v == 0 || v == kDosEndOfFile) << n << " " << at << " " << v;
      }
    }
  }
}

// The tail from `from` to `size` of a source: the verdict, and a read that
// fails or ends short of `size` leaves it unconfirmed.
TEST(Padding, ATailIsPaddingOnlyWhenEveryByteOfItIsReadAndIsPadding) {
  constexpr size_t kHead = 1000;
  const size_t tail = 3 * size_t{kPaddingPiece} + 5;
  struct Case {
    const char* label;
    size_t other_at;  // in the tail; SIZE_MAX for none
    uint64_t extra;   // what `size` claims beyond the bytes
    uint32_t fail_from;
    bool padding;
  } const cases[] = {
      {"padding to the end", SIZE_MAX, 0, UINT32_MAX, true},
      {"another byte first", 0, 0, UINT32_MAX, false},
      {"another byte at the end of the first piece", kPaddingPiece - 1, 0, UINT32_MAX, false},
      {"another byte at the start of the second piece", kPaddingPiece, 0, UINT32_MAX, false},
      {"another byte last", tail - 1, 0, UINT32_MAX, false},
      {"a tail that ends short of its size", SIZE_MAX, 1, UINT32_MAX, false},
      {"a read that fails", SIZE_MAX, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> bytes(kHead, 'A');
    const auto t = padding(tail);
    bytes.insert(bytes.end(), t.begin(), t.end());
    if (c.other_at != SIZE_MAX) bytes[kHead + c.other_at] = 'X';
    CountingSource src(bytes);
    src.fail_from = c.fail_from;
    bool is_padding = !c.padding;
    EXPECT_EQ(padding_to_end(src, kHead, bytes.size() + c.extra, nullptr, &is_padding), vx::result::kOk);
    EXPECT_EQ(is_padding, c.padding);
  }
  // No tail: padding, and nothing read.
  CountingSource src(std::vector<uint8_t>(10, 'A'));
  bool is_padding = false;
  EXPECT_EQ(padding_to_end(src, 10, 10, nullptr, &is_padding), vx::result::kOk);
  EXPECT_TRUE(is_padding);
  EXPECT_EQ(src.reads, 0u);
}

// A long tail is read a piece at a time, and the progress callback is asked
// once for every 1 MiB: a stop ends the work there.
TEST(Padding, ALongTailIsReadInPiecesThatAskTheProgressCallback) {
  const size_t tail = size_t{4} << 20;
  CountingSource src(padding(tail));
  int asked = 0;
  bool is_padding = false;
  EXPECT_EQ(padding_to_end(
                src, 0, tail, [&] { return ++asked, vx::result::kOk; }, &is_padding),
            vx::result::kOk);
  EXPECT_TRUE(is_padding);
  EXPECT_EQ(asked, 4);
  EXPECT_EQ(src.reads, tail / kPaddingPiece);
  asked = 0;
  src.reads = 0;
  EXPECT_EQ(padding_to_end(
                src, 0, tail, [&] { return ++asked > 1 ? vx::result::kStop : vx::result::kOk; }, &is_padding),
            vx::result::kStop);
  EXPECT_FALSE(is_padding);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(src.reads, 2 * kPaddingPiecesPerTick - 1);
}

}  // namespace
