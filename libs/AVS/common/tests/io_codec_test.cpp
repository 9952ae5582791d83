// The end-of-data rule of the cores' sources, and the kernel adapters that
// keep it whatever a stream answers at its end.
#include "vx/io_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "vx/codecio.h"
#include "vxkernel/kernel.h"

namespace {

using namespace vx;
using namespace vx::result;

// A stream over a byte vector whose answers at the end are chosen by the
// test: kernel streams differ there, and the adapters must hide it.
constexpr uint32_t PID_END_IO = 0x7E5702;

struct EndIo {
  std::vector<uint8_t> bytes;
  rc_t short_answer = RC_END_OF_DATA;  // a read that stops at the end
  rc_t past_answer = RC_END_OF_DATA;   // a read at or past the end
  rc_t fail = RC_OK;                   // when negative: every transfer fails with it
  uint32_t write_cap = ~0u;            // bytes a write takes at most
};

EndIo*& state(hOBJ h) { return *static_cast<EndIo**>(h->data); }

rc_t end_read(hOBJ h, uint32_t* done, uint64_t off, void* buf, uint32_t size) {
  EndIo* s = state(h);
  *done = 0;
  if (s->fail < 0) return s->fail;
  if (off >= s->bytes.size()) return s->past_answer;
  uint64_t n = std::min<uint64_t>(size, s->bytes.size() - off);
  std::memcpy(buf, s->bytes.data() + off, n);
  *done = static_cast<uint32_t>(n);
  return n < size ? s->short_answer : RC_OK;
}
rc_t end_write(hOBJ h, uint32_t* done, uint64_t off, const void* buf, uint32_t size) {
  EndIo* s = state(h);
  *done = 0;
  if (s->fail < 0) return s->fail;
  uint32_t n = std::min(size, s->write_cap);
  if (off + n > s->bytes.size()) s->bytes.resize(off + n);
  if (n) std::memcpy(s->bytes.data() + off, buf, n);
  *done = n;
  return RC_OK;
}
rc_t end_get_size(hOBJ h, uint64_t* size, uint32_t) {
  *size = state(h)->bytes.size();
  return RC_OK;
}
rc_t end_set_size(hOBJ h, uint64_t size) {
  if (state(h)->fail < 0) return state(h)->fail;
  state(h)->bytes.resize(size);
  return RC_OK;
}
rc_t end_flush(hOBJ) { return RC_OK; }

class IoCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    static const AnyFn methods[] = {reinterpret_cast<AnyFn>(&end_read), reinterpret_cast<AnyFn>(&end_write),
                                    reinterpret_cast<AnyFn>(&end_get_size), reinterpret_cast<AnyFn>(&end_set_size),
                                    reinterpret_cast<AnyFn>(&end_flush)};
    ASSERT_EQ(
        RegisterInterface(k_.root(), IID_IO, PID_END_IO, 0, 1, 1, nullptr, methods, 5, nullptr, 0, sizeof(void*), 0),
        RC_OK);
  }
  hOBJ open(EndIo* s) {
    hOBJ h = nullptr;
    EXPECT_EQ(k_.create(nullptr, &h, IID_IO, PID_END_IO, true), RC_OK);
    if (h) state(h) = s;
    return h;
  }
  void TearDown() override {
    for (hOBJ h : opened_) k_.close(h);
  }
  hOBJ track(hOBJ h) {
    opened_.push_back(h);
    return h;
  }

  vxk::Kernel k_;
  std::vector<hOBJ> opened_;
};

// One read of a source: what it answered and what it stored.
struct Read {
  int32_t answer;
  uint32_t got;
  friend bool operator==(const Read&, const Read&) = default;
};

// The rule every source keeps over 10 bytes: a filled read answers kOk (up
// to the very end), a short read stops at the end with kEndOfData, a read
// at or past the end stores nothing and answers kEndOfData.
struct RuleCase {
  const char* what;
  uint64_t offset;
  uint32_t size;
  Read want;
};
constexpr RuleCase kRule[] = {
    {"inside", 2, 4, {kOk, 4}},
    {"up to the end", 6, 4, {kOk, 4}},
    {"across the end", 8, 4, {kEndOfData, 2}},
    {"at the end", 10, 4, {kEndOfData, 0}},
    {"past the end", 50, 4, {kEndOfData, 0}},
};

Read read_at(codec::RandomSource& src, uint64_t offset, uint32_t size, std::string* bytes) {
  uint8_t buf[16];
  std::memset(buf, '?', sizeof buf);
  uint32_t got = 99;
  int32_t r = src.read_at(offset, buf, size, &got);
  bytes->assign(reinterpret_cast<char*>(buf), std::min<uint32_t>(got, sizeof buf));
  return {r, got};
}

// The kernel stream's own answers at the end: both that the archive readers
// met, and the plain success that some streams give to a short read.
struct EndAnswers {
  const char* what;
  rc_t short_answer, past_answer;
};
constexpr EndAnswers kStreams[] = {
    {"end of data", RC_END_OF_DATA, RC_END_OF_DATA},
    {"outside the object", RC_OK, RC_OUTSIDE_OBJECT},
    {"plain success", RC_OK, RC_OK},
};

TEST_F(IoCodec, SourceAnswersTheSameWhateverTheStreamAnswersAtItsEnd) {
  for (const auto& stream : kStreams) {
    SCOPED_TRACE(stream.what);
    EndIo s;
    s.bytes.assign({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'});
    s.short_answer = stream.short_answer;
    s.past_answer = stream.past_answer;
    codec::IoSource src(track(open(&s)));
    for (const auto& c : kRule) {
      SCOPED_TRACE(c.what);
      std::string bytes;
      EXPECT_EQ(read_at(src, c.offset, c.size, &bytes), c.want);
      EXPECT_EQ(bytes, std::string("0123456789").substr(std::min<uint64_t>(c.offset, 10), c.want.got));
    }
    uint64_t size = 0;
    EXPECT_EQ(src.size(&size), kOk);
    EXPECT_EQ(size, 10u);
  }
}

TEST_F(IoCodec, SourceFailureStoresNothing) {
  EndIo s;
  s.bytes.assign(10, 'x');
  s.fail = RC_CORRUPT_DATA;
  codec::IoSource src(track(open(&s)));
  std::string bytes;
  EXPECT_EQ(read_at(src, 0, 4, &bytes), (Read{RC_CORRUPT_DATA, 0}));
}

// The memory source of the codec tests keeps the same rule when read in a
// row: a filled read, a short one, then nothing.
TEST(CodecIo, MemorySourceKeepsTheRule) {
  const uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  codec::MemorySource src(data, sizeof data);
  uint8_t buf[4];
  const Read want[] = {{kOk, 4}, {kOk, 4}, {kEndOfData, 2}, {kEndOfData, 0}, {kEndOfData, 0}};
  for (const Read& w : want) {
    uint32_t got = 99;
    int32_t r = src.read(buf, sizeof buf, &got);
    EXPECT_EQ((Read{r, got}), w);
  }
}

TEST_F(IoCodec, SinkAppendsFromItsStartAndRewinds) {
  EndIo s;
  s.bytes.assign({'a', 'b', 'c'});
  codec::IoSink sink(track(open(&s)), 3);
  EXPECT_EQ(sink.position(), 3u);
  EXPECT_EQ(sink.write(reinterpret_cast<const uint8_t*>("de"), 2), kOk);
  EXPECT_EQ(sink.write(reinterpret_cast<const uint8_t*>("fg"), 2), kOk);
  EXPECT_EQ(std::string(s.bytes.begin(), s.bytes.end()), "abcdefg");
  EXPECT_EQ(sink.position(), 7u);
  EXPECT_EQ(sink.rewind(), kOk);
  EXPECT_EQ(std::string(s.bytes.begin(), s.bytes.end()), "abc");
  EXPECT_EQ(sink.write(reinterpret_cast<const uint8_t*>("X"), 1), kOk);
  EXPECT_EQ(std::string(s.bytes.begin(), s.bytes.end()), "abcX");
}

TEST_F(IoCodec, ShortOrFailedWritesFail) {
  EndIo s;
  s.write_cap = 1;
  hOBJ io = track(open(&s));
  codec::IoSink sink(io);
  EXPECT_EQ(sink.write(reinterpret_cast<const uint8_t*>("ab"), 2), kOutsideObject);
  EXPECT_EQ(sink.position(), 0u);  // a short write does not move on
  codec::IoRandomSink random(io);
  EXPECT_EQ(random.write_at(5, reinterpret_cast<const uint8_t*>("ab"), 2), kOutsideObject);
  s.write_cap = ~0u;
  EXPECT_EQ(random.write_at(1, reinterpret_cast<const uint8_t*>("yz"), 2), kOk);
  EXPECT_EQ(random.set_size(2), kOk);
  EXPECT_EQ(std::string(s.bytes.begin(), s.bytes.end()), std::string("ay"));
  s.fail = RC_WRITE_FAILED;
  EXPECT_EQ(sink.write(reinterpret_cast<const uint8_t*>("a"), 1), RC_WRITE_FAILED);
  EXPECT_EQ(random.write_at(0, reinterpret_cast<const uint8_t*>("a"), 1), RC_WRITE_FAILED);
  EXPECT_EQ(random.set_size(0), RC_WRITE_FAILED);
}

}  // namespace
