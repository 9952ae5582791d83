// Throughput and output size of the ARJ packer, methods 1 to 4, beside
// Debian's `arj a -m1` (and -m4) on the same ~50 MB input in the same run.
// The counter out_bytes is the compressed size (for arj: the entry's
// compressed size in the archive it made).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../hufwinder/tests/arj_walk.h"
#include "vx/arj_encode.h"
#include "vxbench/data.h"
#include "vxbench/timing.h"

namespace {

namespace fs = std::filesystem;

// 50 MiB of the repository's own files.
const std::vector<uint8_t>& data() {
  static const std::vector<uint8_t> d = vxbench::RepositoryBytes().bytes(0, 50u << 20);
  return d;
}

void BM_ArjPack(benchmark::State& state) {
  const int method = static_cast<int>(state.range(0));
  uint64_t out_bytes = 0;
  for (auto _ : state) {
    std::vector<uint8_t> out;
    out.reserve(data().size() / 2);
    vx::arj::PackResult r = vx::arj::encode_buffer(method, data().data(), data().size(), &out);
    if (r.rc != 0) state.SkipWithError("pack failed");
    out_bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data().size()));
  state.counters["out_bytes"] = static_cast<double>(out_bytes);
  state.counters["ratio"] = static_cast<double>(out_bytes) / static_cast<double>(data().size());
}
BENCHMARK(BM_ArjPack)->Arg(1)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// `arj a -m<method>` on the same data written to a file first (the write is
// outside the timing): a whole process, timed by the benchmarks' harness;
// its output size is what compares.
void BM_DebianArj(benchmark::State& state) {
  const int method = static_cast<int>(state.range(0));
  char t[] = "/tmp/arjpackbenchXXXXXX";
  if (!mkdtemp(t)) return state.SkipWithError("no temporary directory");
  fs::path dir = t;
  std::ofstream(dir / "data.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(data().data()), static_cast<std::streamsize>(data().size()));
  const vxbench::Command arj = vxbench::shell("cd '" + dir.string() + "' && rm -f a.arj && arj a -m" +
                                              std::to_string(method) + " -y a.arj data.bin");
  uint64_t out_bytes = 0;
  for (auto _ : state) {
    const vxbench::Run run = vxbench::run_once(arj);
    if (run.status != 0) {
      state.SkipWithError("arj failed or is missing");
      break;
    }
    state.SetIterationTime(run.wall);
  }
  std::vector<arjwalk::Entry> entries;
  if (arjwalk::walk(arjwalk::slurp((dir / "a.arj").string()), &entries) && entries.size() == 1)
    out_bytes = entries[0].data.size();
  std::error_code ec;
  fs::remove_all(dir, ec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data().size()));
  state.counters["out_bytes"] = static_cast<double>(out_bytes);
  state.counters["ratio"] = static_cast<double>(out_bytes) / static_cast<double>(data().size());
}
BENCHMARK(BM_DebianArj)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
