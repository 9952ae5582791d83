// `vxmtool extract` against `arj x` and `7z x` on one 50 MB archive that
// arj makes here with method 1, in one run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Five entries of 10,485,760 bytes make 52,428,800 bytes of input.
constexpr size_t kEntrySize = 10u << 20;
constexpr int kEntries = 5;

// Text-like data with repeats at all distances, some noise and runs.
std::vector<uint8_t> sample(size_t n, uint32_t seed) {
  static const char* words[] = {"archive ", "entry ", "header ", "stream ", "decoder ", "window ",   "match\n",
                                "literal ", "block ", "tree ",   "code ",   "length ",  "position ", "crc "};
  std::mt19937 rng(seed);
  std::vector<uint8_t> v;
  v.reserve(n);
  while (v.size() < n) {
    // About one step in fifty adds 64 random bytes, and the others add one word.
    if (rng() % 50 == 0) {
      for (int k = 0; k < 64; ++k) v.push_back(static_cast<uint8_t>(rng()));
    } else {
      // The modulus must equal the number of words in the table.
      const char* w = words[rng() % 14];
      while (*w) v.push_back(static_cast<uint8_t>(*w++));
    }
  }
  // The last step can overshoot n by up to 63 bytes, which are cut off here.
  v.resize(n);
  return v;
}

// Owns a temporary directory with the input files and the archive made from them. ok turns true
// only when arj exits with 0, so a failed mkdtemp or a missing arj leaves it false.
struct BenchDir {
  fs::path path;
  fs::path archive;
  bool ok = false;
  BenchDir() {
    char t[] = "/tmp/arjbenchXXXXXX";
    if (!mkdtemp(t)) return;
    path = t;
    archive = path / "big.arj";
    std::string names;
    for (int i = 0; i < kEntries; ++i) {
      const auto d = sample(kEntrySize, static_cast<uint32_t>(i + 1));
      const std::string name = "file" + std::to_string(i) + ".txt";
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before arj reads it.
      std::ofstream(path / name, std::ios::binary)
          .write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
      names += " " + name;
    }
    ok = std::system(("cd '" + path.string() + "' && arj a -m1 -y big.arj" + names + " > /dev/null 2>&1").c_str()) == 0;
  }
  ~BenchDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

BenchDir& bench_dir() {
  // Built on first use and shared by the benchmarks, so the archive is made once and removed at
  // exit.
  static BenchDir d;
  return d;
}

void run_tool(benchmark::State& state, const std::string& cmd) {
  BenchDir& d = bench_dir();
  if (!d.ok) {
    state.SkipWithError("arj could not make the archive");
    return;
  }
  for (auto _ : state) {
    std::error_code ec;
    // Every pass extracts into an empty directory, so no tool meets files left by the pass before.
    // This clearing is timed for each tool alike.
    fs::remove_all(d.path / "out", ec);
    fs::create_directories(d.path / "out");
    int st = std::system(("cd '" + (d.path / "out").string() + "' && " + cmd + " > /dev/null 2>&1").c_str());
    if (st != 0) state.SkipWithError("tool failed");
  }
  // Throughput counts unpacked bytes: 3 iterations give 157,286,400.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEntries * kEntrySize));
}

void BM_VxmtoolExtract(benchmark::State& state) {
  // The final dot is the out directory, since run_tool changes into it first; the archive path is
  // therefore absolute.
  run_tool(state, std::string("'") + VX_VXMTOOL + "' -p '" + VX_PLUGIN_DIR + "' extract '" +
                      bench_dir().archive.string() + "' .");
}
// Real time is used because the work runs in a child process, whose CPU time the benchmark does
// not count by default.
BENCHMARK(BM_VxmtoolExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ArjExtract(benchmark::State& state) { run_tool(state, "arj x -y '" + bench_dir().archive.string() + "'"); }
BENCHMARK(BM_ArjExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_7zExtract(benchmark::State& state) { run_tool(state, "7z x -y '" + bench_dir().archive.string() + "'"); }
BENCHMARK(BM_7zExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
