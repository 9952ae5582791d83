#include <cstddef>

#include "memory_io.h"
#include "vx/crc32.h"
#include "plugin_test.h"

namespace {

using namespace vx;
using vxmtest::MemoryIoState;

// The decoder under the overseer is passthru over a memory stream, the
// encoder passthru into another.
class OverseerTest : public vxmtest::PluginTest {
 protected:
  void SetUp() override {
    load({"overseer", "tapeflow", "passthru"});
    vxmtest::register_memory_io(kernel);
    data.bytes = pattern(100000);
  }
  // check: set PROP_OVERSEER_CHECK_SIZE and PROP_OVERSEER_CHECK_CRC to these.
  struct Check {
    uint64_t size;
    uint32_t crc;
  };
  hOBJ make(bool with_encoder = false, uint32_t access = 3, const Check* check = nullptr) {
    hOBJ o = nullptr;
    EXPECT_EQ(CreateChild(kernel.root(), &o, IID_IO, PID_OVERSEER), RC_OK);
    hOBJ dec = nullptr;
    EXPECT_EQ(CreateChild(o, &dec, IID_TRANSFORMER, PID_PASSTHRU), RC_OK);
    hOBJ src_io = vxmtest::memory_io(kernel, &data);
    hOBJ src = nullptr;
    EXPECT_EQ(CreateReadyChild(src_io, &src, IID_SEQIO, 0), RC_OK);
    SetObjectProperty(dec, PROP_SOURCE, src);
    SetQwordProperty(dec, PROP_AMOUNT, data.bytes.size());
    EXPECT_EQ(SetObjectProperty(o, PROP_OVERSEER_DECODER, dec), RC_OK);
    if (with_encoder) {
      hOBJ enc = nullptr;
      EXPECT_EQ(CreateChild(o, &enc, IID_TRANSFORMER, PID_PASSTHRU), RC_OK);
      hOBJ out_io = vxmtest::memory_io(kernel, &encoded);
      hOBJ out = nullptr;
      EXPECT_EQ(CreateReadyChild(out_io, &out, IID_SEQIO, 0), RC_OK);
      SetObjectProperty(enc, PROP_DESTINATION, out);
      EXPECT_EQ(SetObjectProperty(o, PROP_OVERSEER_ENCODER, enc), RC_OK);
    }
    EXPECT_EQ(SetDwordProperty(o, PROP_ACCESS_MODE, access), RC_OK);
    if (check) {
      EXPECT_EQ(SetQwordProperty(o, PROP_OVERSEER_CHECK_SIZE, check->size), RC_OK);
      EXPECT_EQ(SetDwordProperty(o, PROP_OVERSEER_CHECK_CRC, check->crc), RC_OK);
    }
    EXPECT_EQ(CompleteChild(o), RC_OK);
    return o;
  }
  MemoryIoState data, encoded;
};

TEST_F(OverseerTest, DecodesOnlyAsFarAsReadsNeed) {
  hOBJ o = make();
  uint8_t buf[10];
  uint32_t done = 0;
  ASSERT_EQ(io::SeekRead(o, &done, 0, buf, 10), RC_OK);
  EXPECT_TRUE(std::equal(buf, buf + 10, data.bytes.begin()));
  uint64_t size = 0;
  ASSERT_EQ(io::GetSize(o, &size, 1), RC_OK);  // the expected size, nothing decoded
  EXPECT_EQ(size, 100000u);
  ASSERT_EQ(io::SeekRead(o, &done, 50000, buf, 10), RC_OK);
  EXPECT_TRUE(std::equal(buf, buf + 10, data.bytes.begin() + 50000));
  ASSERT_EQ(io::GetSize(o, &size, 0), RC_OK);  // the exact size decodes the rest
  EXPECT_EQ(size, 100000u);
  EXPECT_EQ(read_all(o, 3333), data.bytes);
}

TEST_F(OverseerTest, ShortDecoderOutputEndsAtTheTemporaryFile) {
  data.bytes.resize(700);
  hOBJ o = make();
  uint8_t buf[100];
  uint32_t done = 0;
  EXPECT_EQ(io::SeekRead(o, &done, 650, buf, 100), RC_END_OF_DATA);
  EXPECT_EQ(done, 50u);
  EXPECT_EQ(io::SeekRead(o, &done, 2000, buf, 10), RC_END_OF_DATA);
  EXPECT_EQ(done, 0u);
}

TEST_F(OverseerTest, WritesNeedTheWriteBitAndFlushRunsTheEncoderOnce) {
  hOBJ ro = make(false, 1);
  uint32_t done = 7;
  EXPECT_EQ(io::SeekWrite(ro, &done, 0, "x", 1), RC_WRITE_REFUSED);
  hOBJ o = make(true);
  ASSERT_EQ(io::SeekWrite(o, &done, 5, "HELLO", 5), RC_OK);
  ASSERT_EQ(io::Flush(o), RC_OK);
  ASSERT_EQ(encoded.bytes.size(), 100000u);
  EXPECT_EQ(std::string(encoded.bytes.begin() + 5, encoded.bytes.begin() + 10), "HELLO");
  int writes = encoded.writes;
  ASSERT_EQ(io::Flush(o), RC_OK);  // nothing changed since
  EXPECT_EQ(encoded.writes, writes);
}

TEST_F(OverseerTest, ForwardedPropertiesWithoutAParentAreUnavailable) {
  hOBJ o = make();
  char name[16] = "untouched";
  uint32_t out = 5;
  EXPECT_EQ(GetProperty(o, &out, PROP_NAME, name, sizeof name), RC_PROP_UNAVAILABLE);
  EXPECT_EQ(out, 0u);
  EXPECT_STREQ(name, "untouched");
  EXPECT_EQ(SetDwordProperty(o, PROP_OPEN_MODE, 23), RC_PROP_UNAVAILABLE);
  // Below a stream, they reach it.
  hOBJ parent = temp_stream({});
  hOBJ child = nullptr;
  ASSERT_EQ(CreateChild(parent, &child, IID_IO, PID_OVERSEER), RC_OK);
  EXPECT_EQ(GetDwordProperty(child, PROP_OPEN_MODE), 23u);
}

// A decoder that produces exactly what it is asked for and logs the amounts.
struct FakeDecoder {
  hOBJ destination;
  uint64_t amount;
  uint64_t produced;
};
std::vector<uint32_t> g_asked;

rc_t fake_chunk(hOBJ h, uint32_t* produced, uint32_t n) {
  auto* d = static_cast<FakeDecoder*>(h->data);
  g_asked.push_back(n);
  uint64_t left = d->amount - d->produced;
  uint32_t m = n < left ? n : static_cast<uint32_t>(left);
  std::vector<uint8_t> bytes(m + 1, 0x5A);
  uint32_t put = 0;
  rc_t r = seqio::Write(d->destination, &put, bytes.data(), m);
  d->produced += put;
  if (produced) *produced = put;
  return failed(r) ? r : (put < n ? RC_END_OF_DATA : RC_OK);
}

TEST_F(OverseerTest, StepsAskForWhatTheReadNeedsAtLeastTheStep) {
  static const AnyFn methods[] = {reinterpret_cast<AnyFn>(&fake_chunk)};
  static const PropEntry props[] = {prop_field(PROP_DESTINATION, offsetof(FakeDecoder, destination), sizeof(hOBJ)),
                                    prop_field(PROP_AMOUNT, offsetof(FakeDecoder, amount), 8)};
  ASSERT_EQ(RegisterInterface(kernel.root(), IID_TRANSFORMER, 0x7E5799, 0, 1, 1, nullptr, methods, 1, props, 2,
                              sizeof(FakeDecoder), 0),
            RC_OK);
  g_asked.clear();
  hOBJ o = nullptr, dec = nullptr;
  ASSERT_EQ(CreateChild(kernel.root(), &o, IID_IO, PID_OVERSEER), RC_OK);
  ASSERT_EQ(CreateChild(o, &dec, IID_TRANSFORMER, 0x7E5799), RC_OK);
  ASSERT_EQ(SetQwordProperty(dec, PROP_AMOUNT, 100000), RC_OK);
  ASSERT_EQ(SetObjectProperty(o, PROP_OVERSEER_DECODER, dec), RC_OK);
  ASSERT_EQ(CompleteChild(o), RC_OK);
  uint8_t buf[10];
  uint32_t done = 0;
  ASSERT_EQ(io::SeekRead(o, &done, 0, buf, 10), RC_OK);
  ASSERT_EQ(io::SeekRead(o, &done, 50000, buf, 10), RC_OK);
  EXPECT_EQ(g_asked, (std::vector<uint32_t>{1024, 48986}));
  ASSERT_EQ(io::SeekRead(o, &done, 99995, buf, 10), RC_END_OF_DATA);
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(g_asked.back(), 49995u);  // 100005 - 50010: the decoder then ends short
}

// With a check set, data that do not have the size and CRC-32 given stay
// readable, and the stream ends with RC_CORRUPT_DATA instead of
// RC_END_OF_DATA; a decoder that fails leaves what it wrote readable too.
TEST_F(OverseerTest, CheckedDataThatDoNotMatchEndWithCorruptData) {
  const uint32_t crc = vx::crc::crc32(0, data.bytes.data(), data.bytes.size());
  const uint64_t size = data.bytes.size();
  const struct {
    const char* name;
    bool check;
    uint64_t size;
    uint32_t crc;
    int reads_left;  // reads of the source before it fails; -1: none fails
    rc_t end;        // result of the read that reaches the end
    bool whole;      // every byte is read
  } cases[] = {
      {"no check", false, 0, 0, -1, RC_END_OF_DATA, true},
      {"matching", true, size, crc, -1, RC_END_OF_DATA, true},
      {"wrong CRC", true, size, crc ^ 1u, -1, RC_CORRUPT_DATA, true},
      {"wrong size", true, size + 1, crc, -1, RC_CORRUPT_DATA, true},
      {"decoder fails, checked", true, size, crc, 3, RC_CORRUPT_DATA, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    data.reads_left = c.reads_left;
    data.fail_reads = false;
    Check chk{c.size, c.crc};
    hOBJ o = make(false, 3, c.check ? &chk : nullptr);
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(7000);
    rc_t last = RC_OK;
    for (uint64_t off = 0; off <= size + buf.size();) {
      uint32_t n = 0;
      last = io::SeekRead(o, &n, off, buf.data(), static_cast<uint32_t>(buf.size()));
      got.insert(got.end(), buf.begin(), buf.begin() + n);
      off += n;
      if (last != RC_OK) break;
    }
    EXPECT_EQ(last, c.end);
    if (c.whole) {
      EXPECT_EQ(got, data.bytes);
    } else {
      EXPECT_LT(got.size(), data.bytes.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.bytes.begin()));
    }
    CloseObject(o);
  }
  // Without a check a failing decoder fails the read.
  data.reads_left = 0;
  data.fail_reads = false;
  hOBJ o = make();
  uint8_t b[16];
  uint32_t n = 0;
  EXPECT_TRUE(failed(io::SeekRead(o, &n, 90000, b, sizeof b)));
}

// A reader that stops at the checked size, never reading past it, learns of
// the damage all the same: the read that brings the last byte (or the byte
// at the checked size) answers RC_CORRUPT_DATA with its bytes; sound data
// end that read with success.  In pieces that end exactly at the size, in
// pieces that do not, and in one read of the whole.
TEST_F(OverseerTest, TheReadThatBringsTheLastByteOfDamagedDataFails) {
  const uint32_t crc = vx::crc::crc32(0, data.bytes.data(), data.bytes.size());
  const uint64_t size = data.bytes.size();
  const struct {
    const char* name;
    uint64_t size;  // checked size, read up to it
    uint32_t crc;
    int reads_left;  // reads of the source before it fails; -1: none fails
    bool damaged;
  } cases[] = {
      {"matching", size, crc, -1, false},
      {"wrong CRC", size, crc ^ 1u, -1, true},
      {"one byte more checked", size + 1, crc, -1, true},
      {"one byte less checked", size - 1, crc, -1, true},
      {"decoder fails", size, crc, 3, true},
  };
  for (const auto& c : cases) {
    for (uint32_t piece : {5000u, 7000u, 1024u, static_cast<uint32_t>(size + 1)}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      data.reads_left = c.reads_left;
      data.fail_reads = false;
      Check chk{c.size, c.crc};
      hOBJ o = make(false, 3, &chk);
      std::vector<uint8_t> buf(piece);
      std::vector<uint8_t> got;
      rc_t last = RC_OK;
      uint64_t off = 0;
      while (off < c.size) {
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(piece, c.size - off));
        uint32_t n = 0;
        last = io::SeekRead(o, &n, off, buf.data(), want);
        ASSERT_LE(n, want);
        got.insert(got.end(), buf.begin(), buf.begin() + n);
        off += n;
        if (last != RC_OK || n == 0) break;
      }
      if (c.damaged) {
        EXPECT_EQ(last, RC_CORRUPT_DATA);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.bytes.begin()));
        // The failing read brought its bytes: all that was decoded up to
        // the checked size was read.
        if (c.reads_left < 0) EXPECT_EQ(got.size(), std::min(size, c.size));
        else EXPECT_LT(got.size(), size);
      } else {
        EXPECT_TRUE(succeeded(last)) << last;
        EXPECT_EQ(got, data.bytes);
      }
      CloseObject(o);
    }
  }
}

}  // namespace
