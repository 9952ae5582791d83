/*
 * Runs the stored codec between two in-memory streams and checks the return code, the reported
 * byte count and, in most tests, the bytes that arrive. Each copying test first calls make(),
 * which wires the streams to src_state and dst_state, so a test can change those states before the
 * copy and inspect them after it. The sizes are chosen around the codec's 4096-byte block.
 */
#include "memory_io.h"
#include "plugin_test.h"

namespace {

using namespace vx;
using vxmtest::MemoryIoState;

class StoredTest : public vxmtest::PluginTest {
 protected:
  void SetUp() override {
    load({"stored", "tapeflow"});
    vxmtest::register_memory_io(kernel);
  }
  // The codec is created unfinished because its completion checks that both ends are set.
  void make(const std::vector<uint8_t>& in, const std::vector<uint8_t>& out) {
    src_state.bytes = in;
    dst_state.bytes = out;
    hOBJ si = vxmtest::memory_io(kernel, &src_state), di = vxmtest::memory_io(kernel, &dst_state);
    ASSERT_EQ(CreateReadyChild(si, &src, IID_SEQIO, 0), RC_OK);
    ASSERT_EQ(CreateReadyChild(di, &dst, IID_SEQIO, 0), RC_OK);
    ASSERT_EQ(CreateChild(kernel.root(), &codec, IID_TRANSFORMER, PID_STORED), RC_OK);
    SetObjectProperty(codec, PROP_SOURCE, src);
    SetObjectProperty(codec, PROP_DESTINATION, dst);
    ASSERT_EQ(CompleteChild(codec), RC_OK);
  }
  MemoryIoState src_state, dst_state;
  hOBJ src = nullptr, dst = nullptr, codec = nullptr;
};

TEST_F(StoredTest, ProcessCopiesTheWholeSource) {
  // 10000 bytes take three rounds: 4096, 4096 and 1808.
  make(pattern(10000), {});
  uint64_t produced = 0;
  ASSERT_EQ(transformer::Process(codec, &produced), RC_OK);
  EXPECT_EQ(produced, 10000u);
  EXPECT_EQ(dst_state.bytes, src_state.bytes);
}

TEST_F(StoredTest, EmptySourceWritesNothing) {
  make({}, {});
  // Starts at 7 so that the zero must come from the codec, which skips reading when the source
  // size is 0.
  uint64_t produced = 7;
  ASSERT_EQ(transformer::Process(codec, &produced), RC_OK);
  EXPECT_EQ(produced, 0u);
  EXPECT_TRUE(dst_state.bytes.empty());
}

TEST_F(StoredTest, ChunkWritesFromTheDestinationStart) {
  make(pattern(100, 2), bytes("0123456789"));
  // ProcessChunk seeks back to 0, so this position must not matter. Since 50 exceeds the 10 bytes
  // present, it also grows the destination first.
  ASSERT_EQ(seqio::SetPos(dst, nullptr, 7), RC_OK);
  uint32_t produced = 0;
  ASSERT_EQ(transformer::ProcessChunk(codec, &produced, 50), RC_OK);
  EXPECT_EQ(produced, 50u);
  ASSERT_EQ(dst_state.bytes.size(), 50u);
  EXPECT_TRUE(std::equal(dst_state.bytes.begin(), dst_state.bytes.end(), src_state.bytes.begin()));
}

TEST_F(StoredTest, AReadFailureAfterTheFirstIsReportedWithTheBytesReallyCopied) {
  make(pattern(20000, 3), {});
  src_state.reads_left = 1;  // the first block arrives, the next read fails
  uint64_t produced = 0;
  EXPECT_EQ(transformer::Process(codec, &produced), RC_CORRUPT_DATA);
  EXPECT_EQ(produced, 4096u);
  ASSERT_EQ(dst_state.bytes.size(), 4096u);
  EXPECT_TRUE(std::equal(dst_state.bytes.begin(), dst_state.bytes.end(), src_state.bytes.begin()));
}

TEST_F(StoredTest, StopAnswerEndsWithoutFlush) {
  // The source must exceed one block: progress is polled only after a later read succeeds, here
  // with 4096 bytes already written.
  make(pattern(20000, 4), {});
  kernel.subscribe(nullptr, MSG_CLASS_PROGRESS,
                   [](hOBJ, uint32_t, uint32_t, hOBJ, void*, uint32_t*) { return RC_STOP; });
  uint64_t produced = 0;
  EXPECT_EQ(transformer::Process(codec, &produced), RC_STOP);
}

TEST_F(StoredTest, SourceAndDestinationAreRequired) {
  hOBJ c = nullptr;
  EXPECT_EQ(CreateReadyChild(kernel.root(), &c, IID_TRANSFORMER, PID_STORED), RC_NOT_READY);
}

}  // namespace
