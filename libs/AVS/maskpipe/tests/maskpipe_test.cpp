/*
 * Checks the masking IO by looking at both of its sides: plain bytes go through the wrapper, while
 * the masked ones are visible in the MemoryIoState below it. The fixture loads the plug-in and
 * registers the memory IO, and masked() then puts a wrapper with a given key over a base. From
 * there the tests follow the key's alignment to stream offsets, the limits on its length, the
 * answers on failure, and long runs of writes compared with a plain model.
 */
#include <random>

#include "memory_io.h"
#include "plugin_test.h"

namespace {

using namespace vx;
using vxmtest::MemoryIoState;

class MaskpipeTest : public vxmtest::PluginTest {
 protected:
  void SetUp() override {
    load({"maskpipe"});
    vxmtest::register_memory_io(kernel);
  }
  // Setting the key already sets the length to its size. The explicit length has to follow it,
  // because length_set clamps to the key bytes held at that moment. A key of one byte is kept as
  // the mask byte with none held, and a length of 1 is exempt from the clamp.
  hOBJ masked(hOBJ base, const std::vector<uint8_t>& key) {
    hOBJ m = nullptr;
    EXPECT_EQ(CreateChild(kernel.root(), &m, IID_IO, PID_MASKPIPE), RC_OK);
    EXPECT_EQ(SetObjectProperty(m, PROP_MASK_BASE, base), RC_OK);
    EXPECT_EQ(SetProperty(m, nullptr, PROP_MASK_KEY, key.data(), static_cast<uint32_t>(key.size())), RC_OK);
    EXPECT_EQ(SetDwordProperty(m, PROP_MASK_KEY_LENGTH, static_cast<uint32_t>(key.size())), RC_OK);
    EXPECT_EQ(CompleteChild(m), RC_OK);
    return m;
  }
};

TEST_F(MaskpipeTest, KeyIsAlignedToTheStreamStart) {
  MemoryIoState st;
  st.bytes = {0, 0, 0, 0, 0, 0, 0, 0};
  hOBJ m = masked(vxmtest::memory_io(kernel, &st), {0x11, 0x22, 0x33});
  uint8_t buf[2];
  uint32_t done = 0;
  // Zero bytes read back as the key itself. Offset 4 starts at key index 4 % 3 = 1, so 0x22 comes
  // first, whatever was read before.
  ASSERT_EQ(io::SeekRead(m, &done, 4, buf, 2), RC_OK);
  EXPECT_EQ(buf[0], 0x22);
  EXPECT_EQ(buf[1], 0x33);
  ASSERT_EQ(io::SeekRead(m, &done, 0, buf, 1), RC_OK);
  EXPECT_EQ(buf[0], 0x11);
  // Only the bytes that arrived are unmasked at the end.
  uint8_t tail[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // 7 % 3 = 1 gives 0x22 again. The end of data counts as success in the wrapper, so the one byte
  // that came is still unmasked.
  EXPECT_EQ(io::SeekRead(m, &done, 7, tail, 4), RC_END_OF_DATA);
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(tail[0], 0x22);
  EXPECT_EQ(tail[1], 0xEE);
  // One key byte applies everywhere; length 0 switches masking off.
  ASSERT_EQ(SetProperty(m, nullptr, PROP_MASK_KEY, "\x5", 1), RC_OK);
  ASSERT_EQ(io::SeekRead(m, &done, 6, buf, 2), RC_OK);
  EXPECT_EQ(buf[0], 5);
  EXPECT_EQ(buf[1], 5);
  ASSERT_EQ(SetDwordProperty(m, PROP_MASK_KEY_LENGTH, 0), RC_OK);
  ASSERT_EQ(io::SeekRead(m, &done, 6, buf, 2), RC_OK);
  EXPECT_EQ(buf[0], 0);
}

TEST_F(MaskpipeTest, WritesAreMaskedAndTheCallerBufferStaysIntact) {
  MemoryIoState st;
  hOBJ m = masked(vxmtest::memory_io(kernel, &st), {0xA0, 0x0B});
  // The bytes come from read-only memory: masking them in place would fault.
  static const char* const literal = "\x01\x02\x03\x04";
  const uint8_t* data = reinterpret_cast<const uint8_t*>(literal);
  uint32_t done = 0;
  ASSERT_EQ(io::SeekWrite(m, &done, 1, data, 4), RC_OK);
  EXPECT_EQ(done, 4u);
  // Offset 1 starts at key index 1 % 2 = 1, hence 0x0B before 0xA0. Byte 0 was never written
  // through the wrapper, so it is a raw zero.
  EXPECT_EQ(st.bytes, (std::vector<uint8_t>{0, 1 ^ 0x0B, 2 ^ 0xA0, 3 ^ 0x0B, 4 ^ 0xA0}));
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(data[3], 4);
  uint8_t back[4];
  ASSERT_EQ(io::SeekRead(m, &done, 1, back, 4), RC_OK);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(data, data + 4));
}

TEST_F(MaskpipeTest, KeyLengthIsClampedToTheKeyBytes) {
  MemoryIoState st;
  st.bytes = std::vector<uint8_t>(16, 0);
  hOBJ m = masked(vxmtest::memory_io(kernel, &st), {1, 2});
  ASSERT_EQ(SetDwordProperty(m, PROP_MASK_KEY_LENGTH, 1000), RC_OK);
  EXPECT_EQ(GetDwordProperty(m, PROP_MASK_KEY_LENGTH), 2u);
  uint8_t buf[4];
  uint32_t done = 0;
  ASSERT_EQ(io::SeekRead(m, &done, 0, buf, 4), RC_OK);
  // This tells the clamp from the fallback in effective_length: had 1000 been stored as it is,
  // masking would be off and the bytes would read as zeros.
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{1, 2, 1, 2}));
}

TEST_F(MaskpipeTest, FailuresAndMissingBase) {
  MemoryIoState st;
  st.bytes = {9, 9, 9};
  hOBJ m = masked(vxmtest::memory_io(kernel, &st), {7});
  st.fail_reads = true;
  uint8_t buf[3] = {1, 1, 1};
  // Starts at 5 to show that a failed read clears the count.
  uint32_t done = 5;
  EXPECT_EQ(io::SeekRead(m, &done, 0, buf, 3), RC_CORRUPT_DATA);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(buf[0], 1);  // nothing unmasked
  hOBJ bare = nullptr;
  // Completion succeeds without a base; its absence shows only when a method or a forwarded
  // property is used.
  ASSERT_EQ(CreateReadyChild(kernel.root(), &bare, IID_IO, PID_MASKPIPE), RC_OK);
  uint64_t size = 0;
  EXPECT_EQ(io::SeekRead(bare, &done, 0, buf, 1), RC_NOT_READY);
  EXPECT_EQ(io::SeekWrite(bare, &done, 0, buf, 1), RC_NOT_READY);
  EXPECT_EQ(io::GetSize(bare, &size, 0), RC_NOT_READY);
  EXPECT_EQ(io::SetSize(bare, 1), RC_NOT_READY);
  EXPECT_EQ(io::Flush(bare), RC_NOT_READY);
  char name[8];
  EXPECT_EQ(GetProperty(bare, nullptr, PROP_NAME, name, sizeof name), RC_NOT_READY);
  EXPECT_EQ(SetDwordProperty(bare, PROP_ACCESS_MODE, 1), RC_NOT_READY);
}

TEST_F(MaskpipeTest, RandomWritesThenReadsThroughTheMaskGiveThePlainBytes) {
  std::mt19937 rng(11);
  for (int round = 0; round < 8; ++round) {
    MemoryIoState st;
    std::vector<uint8_t> key = pattern(1 + rng() % 9, round + 1);
    hOBJ m = masked(vxmtest::memory_io(kernel, &st), key);
    std::vector<uint8_t> model;
    for (int step = 0; step < 100; ++step) {
      // The position may equal the current size, which appends, but never lies beyond it, so no
      // gap of unmasked bytes arises.
      uint64_t at = rng() % (model.size() + 1);
      // Lengths above 16384 make the wrapper split the write. With a key of 3 bytes the second
      // piece must start at index 16384 % 3 = 1 when the write began at 0, so restarting the key
      // for each piece would fail below.
      uint32_t n = 1 + rng() % 20000;
      std::vector<uint8_t> data = pattern(n, round * 100 + step);
      uint32_t done = 0;
      ASSERT_EQ(io::SeekWrite(m, &done, at, data.data(), n), RC_OK);
      ASSERT_EQ(done, n);
      if (at + n > model.size()) model.resize(at + n);
      std::copy(data.begin(), data.end(), model.begin() + at);
      for (size_t i = 0; i < 4 && !model.empty(); ++i) {
        size_t p = rng() % model.size();
        ASSERT_EQ(st.bytes[p], model[p] ^ key[p % key.size()]);
      }
    }
    EXPECT_EQ(read_all(m, 777), model);
    kernel.close(m);
  }
}

}  // namespace
