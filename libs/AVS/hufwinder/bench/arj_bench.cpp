// Throughput of the static-Huffman block decoder (ARJ -m1 through the ARJ
// decoder, and the same bit stream as -lh7- through the LZH decoder), of
// the ARJ fast method (-m4), and of the CRC-16 the LZH reader checks.  The
// archives are made here with arj.  A decoder in memory is no match for a
// whole program: `vxmtool extract` against arj and 7z is in scripts/bench
// peers.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/arj_walk.h"
#include "vx/arj_decode.h"
#include "vx/lzh_codec.h"
#include "vxbench/data.h"

namespace {

namespace fs = std::filesystem;

// 8 MiB of the repository's own files.
const std::vector<uint8_t>& data() {
  static const std::vector<uint8_t> d = vxbench::RepositoryBytes().bytes(0, 8 << 20);
  return d;
}

// The one entry of an archive made by `arj a -m<method>`; empty when arj
// is missing or fails.
arjwalk::Entry packed_with(int method) {
  arjwalk::Entry e;
  char t[] = "/tmp/arjbenchXXXXXX";
  if (!mkdtemp(t)) return e;
  fs::path dir = t;
  std::ofstream(dir / "data.txt", std::ios::binary)
      .write(reinterpret_cast<const char*>(data().data()), static_cast<std::streamsize>(data().size()));
  std::string cmd =
      "cd '" + dir.string() + "' && arj a -m" + std::to_string(method) + " -y a.arj data.txt > /dev/null 2>&1";
  std::vector<arjwalk::Entry> entries;
  if (std::system(cmd.c_str()) == 0 && arjwalk::walk(arjwalk::slurp((dir / "a.arj").string()), &entries) &&
      entries.size() == 1)
    e = entries[0];
  std::error_code ec;
  fs::remove_all(dir, ec);
  return e;
}

const arjwalk::Entry& m1() {
  static const arjwalk::Entry e = packed_with(1);
  return e;
}
const arjwalk::Entry& m4() {
  static const arjwalk::Entry e = packed_with(4);
  return e;
}

void arj_decode(benchmark::State& state, const arjwalk::Entry& e) {
  if (e.data.empty()) return state.SkipWithError("arj is not available");
  for (auto _ : state) {
    std::vector<uint8_t> out;
    out.reserve(e.unpacked);
    vx::arj::Result r = vx::arj::decode_buffer(e.method, e.data.data(), e.data.size(), e.unpacked, e.unpacked, &out);
    if (r.rc != 0 || out != data()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data().size()));
}

void BM_ArjM1Decode(benchmark::State& state) { arj_decode(state, m1()); }
BENCHMARK(BM_ArjM1Decode)->Unit(benchmark::kMillisecond);

void BM_ArjM4Decode(benchmark::State& state) { arj_decode(state, m4()); }
BENCHMARK(BM_ArjM4Decode)->Unit(benchmark::kMillisecond);

// ARJ -m1 data are an -lh7- stream: the LZH decoder with its CRC-16.
void BM_Lh7Decode(benchmark::State& state) {
  const arjwalk::Entry& e = m1();
  if (e.data.empty()) return state.SkipWithError("arj is not available");
  for (auto _ : state) {
    std::vector<uint8_t> out;
    out.reserve(e.unpacked);
    uint16_t crc = 0;
    int32_t rc =
        vx::lzh::decode_buffer(vx::lzh::kLh7, e.data.data(), e.data.size(), e.unpacked, e.unpacked, &out, &crc);
    if (rc != vx::lzh::kOk || out.size() != data().size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data().size()));
}
BENCHMARK(BM_Lh7Decode)->Unit(benchmark::kMillisecond);

void BM_Crc16(benchmark::State& state) {
  const auto& d = data();
  uint16_t crc = 0;
  for (auto _ : state) {
    crc = vx::lzh::crc16(crc, d.data(), d.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_Crc16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
