// The memory stream that wrapper tests and the wrapper fuzz target stand on:
// its size cap turns writes and size changes beyond it into failures.
#include <gtest/gtest.h>

#include "memory_io.h"
#include "vxkernel/kernel.h"

namespace {

using namespace vx;

// Writes, resizes and empty transfers go through the io calls to a stream object over a
// MemoryIoState, whose bytes are then inspected directly to see what each call really changed.
struct CapCase {
  const char* what;
  uint64_t offset;
  uint32_t size;
  rc_t result;
  size_t size_after;
};

TEST(MemoryIo, WritesAndSizeChangesBeyondTheCapFail) {
  // Each case starts with 4 bytes and a cap of 10: 6 + 4 ends at 10 and passes, 7 + 4 makes 11 and
  // fails. In the last, 2^64 - 2 plus 4 wraps to 2, which a plain sum would take as below the cap.
  const CapCase cases[] = {
      {"inside", 0, 8, RC_OK, 8},
      {"up to the cap", 6, 4, RC_OK, 10},
      {"one past the cap", 7, 4, RC_WRITE_FAILED, 4},
      {"far past the cap", uint64_t{1} << 40, 1, RC_WRITE_FAILED, 4},
      {"offset that wraps", ~uint64_t{0} - 1, 4, RC_WRITE_FAILED, 4},
  };
  vxk::Kernel k;
  vxmtest::register_memory_io(k);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vxmtest::MemoryIoState state;
    state.bytes.assign(4, 'x');
    state.max_size = 10;
    hOBJ io = vxmtest::memory_io(k, &state);
    ASSERT_NE(io, nullptr);
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // No case transfers 99 bytes, so a 0 after a failure was stored by the call.
    uint32_t done = 99;
    EXPECT_EQ(io::SeekWrite(io, &done, c.offset, data, c.size), c.result);
    EXPECT_EQ(done, c.result == RC_OK ? c.size : 0u);
    EXPECT_EQ(state.bytes.size(), c.size_after);
    k.close(io);
  }
  vxmtest::MemoryIoState state;
  state.max_size = 10;
  hOBJ io = vxmtest::memory_io(k, &state);
  EXPECT_EQ(io::SetSize(io, 10), RC_OK);
  EXPECT_EQ(io::SetSize(io, 11), RC_WRITE_FAILED);
  // The refused 11 leaves the earlier size in place.
  EXPECT_EQ(state.bytes.size(), 10u);
  k.close(io);
}

// Empty transfers may come without a buffer.
TEST(MemoryIo, EmptyTransfersNeedNoBuffer) {
  vxk::Kernel k;
  vxmtest::register_memory_io(k);
  vxmtest::MemoryIoState state;
  state.bytes.assign(4, 'x');
  hOBJ io = vxmtest::memory_io(k, &state);
  uint32_t done = 99;
  EXPECT_EQ(io::SeekRead(io, &done, 1, nullptr, 0), RC_OK);
  EXPECT_EQ(done, 0u);
  done = 99;
  EXPECT_EQ(io::SeekWrite(io, &done, 2, nullptr, 0), RC_OK);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(state.bytes, std::vector<uint8_t>(4, 'x'));
  k.close(io);
}

}  // namespace
