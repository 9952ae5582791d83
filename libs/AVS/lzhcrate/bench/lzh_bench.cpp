// Throughput of the -lh5- decoder and encoder, and `vxmtool extract` against
// `lhasa x` on a large -lh5- archive made here.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vx/lzh_archive.h"

namespace {

using namespace vx::lzh;
namespace fs = std::filesystem;

// Text-like data with repeats at all distances, some noise and runs.
std::vector<uint8_t> sample(size_t n) {
  static const char* words[] = {"archive ", "entry ", "header ", "stream ", "decoder ", "window ",   "match\n",
                                "literal ", "block ", "tree ",   "code ",   "length ",  "position ", "crc "};
  std::mt19937 rng(42);
  std::vector<uint8_t> v;
  v.reserve(n);
  while (v.size() < n) {
    if (rng() % 50 == 0) {
      for (int k = 0; k < 64; ++k) v.push_back(static_cast<uint8_t>(rng()));
    } else {
      const char* w = words[rng() % 14];
      while (*w) v.push_back(static_cast<uint8_t>(*w++));
    }
  }
  v.resize(n);
  return v;
}

const std::vector<uint8_t>& data() {
  static const std::vector<uint8_t> d = sample(8 << 20);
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
  const auto& p = packed();
  for (auto _ : state) {
    std::vector<uint8_t> out;
    out.reserve(data().size());
    uint16_t crc = 0;
    int32_t rc =
        decode_buffer(kLh5, p.data(), p.size(), static_cast<uint32_t>(data().size()), data().size(), &out, &crc);
    if (rc != kOk || out.size() != data().size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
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
  state.counters["ratio"] = static_cast<double>(out_size) / static_cast<double>(d.size());
}
BENCHMARK(BM_Lh5Encode)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ tools

struct BenchDir {
  fs::path path;
  fs::path archive;
  BenchDir() {
    char t[] = "/tmp/lzhbenchXXXXXX";
    if (!mkdtemp(t)) return;
    path = t;
    archive = path / "big.lzh";
    // Eight entries of 8 MiB each, -lh5- with level-1 headers.
    std::vector<uint8_t> a;
    const auto& p = packed();
    uint16_t crc = crc16(0, data().data(), data().size());
    for (int i = 0; i < 8; ++i) {
      auto h = make_level1_header("file" + std::to_string(i) + ".txt", "-lh5-", static_cast<uint32_t>(p.size()),
                                  static_cast<uint32_t>(data().size()), 0x5A8E6726, 0x20, crc);
      a.insert(a.end(), h.begin(), h.end());
      a.insert(a.end(), p.begin(), p.end());
    }
    a.push_back(0);
    std::ofstream(archive, std::ios::binary)
        .write(reinterpret_cast<const char*>(a.data()), static_cast<std::streamsize>(a.size()));
  }
  ~BenchDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

BenchDir& bench_dir() {
  static BenchDir d;
  return d;
}

void run_tool(benchmark::State& state, const std::string& cmd) {
  BenchDir& d = bench_dir();
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(d.path / "out", ec);
    fs::create_directories(d.path / "out");
    int st = std::system(("cd '" + (d.path / "out").string() + "' && " + cmd + " > /dev/null 2>&1").c_str());
    if (st != 0) state.SkipWithError("tool failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 8 * data().size()));
}

void BM_VxmtoolExtract(benchmark::State& state) {
  run_tool(state, std::string("'") + VX_VXMTOOL + "' -p '" + VX_PLUGIN_DIR + "' extract '" +
                      bench_dir().archive.string() + "' .");
}
BENCHMARK(BM_VxmtoolExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_LhasaExtract(benchmark::State& state) { run_tool(state, "lhasa xq '" + bench_dir().archive.string() + "'"); }
BENCHMARK(BM_LhasaExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
