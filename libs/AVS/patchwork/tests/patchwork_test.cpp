/*
 * Checks that patchwork streams read like the concatenation of their segments. The joined helper
 * builds a stream over in-memory bases and the tests compare reads with the expected bytes, from
 * hand-picked borders to random layouts and 40000 segments. Short, silent and failing bases are
 * covered as well, and so is the lock that completion puts on the segment list.
 */
#include <random>

#include "memory_io.h"
#include "plugin_test.h"

namespace {

using namespace vx;
using vxmtest::MemoryIoState;

class PatchworkTest : public vxmtest::PluginTest {
 protected:
  void SetUp() override {
    load({"patchwork"});
    vxmtest::register_memory_io(kernel);
  }
  // Each tuple is base, offset and size. The base has to be set last, because setting it appends a
  // segment with the offset and size stored by then. Pass complete as false to get the object
  // before its segments are locked.
  hOBJ joined(const std::vector<std::tuple<hOBJ, uint64_t, uint32_t>>& segments, bool complete = true) {
    hOBJ p = nullptr;
    EXPECT_EQ(CreateChild(kernel.root(), &p, IID_IO, PID_PATCHWORK), RC_OK);
    for (auto& [b, off, size] : segments) {
      EXPECT_EQ(SetQwordProperty(p, PROP_SEGMENT_OFFSET, off), RC_OK);
      EXPECT_EQ(SetDwordProperty(p, PROP_SEGMENT_SIZE, size), RC_OK);
      EXPECT_EQ(SetObjectProperty(p, PROP_SEGMENT_BASE, b), RC_OK);
    }
    if (complete) {
      EXPECT_EQ(CompleteChild(p), RC_OK);
    }
    return p;
  }
};

TEST_F(PatchworkTest, ReadsAcrossSegments) {
  MemoryIoState a, b;
  a.bytes = pattern(200, 1);
  b.bytes = pattern(50, 2);
  // Joined bytes 0 to 9 are a[100] to a[109] and bytes 10 to 14 are b[0] to b[4], so a read at 8
  // starts with a[108].
  hOBJ p = joined({{vxmtest::memory_io(kernel, &a), 100, 10}, {vxmtest::memory_io(kernel, &b), 0, 5}});
  uint64_t size = 0;
  ASSERT_EQ(io::GetSize(p, &size, 0), RC_OK);
  EXPECT_EQ(size, 15u);
  uint8_t buf[12];
  uint32_t done = 0;
  EXPECT_EQ(io::SeekRead(p, &done, 8, buf, 12), RC_END_OF_DATA);
  EXPECT_EQ(done, 7u);
  std::vector<uint8_t> expect = {a.bytes[108], a.bytes[109], b.bytes[0], b.bytes[1],
                                 b.bytes[2],   b.bytes[3],   b.bytes[4]};
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 7), expect);
  // 15 is the first position past the end and 20 lies well beyond it. done still holds 7 from the
  // read above, so the call itself has to write the 0.
  for (uint64_t at : {15u, 20u}) {
    EXPECT_EQ(io::SeekRead(p, &done, at, buf, 4), RC_END_OF_DATA);
    EXPECT_EQ(done, 0u);
  }
  // A read of no bytes inside the stream reaches no base and returns the method's starting code.
  EXPECT_EQ(io::SeekRead(p, &done, 3, buf, 0), RC_NO_METHOD);
  EXPECT_EQ(io::SeekWrite(p, &done, 0, buf, 1), RC_WRITE_REFUSED);
  EXPECT_EQ(io::SetSize(p, 1), RC_WRITE_REFUSED);
  EXPECT_EQ(io::Flush(p), RC_WRITE_REFUSED);
}

TEST_F(PatchworkTest, ShortAndSilentBases) {
  MemoryIoState a, z;
  a.bytes = pattern(20, 1);
  z.bytes = pattern(20, 2);
  z.zero_reads = true;
  // A segment declared past its base's end ends the read with what existed.
  hOBJ p = joined({{vxmtest::memory_io(kernel, &a), 15, 10}, {vxmtest::memory_io(kernel, &a), 0, 4}});
  uint8_t buf[16];
  uint32_t done = 0;
  // The first segment claims 10 bytes from offset 15 of a 20-byte base, so only 5 exist. The read
  // must stop there and not go on with the second segment.
  EXPECT_EQ(io::SeekRead(p, &done, 0, buf, 14), RC_END_OF_DATA);
  EXPECT_EQ(done, 5u);
  // A base answering success with no bytes does not make the read spin.
  hOBJ q = joined({{vxmtest::memory_io(kernel, &z), 0, 10}});
  EXPECT_EQ(io::SeekRead(q, &done, 0, buf, 10), RC_END_OF_DATA);
  EXPECT_EQ(done, 0u);
  // A failing base: its code, nothing counted.
  MemoryIoState f;
  f.bytes = pattern(20, 3);
  hOBJ r = joined({{vxmtest::memory_io(kernel, &a), 0, 4}, {vxmtest::memory_io(kernel, &f), 0, 4}});
  // Failure is switched on after joining, so only the read meets it. The first segment delivers
  // its 4 bytes, yet the count must come back as 0.
  f.fail_reads = true;
  EXPECT_EQ(io::SeekRead(r, &done, 0, buf, 8), RC_CORRUPT_DATA);
  EXPECT_EQ(done, 0u);
}

TEST_F(PatchworkTest, SegmentsLockAtCompletionAndClear) {
  MemoryIoState a;
  a.bytes = pattern(100, 1);
  hOBJ base = vxmtest::memory_io(kernel, &a);
  hOBJ p = joined({{base, 0, 10}});
  EXPECT_EQ(SetObjectProperty(p, PROP_SEGMENT_BASE, base), RC_PROP_LOCKED);
  EXPECT_EQ(SetDwordProperty(p, PROP_OPEN_MODE, 3), RC_PROP_LOCKED);
  EXPECT_EQ(SetDwordProperty(p, PROP_ACCESS_MODE, 0x81), RC_PROP_LOCKED);
  // The refused write left the access mode that completion filled in as the default.
  EXPECT_EQ(GetDwordProperty(p, PROP_ACCESS_MODE), 0xF9u);
  // Clearing also lifts the lock, so the segment below can be added and read without completing
  // the object again.
  ASSERT_EQ(SetDwordProperty(p, PROP_SEGMENTS_CLEAR, 1), RC_OK);
  ASSERT_EQ(SetQwordProperty(p, PROP_SEGMENT_OFFSET, 50), RC_OK);
  ASSERT_EQ(SetDwordProperty(p, PROP_SEGMENT_SIZE, 3), RC_OK);
  ASSERT_EQ(SetObjectProperty(p, PROP_SEGMENT_BASE, base), RC_OK);
  uint8_t buf[3];
  uint32_t done = 0;
  // The request ends exactly at the end of the stream, which is still RC_OK and not
  // RC_END_OF_DATA.
  ASSERT_EQ(io::SeekRead(p, &done, 0, buf, 3), RC_OK);
  EXPECT_EQ(buf[0], a.bytes[50]);
  hOBJ empty = nullptr;
  EXPECT_EQ(CreateReadyChild(kernel.root(), &empty, IID_IO, PID_PATCHWORK), RC_NOT_READY);
}

TEST_F(PatchworkTest, RandomReadsMatchTheConcatenation) {
  // The fixed seed gives the same layouts and reads on each run, so a reported round and step can
  // be found again.
  std::mt19937 rng(3);
  // Sized once and not grown later, because the memory IOs hold pointers to the elements.
  std::vector<MemoryIoState> states(6);
  std::vector<hOBJ> bases;
  for (size_t i = 0; i < states.size(); ++i) {
    states[i].bytes = pattern(500, static_cast<uint32_t>(i + 1));
    bases.push_back(vxmtest::memory_io(kernel, &states[i]));
  }
  for (int round = 0; round < 10; ++round) {
    std::vector<std::tuple<hOBJ, uint64_t, uint32_t>> segs;
    std::vector<uint8_t> model;
    for (int k = 0, n = 1 + rng() % 6; k < n; ++k) {
      size_t b = rng() % bases.size();
      // An offset of at most 399 and a size of at most 99 stay inside the 500-byte base, so a
      // short read can only come from the end of the joined stream. A size of 0 is possible and
      // makes the walk skip an empty segment.
      uint64_t off = rng() % 400;
      uint32_t size = rng() % 100;
      segs.emplace_back(bases[b], off, size);
      model.insert(model.end(), states[b].bytes.begin() + off, states[b].bytes.begin() + off + size);
    }
    hOBJ p = joined(segs, false);
    // If all sizes came out as 0 there are no bytes to compare.
    if (model.empty()) {
      kernel.close(p);
      continue;
    }
    ASSERT_EQ(CompleteChild(p), RC_OK);
    for (int step = 0; step < 200; ++step) {
      // Reaches up to 4 positions past the end, where nothing may be read.
      uint64_t at = rng() % (model.size() + 5);
      // At least 1, which keeps the zero-size answer out of this test.
      uint32_t n = 1 + rng() % 150;
      std::vector<uint8_t> buf(n);
      uint32_t done = 0;
      rc_t r = io::SeekRead(p, &done, at, buf.data(), n);
      uint64_t expect = at < model.size() ? std::min<uint64_t>(n, model.size() - at) : 0;
      ASSERT_EQ(done, expect) << round << ":" << step;
      ASSERT_EQ(r, expect < n ? RC_END_OF_DATA : RC_OK) << round << ":" << step;
      ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + done, model.begin() + at));
    }
    kernel.close(p);
  }
}

}  // namespace

// A cabinet folder of tens of thousands of blocks is one segment per block:
// appending and reading on from where the last read ended stay right at
// that count, forwards and backwards.
TEST_F(PatchworkTest, TensOfThousandsOfSegments) {
  constexpr uint32_t kSegments = 40000;
  MemoryIoState a;
  a.bytes = pattern(2 * kSegments, 7);
  hOBJ base = vxmtest::memory_io(kernel, &a);
  hOBJ p = nullptr;
  ASSERT_EQ(CreateChild(kernel.root(), &p, IID_IO, PID_PATCHWORK), RC_OK);
  std::vector<uint8_t> model;
  for (uint32_t k = 0; k < kSegments; ++k) {  // every other byte of the base
    // Offsets 1, 3, 5 up to 79999, the last byte of the base. Neighbouring segments do not touch
    // in the base, so each byte needs its own segment lookup.
    ASSERT_EQ(SetQwordProperty(p, PROP_SEGMENT_OFFSET, 2 * k + 1), RC_OK);
    ASSERT_EQ(SetDwordProperty(p, PROP_SEGMENT_SIZE, 1), RC_OK);
    ASSERT_EQ(SetObjectProperty(p, PROP_SEGMENT_BASE, base), RC_OK);
    model.push_back(a.bytes[2 * k + 1]);
  }
  ASSERT_EQ(CompleteChild(p), RC_OK);
  uint64_t size = 0;
  ASSERT_EQ(io::GetSize(p, &size, 0), RC_OK);
  ASSERT_EQ(size, kSegments);
  std::vector<uint8_t> got(kSegments);
  for (uint32_t at = 0; at < kSegments; at += 3000) {
    uint32_t done = 0;
    // Thirteen reads of 3000 and a last one of 1000 at 39000. None asks past the end, so each must
    // return RC_OK.
    const uint32_t n = std::min<uint32_t>(3000, kSegments - at);
    ASSERT_EQ(io::SeekRead(p, &done, at, got.data() + at, n), RC_OK) << at;
    ASSERT_EQ(done, n);
  }
  EXPECT_EQ(got, model);
  // Steps down from 39999 by 997 to 119, then subtracts 120, which wraps the unsigned value and
  // ends the loop. Each step back lies before the hint and forces a walk from the first segment.
  for (uint32_t at = kSegments - 1; at < kSegments; at -= at >= 997 ? 997 : at + 1) {
    uint8_t b = 0;
    uint32_t done = 0;
    ASSERT_EQ(io::SeekRead(p, &done, at, &b, 1), RC_OK) << at;
    ASSERT_EQ(b, model[at]) << at;
  }
  kernel.close(p);
}
