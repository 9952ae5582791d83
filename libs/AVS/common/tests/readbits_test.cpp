#include "vx/readbits.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using vx::bits::BitReader;
using vx::bits::Feed;
using vx::bits::Order;

// Bit i of the stream, taken one at a time: the reference the readers are
// measured against.  Past the data every bit is 0.  For 16-bit words the
// high byte (the second) comes first.
unsigned bit_at(const std::vector<uint8_t>& d, uint64_t i, Order o) {
  unsigned k = static_cast<unsigned>(i % 8);
  if (o == Order::kMsb16Le) {
    uint64_t byte = (i / 16) * 2 + (i % 16 < 8 ? 1 : 0);
    return byte < d.size() ? (d[byte] >> (7 - k)) & 1 : 0;
  }
  if (i / 8 >= d.size()) return 0;
  return (d[i / 8] >> (o == Order::kMsbFirst ? 7 - k : k)) & 1;
}

// Bits of data the reader counts as present: the words' bits, a last odd
// byte's word included.
uint64_t data_bits(size_t len, Order o) { return o == Order::kMsb16Le ? (len + 1) / 2 * 16 : len * 8; }

uint32_t ref_bits(const std::vector<uint8_t>& d, uint64_t at, unsigned n, Order o) {
  uint32_t v = 0;
  for (unsigned k = 0; k < n; ++k) {
    unsigned b = bit_at(d, at + k, o);
    if (o != Order::kLsbFirst) {
      v = v << 1 | b;
    } else {
      v |= b << k;
    }
  }
  return v;
}

// Hands out a buffer in pieces of the given sizes (the last size repeats).
class PieceFeed final : public Feed {
 public:
  PieceFeed(const std::vector<uint8_t>& d, std::vector<size_t> sizes) : d_(d), sizes_(std::move(sizes)) {}
  size_t next_piece(const uint8_t** data) override {
    size_t n = std::min(sizes_[std::min(k_, sizes_.size() - 1)], d_.size() - pos_);
    ++k_;
    if (n == 0) return 0;
    // A fresh copy each time: the reader must not use a piece after the next call.
    piece_.assign(d_.begin() + static_cast<std::ptrdiff_t>(pos_), d_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    *data = piece_.data();
    return n;
  }
  size_t calls() const { return k_; }

 private:
  const std::vector<uint8_t>& d_;
  std::vector<size_t> sizes_;
  std::vector<uint8_t> piece_;
  size_t pos_ = 0, k_ = 0;
};

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

struct Layout {
  const char* name;
  size_t memory;               // bytes given as memory, the rest through the feed
  std::vector<size_t> pieces;  // the feed's piece sizes; empty: no feed
};

const Layout kLayouts[] = {
    {"memory", SIZE_MAX, {}},
    {"feed, 1-byte pieces", 0, {1}},
    {"feed, 3 then 7", 0, {3, 7}},
    {"feed, 8-byte pieces", 0, {8}},
    {"feed, 9-byte pieces", 0, {9}},
    {"feed, 2048-byte pieces", 0, {2048}},
    {"memory 5, then feed of 13", 5, {13}},
};

template <Order O>
void reads_like_the_reference() {
  const auto data = random_bytes(300, 7);
  for (const Layout& l : kLayouts) {
    for (unsigned seed = 0; seed < 20; ++seed) {
      size_t mem = std::min(l.memory, data.size());
      std::vector<uint8_t> rest(data.begin() + static_cast<std::ptrdiff_t>(mem), data.end());
      PieceFeed feed(rest, l.pieces.empty() ? std::vector<size_t>{1} : l.pieces);
      BitReader<O> r(data.data(), mem, l.pieces.empty() ? nullptr : &feed, 0);
      std::mt19937 rng(seed);
      uint64_t at = 0;
      while (at + 32 <= data.size() * 8) {
        unsigned n = rng() % 33;
        ASSERT_EQ(r.peek(n), ref_bits(data, at, n, O)) << l.name << " seed " << seed << " at " << at;
        ASSERT_EQ(r.get(n), ref_bits(data, at, n, O)) << l.name << " at " << at;
        at += n;
        ASSERT_FALSE(r.failed());
        ASSERT_LE(r.fetched(), data.size());
        ASSERT_GE(r.fetched() * 8, at);
      }
    }
  }
}

TEST(ReadBits, MsbFirstReadsEveryWidthLikeTheReference) { reads_like_the_reference<Order::kMsbFirst>(); }
TEST(ReadBits, LsbFirstReadsEveryWidthLikeTheReference) { reads_like_the_reference<Order::kLsbFirst>(); }
TEST(ReadBits, Msb16LeReadsEveryWidthLikeTheReference) { reads_like_the_reference<Order::kMsb16Le>(); }

// Every start offset against every data length: the word-wide refill and
// the byte path meet the end of the data at every alignment.
template <Order O>
void refills_at_every_offset() {
  const auto data = random_bytes(40, 11);
  for (size_t len = 0; len <= data.size(); ++len) {
    std::vector<uint8_t> d(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(len));
    for (unsigned start = 0; start < 72; ++start) {
      BitReader<O> r(d.data(), d.size(), nullptr, 1u << 20);
      uint64_t at = 0;
      for (unsigned s = start; s > 0;) {
        unsigned n = std::min(s, 32u);
        r.skip(n);
        s -= n;
        at += n;
      }
      for (unsigned n : {1u, 7u, 8u, 13u, 32u, 5u, 16u, 32u, 32u}) {
        ASSERT_EQ(r.get(n), ref_bits(d, at, n, O)) << "len " << len << " start " << start << " at " << at;
        at += n;
        const uint64_t present = data_bits(len, O);
        ASSERT_EQ(r.overrun_bits(), at > present ? at - present : 0) << "len " << len << " at " << at;
        ASSERT_EQ(r.consumed(), at);
      }
    }
  }
}

TEST(ReadBits, MsbFirstRefillsAtEveryOffset) { refills_at_every_offset<Order::kMsbFirst>(); }
TEST(ReadBits, LsbFirstRefillsAtEveryOffset) { refills_at_every_offset<Order::kLsbFirst>(); }
TEST(ReadBits, Msb16LeRefillsAtEveryOffset) { refills_at_every_offset<Order::kMsb16Le>(); }

// 16-bit words: the second byte's bits come first; a last odd byte stands
// in a word with a 0 high byte, which is data, not a read past the end.
TEST(ReadBits, Msb16LeTakesTheHighByteOfEachWordFirst) {
  const uint8_t d[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  vx::bits::Msb16LeBitReader r(d, sizeof d, nullptr, 0);
  EXPECT_EQ(r.get(16), 0x3412u);
  EXPECT_EQ(r.get(4), 0x7u);
  EXPECT_EQ(r.consumed(), 20u);
  EXPECT_EQ(r.get(12), 0x856u);
  EXPECT_EQ(r.get(16), 0x009Au);
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(r.consumed(), 48u);
  EXPECT_EQ(r.get(1), 0u);
  EXPECT_TRUE(r.failed());
}

// Reading exactly to the end is no overrun; each zero bit after it counts,
// and more of them than the slack is a failure.
TEST(ReadBits, PastTheEndZerosCountAgainstTheSlack) {
  const std::vector<uint8_t> d = {0xFF, 0xFF, 0xFF};
  struct Case {
    unsigned slack;
    unsigned consumed;  // bits
    uint64_t overrun;
    bool failed;
  } cases[] = {
      {0, 24, 0, false},   {0, 25, 1, true},   {0, 23, 0, false},      {8, 32, 8, false},     {8, 33, 9, true},
      {32, 56, 32, false}, {32, 57, 33, true}, {496, 520, 496, false}, {495, 520, 496, true},
  };
  for (const Case& c : cases) {
    for (Order o : {Order::kMsbFirst, Order::kLsbFirst}) {
      auto run = [&](auto& r) {
        uint64_t at = 0;
        for (unsigned s = c.consumed; s > 0;) {
          unsigned n = std::min(s, 32u);
          EXPECT_EQ(r.get(n), ref_bits(d, at, n, o)) << "at " << at;  // ones, then zeros
          s -= n;
          at += n;
        }
        EXPECT_EQ(r.overrun_bits(), c.overrun) << "slack " << c.slack << " consumed " << c.consumed;
        EXPECT_EQ(r.failed(), c.failed) << "slack " << c.slack << " consumed " << c.consumed;
        if (c.consumed >= 24) {
          EXPECT_EQ(r.peek(32), 0u);  // nothing but zeros past the end
        }
      };
      if (o == Order::kMsbFirst) {
        vx::bits::MsbBitReader r(d.data(), d.size(), nullptr, c.slack);
        run(r);
      } else {
        vx::bits::LsbBitReader r(d.data(), d.size(), nullptr, c.slack);
        run(r);
      }
    }
  }
}

// A reader keeping 25 to 32 bits ahead has fetched floor(consumed / 8) + 4
// bytes; with 65 zero bytes fetched at most, 61 bytes and 7 bits of zeros
// may be consumed.
static_assert(vx::bits::slack_of_lookahead_reader(65) == 61 * 8 + 7);
static_assert(vx::bits::slack_of_lookahead_reader(4) == 7);

// Bits buffered ahead are not consumed: a reader that has looked past the
// end but not read there has not failed.
TEST(ReadBits, LookAheadPastTheEndIsNoOverrun) {
  const uint8_t d[] = {0xA5};
  vx::bits::MsbBitReader r(d, sizeof d, nullptr, 0);
  EXPECT_EQ(r.peek(32), 0xA5000000u);
  EXPECT_EQ(r.get(8), 0xA5u);
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(r.get(0), 0u);
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(r.get(1), 0u);
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.fetched(), 1u);
}

TEST(ReadBits, EmptyDataIsAllZeros) {
  std::vector<uint8_t> empty;
  PieceFeed empty_feed(empty, {4});
  vx::bits::LsbBitReader r(nullptr, 0, &empty_feed, 16);
  EXPECT_EQ(r.get(16), 0u);
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(r.get(1), 0u);
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(empty_feed.calls(), 1u);  // the end is asked for once, not again
}

// A pull source with an answer script.
struct ScriptSource {
  std::vector<uint8_t> data;
  size_t pos = 0;
  int32_t fail_at_call = -1;  // that read fails
  uint32_t extra = 0;         // claims this many bytes more than it stored
  std::vector<uint32_t> asked;
  int32_t read(uint8_t* buf, uint32_t size, uint32_t* got) {
    asked.push_back(size);
    if (static_cast<int32_t>(asked.size()) - 1 == fail_at_call) return -7;
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, data.size() - pos));
    std::memcpy(buf, data.data() + pos, n);
    pos += n;
    *got = n + extra;
    return 0;
  }
};

// The feed reads in chunks, never past its limit, and only when the reader
// needs more; a failed read or a claim of more than was asked ends nothing
// but the data.
TEST(ReadBits, SourceFeedReadsWithinItsLimitAndStopsAtItsEnd) {
  struct Case {
    const char* name;
    uint64_t limit;
    int32_t fail_at_call;
    uint32_t extra;
    size_t readable;  // bytes that come through
    std::vector<uint32_t> asked;
    int32_t error;
  } cases[] = {
      {"limit in chunks", 40, -1, 0, 40, {16, 16, 8}, 0},
      {"failed read", 100, 1, 0, 16, {16, 16}, -7},
      {"claims more than it stored", 20, -1, 1000, 20, {16, 4}, 0},
  };
  for (const Case& c : cases) {
    ScriptSource src;
    src.data = random_bytes(100, 3);
    src.fail_at_call = c.fail_at_call;
    src.extra = c.extra;
    vx::bits::SourceFeed<ScriptSource, 16> feed(src, c.limit);
    vx::bits::MsbBitReader r(nullptr, 0, &feed, 0);
    for (size_t i = 0; i < c.readable; ++i) ASSERT_EQ(r.get(8), src.data[i]) << c.name << " " << i;
    EXPECT_FALSE(r.failed()) << c.name;
    EXPECT_EQ(r.get(8), 0u) << c.name;
    EXPECT_TRUE(r.failed()) << c.name;
    EXPECT_EQ(src.asked, c.asked) << c.name;
    EXPECT_EQ(feed.error(), c.error) << c.name;
  }
}

}  // namespace
