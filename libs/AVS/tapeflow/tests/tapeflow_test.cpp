/*
 * These tests load the plug-in, put a sequential object over a stream and compare its results with
 * the bytes underneath. Some use a temporary stream, read back with read_all; others use a
 * MemoryIoState, which counts writes and can refuse them, to show when buffered data really goes
 * out. Bytes may still sit in the object's buffer, so tests flush before they check the stream.
 * The last test runs random mixes of operations against a plain vector.
 */
#include <random>

#include "memory_io.h"
#include "plugin_test.h"

namespace {

using namespace vx;
using vxmtest::MemoryIoState;

class TapeflowTest : public vxmtest::PluginTest {
 protected:
  void SetUp() override {
    load({"tapeflow"});
    vxmtest::register_memory_io(kernel);
  }
  // The stream is passed as the parent, which init_hook takes as the base of all transfers.
  hOBJ seq_over(hOBJ io) {
    hOBJ s = nullptr;
    EXPECT_EQ(CreateReadyChild(io, &s, IID_SEQIO, 0), RC_OK);
    return s;
  }
  // A seek by 0 reports the position without moving it, but like any seek it clears the
  // end_reached flag.
  uint64_t position(hOBJ s) {
    uint64_t p = 0;
    EXPECT_EQ(seqio::SeekForward(s, &p, 0), RC_OK);
    return p;
  }
};

TEST_F(TapeflowTest, ReadDwordAtTheEndKeepsTheBytesThatExist) {
  hOBJ s = seq_over(temp_stream(bytes("0123456789")));
  ASSERT_EQ(seqio::SetPos(s, nullptr, 8), RC_OK);
  uint32_t v = 0xFFFFFFFF;
  EXPECT_EQ(seqio::ReadDword(s, &v), RC_END_OF_DATA);
  EXPECT_EQ(v, 0x3938u);  // "89", high bytes 0
  EXPECT_EQ(position(s), 10u);
  // The position call above has cleared end_reached, so this answer comes from comparing position
  // 10 with the size 10.
  EXPECT_EQ(seqio::CheckEof(s), RC_END_OF_DATA);
}

TEST_F(TapeflowTest, BigEndianWordsAndOrderToggling) {
  hOBJ t = temp_stream({});
  hOBJ s = seq_over(t);
  int8_t order = -1;
  ASSERT_EQ(SetProperty(s, nullptr, PROP_BYTE_ORDER, &order, 1), RC_OK);
  ASSERT_EQ(seqio::WriteWord(s, 0x1234), RC_OK);
  // The word before it went out directly as the first extending write; this value is buffered, so
  // the stream holds just two bytes until the flush.
  ASSERT_EQ(seqio::WriteDword(s, 0xA1B2C3D4), RC_OK);
  ASSERT_EQ(seqio::Flush(s), RC_OK);
  EXPECT_EQ(read_all(t), (std::vector<uint8_t>{0x12, 0x34, 0xA1, 0xB2, 0xC3, 0xD4}));
  ASSERT_EQ(seqio::SetPos(s, nullptr, 0), RC_OK);
  uint16_t w = 0;
  ASSERT_EQ(seqio::ReadWord(s, &w), RC_OK);
  EXPECT_EQ(w, 0x1234);
  // Zero flips the order: from -1 to 1 the first time and back to -1 the second.
  int8_t toggle = 0, got = 0;
  ASSERT_EQ(SetProperty(s, nullptr, PROP_BYTE_ORDER, &toggle, 1), RC_OK);
  ASSERT_EQ(GetProperty(s, nullptr, PROP_BYTE_ORDER, &got, 1), RC_OK);
  EXPECT_EQ(got, 1);
  ASSERT_EQ(SetProperty(s, nullptr, PROP_BYTE_ORDER, &toggle, 1), RC_OK);
  ASSERT_EQ(GetProperty(s, nullptr, PROP_BYTE_ORDER, &got, 1), RC_OK);
  EXPECT_EQ(got, -1);
  int8_t bad = 5;
  uint32_t out = 9;
  EXPECT_EQ(SetProperty(s, &out, PROP_BYTE_ORDER, &bad, 1), RC_BAD_ARGUMENT);
  // The rejected value reports 0 bytes taken, and the order read next is still -1.
  EXPECT_EQ(out, 0u);
  ASSERT_EQ(GetProperty(s, nullptr, PROP_BYTE_ORDER, &got, 1), RC_OK);
  EXPECT_EQ(got, -1);
}

TEST_F(TapeflowTest, SeekOrigins) {
  hOBJ s = seq_over(temp_stream(pattern(100)));
  // Each row starts at from and names the expected result, the position reported by the seek and
  // the position held afterwards. Rows that fail report 0 and stay at 10.
  struct Case {
    uint64_t from;
    uint64_t offset;
    uint32_t origin;
    rc_t result;
    uint64_t reported;
    uint64_t after;
  } cases[] = {
      {10, 5, seqio::ORIGIN_START, RC_OK, 5, 5},
      {10, 5, seqio::ORIGIN_FORWARD, RC_OK, 15, 15},
      {10, 30, seqio::ORIGIN_FROM_END, RC_OK, 70, 70},
      {10, 101, seqio::ORIGIN_FROM_END, RC_BEFORE_START, 0, 10},
      {10, 4, seqio::ORIGIN_BACK, RC_OK, 6, 6},
      {10, 11, seqio::ORIGIN_BACK, RC_BEFORE_START, 0, 10},
      {10, 0, 4, RC_BAD_ARGUMENT, 0, 10},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(seqio::SetPos(s, nullptr, c.from), RC_OK);
    // A value no row expects, so a seek that leaves the output untouched is noticed.
    uint64_t reported = 99;
    EXPECT_EQ(seqio::Seek(s, &reported, c.offset, c.origin), c.result) << c.origin << " " << c.offset;
    EXPECT_EQ(reported, c.reported) << c.origin << " " << c.offset;
    EXPECT_EQ(position(s), c.after) << c.origin << " " << c.offset;
  }
}

TEST_F(TapeflowTest, RangeLimitsTheView) {
  std::vector<uint8_t> data = pattern(1000);
  hOBJ s = seq_over(temp_stream(data));
  ASSERT_EQ(seqio::SetRange(s, 100, 200), RC_OK);
  uint64_t size = 0;
  ASSERT_EQ(seqio::GetSize(s, &size), RC_OK);
  EXPECT_EQ(size, 100u);
  ASSERT_EQ(seqio::SetPos(s, nullptr, 0), RC_OK);
  uint8_t b = 0;
  ASSERT_EQ(seqio::ReadByte(s, &b), RC_OK);
  EXPECT_EQ(b, data[100]);
  // The byte read before has filled the buffer with the 100 bytes of the range, so this only moves
  // the cursor. The read that follows copies 5 bytes, then finds no room left at base position
  // 200.
  ASSERT_EQ(seqio::SetPos(s, nullptr, 95), RC_OK);
  uint8_t buf[10];
  uint32_t done = 0;
  EXPECT_EQ(seqio::Read(s, &done, buf, 10), RC_END_OF_DATA);
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), std::vector<uint8_t>(data.begin() + 195, data.begin() + 200));
  EXPECT_EQ(seqio::SetSize(s, 10), RC_MODE_FORBIDS);
  EXPECT_EQ(seqio::SetRange(s, 300, 200), RC_BAD_ARGUMENT);
  // Lifting the range also drops the cached size of 100, so the next call sees all 1000 bytes.
  ASSERT_EQ(seqio::SetRange(s, 0, ~0ull), RC_OK);
  ASSERT_EQ(seqio::GetSize(s, &size), RC_OK);
  EXPECT_EQ(size, 1000u);
}

TEST_F(TapeflowTest, WriteByteReachesTheStreamAtFlush) {
  hOBJ t = temp_stream(bytes("abc"));
  hOBJ s = seq_over(t);
  ASSERT_EQ(seqio::SetPos(s, nullptr, 3), RC_OK);
  // Position 3 is the end of the data, so this first extending write goes out at once. The next
  // byte is of the same kind and waits in the buffer for the flush.
  ASSERT_EQ(seqio::WriteByte(s, 'd'), RC_OK);
  ASSERT_EQ(seqio::WriteByte(s, 'e'), RC_OK);
  ASSERT_EQ(seqio::Flush(s), RC_OK);
  EXPECT_EQ(read_all(t), bytes("abcde"));
}

TEST_F(TapeflowTest, FirstOverwriteGoesOutAtOnceLaterOnesAreBuffered) {
  MemoryIoState st;
  st.bytes = pattern(100);
  hOBJ s = seq_over(vxmtest::memory_io(kernel, &st));
  // Positions 0 to 3 lie inside the 100 bytes, and no write of this kind has been made yet, so it
  // goes directly to the stream. The second write finds the kind accepted and stays in the buffer
  // until the flush.
  ASSERT_EQ(seqio::Write(s, nullptr, "AAAA", 4), RC_OK);
  EXPECT_EQ(st.writes, 1);
  EXPECT_EQ(st.bytes[0], 'A');
  ASSERT_EQ(seqio::Write(s, nullptr, "BBBB", 4), RC_OK);
  EXPECT_EQ(st.writes, 1);
  EXPECT_NE(st.bytes[4], 'B');
  ASSERT_EQ(seqio::Flush(s), RC_OK);
  EXPECT_EQ(st.writes, 2);
  EXPECT_EQ(st.bytes[4], 'B');
  EXPECT_EQ(st.bytes.size(), 100u);  // buffered overwrites never extend the stream
}

TEST_F(TapeflowTest, ReadOnlyStreamRefusesWrites) {
  MemoryIoState st;
  st.bytes = pattern(10);
  st.access = 1;
  hOBJ s = seq_over(vxmtest::memory_io(kernel, &st));
  // Starts non-zero to show that a refused write sets the count to 0. Sequential and random-access
  // writes refuse with different codes.
  uint32_t done = 7;
  EXPECT_EQ(seqio::Write(s, &done, "x", 1), RC_MODE_FORBIDS);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(seqio::WriteByte(s, 1), RC_MODE_FORBIDS);
  EXPECT_EQ(seqio::SeekWrite(s, &done, 0, "x", 1), RC_WRITE_REFUSED);
  EXPECT_EQ(st.writes, 0);
}

TEST_F(TapeflowTest, AFailedWriteBackIsReportedAtFlush) {
  MemoryIoState st;
  st.bytes = pattern(100);
  hOBJ s = seq_over(vxmtest::memory_io(kernel, &st));
  ASSERT_EQ(seqio::Write(s, nullptr, "AAAA", 4), RC_OK);  // direct
  ASSERT_EQ(seqio::Write(s, nullptr, "BBBB", 4), RC_OK);  // buffered
  st.fail_writes = true;
  // Position 50 lies outside the buffered bytes 4 to 7, so they must be written back. The move
  // still succeeds, and the failure waits through the following read until Flush returns it.
  ASSERT_EQ(seqio::SetPos(s, nullptr, 50), RC_OK);  // the write-back fails here
  uint8_t buf[4];
  st.fail_writes = false;
  ASSERT_EQ(seqio::Read(s, nullptr, buf, 4), RC_OK);
  EXPECT_EQ(seqio::Flush(s), RC_WRITE_FAILED);
  EXPECT_EQ(seqio::Flush(s), RC_OK);  // reported once
}

TEST_F(TapeflowTest, PropertiesForwardToTheBase) {
  hOBJ t = temp_stream({});
  hOBJ s = seq_over(t);
  EXPECT_EQ(GetDwordProperty(s, PROP_COMPATIBLE_IID), IID_IO);
  EXPECT_EQ(GetObjectProperty(s, PROP_BASE_IO), t);
  EXPECT_EQ(GetDwordProperty(s, PROP_OPEN_MODE), 23u);
  EXPECT_EQ(GetDwordProperty(s, PROP_ACCESS_MODE), 3u);
  uint32_t cap = 16;
  ASSERT_EQ(SetProperty(s, nullptr, PROP_BUFFER_SIZE, &cap, 4), RC_OK);
  EXPECT_EQ(GetDwordProperty(s, PROP_BUFFER_SIZE), 16u);
  // The parent must be a stream.
  hOBJ str = nullptr, bad = reinterpret_cast<hOBJ>(1);
  ASSERT_EQ(CreateReadyChild(kernel.root(), &str, IID_STRING), RC_OK);
  // A string does not offer IID_IO, so init_hook rejects it. The handle starts as a non-null value
  // to show that it is cleared on failure.
  EXPECT_LT(CreateReadyChild(str, &bad, IID_SEQIO, 0), 0);
  EXPECT_EQ(bad, nullptr);
}

// Random sequences of operations compared with a byte vector.
TEST_F(TapeflowTest, RandomOperationsMatchAPlainVector) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> model = pattern(rng() % 5000, seed);
    hOBJ t = temp_stream(model);
    hOBJ s = seq_over(t);
    // Capacities 1 and 7 are smaller than many of the requests, which exercises direct transfers
    // and frequent refills. Backward reading applies to seeds 3, 6, 9 and 12, which use 4096, 64,
    // 7 and 1, so it meets each capacity.
    uint32_t cap = std::vector<uint32_t>{1, 7, 64, 4096}[seed % 4];
    ASSERT_EQ(SetProperty(s, nullptr, PROP_BUFFER_SIZE, &cap, 4), RC_OK);
    if (seed % 3 == 0) {
      int8_t back = -1;
      ASSERT_EQ(SetProperty(s, nullptr, PROP_READ_DIRECTION, &back, 1), RC_OK);
    }
    uint64_t pos = 0;
    for (int step = 0; step < 400; ++step) {
      // Mostly short requests that share a buffer, with now and then one of up to 8999 bytes, more
      // than the largest capacity.
      uint32_t n = rng() % (rng() % 4 == 0 ? 9000 : 40);
      switch (rng() % 7) {
        case 0:
        case 1: {  // read
          // The extra byte keeps the pointer non-null when n is 0, since Read rejects a null
          // buffer.
          std::vector<uint8_t> buf(n + 1);
          uint32_t done = 0;
          rc_t r = seqio::Read(s, &done, buf.data(), n);
          uint64_t avail = pos < model.size() ? model.size() - pos : 0;
          uint32_t expect = static_cast<uint32_t>(std::min<uint64_t>(n, avail));
          ASSERT_EQ(done, expect) << seed << ":" << step;
          ASSERT_EQ(r, expect < n ? RC_END_OF_DATA : RC_OK) << seed << ":" << step;
          ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + done, model.begin() + pos)) << seed << ":" << step;
          pos += done;
          break;
        }
        case 2: {  // write
          std::vector<uint8_t> data = pattern(n + 1, seed * 1000 + step);
          data.pop_back();
          data.reserve(n + 1);
          uint32_t done = 0;
          ASSERT_EQ(seqio::Write(s, &done, data.data(), n), RC_OK) << seed << ":" << step;
          ASSERT_EQ(done, n);
          // Growing the vector fills a gap between the old end and pos with zeros, which is what
          // the stream is expected to hold there.
          if (pos + n > model.size()) model.resize(pos + n);
          std::copy(data.begin(), data.end(), model.begin() + pos);
          pos += n;
          break;
        }
        case 3: {  // position
          // Reaches up to 19 bytes past the end, so later operations also start beyond the data.
          pos = rng() % (model.size() + 20);
          ASSERT_EQ(seqio::SetPos(s, nullptr, pos), RC_OK);
          if (pos > model.size()) {
            // Writing there fills the gap with zeros; reading gives nothing.
          }
          break;
        }
        case 4: {  // random-access read
          uint64_t off = rng() % (model.size() + 10);
          std::vector<uint8_t> buf(n + 1);
          uint32_t done = 0;
          seqio::SeekRead(s, &done, off, buf.data(), n);
          uint64_t avail = off < model.size() ? model.size() - off : 0;
          ASSERT_EQ(done, std::min<uint64_t>(n, avail)) << seed << ":" << step;
          ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + done, model.begin() + off)) << seed << ":" << step;
          break;
        }
        case 5: {  // random-access write inside the data
          if (model.empty()) break;
          uint64_t off = rng() % model.size();
          // Cut to the bytes that exist, so this write does not extend the stream. Like the
          // random-access read, it leaves pos unchanged.
          uint32_t m = static_cast<uint32_t>(std::min<uint64_t>(n, model.size() - off));
          std::vector<uint8_t> data = pattern(m + 1, seed * 7 + step);
          data.pop_back();
          uint32_t done = 0;
          ASSERT_EQ(seqio::SeekWrite(s, &done, off, data.data(), m), RC_OK) << seed << ":" << step;
          std::copy(data.begin(), data.end(), model.begin() + off);
          break;
        }
        case 6: {  // size
          uint64_t size = 0;
          // Must count bytes still in the buffer; the object writes them back before it asks the
          // base.
          ASSERT_EQ(seqio::GetSize(s, &size), RC_OK);
          ASSERT_EQ(size, std::max<uint64_t>(model.size(), 0)) << seed << ":" << step;
          break;
        }
      }
      if (pos > model.size() && rng() % 2) {
        // A later write at pos extends with zeros; keep the model in step.
      }
    }
    // read_all looks at the underlying stream, so the buffer has to be emptied first.
    ASSERT_EQ(seqio::Flush(s), RC_OK);
    EXPECT_EQ(read_all(t), model) << "seed " << seed;
    kernel.close(t);
  }
}

}  // namespace
