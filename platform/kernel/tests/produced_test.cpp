// The produced stream: reads in order go straight to the producer, anything
// else stages the content once, and the producer's end reaches the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "framework/interfaces.h"
#include "framework/producer.h"
#include "vxkernel/kernel.h"
#include "vxtest/scoped_env.h"

using namespace vx;

namespace {

// Bytes i * 7 + 3 (mod 256), `size` of them, handed out at most `step` a
// call, then `end`.  Counts its calls.
struct Counting : Producer {
  Counting(uint64_t size, uint32_t step, rc_t end) : size(size), step(step), end(end) {
    produce = &Counting::next;
    restart = &Counting::again;
    release = &Counting::done;
  }
  static rc_t next(Producer* self, uint8_t* buf, uint32_t n, uint32_t* got) {
    auto* c = static_cast<Counting*>(self);
    ++c->calls;
    *got = 0;
    if (c->stall) return RC_OK;
    const uint64_t left = c->size - c->pos;
    const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>({n, c->step, left}));
    for (uint32_t i = 0; i < k; ++i) buf[i] = byte_at(c->pos + i);
    c->pos += k;
    *got = k;
    return c->pos == c->size ? c->end : RC_OK;
  }
  static rc_t again(Producer* self) {
    auto* c = static_cast<Counting*>(self);
    ++c->restarts;
    c->pos = 0;
    return RC_OK;
  }
  static void done(Producer* self) { ++static_cast<Counting*>(self)->releases; }
  static uint8_t byte_at(uint64_t i) { return static_cast<uint8_t>(i * 7 + 3); }

  uint64_t size;
  uint32_t step;
  rc_t end;
  uint64_t pos = 0;
  bool stall = false;  // answers RC_OK without a byte
  int calls = 0, restarts = 0, releases = 0;
};

hOBJ make_stream(vxk::Kernel& k, Counting* c) {
  hOBJ io = nullptr;
  EXPECT_EQ(CreateChild(k.root(), &io, IID_IO, PID_PRODUCED), RC_OK);
  Producer* p = c;
  EXPECT_EQ(SetProperty(io, nullptr, PROP_PRODUCER, &p, sizeof p), RC_OK);
  EXPECT_EQ(CompleteChild(io), RC_OK);
  return io;
}

bool matches(const std::vector<uint8_t>& v, uint64_t from) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] != Counting::byte_at(from + i)) return false;
  return true;
}

TEST(ProducedStream, ReadsInOrderComeStraightFromTheProducerAndEndWithItsEnd) {
  struct Case {
    uint64_t size;
    uint32_t step, read;
    rc_t end;
  } cases[] = {
      {100000, 4096, 65536, RC_END_OF_DATA},
      {100000, 1000, 333, RC_END_OF_DATA},
      {65536, 65536, 65536, RC_END_OF_DATA},
      {100000, 4096, 65536, RC_CORRUPT_DATA},
      {0, 1, 10, RC_END_OF_DATA},
      {10, 3, 10, RC_CORRUPT_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << "/" << c.step << "/" << c.read << "/" << c.end);
    vxk::Kernel k;
    Counting prod(c.size, c.step, c.end);
    hOBJ io = make_stream(k, &prod);
    std::vector<uint8_t> buf(c.read);
    uint64_t off = 0;
    rc_t r = RC_OK;
    for (int guard = 0; guard < 100000; ++guard) {
      uint32_t got = 0;
      r = io::SeekRead(io, &got, off, buf.data(), c.read);
      ASSERT_LE(got, c.read);
      buf.resize(got);
      EXPECT_TRUE(matches(buf, off));
      buf.resize(c.read);
      off += got;
      if (r != RC_OK) break;
      ASSERT_EQ(got, c.read) << "a read short of the end must be filled";
    }
    EXPECT_EQ(off, c.size);
    EXPECT_EQ(r, c.end);
    // The end stays where it was, and nothing was staged.
    uint32_t got = 1;
    EXPECT_EQ(io::SeekRead(io, &got, off, buf.data(), c.read), c.end);
    EXPECT_EQ(got, 0u);
    uint64_t size = 0;
    EXPECT_EQ(io::GetSize(io, &size, 0), RC_OK);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(prod.restarts, 0);
    EXPECT_EQ(prod.releases, 0);
    CloseObject(io);
    EXPECT_EQ(prod.releases, 1);
  }
}

TEST(ProducedStream, AReadOutOfOrderStagesTheWholeContentOnce) {
  for (rc_t end : {RC_END_OF_DATA, RC_CORRUPT_DATA}) {
    SCOPED_TRACE(end);
    vxk::Kernel k;
    const uint64_t total = 700000;  // several staging pieces
    Counting prod(total, 50000, end);
    hOBJ io = make_stream(k, &prod);
    std::vector<uint8_t> buf(4096);
    uint32_t got = 0;
    ASSERT_EQ(io::SeekRead(io, &got, 0, buf.data(), 4096), RC_OK);
    ASSERT_EQ(io::SeekRead(io, &got, 4096, buf.data(), 4096), RC_OK);
    EXPECT_EQ(prod.restarts, 0);
    // Back to the start: the producer starts again and is read to its end.
    ASSERT_EQ(io::SeekRead(io, &got, 100, buf.data(), 4096), RC_OK);
    EXPECT_EQ(prod.restarts, 1);
    EXPECT_TRUE(matches(buf, 100));
    const int calls = prod.calls;
    for (uint64_t off : {uint64_t{600000}, uint64_t{5}}) {
      ASSERT_EQ(io::SeekRead(io, &got, off, buf.data(), 4096), RC_OK);
      EXPECT_TRUE(matches(buf, off)) << off;
    }
    // The read that brings the last byte answers a failed end with its
    // bytes; after a clean end it succeeds.
    ASSERT_EQ(io::SeekRead(io, &got, total - 4096, buf.data(), 4096), end == RC_END_OF_DATA ? RC_OK : end);
    EXPECT_EQ(got, 4096u);
    EXPECT_TRUE(matches(buf, total - 4096));
    uint64_t size = 0;
    ASSERT_EQ(io::GetSize(io, &size, 0), RC_OK);
    EXPECT_EQ(size, total);
    EXPECT_EQ(prod.calls, calls) << "the staged content serves every read";
    EXPECT_EQ(prod.restarts, 1);
    // A read past the end answers the producer's end.
    EXPECT_EQ(io::SeekRead(io, &got, total - 10, buf.data(), 4096), end);
    EXPECT_EQ(got, end == RC_END_OF_DATA ? 10u : got);
    CloseObject(io);
    EXPECT_EQ(prod.releases, 1);
  }
}

TEST(ProducedStream, GetSizeBeforeTheEndStagesAndReadsGoOnFromTheStagedContent) {
  vxk::Kernel k;
  Counting prod(5000, 700, RC_END_OF_DATA);
  hOBJ io = make_stream(k, &prod);
  std::vector<uint8_t> buf(1000);
  uint32_t got = 0;
  ASSERT_EQ(io::SeekRead(io, &got, 0, buf.data(), 1000), RC_OK);
  uint64_t size = 0;
  ASSERT_EQ(io::GetSize(io, &size, 0), RC_OK);
  EXPECT_EQ(size, 5000u);
  EXPECT_EQ(prod.restarts, 1);
  ASSERT_EQ(io::SeekRead(io, &got, 1000, buf.data(), 1000), RC_OK);
  EXPECT_TRUE(matches(buf, 1000));
  CloseObject(io);
}

// A reader that reads the content exactly to its size, never past it, in
// order or after asking the size (which stages it), learns of a failed end
// from the read that brings the last byte; a clean content reads to its
// size with success.
TEST(ProducedStream, AReadThatStopsAtTheSizeLearnsOfADamagedEnd) {
  const uint64_t total = 300000;
  for (rc_t end : {RC_END_OF_DATA, RC_CORRUPT_DATA}) {
    for (bool size_first : {false, true}) {
      for (uint32_t piece : {4096u, 100000u, 300000u}) {
        SCOPED_TRACE(testing::Message() << end << (size_first ? " staged" : " in order") << " " << piece);
        vxk::Kernel k;
        Counting prod(total, 65536, end);
        hOBJ io = make_stream(k, &prod);
        if (size_first) {
          uint64_t size = 0;
          ASSERT_EQ(io::GetSize(io, &size, 0), RC_OK);
          ASSERT_EQ(size, total);
        }
        std::vector<uint8_t> buf(piece);
        uint64_t off = 0;
        rc_t r = RC_OK;
        while (off < total && r == RC_OK) {
          const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(piece, total - off));
          uint32_t got = 0;
          r = io::SeekRead(io, &got, off, buf.data(), want);
          ASSERT_EQ(got, want);
          buf.resize(got);
          EXPECT_TRUE(matches(buf, off));
          buf.resize(piece);
          off += got;
        }
        EXPECT_EQ(off, total);
        EXPECT_EQ(r, end == RC_END_OF_DATA ? RC_OK : end);
        EXPECT_EQ(prod.restarts, size_first ? 1 : 0);
        CloseObject(io);
      }
    }
  }
}

TEST(ProducedStream, AProducerThatGivesNothingEndsTheStreamAsDamagedAndWritesAreRefused) {
  vxk::Kernel k;
  Counting prod(100, 10, RC_END_OF_DATA);
  prod.stall = true;
  hOBJ io = make_stream(k, &prod);
  uint8_t buf[64];
  uint32_t got = 1;
  EXPECT_EQ(io::SeekRead(io, &got, 0, buf, sizeof buf), RC_CORRUPT_DATA);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(prod.calls, 1);
  EXPECT_EQ(io::SeekWrite(io, &got, 0, buf, 4), RC_WRITE_REFUSED);
  EXPECT_EQ(io::SetSize(io, 0), RC_WRITE_REFUSED);
  CloseObject(io);
}

TEST(ProducedStream, StagingThatCannotStartLeavesNoTemporaryStreamBehind) {
  vxk::Kernel k;
  Counting prod(100000, 4096, RC_END_OF_DATA);
  hOBJ io = make_stream(k, &prod);
  std::vector<uint8_t> buf(4096);
  uint32_t got = 0;
  ASSERT_EQ(io::SeekRead(io, &got, 0, buf.data(), 4096), RC_OK);
  const size_t live = k.live_objects();
  {
    // No room in memory and no directory to spill to: the temporary stream
    // cannot complete, the read fails and no half-made child stays open.
    const vxtest::ScopedEnv no_memory("VX_TEMP_MEMORY_LIMIT", "0");
    const vxtest::ScopedEnv no_directory("TMPDIR", "/nonexistent/vx-temp");
    EXPECT_TRUE(failed(io::SeekRead(io, &got, 5, buf.data(), 4096)));
    EXPECT_EQ(k.live_objects(), live);
  }
  // With room again the next read stages and is served.
  ASSERT_EQ(io::SeekRead(io, &got, 5, buf.data(), 4096), RC_OK);
  EXPECT_TRUE(matches(buf, 5));
  EXPECT_EQ(k.live_objects(), live + 1);
  CloseObject(io);
  EXPECT_EQ(k.live_objects(), live - 1);
  EXPECT_EQ(prod.releases, 1);
}

TEST(ProducedStream, WithoutAProducerTheCompletionFailsAndReleasesNothing) {
  vxk::Kernel k;
  hOBJ io = nullptr;
  ASSERT_EQ(CreateChild(k.root(), &io, IID_IO, PID_PRODUCED), RC_OK);
  EXPECT_EQ(CompleteChild(io), RC_NOT_READY);
  // A producer that was set but whose stream failed to complete stays the
  // creator's: a stream closed before completion does not release it.
  Counting prod(10, 10, RC_END_OF_DATA);
  ASSERT_EQ(CreateChild(k.root(), &io, IID_IO, PID_PRODUCED), RC_OK);
  Producer* p = &prod;
  ASSERT_EQ(SetProperty(io, nullptr, PROP_PRODUCER, &p, sizeof p), RC_OK);
  CloseObject(io);
  EXPECT_EQ(prod.releases, 0);
}

}  // namespace

namespace {

// Keeps what it takes; refuses once `room` is used up.
struct Keeping : Consumer {
  explicit Keeping(size_t room) : room(room) { consume = &Keeping::take; }
  static rc_t take(Consumer* self, const uint8_t* data, uint32_t size) {
    auto* k = static_cast<Keeping*>(self);
    if (k->taken.size() + size > k->room) return RC_WRITE_FAILED;
    k->taken.insert(k->taken.end(), data, data + size);
    ++k->calls;
    return RC_OK;
  }
  size_t room;
  std::vector<uint8_t> taken;
  int calls = 0;
};

TEST(ConsumedWriter, TakesWritesInOrderAndRefusesEverythingElse) {
  vxk::Kernel k;
  Keeping keep(12);
  hOBJ w = nullptr;
  ASSERT_EQ(CreateChild(k.root(), &w, IID_SEQIO, PID_CONSUMED), RC_OK);
  Consumer* c = &keep;
  ASSERT_EQ(SetProperty(w, nullptr, PROP_CONSUMER, &c, sizeof c), RC_OK);
  ASSERT_EQ(CompleteChild(w), RC_OK);
  uint32_t done = 0;
  uint64_t size = 0, pos = 1;
  // A codec's way: grow by n, then write n.
  ASSERT_EQ(seqio::SetSize(w, 5), RC_OK);
  ASSERT_EQ(seqio::Write(w, &done, "hello", 5), RC_OK);
  EXPECT_EQ(done, 5u);
  ASSERT_EQ(seqio::GetSize(w, &size, 0), RC_OK);
  EXPECT_EQ(size, 5u);
  ASSERT_EQ(seqio::WriteWord(w, 0x2020), RC_OK);
  ASSERT_EQ(seqio::SeekWrite(w, &done, 7, "ab", 2), RC_OK);
  EXPECT_EQ(seqio::Seek(w, &pos, 0, seqio::ORIGIN_FORWARD), RC_OK);
  EXPECT_EQ(pos, 9u);
  // Anywhere but the end, reads and shrinking are refused, and take nothing.
  EXPECT_EQ(seqio::SeekWrite(w, &done, 3, "zz", 2), RC_MODE_FORBIDS);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(seqio::SetPos(w, &pos, 0), RC_MODE_FORBIDS);
  EXPECT_EQ(seqio::SetSize(w, 4), RC_WRITE_REFUSED);
  char buf[4];
  EXPECT_EQ(seqio::Read(w, &done, buf, 4), RC_MODE_FORBIDS);
  EXPECT_EQ(seqio::SeekRead(w, &done, 0, buf, 4), RC_MODE_FORBIDS);
  // The consumer's failure is the write's, and nothing counts as written.
  EXPECT_EQ(seqio::Write(w, &done, "full!", 5), RC_WRITE_FAILED);
  EXPECT_EQ(done, 0u);
  ASSERT_EQ(seqio::GetSize(w, &size, 0), RC_OK);
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(std::string(keep.taken.begin(), keep.taken.end()), "hello  ab");
  EXPECT_EQ(keep.calls, 3);
  CloseObject(w);
  ASSERT_EQ(CreateChild(k.root(), &w, IID_SEQIO, PID_CONSUMED), RC_OK);
  EXPECT_EQ(CompleteChild(w), RC_NOT_READY) << "a writer without a consumer";
}

}  // namespace
