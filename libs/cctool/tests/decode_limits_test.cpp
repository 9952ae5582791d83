// Hostile input for the decoder: every case must give the empty result
// without a large allocation.  This program replaces the global allocation
// functions to record the largest single request.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "cctool/serialization/stldt_container_impl.h"
#include "golden.h"
#include "vxtest/counting_new.h"

namespace {

using namespace cctool::Serialization;
using Bytes = std::vector<unsigned char>;
namespace St = StlDTree;
// Nesting limit in levels, with the root counted as level 1.
constexpr uint32_t kCap = St::detail::kMaxNestingDepth;

// Decodes with the allocation record reset, and returns the largest request.
size_t DecodeAndMeasure(const Bytes& b, bool& ok) {
  // The caller has already built the input, so its own buffers do not count towards the record.
  vxtest::allocations::largest = 0;
  auto c = St::CreateContainer(b.data(), static_cast<unsigned>(b.size()));
  ok = static_cast<bool>(c);
  return vxtest::allocations::largest.load();
}

Bytes U32(uint32_t v) {
  // Big-endian, each cast keeping the low eight bits: 14 becomes 00 00 00 0E.
  return {Bytes::value_type(v >> 24), Bytes::value_type(v >> 16), Bytes::value_type(v >> 8), Bytes::value_type(v)};
}
Bytes U64(uint64_t v) { return Concat({U32(static_cast<uint32_t>(v >> 32)), U32(static_cast<uint32_t>(v))}); }

// A root holding a container nested `depth` levels deep (root = level 1),
// the innermost empty.
Bytes NestedContainers(uint32_t depth) {
  Bytes out;
  out.reserve(depth * 16);
  // Each pass writes 16 bytes: a count of one, a tag and kind 14 (container). The zero count after
  // the loop is the body of the innermost container, so depth 3 gives 2 * 16 + 8 = 40 bytes, and
  // depth 1 is just an empty root.
  for (uint32_t i = 1; i < depth; ++i) {
    Bytes level = Concat({U64(1), U32(i), U32(14)});
    out.insert(out.end(), level.begin(), level.end());
  }
  Bytes last = U64(0);
  out.insert(out.end(), last.begin(), last.end());
  return out;
}

// A root holding arrays nested so that `depth` levels exist in all.
Bytes NestedArrays(uint32_t depth) {
  // Only the root's entry has a tag; array elements start directly with their kind. The root and
  // its first array are already two levels, so depth must be at least 2: depth 2 skips the loop,
  // and depth 3 runs it once.
  Bytes out = Concat({U64(1), U32(1), U32(13)});
  for (uint32_t i = 2; i < depth; ++i) {
    Bytes level = Concat({U64(1), U32(13)});
    out.insert(out.end(), level.begin(), level.end());
  }
  Bytes last = U64(0);
  out.insert(out.end(), last.begin(), last.end());
  return out;
}

// Mixes fixed-width values, counted values and nesting, so that cutting the bytes at different
// points interrupts different readers.
Bytes RichEncoding() {
  auto c = St::CreateContainer();
  c->Set(Tag(1, L""), 'A');
  c->Set(Tag(2, L""), static_cast<unsigned short>(0x1234));
  c->Set(Tag(3, L""), -2);
  c->Set(Tag(4, L""), 0x0102030405060708ULL);
  c->Set(Tag(5, L""), std::string("abc"));
  c->Set(Tag(6, L""), std::wstring(L"xy"));
  c->Set(Tag(7, L""), true);
  c->Set(Tag(8, L""), Bytes{1, 2, 3});
  // Both slots must be filled below, since encoding an array with an unset slot throws.
  auto a = c->CreateArray(Tag(9, L""), 2);
  a->Set(0, static_cast<short>(5));
  a->CreateContainer(1)->Set(Tag(1, L""), 1u);
  c->Set(Tag(0xFF00, L""), version_t{1, 1});
  Bytes out;
  c->GetBinary(out, false);
  return out;
}

TEST(DecodeLimitsTest, EveryStrictPrefixIsRejected) {
  const Bytes full = RichEncoding();
  bool ok = false;
  DecodeAndMeasure(full, ok);
  // If the whole encoding did not decode, the rejected prefixes would prove nothing.
  ASSERT_TRUE(ok);
  // Stops one byte short of the full length, because the complete input is valid.
  for (size_t n = 0; n < full.size(); ++n) {
    Bytes prefix(full.begin(), full.begin() + static_cast<long>(n));
    size_t largest = DecodeAndMeasure(prefix, ok);
    EXPECT_FALSE(ok) << "prefix of " << n << " bytes";
    EXPECT_LT(largest, 4096u);
  }
  // A null pointer with a nonzero length must be refused, not read.
  EXPECT_FALSE(St::CreateContainer(nullptr, 8));
}

TEST(DecodeLimitsTest, HostileInputGivesEmptyResultWithoutLargeAllocation) {
  const Bytes root1 = U64(1);
  // Filler that keeps most cases from failing merely because the input ends. Its size also sets
  // the boundaries: a string count of 65 is one byte too many, and a wide string count of 17 needs
  // 68 bytes at four per character.
  const Bytes ones(64, 0x01);
  // Some counts are picked to expose truncation to 32 bits: 2^32 would turn into 0 and pass as an
  // empty root, and 2^32 + 1 would turn into a one-character string. The 100000-level inputs would
  // strain the stack of a decoder that recursed without a depth limit.
  struct Case {
    const char* name;
    Bytes input;
  } const cases[] = {
      {"kind 0 at the root", Concat({root1, U32(1), U32(0), ones})},
      {"kind 15 at the root", Concat({root1, U32(1), U32(15), ones})},
      {"kind 0xFFFFFFFF at the root", Concat({root1, U32(1), U32(0xFFFFFFFFu), ones})},
      {"kind 15 in an array", Concat({root1, U32(1), U32(13), U64(2), U32(5), U32(7), U32(15), ones})},
      {"kind 0 in a nested container", Concat({root1, U32(1), U32(14), U64(1), U32(2), U32(0), ones})},
      {"root count 2^64-1", Concat({U64(~0ULL), U32(1), U32(2), Bytes{7}})},
      {"root count 2^32", Concat({U64(1ULL << 32), U32(1), U32(2), Bytes{7}})},
      {"root count one more than entries", Concat({U64(2), U32(1), U32(2), Bytes{7}})},
      {"nested container count 2^64-1", Concat({root1, U32(1), U32(14), U64(~0ULL), ones})},
      {"array count 2^64-1", Concat({root1, U32(1), U32(13), U64(~0ULL), ones})},
      {"array count 2^24", Concat({root1, U32(1), U32(13), U64(1ULL << 24), ones})},
      {"wide string count 2^24", Concat({root1, U32(1), U32(10), U64(1ULL << 24), ones})},
      {"array count larger than its elements",
       Concat({root1, U32(1), U32(13), U64(3), U32(2), Bytes{1}, U32(2), Bytes{2}})},
      {"string count 2^64-1", Concat({root1, U32(1), U32(9), U64(~0ULL), ones})},
      {"string count 2^32 + 1", Concat({root1, U32(1), U32(9), U64((1ULL << 32) + 1), ones})},
      {"string count one past the data", Concat({root1, U32(1), U32(9), U64(65), ones})},
      {"wide string count 2^64-1", Concat({root1, U32(1), U32(10), U64(~0ULL), ones})},
      {"wide string count past the data", Concat({root1, U32(1), U32(10), U64(17), ones})},
      {"byte vector length 0xFFFFFFFF", Concat({root1, U32(1), U32(12), U64(0xFFFFFFFFULL), ones})},
      {"byte vector length one past the data", Concat({root1, U32(1), U32(12), U64(65), ones})},
      {"100000 nested containers", NestedContainers(100000)},
      {"100000 nested arrays", NestedArrays(100000)},
      {"containers one level too deep", NestedContainers(kCap + 1)},
      {"arrays one level too deep", NestedArrays(kCap + 1)},
  };
  for (const auto& c : cases) {
    bool ok = true;
    size_t largest = DecodeAndMeasure(c.input, ok);
    EXPECT_FALSE(ok) << c.name;
    // Reserving 2^24 array slots would take at least 16 MiB even at one byte each, so trusting a
    // count before checking it breaks this bound.
    EXPECT_LT(largest, 64u * 1024) << c.name;
  }
}

TEST(DecodeLimitsTest, NestingUpToTheCapIsAccepted) {
  // Counterpart of the "one level too deep" cases: together they fix the limit at exactly kCap
  // levels.
  for (const Bytes& input : {NestedContainers(kCap), NestedArrays(kCap)}) {
    bool ok = false;
    DecodeAndMeasure(input, ok);
    EXPECT_TRUE(ok);
  }
}

// Counts are bounded by the bytes that remain, and a count that exactly
// matches the data is still read in full.
TEST(DecodeLimitsTest, ExactCountsDecode) {
  bool ok = false;
  DecodeAndMeasure(Concat({U64(1), U32(1), U32(12), U64(64), Bytes(64, 7)}), ok);
  EXPECT_TRUE(ok);
  // Two characters of four bytes each, so the count of 2 uses up the remaining 8 bytes exactly.
  DecodeAndMeasure(Concat({U64(1), U32(1), U32(10), U64(2), U32(0x41), U32(0x1F600)}), ok);
  EXPECT_TRUE(ok);
  // Each element here is five bytes, a kind and a single value byte. A bound on the count that
  // assumed larger elements would wrongly reject this array.
  DecodeAndMeasure(Concat({U64(1), U32(1), U32(13), U64(2), U32(2), Bytes{1}, U32(11), Bytes{0}}), ok);
  EXPECT_TRUE(ok);
}

}  // namespace
