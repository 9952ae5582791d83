/*
 * Checks the CRC-32 routines and the deflate packer, with zlib as an independent judge beside the
 * project's own inflater. Input comes from fixed seeds, so a failure repeats. The parameterised
 * cases pack a buffer, compare the reported size and CRC, then unpack the stream with both
 * decoders. The other tests fix the exact empty stream, the refusal of bad arguments, and how a
 * stop request or sink error ends a run.
 */
#include "vx/deflate_core.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "vx/crc32.h"
#include "vx/inflate_core.h"

namespace {

using vx::codec::MemorySource;
using vx::codec::VectorSink;

std::vector<uint8_t> sample(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = (rng() % 4) ? static_cast<uint8_t>("abcdefgh"[rng() % 8]) : static_cast<uint8_t>(rng());
  return v;
}

TEST(Crc32, KnownValuesAndChaining) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(vx::crc::crc32_bitwise(0, abc, 3), 0x352441C2u);
  // One call's result seeds the next: the CRC of "a" carried into "bc" must equal that of "abc".
  EXPECT_EQ(vx::crc::crc32_bitwise(vx::crc::crc32_bitwise(0, abc, 1), abc + 1, 2), 0x352441C2u);
  EXPECT_EQ(vx::crc::crc32(0, abc, 3), 0x352441C2u);
  auto d = sample(100003, 4);
  uint32_t z = crc32(0, d.data(), static_cast<uInt>(d.size()));
  EXPECT_EQ(vx::crc::crc32(0, d.data(), d.size()), z);
  EXPECT_EQ(vx::crc::crc32_bitwise(0, d.data(), d.size()), z);
  uint32_t chained = vx::crc::crc32(vx::crc::crc32(0, d.data(), 12345), d.data() + 12345, d.size() - 12345);
  EXPECT_EQ(chained, z);
  // The raw update leaves both inversions to the caller, hence the all-ones start and the final
  // complement.
  EXPECT_EQ(~vx::crc::crc32_update_raw(0xFFFFFFFFu, d.data(), d.size()), z);
}

// A negative wbits asks for a raw stream and a positive one for a zlib wrapper, as in zlib itself.
struct PackCase {
  size_t size;
  int wbits;
};

class Packer : public ::testing::TestWithParam<PackCase> {};

TEST_P(Packer, OutputInflatesWithZlibAndOurs) {
  auto data = sample(GetParam().size, 9);
  MemorySource src(data.data(), data.size());
  std::vector<uint8_t> packed;
  VectorSink dst(packed);
  vx::deflate::PackOptions opt;
  opt.window_bits = GetParam().wbits;
  auto res = vx::deflate::pack(src, data.size(), dst, opt);
  ASSERT_EQ(res.rc, 0);
  EXPECT_EQ(res.produced, packed.size());
  EXPECT_EQ(res.crc, crc32(0, data.data(), static_cast<uInt>(data.size())));
  // zlib
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, GetParam().wbits), Z_OK);
  // The spare byte keeps the output pointer non-null in the empty case, which inflate requires,
  // and lets a stream that unpacks one byte too long show up in the comparison.
  std::vector<uint8_t> out(data.size() + 1);
  z.next_in = packed.data();
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_TRUE(out == data);
  // ours
  int r = 0;
  auto ours = vx::inflate::decode_buffer(packed, GetParam().wbits < 0 ? vx::inflate::kFlagRaw : 0u, UINT64_MAX, &r);
  EXPECT_EQ(r, vx::inflate::kStreamEnd);
  EXPECT_TRUE(ours == data);
}

INSTANTIATE_TEST_SUITE_P(Cases, Packer,
                         ::testing::Values(PackCase{0, -15}, PackCase{1, -15}, PackCase{70000, -15},
                                           PackCase{1 << 20, -15}, PackCase{70000, 15}, PackCase{0, 15}),
                         [](const ::testing::TestParamInfo<PackCase>& i) {
                           // Test names may hold only letters, digits and underscores, so the
                           // minus sign becomes a suffix: {70000, -15} is n70000_raw.
                           return "n" + std::to_string(i.param.size) + (i.param.wbits < 0 ? "_raw" : "_zlib");
                         });

// Bits fill each byte from the low end: 1 for the final block, 01 for fixed codes, then seven
// zeros for end of block. Those ten bits pad out to 03 00.
TEST(Packer, EmptyRawStreamIsOneFinalEmptyBlock) {
  MemorySource src(nullptr, 0);
  std::vector<uint8_t> packed;
  VectorSink dst(packed);
  auto res = vx::deflate::pack(src, 0, dst);
  ASSERT_EQ(res.rc, 0);
  EXPECT_EQ(packed, (std::vector<uint8_t>{0x03, 0x00}));
  EXPECT_EQ(res.produced, 2u);
}

TEST(Packer, BadWindowBitsAndShortInputAreCorruptData) {
  auto data = sample(1000, 1);
  for (int wb : {8, 16, -8, -16}) {
    MemorySource src(data.data(), data.size());
    std::vector<uint8_t> packed;
    VectorSink dst(packed);
    vx::deflate::PackOptions opt;
    opt.window_bits = wb;
    auto res = vx::deflate::pack(src, data.size(), dst, opt);
    EXPECT_EQ(res.rc, vx::codec::kCorruptData) << wb;
    EXPECT_EQ(res.produced, 0u);
  }
  MemorySource src(data.data(), data.size());
  std::vector<uint8_t> packed;
  VectorSink dst(packed);
  auto res = vx::deflate::pack(src, data.size() + 1, dst);
  EXPECT_EQ(res.rc, vx::codec::kCorruptData);
}

// A sink that counts blocks and fails when asked.
class CountingSink : public vx::codec::Sink {
 public:
  int32_t write(const uint8_t*, uint32_t n) override {
    ++blocks;
    bytes += n;
    // blocks is raised first, so fail_at counts from 1, and 0 turns failure off.
    return fail_at && blocks == fail_at ? static_cast<int32_t>(0x80000049u) : 0;
  }
  unsigned blocks = 0, fail_at = 0;
  uint64_t bytes = 0;
};

TEST(Packer, StopAnswerEndsAfter257BlocksAndWriteFailurePassesUp) {
  // Incompressible data gives one output block per 32 KiB of input.
  std::mt19937 rng(3);
  // 300 blocks of input reach well past the 257th, where progress is first asked. Its kStop
  // becomes rc, and produced stays 0 although the sink has already taken 257 blocks.
  std::vector<uint8_t> data(300u * 32768u);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  MemorySource src(data.data(), data.size());
  CountingSink sink;
  vx::deflate::PackOptions opt;
  int asked = 0;
  opt.progress = [&] {
    ++asked;
    return vx::codec::kStop;
  };
  auto res = vx::deflate::pack(src, data.size(), sink, opt);
  EXPECT_EQ(res.rc, vx::codec::kStop);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(sink.blocks, 257u);
  EXPECT_EQ(res.produced, 0u);

  MemorySource src2(data.data(), 200000);
  CountingSink failing;
  failing.fail_at = 2;
  res = vx::deflate::pack(src2, 200000, failing);
  EXPECT_EQ(res.rc, static_cast<int32_t>(0x80000049u));
}

}  // namespace
