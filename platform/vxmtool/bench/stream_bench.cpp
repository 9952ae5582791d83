// Throughput of the plug-in streams against the plain tools:
//   HashVxmtool / HashMd5sum: `vxmtool hash` and `md5sum` over one 1 GiB file;
//   TapeflowRead / PlainRead: sequential reading of a 256 MiB file through
//   tapeflow over a native file stream, and with a plain read() loop.
// The files are made in $TMPDIR and removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "framework/interfaces.h"
#include "vxbench/timing.h"
#include "vxkernel/kernel.h"

namespace {

std::string make_file(size_t bytes) {
  const char* dir = getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/vxbenchXXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) return {};
  std::vector<uint8_t> block(1 << 20);
  uint32_t x = 12345;
  // The unsigned multiply wraps modulo 2^32, and the fixed seed gives the same bytes on every run.
  // Bits 16 to 23 are taken because the low bits of such a generator repeat after short periods.
  for (auto& b : block) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  for (size_t done = 0; done < bytes; done += block.size()) {
    // Stamps each block with its index modulo 256, so neighbouring blocks differ: at done = 3 MiB
    // the first byte is 3, and at 256 MiB it is 0 again.
    block[0] = static_cast<uint8_t>(done >> 20);
    if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
  }
  close(fd);
  return path;
}

struct Files {
  std::string big = make_file(size_t(1) << 30);
  std::string medium = make_file(size_t(256) << 20);
  ~Files() {
    unlink(big.c_str());
    unlink(medium.c_str());
  }
};
// The first call makes both files; later calls reuse them, and the static's destructor unlinks
// them at normal exit.
Files& files() {
  static Files f;
  return f;
}

// A whole process, timed by the benchmarks' harness.
void run_tool(benchmark::State& state, const vxbench::Command& command) {
  for (auto _ : state) {
    const vxbench::Run run = vxbench::run_once(command);
    if (run.status != 0) state.SkipWithError("command failed");
    state.SetIterationTime(run.wall);
  }
  // Counts 1 GiB per iteration, the size asked for Files::big; the two must change together.
  state.SetBytesProcessed(state.iterations() * (int64_t(1) << 30));
}

void HashVxmtool(benchmark::State& state) {
  run_tool(state, vxbench::program({VX_VXMTOOL, "-p", VX_PLUGIN_DIR, "hash", files().big}));
}
void HashMd5sum(benchmark::State& state) { run_tool(state, vxbench::program({"md5sum", files().big})); }

// The module is loaded once, outside the timed loop; opening, reading to the end and closing are
// timed in each iteration.
void TapeflowRead(benchmark::State& state) {
  vxk::Kernel k;
  if (!k.load_module(std::string(VX_PLUGIN_DIR) + "/tapeflow.vxm").ok()) {
    state.SkipWithError("tapeflow not loaded");
    return;
  }
  const uint32_t chunk = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> buf(chunk);
  uint64_t total = 0;
  for (auto _ : state) {
    vx::hOBJ file = nullptr, seq = nullptr;
    if (vx::failed(k.open_file(nullptr, files().medium, 1, 1, &file)) ||
        vx::failed(vx::CreateReadyChild(file, &seq, vx::IID_SEQIO, 0))) {
      state.SkipWithError("open failed");
      return;
    }
    for (;;) {
      uint32_t got = 0;
      vx::rc_t r = vx::seqio::Read(seq, &got, buf.data(), chunk);
      // Added before the status is checked, so bytes that arrive with the final status still
      // count.
      total += got;
      if (r != vx::RC_OK) break;
    }
    k.close(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

// Opens and closes the file in every iteration, as TapeflowRead does, to keep the two comparable.
void PlainRead(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(chunk);
  uint64_t total = 0;
  for (auto _ : state) {
    int fd = open(files().medium.c_str(), O_RDONLY);
    ssize_t n;
    while ((n = read(fd, buf.data(), chunk)) > 0) total += static_cast<uint64_t>(n);
    close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

// UseManualTime makes the library report what run_tool passes to SetIterationTime.
BENCHMARK(HashVxmtool)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(HashMd5sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
// The smallest chunk shows the cost per call: 256 MiB in 16-byte reads takes 16,777,216 calls.
BENCHMARK(TapeflowRead)->Arg(16)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainRead)->Arg(16)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
