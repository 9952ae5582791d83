// vxmtool extract against cabextract and 7z x, in one run: the LZX
// cabinets of the corpus (the same command once per cabinet per iteration)
// and one large MSZIP cabinet made with gcab -z.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Paths are relative to VX_CORPUS_DIR, which lzx_cabinets puts in front.
const char* const kLzxCabinets[] = {"cab/cabextract/large-files-cab.cab", "cab/cabextract/mixed.cab",
                                    "cab/libmspack/mszip_lzx_qtm.cab", "cab/libmspack/normal_2files_2folders.cab"};

// Holds the generated sources, the cabinet packed from them and the tools' output directory under
// one temporary directory, removed with the object.
struct Workspace {
  fs::path dir;
  fs::path big;
  uint64_t big_bytes = 0;
  Workspace() {
    char t[] = "/tmp/cabbenchXXXXXX";
    if (!mkdtemp(t)) std::abort();
    dir = t;
    // The fixed seed makes the source data the same in every run.
    std::mt19937 rng(5);
    fs::create_directories(dir / "src");
    // 8 files of 12 MiB of mixed data: text runs, random bytes, far copies.
    for (int f = 0; f < 8; ++f) {
      std::vector<char> v(12u << 20);
      for (size_t i = 0; i < v.size();) {
        size_t run = 1 + rng() % 5000;
        // 0 gives random bytes, 1 repeats a 27-byte line, 2 copies from 20000 bytes back, a
        // distance within MSZIP's 32 KiB window; up to index 20000 there is nothing to copy, so
        // 'x' is used.
        int what = static_cast<int>(rng() % 3);
        for (size_t k = 0; k < run && i < v.size(); ++k, ++i) {
          if (what == 0) v[i] = static_cast<char>(rng());
          else if (what == 1) v[i] = "lorem ipsum dolor sit amet\n"[k % 27];
          else v[i] = i > 20000 ? v[i - 20000] : 'x';
        }
      }
      // The temporary stream closes at the end of this statement, so the file is complete before
      // gcab reads it.
      std::ofstream(dir / "src" / ("f" + std::to_string(f) + ".bin"), std::ios::binary)
          .write(v.data(), static_cast<std::streamsize>(v.size()));
      // Counts unpacked bytes: 8 files of 12 MiB give 100663296.
      big_bytes += v.size();
    }
    big = dir / "big.cab";
    std::string cmd = "cd " + (dir / "src").string() + " && gcab -cz " + big.string() + " f*.bin";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  ~Workspace() { fs::remove_all(dir); }
};

// Built at the first call, which comes before the timed loop, so generating and packing the data
// is not measured.
Workspace& ws() {
  static Workspace w;
  return w;
}

using Command = std::string (*)(const fs::path& archive, const fs::path& out);

std::string vxmtool(const fs::path& a, const fs::path& out) {
  return std::string(VX_VXMTOOL) + " -p " + VX_PLUGIN_DIR + " extract " + a.string() + " " + out.string() +
         " >/dev/null";
}
std::string cabextract(const fs::path& a, const fs::path& out) {
  return "cabextract -q -d " + out.string() + " " + a.string() + " >/dev/null 2>&1";
}
std::string sevenzip(const fs::path& a, const fs::path& out) {
  return "7z x -bd -y -o" + out.string() + " " + a.string() + " >/dev/null";
}

// Runs one command per archive in each iteration; process start and the removal of the previous
// output are timed too, alike for each tool. The bytes argument is the unpacked size per
// iteration, so 3 iterations of the big cabinet count 3 * 100663296 bytes.
void run_each(benchmark::State& st, Command cmd, const std::vector<fs::path>& archives, uint64_t bytes) {
  Workspace& w = ws();
  for (auto _ : st) {
    for (const fs::path& a : archives) {
      fs::remove_all(w.dir / "out");
      std::string c = cmd(a, w.dir / "out");
      if (std::system(c.c_str()) != 0) st.SkipWithError(("failed: " + c).c_str());
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}

std::vector<fs::path> lzx_cabinets() {
  std::vector<fs::path> v;
  for (const char* c : kLzxCabinets) v.push_back(fs::path(VX_CORPUS_DIR) / c);
  return v;
}

// Passing 0 bytes leaves the corpus runs without a throughput figure; compare their times.
void BM_LzxCorpus_Vxmtool(benchmark::State& st) { run_each(st, &vxmtool, lzx_cabinets(), 0); }
void BM_LzxCorpus_Cabextract(benchmark::State& st) { run_each(st, &cabextract, lzx_cabinets(), 0); }
void BM_LzxCorpus_7z(benchmark::State& st) { run_each(st, &sevenzip, lzx_cabinets(), 0); }
void BM_BigMszip_Vxmtool(benchmark::State& st) { run_each(st, &vxmtool, {ws().big}, ws().big_bytes); }
void BM_BigMszip_Cabextract(benchmark::State& st) { run_each(st, &cabextract, {ws().big}, ws().big_bytes); }
void BM_BigMszip_7z(benchmark::State& st) { run_each(st, &sevenzip, {ws().big}, ws().big_bytes); }

// The work happens in child processes, whose CPU time is not the benchmark's own, hence wall-clock
// time. Five iterations over four cabinets make 20 commands.
BENCHMARK(BM_LzxCorpus_Vxmtool)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LzxCorpus_Cabextract)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LzxCorpus_7z)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_BigMszip_Vxmtool)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BigMszip_Cabextract)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BigMszip_7z)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
