// The LZX core on the corpus's largest LZX folder (large-files-cab.cab:
// 449 aligned-offset frames, 21 window bits, E8 translation).  MB/s count
// decoded output.  `vxmtool extract` against cabextract and 7z, process
// with process: scripts/bench peers.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vx/lzx_core.h"
#include "vxtest/cab_walk.h"
#include "vxtest/corpus.h"

namespace {

namespace cab = vxtest::cab;

const std::string& cabinet() {
  static const std::string path = vxtest::corpus_dir().string() + "/cab/cabextract/large-files-cab.cab";
  return path;
}

const cab::Folder& folder() {
  static const cab::Folder f = [] {
    std::vector<cab::Folder> folders;
    if (!cab::folders_of_method(cab::slurp(cabinet()), 3, &folders) || folders.size() != 1) std::abort();
    return folders[0];
  }();
  return f;
}

int64_t folder_bytes() {
  int64_t n = 0;
  for (const auto& b : folder().blocks) n += b.uncompressed;
  return n;
}

void BM_LzxCoreDecode(benchmark::State& st) {
  const cab::Folder& f = folder();
  std::vector<uint8_t> window(size_t{1} << f.window_bits()), out(vx::lzx::kFrameSize);
  for (auto _ : st) {
    vx::lzx::Decoder dec;
    if (dec.init(f.window_bits()) != vx::lzx::kOk) std::abort();
    uint32_t pos = 0;
    for (const auto& b : f.blocks) {
      if (dec.decode_block(b.data.data(), static_cast<uint32_t>(b.data.size()), window.data(), &pos, b.uncompressed,
                           out.data()) != vx::lzx::kOk)
        st.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(st.iterations() * folder_bytes());
}

BENCHMARK(BM_LzxCoreDecode)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
