// Throughput of the content recogniser over 512-byte probes of several kinds,
// and of the bases census over a directory with many table entries.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "census_core.h"
#include "probe_core.h"
#include "vxbases/bases.h"

namespace {

// The generator has a fixed seed, so each run measures the same "random" bytes. The three blocks
// leave the recogniser at different depths: the MZ block is settled by a signature near the start,
// while prose has to pass through the later tests.
std::vector<std::vector<uint8_t>> Probes() {
  std::vector<std::vector<uint8_t>> p;
  std::mt19937 rng(1);
  std::vector<uint8_t> random(512);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  p.push_back(random);
  const std::string text =
      "The committee met on Tuesday to discuss the budget for the coming year and agreed on three points. ";
  // The sentence is 99 characters long, so six copies (594 bytes) are appended before the cut to
  // exactly 512.
  std::vector<uint8_t> prose;
  while (prose.size() < 512) prose.insert(prose.end(), text.begin(), text.end());
  prose.resize(512);
  p.push_back(prose);
  std::vector<uint8_t> mz(512, 0);
  mz[0] = 'M';
  mz[1] = 'Z';
  p.push_back(mz);
  return p;
}

void BM_IsProgramData(benchmark::State& state) {
  const auto probes = Probes();
  size_t i = 0;
  for (auto _ : state) {
    uint32_t flags = 0;
    // Probes are taken in rotation, so the reported rate is a blend of the three kinds and not the
    // rate of one of them.
    const auto& b = probes[i++ % probes.size()];
    benchmark::DoNotOptimize(exeprobe::IsProgramData(b.data(), static_cast<uint32_t>(b.size()), &flags));
    benchmark::DoNotOptimize(flags);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 512);
}
BENCHMARK(BM_IsProgramData);

// A bases directory of 20 bases with `entries` type-0 table entries each.
void BM_CensusDirectory(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "census-bench-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl, which from here on holds the real directory name.
  if (!::mkdtemp(tmpl.data())) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::string desc;
  for (int b = 0; b < 20; ++b) {
    desc += "base b" + std::to_string(b) + ".avc\ndate 2026-01-01\n";
    for (int64_t e = 0; e < state.range(0); ++e) desc += "records 3\n";
  }
  // Writing the bases stays outside the timed loop, so only the census is measured.
  vxbases::WriteBases(vxbases::ParseDescription(desc), tmpl);
  for (auto _ : state) {
    basecensus::Census c;
    benchmark::DoNotOptimize(basecensus::CensusDirectory(tmpl, c));
    benchmark::DoNotOptimize(c.count);
  }
  // An item is one table entry: Arg(1000) gives 20 * 1000 = 20000 items per iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 20 * state.range(0));
  std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_CensusDirectory)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
