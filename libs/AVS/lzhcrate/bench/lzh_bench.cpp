// Throughput of the -lh5- decoder and encoder.  `vxmtool extract` against
// lhasa and bsdtar: scripts/bench peers.
#include <benchmark/benchmark.h>

#include <vector>

#include "vx/lzh_archive.h"
#include "vxbench/data.h"

namespace {

using namespace vx::lzh;

// 8 MiB of the repository's own files.
const std::vector<uint8_t>& data() {
  // Built on the first call and kept for the whole run, so both benchmarks work over the same 8 <<
  // 20 = 8388608 byte request and later calls cost no reading.
  static const std::vector<uint8_t> d = vxbench::RepositoryBytes().bytes(0, 8 << 20);
  return d;
}

const std::vector<uint8_t>& packed() {
  static const std::vector<uint8_t> p = [] {
    std::vector<uint8_t> out;
    EncodeResult er;
    encode_buffer(data().data(), data().size(), &out, &er);
    return out;
  }();
  return p;
}

void BM_Lh5Decode(benchmark::State& state) {
  // Taken before the loop: the first call runs the encoder, whose time must not count as decoding.
  const auto& p = packed();
  for (auto _ : state) {
    std::vector<uint8_t> out;
    // The vector is new on each pass, so this one allocation is timed; reserving the full size
    // spares regrowth as output arrives.
    out.reserve(data().size());
    uint16_t crc = 0;
    int32_t rc =
        decode_buffer(kLh5, p.data(), p.size(), static_cast<uint32_t>(data().size()), data().size(), &out, &crc);
    if (rc != kOk || out.size() != data().size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Counts unpacked bytes, not packed ones, which makes the rate comparable with the encoder's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data().size()));
}
BENCHMARK(BM_Lh5Decode)->Unit(benchmark::kMillisecond);

void BM_Lh5Encode(benchmark::State& state) {
  const auto& d = data();
  size_t out_size = 0;
  for (auto _ : state) {
    std::vector<uint8_t> out;
    EncodeResult er;
    if (encode_buffer(d.data(), d.size(), &out, &er) != kOk) state.SkipWithError("encode failed");
    out_size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
  // Packed size over input size, so lower is better: 2 MiB from 8 MiB gives 0.25. The last pass
  // supplies the size.
  state.counters["ratio"] = static_cast<double>(out_size) / static_cast<double>(d.size());
}
BENCHMARK(BM_Lh5Encode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
