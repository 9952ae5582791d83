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
#include "memory_io.h"
#include "plugin_test.h"
#include "vxkernel/kernel.h"
#include "zlib_pack.h"

namespace {

using namespace vx;

constexpr uint32_t PROP_INFLATE_WINDOW_SIZE = 0x30402001;
constexpr uint32_t PROP_INFLATE_WINDOW = 0x30C02002;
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

// The plug-in between a source and a destination stream, run in chunks of
// output as a reader that decodes as far as it reads does, with the
// caller's window memory changed between the runs or runs ended by a stop
// answer and run again: the whole output comes out, byte for byte, and every
// run that is not stopped answers RC_OK.
class InflateRuns : public vxmtest::PluginTest {
 protected:
  void SetUp() override {
    load({"inflate", "tapeflow"});
    vxmtest::register_memory_io(kernel);
  }

  // Window memory the runs name (the decoder uses memory of 128 KiB, of
  // 32 KiB it does not); each run names the next of the list, in turn.
  struct Window {
    int which;  // -1: none, else one of two blocks of kBig bytes
    uint32_t size;
  };
  static constexpr uint32_t kBig = 1 << 17, kSmall = 32768;

  struct Outcome {
    rc_t last = RC_OK;  // of the last run that was not stopped
    int runs = 0, stops = 0;
    std::vector<uint8_t> out;
  };

  // Decodes `packed` with runs of at most `chunk` bytes of output each.
  // stop_every: every that many progress ticks answer RC_STOP (0: none).
  // buffers: the run's input and output buffers, 0 for the plug-in's own.
  // A codec, not yet completed, with streams over memory as its source
  // (`packed`) and destination, and buffers of the sizes given (0: its own).
  struct Rig {
    vxmtest::MemoryIoState src_state, dst_state;
    hOBJ src_io = nullptr, dst_io = nullptr, src = nullptr, dst = nullptr, c = nullptr;
    std::vector<uint8_t> in_buf, out_buf;
  };
  bool set_up(Rig& g, const std::vector<uint8_t>& packed, int32_t wbits, uint32_t in_size, uint32_t out_size) {
    g.src_state.bytes = packed;
    g.src_io = vxmtest::memory_io(kernel, &g.src_state);
    g.dst_io = vxmtest::memory_io(kernel, &g.dst_state);
    EXPECT_EQ(CreateReadyChild(g.src_io, &g.src, IID_SEQIO, 0), RC_OK);
    EXPECT_EQ(CreateReadyChild(g.dst_io, &g.dst, IID_SEQIO, 0), RC_OK);
    EXPECT_EQ(CreateChild(kernel.root(), &g.c, IID_TRANSFORMER, PID_INFLATE), RC_OK);
    if (!g.src || !g.dst || !g.c) return false;
    SetObjectProperty(g.c, PROP_DESTINATION, g.dst);
    SetDwordProperty(g.c, PROP_INFLATE_WINDOW_BITS, static_cast<uint32_t>(wbits));
    g.in_buf.resize(in_size);
    g.out_buf.resize(out_size);
    if (in_size) {
      SetPointerProperty(g.c, PROP_IN_BUFFER, g.in_buf.data());
      SetDwordProperty(g.c, PROP_IN_BUFFER_SIZE, in_size);
    }
    if (out_size) {
      SetPointerProperty(g.c, PROP_OUT_BUFFER, g.out_buf.data());
      SetDwordProperty(g.c, PROP_OUT_BUFFER_SIZE, out_size);
    }
    return true;
  }
  void tear_down(Rig& g) {
    if (g.c) kernel.close(g.c);
    kernel.close(g.src_io);
    kernel.close(g.dst_io);
  }

  Outcome decode(const std::vector<uint8_t>& packed, int32_t wbits, uint64_t chunk, const std::vector<Window>& names,
                 int stop_every, uint32_t in_size, uint32_t out_size) {
    Outcome o;
    Rig g;
    if (!set_up(g, packed, wbits, in_size, out_size)) return o;
    hOBJ c = g.c;
    SetObjectProperty(c, PROP_SOURCE, g.src);
    EXPECT_EQ(CompleteChild(c), RC_OK);
    int ticks = 0;
    const int sub = kernel.subscribe(g.src_io, MSG_CLASS_PROGRESS, [&](hOBJ, uint32_t, uint32_t, hOBJ, void*, uint32_t*) {
      return stop_every && ++ticks % stop_every == 0 ? RC_STOP : RC_OK;
    });
    std::vector<std::vector<uint8_t>> windows(2, std::vector<uint8_t>(kBig));
    uint64_t target = chunk;
    for (int guard = 0; guard < 100000; ++guard) {
      const Window w = names.empty() ? Window{-1, 0} : names[static_cast<size_t>(o.runs) % names.size()];
      if (!names.empty()) {
        SetPointerProperty(c, PROP_INFLATE_WINDOW, w.which < 0 ? nullptr : windows[static_cast<size_t>(w.which)].data());
        SetDwordProperty(c, PROP_INFLATE_WINDOW_SIZE, w.size);
      }
      uint64_t produced = 0;
      const rc_t r = transformer::ProcessChunk64(c, &produced, target);
      ++o.runs;
      // Memory that this run did not name is the caller's again.
      if (names.size() > 1)
        for (int k = 0; k < 2; ++k)
          if (k != w.which) std::fill(windows[static_cast<size_t>(k)].begin(), windows[static_cast<size_t>(k)].end(), 0xa5);
      if (r == RC_STOP) {
        ++o.stops;
        continue;
      }
      o.last = r;
      if (r != RC_OK || g.dst_state.bytes.size() < target) break;  // a failure, or the stream's end
      target += chunk;
    }
    kernel.unsubscribe(sub);
    tear_down(g);
    o.out = g.dst_state.bytes;
    return o;
  }
};

TEST_F(InflateRuns, WindowChangesAndStopsBetweenRunsLoseNoByte) {
  const auto data = text(70000, 7);
  const std::vector<Window> given = {{0, kBig}};
  // Memory to memory, the same memory shorter and too short (our own then),
  // back to memory, none, and the same memory longer.
  const std::vector<Window> changing = {{0, kBig},      {1, kBig}, {1, kBig - 30000}, {1, kSmall},
                                        {0, kBig - 1}, {-1, 0},   {0, kBig - 20000}, {0, kBig}};
  struct Case {
    const char* name;
    const std::vector<Window>* names;
    int stop_every;
    uint32_t in_size, out_size;  // 0: the plug-in's own buffers
  } cases[] = {{"a window given", &given, 0, 0, 0},
               {"the window changed between runs", &changing, 0, 0, 0},
               {"runs stopped", nullptr, 3, 64, 40},
               {"runs stopped with a window given", &given, 3, 64, 40},
               {"runs stopped, the window changed between runs", &changing, 3, 64, 40}};
  for (int strategy : {Z_HUFFMAN_ONLY, Z_DEFAULT_STRATEGY}) {
    for (int32_t wbits : {-15, 15}) {
      const auto packed = zlib_pack(data, 6, wbits, strategy);
      for (uint64_t chunk : {100u, 1000u}) {
        for (const Case& cs : cases) {
          SCOPED_TRACE(std::string(cs.name) + (strategy == Z_HUFFMAN_ONLY ? ", literals only" : ", matches") +
                       (wbits < 0 ? ", raw" : ", zlib") + ", runs of " + std::to_string(chunk) + " bytes");
          const Outcome o = decode(packed, wbits, chunk, cs.names ? *cs.names : std::vector<Window>{}, cs.stop_every,
                                   cs.in_size, cs.out_size);
          EXPECT_EQ(o.last, RC_OK);
          EXPECT_EQ(o.out.size(), data.size());
          EXPECT_TRUE(o.out == data);
          if (cs.stop_every) {
            EXPECT_GT(o.stops, 0);
          }
        }
      }
    }
  }
}

// Where a stopped run cannot be resumed exactly, the runs after it fail,
// until a Reset, rather than go on with bytes missing: without a source the
// input read and not decoded cannot be given back, and the decoder takes
// back no more than a window of output that was not passed on.
TEST_F(InflateRuns, AStopThatCannotBeResumedIsRefusedUntilAReset) {
  const auto data = text(200000, 9);
  struct Case {
    const char* name;
    int strategy;
    bool source;
    uint32_t out_size;
    int stop_at;
  } cases[] = {{"no source, input read ahead", Z_HUFFMAN_ONLY, false, 40, 5},
               {"more than a window of output not passed on", Z_DEFAULT_STRATEGY, true, 1 << 20, 200}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    const auto packed = zlib_pack(data, 6, -15, cs.strategy);
    Pipe p;  // the input without a source
    p.in = packed;
    Rig g;
    ASSERT_TRUE(set_up(g, packed, -15, 64, cs.out_size));
    hOBJ c = g.c;
    if (cs.source) {
      SetObjectProperty(c, PROP_SOURCE, g.src);
    } else {
      SetPointerProperty(c, PROP_READ_FILTER, reinterpret_cast<void*>(&read_filter));
      SetPointerProperty(c, PROP_FILTER_CTX, &p);
    }
    ASSERT_EQ(CompleteChild(c), RC_OK);
    int ticks = 0;
    const int sub = kernel.subscribe(cs.source ? g.src_io : g.dst_io, MSG_CLASS_PROGRESS,
                                     [&](hOBJ, uint32_t, uint32_t, hOBJ, void*, uint32_t*) {
                                       return ++ticks == cs.stop_at ? RC_STOP : RC_OK;
                                     });
    uint64_t produced = 0;
    EXPECT_EQ(transformer::Process(c, &produced), RC_STOP);
    EXPECT_EQ(transformer::Process(c, &produced), RC_UNSUPPORTED);
    EXPECT_EQ(transformer::Process(c, &produced), RC_UNSUPPORTED);
    seqio::Flush(g.dst);
    ASSERT_LT(g.dst_state.bytes.size(), data.size());
    EXPECT_TRUE(std::equal(g.dst_state.bytes.begin(), g.dst_state.bytes.end(), data.begin()));
    // A Reset ends the refusal: the stream again from its start.
    const size_t before = g.dst_state.bytes.size();
    ASSERT_EQ(transformer::Reset(c, 0), RC_OK);
    p.pos = 0;
    uint64_t at = 0;
    seqio::Seek(g.src, &at, 0, seqio::ORIGIN_START);
    EXPECT_EQ(transformer::Process(c, &produced), RC_OK);
    EXPECT_EQ(produced, data.size());
    EXPECT_TRUE(std::vector<uint8_t>(g.dst_state.bytes.begin() + static_cast<long>(before), g.dst_state.bytes.end()) ==
                data);
    kernel.unsubscribe(sub);
    tear_down(g);
  }
}

}  // namespace
