// vxmtool extract against unzip and 7z x on one large deflate archive.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Builds the benchmark's input once in a fresh temporary directory, and run_cmd then times each
// extractor's shell command against that one zip, unpacking into "out" beside it. The fixed seed
// gives every run the same bytes.
struct Archive {
  fs::path dir;
  fs::path zip;
  Archive() {
    char t[] = "/tmp/extractbenchXXXXXX";
    if (!mkdtemp(t)) std::abort();
    dir = t;
    std::mt19937 rng(3);
    fs::create_directories(dir / "src");
    // 16 files of 12 MiB of mixed data: text runs, random bytes, far copies.
    for (int f = 0; f < 16; ++f) {
      std::vector<char> v(12u << 20);
      for (size_t i = 0; i < v.size();) {
        size_t run = 1 + rng() % 5000;
        int what = static_cast<int>(rng() % 3);
        for (size_t k = 0; k < run && i < v.size(); ++k, ++i) {
          // A copy reaches back 40000 bytes, beyond deflate's 32768-byte window, so the compressor
          // cannot point at its source.
          if (what == 0) v[i] = static_cast<char>(rng());
          else if (what == 1) v[i] = "lorem ipsum dolor sit amet\n"[k % 27];
          else v[i] = i > 40000 ? v[i - 40000] : 'x';
        }
      }
      // The unnamed stream closes at the end of this statement, so the file is complete before zip
      // reads it.
      std::ofstream(dir / "src" / ("f" + std::to_string(f) + ".bin"), std::ios::binary)
          .write(v.data(), static_cast<std::streamsize>(v.size()));
    }
    zip = dir / "big.zip";
    std::string cmd = "cd " + (dir / "src").string() + " && zip -q -6 -r " + zip.string() + " .";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  ~Archive() { fs::remove_all(dir); }
};

// The first benchmark to call this builds the archive, ahead of its timed loop; later calls share
// it, and normal exit removes the directory.
Archive& archive() {
  static Archive a;
  return a;
}

void run_cmd(benchmark::State& st, const std::string& cmd) {
  Archive& a = archive();
  for (auto _ : st) {
    // This removal is timed too; a benchmark's first pass may clear the previous tool's output.
    fs::remove_all(a.dir / "out");
    if (std::system(cmd.c_str()) != 0) st.SkipWithError(("failed: " + cmd).c_str());
  }
  // Counts unpacked bytes, 201326592 per pass; keep it in step with the sizes in Archive.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 16 * (12 << 20));
}

void BM_VxmtoolExtract(benchmark::State& st) {
  Archive& a = archive();
  run_cmd(st, std::string(VX_VXMTOOL) + " -p " + VX_PLUGIN_DIR + " extract " + a.zip.string() + " " +
                  (a.dir / "out").string() + " >/dev/null");
}
void BM_Unzip(benchmark::State& st) {
  Archive& a = archive();
  run_cmd(st, "unzip -q -o " + a.zip.string() + " -d " + (a.dir / "out").string());
}
void BM_7zX(benchmark::State& st) {
  Archive& a = archive();
  run_cmd(st, "7z x -bd -y -o" + (a.dir / "out").string() + " " + a.zip.string() + " >/dev/null");
}

// The work happens in child processes, so wall time is measured, not this process's CPU time.
BENCHMARK(BM_VxmtoolExtract)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Unzip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_7zX)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
