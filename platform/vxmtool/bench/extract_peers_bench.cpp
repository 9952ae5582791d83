// `vxmtool extract` against the plain tools on the same archives, made at
// the start in $TMPDIR from 50 MB of text-like data (LZH -lh5- and -lh7-,
// by jlha) and 100 MB of it (ZIP, deflate by zip -6).  extract hashes every
// entry, so each peer's output is hashed too (md5sum over the files it
// wrote).  Wall time of the whole command, output directory removed after
// each run.  Archives whose maker is missing are skipped.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

std::string tmpdir() {
  const char* dir = getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

bool sh(const std::string& cmd) {
  FILE* p = popen((cmd + " >/dev/null 2>&1").c_str(), "r");
  char line[512];
  while (p && fgets(line, sizeof line, p)) {
  }
  return p && pclose(p) == 0;
}

// Words, markup, repeats from far back and random runs.
void write_text(const std::string& path, size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(3);
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "<tag>", "</tag>", "0123 "};
  size_t i = 0;
  while (i < n) {
    size_t run = 1 + rng() % 4000;
    int what = static_cast<int>(rng() % 4);
    for (size_t k = 0; k < run && i < n; ++k, ++i) {
      if (what == 0) v[i] = static_cast<uint8_t>(rng() % 96 + 32);
      else if (what == 1) v[i] = static_cast<uint8_t>(words[(i / 6) % 8][i % 6]);
      else if (what == 2) v[i] = i > 6000 ? v[i - 6000] : ' ';
      else v[i] = static_cast<uint8_t>(words[rng() % 8][k % 5]);
    }
  }
  FILE* f = fopen(path.c_str(), "wb");
  if (f) {
    fwrite(v.data(), 1, v.size(), f);
    fclose(f);
  }
}

struct Archives {
  std::string dir;
  std::string lh5, lh7, zip;
  Archives() {
    dir = tmpdir() + "/vxextractXXXXXX";
    if (!mkdtemp(dir.data())) return;
    write_text(dir + "/text50", size_t{50} << 20);
    write_text(dir + "/text100", size_t{100} << 20);
    if (sh("cd " + dir + " && jlha ao5 a5.lzh text50")) lh5 = dir + "/a5.lzh";
    if (sh("cd " + dir + " && jlha ao7 a7.lzh text50")) lh7 = dir + "/a7.lzh";
    if (sh("cd " + dir + " && zip -6 -q a.zip text100")) zip = dir + "/a.zip";
  }
  ~Archives() { sh("rm -rf " + dir); }
  const std::string& by_index(int64_t i) const { return i == 0 ? lh5 : i == 1 ? lh7 : zip; }
};

Archives& archives() {
  static Archives a;
  return a;
}

// Arguments: archive (0 -lh5-, 1 -lh7-, 2 ZIP).
void run(benchmark::State& state, const std::string& pattern) {
  const std::string& a = archives().by_index(state.range(0));
  if (a.empty()) {
    state.SkipWithError("archive not made");
    return;
  }
  const std::string out = archives().dir + "/out";
  std::string cmd = pattern;
  for (size_t p; (p = cmd.find("%A")) != std::string::npos;) cmd.replace(p, 2, a);
  for (size_t p; (p = cmd.find("%D")) != std::string::npos;) cmd.replace(p, 2, out);
  for (auto _ : state) {
    if (!sh("mkdir -p " + out + " && " + cmd)) state.SkipWithError("command failed");
    state.PauseTiming();
    sh("rm -rf " + out);
    state.ResumeTiming();
  }
}

void Vxmtool(benchmark::State& state) { run(state, std::string(VX_VXMTOOL) + " -p " VX_PLUGIN_DIR " extract %A %D"); }
void SevenZip(benchmark::State& state) { run(state, "7z x -y -o%D %A && md5sum %D/*"); }
void Bsdtar(benchmark::State& state) { run(state, "bsdtar -xf %A -C %D && md5sum %D/*"); }
void Lhasa(benchmark::State& state) { run(state, "cd %D && lhasa xq %A && md5sum %D/*"); }
void Unzip(benchmark::State& state) { run(state, "unzip -q %A -d %D && md5sum %D/*"); }

void All(benchmark::internal::Benchmark* b) {
  b->ArgName("archive")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
}
BENCHMARK(Vxmtool)->Apply(All);
BENCHMARK(SevenZip)->Apply(All);
BENCHMARK(Bsdtar)->Apply(All);
BENCHMARK(Lhasa)->ArgName("archive")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Unzip)->ArgName("archive")->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
