// The inflate plug-in through the kernel, fed and drained by its filters.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "framework/interfaces.h"
#include "vxkernel/kernel.h"
#include "zlib_pack.h"

namespace {

using namespace vx;

constexpr uint32_t PROP_INFLATE_WINDOW_BITS = 0x30D02003;
constexpr uint32_t PROP_INFLATE_NO_CHECK = 0x30602006;

std::vector<uint8_t> text(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v;
  while (v.size() < n) {
    static const char* w[] = {"north ", "south ", "east ", "west\n", "up ", "down "};
    for (const char* p = w[rng() % 6]; *p && v.size() < n; ++p) v.push_back(static_cast<uint8_t>(*p));
  }
  return v;
}

std::vector<uint8_t> pack(const std::vector<uint8_t>& in, int wbits, const std::vector<uint8_t>* dict = nullptr) {
  return zlib_pack(in, 6, wbits, Z_DEFAULT_STRATEGY, dict);
}

// Filter context: the read filter hands out the input in pieces, the write
// filter collects the output.
struct Pipe {
  std::vector<uint8_t> in;
  size_t pos = 0;
  size_t piece = 1000;
  std::vector<uint8_t> out;
};

uint32_t read_filter(void* ctx, void* buf, uint32_t count) {
  Pipe* p = static_cast<Pipe*>(ctx);
  size_t n = std::min({static_cast<size_t>(count), p->in.size() - p->pos, p->piece});
  std::memcpy(buf, p->in.data() + p->pos, n);
  p->pos += n;
  return static_cast<uint32_t>(n);
}
uint32_t write_filter(void* ctx, void* buf, uint32_t count) {
  Pipe* p = static_cast<Pipe*>(ctx);
  p->out.insert(p->out.end(), static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + count);
  return count;
}

class InflatePlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rep = k_.load_module((std::filesystem::path(VX_PLUGIN_DIR) / "inflate.vxm").string());
    ASSERT_TRUE(rep.ok()) << rep.error;
  }
  void TearDown() override { k_.shutdown(); }
  hOBJ make(Pipe& p, int32_t wbits, bool with_write_filter = true) {
    hOBJ c = nullptr;
    EXPECT_EQ(k_.create(k_.root(), &c, IID_TRANSFORMER, PID_INFLATE, true), RC_OK);
    SetPointerProperty(c, PROP_READ_FILTER, reinterpret_cast<void*>(&read_filter));
    if (with_write_filter) SetPointerProperty(c, PROP_WRITE_FILTER, reinterpret_cast<void*>(&write_filter));
    SetPointerProperty(c, PROP_FILTER_CTX, &p);
    SetDwordProperty(c, PROP_INFLATE_WINDOW_BITS, static_cast<uint32_t>(wbits));
    return c;
  }
  vxk::Kernel k_;
};

TEST_F(InflatePlugin, RawAndZlibStreamsThroughTheFilters) {
  auto data = text(200000, 1);
  for (int wbits : {-15, 15}) {
    Pipe p;
    p.in = pack(data, wbits);
    hOBJ c = make(p, wbits);
    uint64_t produced = 0, consumed = 0;
    EXPECT_EQ(transformer::GetCounters(c, &produced, &consumed), RC_OK);
    EXPECT_EQ(produced, data.size());
    EXPECT_EQ(consumed, p.in.size());
    EXPECT_TRUE(p.out == data);
    k_.close(c);
  }
}

TEST_F(InflatePlugin, OutputLimitStopsExactly) {
  auto data = text(100000, 2);
  Pipe p;
  p.in = pack(data, -15);
  hOBJ c = make(p, -15);
  SetQwordProperty(c, PROP_AMOUNT, 12345);
  uint64_t produced = 0;
  EXPECT_EQ(transformer::Process(c, &produced), RC_OK);
  EXPECT_EQ(produced, 12345u);
  ASSERT_EQ(p.out.size(), 12345u);
  EXPECT_TRUE(std::equal(p.out.begin(), p.out.end(), data.begin()));
  uint32_t p32 = 0;
  EXPECT_EQ(transformer::ProcessChunk(c, &p32, 7), RC_OK);  // the same output total caps this run
  EXPECT_EQ(p32, 0u);
  k_.close(c);
}

// Streams that end a little past a multiple of the 8 KiB output buffer, the
// input in pieces of 8 KiB, 1000 and 16 bytes and followed by bytes of
// something else (as in a ZIP file): all their output comes out and the
// input consumed is the stream's; an output limit a little past 8 KiB stops
// the output exactly there.
TEST_F(InflatePlugin, StreamsEndingJustPastAnOutputBufferComeOutWhole) {
  for (size_t n : {8192u + 1, 8192u + 100, 8192u + 258, 3u * 8192 + 7, 3u * 8192 + 259}) {
    auto data = text(n, static_cast<uint32_t>(n));
    for (int wbits : {-15, 15}) {
      for (size_t piece : {8192u, 1000u, 16u}) {
        for (uint64_t limit : {uint64_t{0}, uint64_t{8192 + 50}}) {
          if (limit >= n) continue;
          SCOPED_TRACE(std::to_string(n) + " bytes, wbits " + std::to_string(wbits) + ", pieces of " +
                       std::to_string(piece) + ", limit " + std::to_string(limit));
          Pipe p;
          p.in = pack(data, wbits);
          const size_t packed = p.in.size();
          p.in.resize(packed + 300, 0x5a);
          p.piece = piece;
          hOBJ c = make(p, wbits);
          SetQwordProperty(c, PROP_AMOUNT, limit);
          uint64_t produced = 0, consumed = 0;
          EXPECT_EQ(transformer::GetCounters(c, &produced, &consumed), RC_OK);
          if (limit) {
            EXPECT_EQ(produced, limit);
            ASSERT_EQ(p.out.size(), limit);
            EXPECT_TRUE(std::equal(p.out.begin(), p.out.end(), data.begin()));
          } else {
            EXPECT_EQ(produced, data.size());
            EXPECT_EQ(consumed, packed);
            EXPECT_TRUE(p.out == data);
          }
          k_.close(c);
        }
      }
    }
  }
}

TEST_F(InflatePlugin, WithoutDestinationOneRoundStaysInTheBuffer) {
  std::vector<uint8_t> data(300, 'z');
  Pipe p;
  p.in = pack(data, -15);
  hOBJ c = make(p, -15, false);
  uint64_t produced = 0;
  EXPECT_EQ(transformer::Process(c, &produced), RC_END_OF_DATA);
  EXPECT_EQ(produced, 300u);
  auto* buf = static_cast<uint8_t*>(GetPointerProperty(c, PROP_OUT_BUFFER));
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 300), data);
  k_.close(c);
}

TEST_F(InflatePlugin, CorruptDataAndChecks) {
  auto data = text(5000, 3);
  auto z = pack(data, 15);
  z[z.size() - 1] ^= 0x55;  // Adler-32
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    int32_t wbits;
    uint32_t no_check;
    rc_t rc;
  } cases[] = {{"adler mismatch", z, 15, 0, RC_UNSUPPORTED},
               {"adler ignored", z, 15, 1, RC_OK},
               {"garbage", std::vector<uint8_t>(100, 0xff), -15, 0, RC_UNSUPPORTED},
               {"preset dictionary", {0x78, 0xbb, 0, 0, 0, 1, 3, 0}, 15, 0, RC_UNSUPPORTED}};
  for (auto& cs : cases) {
    Pipe p;
    p.in = cs.in;
    hOBJ c = make(p, cs.wbits);
    SetDwordProperty(c, PROP_INFLATE_NO_CHECK, cs.no_check);
    uint64_t produced = 0;
    EXPECT_EQ(transformer::Process(c, &produced), cs.rc) << cs.name;
    k_.close(c);
  }
}

TEST_F(InflatePlugin, ResetKindTwoKeepsHistoryKindZeroDoesNot) {
  auto first = text(20000, 4);
  auto second = text(20000, 4);
  auto p1 = pack(first, -15);
  auto p2 = pack(second, -15, &first);
  for (uint32_t kind : {2u, 0u}) {
    Pipe p;
    p.in = p1;
    hOBJ c = make(p, -15);
    SetDwordProperty(c, PROP_TRANSFORMER_FLAG, 1);
    p.piece = 1 << 20;  // the whole stream in one decoder call
    uint64_t produced = 0;
    ASSERT_EQ(transformer::Process(c, &produced), RC_OK);
    ASSERT_EQ(transformer::Reset(c, kind), RC_OK);
    p.in = p2;
    p.pos = 0;
    p.out.clear();
    rc_t r = transformer::Process(c, &produced);
    if (kind == 2) {
      EXPECT_EQ(r, RC_OK);
      EXPECT_TRUE(p.out == second);
    } else {
      EXPECT_EQ(r, RC_UNSUPPORTED);
    }
    EXPECT_EQ(transformer::Reset(c, 9), RC_NO_METHOD);
    k_.close(c);
  }
}

}  // namespace
