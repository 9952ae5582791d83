// Our inflate against zlib's on the same 100 MB of mixed data in memory.
#include "vx/inflate_core.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace {

struct Corpus {
  std::vector<uint8_t> plain;
  std::vector<uint8_t> packed;  // raw deflate, level 6
  Corpus() {
    const size_t n = 100u << 20;
    plain.resize(n);
    std::mt19937 rng(1);
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "<tag>", "</tag>", "0123 "};
    size_t i = 0;
    while (i < n) {
      size_t run = 1 + rng() % 4000;
      int what = static_cast<int>(rng() % 4);
      for (size_t k = 0; k < run && i < n; ++k, ++i) {
        if (what == 0) plain[i] = static_cast<uint8_t>(rng());
        else if (what == 1) plain[i] = static_cast<uint8_t>(words[(i / 6) % 8][i % 6]);
        else if (what == 2) plain[i] = i > 30000 ? plain[i - 30000] : 0;
        else plain[i] = static_cast<uint8_t>(words[rng() % 8][k % 5]);
      }
    }
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    packed.resize(deflateBound(&z, n));
    z.next_in = plain.data();
    z.avail_in = static_cast<uInt>(n);
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    deflate(&z, Z_FINISH);
    packed.resize(z.total_out);
    deflateEnd(&z);
  }
};

const Corpus& corpus() {
  static Corpus c;
  return c;
}

constexpr size_t kOutChunk = 1 << 16;

void BM_OurInflate(benchmark::State& st) {
  const Corpus& c = corpus();
  std::vector<uint8_t> out(kOutChunk);
  for (auto _ : st) {
    vx::inflate::Decoder d(vx::inflate::kFlagRaw);
    vx::inflate::Stream s;
    s.next_in = c.packed.data();
    s.avail_in = c.packed.size();
    int r;
    do {
      s.next_out = out.data();
      s.avail_out = out.size();
      r = d.run(s);
    } while (r == vx::inflate::kProgress);
    if (r != vx::inflate::kStreamEnd || s.total_out != c.plain.size()) st.SkipWithError("decode failed");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * c.plain.size()));
}

void BM_ZlibInflate(benchmark::State& st) {
  const Corpus& c = corpus();
  std::vector<uint8_t> out(kOutChunk);
  for (auto _ : st) {
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = const_cast<uint8_t*>(c.packed.data());
    z.avail_in = static_cast<uInt>(c.packed.size());
    int r;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      r = inflate(&z, Z_NO_FLUSH);
    } while (r == Z_OK);
    if (r != Z_STREAM_END || z.total_out != c.plain.size()) st.SkipWithError("zlib failed");
    inflateEnd(&z);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * c.plain.size()));
}

BENCHMARK(BM_OurInflate)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
