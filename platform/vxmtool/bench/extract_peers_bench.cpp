// `vxmtool extract` against the plain tools on the same archives, made at
// the start in $TMPDIR from 50 MB of text-like data (LZH -lh5- and -lh7-,
// by jlha) and 100 MB of it (ZIP, deflate by zip -6), and 5 000 small
// files of 100 to 8 000 bytes cut from it (ZIP by zip -6, LZH -lh5- by
// jlha): there the time goes into the work per entry.  extract hashes every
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

// 5 000 files of 100 to 8 000 bytes cut from the text at `path`, in `dir`.
bool write_small_files(const std::string& path, const std::string& dir) {
  FILE* in = fopen(path.c_str(), "rb");
  if (!in) return false;
  std::vector<uint8_t> text(size_t{4} << 20);
  size_t n = fread(text.data(), 1, text.size(), in);
  fclose(in);
  if (n < text.size()) return false;
  std::mt19937 rng(5);
  for (int i = 0; i < 5000; ++i) {
    size_t size = 100 + rng() % 7900;
    size_t at = rng() % (text.size() - size);
    char name[32];
    snprintf(name, sizeof name, "/f%04d.txt", i);
    FILE* f = fopen((dir + name).c_str(), "wb");
    if (!f) return false;
    fwrite(text.data() + at, 1, size, f);
    fclose(f);
  }
  return true;
}

struct Archives {
  std::string dir;
  std::string lh5, lh7, zip, small_zip, small_lzh;
  Archives() {
    dir = tmpdir() + "/vxextractXXXXXX";
    if (!mkdtemp(dir.data())) return;
    write_text(dir + "/text50", size_t{50} << 20);
    write_text(dir + "/text100", size_t{100} << 20);
    if (sh("cd " + dir + " && jlha ao5 a5.lzh text50")) lh5 = dir + "/a5.lzh";
    if (sh("cd " + dir + " && jlha ao7 a7.lzh text50")) lh7 = dir + "/a7.lzh";
    if (sh("cd " + dir + " && zip -6 -q a.zip text100")) zip = dir + "/a.zip";
    if (sh("mkdir " + dir + "/small") && write_small_files(dir + "/text50", dir + "/small")) {
      if (sh("cd " + dir + "/small && zip -6 -q ../small.zip *.txt")) small_zip = dir + "/small.zip";
      if (sh("cd " + dir + "/small && jlha ao5 ../small.lzh *.txt")) small_lzh = dir + "/small.lzh";
    }
  }
  ~Archives() { sh("rm -rf " + dir); }
  const std::string& by_index(int64_t i) const {
    static const std::string none;
    switch (i) {
      case 0:
        return lh5;
      case 1:
        return lh7;
      case 2:
        return zip;
      case 3:
        return small_zip;
      case 4:
        return small_lzh;
      default:
        return none;
    }
  }
};

Archives& archives() {
  static Archives a;
  return a;
}

// Arguments: archive (0 -lh5-, 1 -lh7-, 2 ZIP, 3 small entries ZIP, 4
// small entries LZH).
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
#define HASH_OUTPUT " && find %D -type f -exec md5sum {} +"
void SevenZip(benchmark::State& state) { run(state, "7z x -y -o%D %A" HASH_OUTPUT); }
void Bsdtar(benchmark::State& state) { run(state, "bsdtar -xf %A -C %D" HASH_OUTPUT); }
void Lhasa(benchmark::State& state) { run(state, "cd %D && lhasa xq %A" HASH_OUTPUT); }
void Unzip(benchmark::State& state) { run(state, "unzip -q %A -d %D" HASH_OUTPUT); }

void All(benchmark::internal::Benchmark* b) {
  b->ArgName("archive")->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
}
void Lzh(benchmark::internal::Benchmark* b) {
  b->ArgName("archive")->Arg(0)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
}
void Zip(benchmark::internal::Benchmark* b) {
  b->ArgName("archive")->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
}
BENCHMARK(Vxmtool)->Apply(All);
BENCHMARK(SevenZip)->Apply(All);
BENCHMARK(Bsdtar)->Apply(All);
BENCHMARK(Lhasa)->Apply(Lzh);
BENCHMARK(Unzip)->Apply(Zip);

}  // namespace

BENCHMARK_MAIN();
