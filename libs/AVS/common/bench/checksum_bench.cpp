// CRC-32 and MD5 over buffers of a few sizes: the checksums every archive
// reader and the digester run over all the data they pass.  The CRC-32 runs
// beside zlib's and libdeflate's on the same buffers.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "vx/crc32.h"
#include "vx/md5.h"

namespace {

// Every benchmark below fills its buffer here once, before the timed loop, so generating the data
// is not measured. The fixed seed gives equal bytes for equal sizes, so the three CRC-32 functions
// work on identical input.
std::vector<uint8_t> Data(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(7);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void BM_Crc32(benchmark::State& state) {
  const auto data = Data(static_cast<size_t>(state.range(0)));
  uint32_t crc = 0;
  for (auto _ : state) {
    // The result goes back in as the next start value, so each pass depends on the one before and
    // the loop computes one running CRC over the repeated buffer.
    crc = vx::crc::crc32(crc, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  // Widened to 64 bits before multiplying: 4096 passes over 1 << 20 bytes already make 2^32.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(64)->Arg(256)->Arg(512)->Arg(1024)->Arg(4096)->Arg(1 << 20);

void BM_Crc32Zlib(benchmark::State& state) {
  const auto data = Data(static_cast<size_t>(state.range(0)));
  uLong crc = 0;
  for (auto _ : state) {
    crc = ::crc32(crc, data.data(), static_cast<uInt>(data.size()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Keep the sizes equal in all three CRC-32 registrations, or their rows no longer pair up.
BENCHMARK(BM_Crc32Zlib)->Arg(64)->Arg(256)->Arg(512)->Arg(1024)->Arg(4096)->Arg(1 << 20);

void BM_Crc32Libdeflate(benchmark::State& state) {
  const auto data = Data(static_cast<size_t>(state.range(0)));
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = libdeflate_crc32(crc, data.data(), data.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32Libdeflate)->Arg(64)->Arg(256)->Arg(512)->Arg(1024)->Arg(4096)->Arg(1 << 20);

void BM_Md5(benchmark::State& state) {
  const auto data = Data(static_cast<size_t>(state.range(0)));
  uint8_t digest[16];
  for (auto _ : state) {
    // A fresh context per pass puts setup and padding inside the timing. A 64-byte message pads to
    // two 64-byte blocks, so 128 bytes are hashed while 64 are counted; at 4096 it is 65 blocks
    // for 64.
    vx::Md5Context c;
    vx::md5_init(c);
    vx::md5_update(c, data.data(), data.size());
    vx::md5_final(c, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(64)->Arg(4096)->Arg(1 << 20);

// The hex form that the ZIP tools print.
void BM_Md5Hex(benchmark::State& state) {
  const auto data = Data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    vx::Md5 m;
    m.update(data.data(), data.size());
    // Formatting is timed too, and weighs most at the 64-byte size.
    auto hex = m.hex();
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5Hex)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace

// Stays outside the unnamed namespace because it defines the program's main.
BENCHMARK_MAIN();
