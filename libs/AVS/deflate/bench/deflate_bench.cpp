// The deflate packer against zlib's deflate at the same level (6).
#include "vx/deflate_core.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>

namespace {

// Built once, on the first call, and shared by both benchmarks. They call it ahead of their timed
// loops, so making the data is not measured.
const std::vector<uint8_t>& data() {
  static std::vector<uint8_t> d = [] {
    std::vector<uint8_t> v(32u << 20);
    // A fixed seed gives both packers the same bytes on every run.
    std::mt19937 rng(1);
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = (rng() % 3) ? static_cast<uint8_t>("the quick brown fox "[i % 20]) : static_cast<uint8_t>(rng());
    return v;
  }();
  return d;
}

// Accepts and counts the output without storing it, so that the packer's time holds no cost of a
// real destination.
class NullSink : public vx::codec::Sink {
 public:
  int32_t write(const uint8_t*, uint32_t n) override {
    bytes += n;
    return 0;
  }
  uint64_t bytes = 0;
};

void BM_Packer(benchmark::State& st) {
  const auto& d = data();
  for (auto _ : st) {
    vx::codec::MemorySource src(d.data(), d.size());
    NullSink sink;
    auto r = vx::deflate::pack(src, d.size(), sink);
    if (r.rc != 0) st.SkipWithError("pack failed");
    benchmark::DoNotOptimize(r.crc);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
}

void BM_ZlibDeflate(benchmark::State& st) {
  const auto& d = data();
  std::vector<uint8_t> out(32768);
  for (auto _ : st) {
    z_stream z{};
    // Raw deflate with a 15-bit window and memory level 8, the same as the defaults of
    // PackOptions, whose level -1 is zlib's 6.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    z.next_in = const_cast<uint8_t*>(d.data());
    z.avail_in = static_cast<uInt>(d.size());
    int r;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      // With Z_FINISH, Z_OK means the output buffer filled before the end; Z_STREAM_END leaves the
      // loop.
      r = deflate(&z, Z_FINISH);
    } while (r == Z_OK);
    deflateEnd(&z);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.size()));
}

BENCHMARK(BM_Packer)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ZlibDeflate)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
