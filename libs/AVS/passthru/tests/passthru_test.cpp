/*
 * Runs the passthru transformer from an in-memory source to a temporary destination stream and
 * checks byte counts, copied data, progress messages, resets and the write filter. SetUp wraps
 * both IOs in IID_SEQIO children and completes the codec only after its source and destination are
 * set. The tests that copy data then read it back from dst_io. The subscription on src_io counts
 * progress messages in ticks and can answer RC_STOP.
 */
#include "memory_io.h"
#include "plugin_test.h"

namespace {

using namespace vx;
using vxmtest::MemoryIoState;

class PassthruTest : public vxmtest::PluginTest {
 protected:
  void SetUp() override {
    load({"passthru", "tapeflow"});
    vxmtest::register_memory_io(kernel);
    // Forty full blocks of 32768 bytes and 5 bytes more, 1310725 in all, so the copy ends on a
    // short block.
    src_state.bytes = pattern(40 * 32768 + 5);
    src_io = vxmtest::memory_io(kernel, &src_state);
    dst_io = temp_stream({});
    ASSERT_EQ(CreateReadyChild(src_io, &src, IID_SEQIO, 0), RC_OK);
    ASSERT_EQ(CreateReadyChild(dst_io, &dst, IID_SEQIO, 0), RC_OK);
    ASSERT_EQ(CreateChild(kernel.root(), &codec, IID_TRANSFORMER, PID_PASSTHRU), RC_OK);
    ASSERT_EQ(SetObjectProperty(codec, PROP_SOURCE, src), RC_OK);
    ASSERT_EQ(SetObjectProperty(codec, PROP_DESTINATION, dst), RC_OK);
    ASSERT_EQ(CompleteChild(codec), RC_OK);
    ticks = 0;
    kernel.subscribe(src_io, MSG_CLASS_PROGRESS, [this](hOBJ, uint32_t, uint32_t, hOBJ ctx, void*, uint32_t*) {
      ++ticks;
      EXPECT_EQ(ctx, codec);
      // With stop_at at 0 the copy is never stopped; otherwise message number stop_at and those
      // after it get RC_STOP.
      return stop_at && ticks >= stop_at ? RC_STOP : RC_OK;
    });
  }
  MemoryIoState src_state;
  hOBJ src_io = nullptr, dst_io = nullptr, src = nullptr, dst = nullptr, codec = nullptr;
  int ticks = 0;
  int stop_at = 0;
};

TEST_F(PassthruTest, ProcessSizesTheDestinationFirstAndCopiesEverything) {
  uint64_t produced = 0;
  ASSERT_EQ(transformer::Process(codec, &produced), RC_OK);
  EXPECT_EQ(produced, src_state.bytes.size());
  EXPECT_EQ(read_all(dst_io, 65536), src_state.bytes);
  EXPECT_EQ(ticks, 1);  // 41 blocks: one progress message, before block 32
}

TEST_F(PassthruTest, AmountZeroAndShortSource) {
  // Starts at 9 so that the 0 expected below has to be written by the call.
  uint32_t produced = 9;
  ASSERT_EQ(transformer::ProcessChunk(codec, &produced, 0), RC_OK);
  EXPECT_EQ(produced, 0u);
  src_state.bytes.resize(100);
  uint64_t p64 = 0;
  ASSERT_EQ(transformer::ProcessChunk64(codec, &p64, 5000), RC_OK);  // a short block ends the run
  EXPECT_EQ(p64, 100u);
  EXPECT_EQ(read_all(dst_io), src_state.bytes);
}

TEST_F(PassthruTest, StopAnswerAndResetKinds) {
  stop_at = 1;
  uint64_t produced = 0;
  EXPECT_EQ(transformer::ProcessLimit(codec, &produced), RC_OK);  // amount 0: nothing to do
  ASSERT_EQ(SetQwordProperty(codec, PROP_AMOUNT, src_state.bytes.size()), RC_OK);
  EXPECT_EQ(transformer::ProcessLimit(codec, &produced), RC_STOP);
  EXPECT_EQ(produced, 0u);
  // Kind 2 is refused and must leave the amount as it was. Kind 0 clears the amount, and after
  // kind 1 the source is gone too, so the codec is no longer ready.
  EXPECT_EQ(transformer::Reset(codec, 2), RC_NO_METHOD);
  EXPECT_EQ(GetQwordProperty(codec, PROP_AMOUNT), src_state.bytes.size());
  ASSERT_EQ(transformer::Reset(codec, 0), RC_OK);
  EXPECT_EQ(GetQwordProperty(codec, PROP_AMOUNT), 0u);
  ASSERT_EQ(transformer::Reset(codec, 1), RC_OK);
  EXPECT_EQ(GetObjectProperty(codec, PROP_SOURCE), nullptr);
  uint32_t p32 = 0;
  EXPECT_EQ(transformer::ProcessChunk(codec, &p32, 10), RC_NOT_READY);
}

TEST_F(PassthruTest, WriteFilterSeesAndShortensTheData) {
  struct Ctx {
    uint64_t seen = 0;
  } ctx;
  // The plus turns the captureless lambda into a plain function pointer, which can then be passed
  // as a void pointer property.
  auto filter = +[](void* c, void* buf, uint32_t n) -> uint32_t {
    static_cast<Ctx*>(c)->seen += n;
    static_cast<uint8_t*>(buf)[0] ^= 0xFF;
    return n;
  };
  ASSERT_EQ(SetPointerProperty(codec, PROP_WRITE_FILTER, reinterpret_cast<void*>(filter)), RC_OK);
  ASSERT_EQ(SetPointerProperty(codec, PROP_FILTER_CTX, &ctx), RC_OK);
  // A 1000-byte buffer splits 2500 bytes into runs of 1000, 1000 and 500. The filter flips the
  // first byte of each run, so bytes 0 and 1000 differ from the source while 1001 does not.
  uint8_t small[1000];
  ASSERT_EQ(SetPointerProperty(codec, PROP_IN_BUFFER, small), RC_OK);
  ASSERT_EQ(SetDwordProperty(codec, PROP_IN_BUFFER_SIZE, sizeof small), RC_OK);
  uint32_t produced = 0;
  ASSERT_EQ(transformer::ProcessChunk(codec, &produced, 2500), RC_OK);
  EXPECT_EQ(produced, 2500u);
  EXPECT_EQ(ctx.seen, 2500u);
  std::vector<uint8_t> out = read_all(dst_io);
  ASSERT_EQ(out.size(), 2500u);
  EXPECT_EQ(out[0], src_state.bytes[0] ^ 0xFF);
  EXPECT_EQ(out[1000], src_state.bytes[1000] ^ 0xFF);
  EXPECT_EQ(out[1001], src_state.bytes[1001]);
}

}  // namespace
