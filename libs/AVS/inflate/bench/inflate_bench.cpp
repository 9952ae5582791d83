// Our inflate against zlib's and libdeflate's on the same data in memory:
// 100 MB of text-like data, 32 MB of hard-to-compress data and 100 MB of
// real text (the repository's own sources and texts, concatenated in the
// order of their paths and repeated: the same on every machine for the
// same tree), raw deflate at level 6.  Ours and zlib's run with the whole buffers and with the chunk
// sizes the callers use (ZIP reader: 64 KiB in, 256 KiB out, before that 16
// KiB in, 32 KiB out; inflate plug-in and cabinet blocks: 8 KiB in, 8 KiB
// out); libdeflate decodes whole buffers only.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "../tests/zlib_pack.h"
#include "vx/inflate_core.h"

namespace {

struct Corpus {
  std::vector<uint8_t> plain;
  std::vector<uint8_t> packed;  // raw deflate, level 6

  void pack() { packed = zlib_pack(plain, 6, -15); }
};

// Words, markup, repeats from far back and a few random runs.
Corpus make_text() {
  Corpus c;
  const size_t n = 100u << 20;
  c.plain.resize(n);
  std::mt19937 rng(1);
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "<tag>", "</tag>", "0123 "};
  size_t i = 0;
  while (i < n) {
    size_t run = 1 + rng() % 4000;
    int what = static_cast<int>(rng() % 4);
    for (size_t k = 0; k < run && i < n; ++k, ++i) {
      if (what == 0) c.plain[i] = static_cast<uint8_t>(rng());
      else if (what == 1) c.plain[i] = static_cast<uint8_t>(words[(i / 6) % 8][i % 6]);
      else if (what == 2) c.plain[i] = i > 30000 ? c.plain[i - 30000] : 0;
      else c.plain[i] = static_cast<uint8_t>(words[rng() % 8][k % 5]);
    }
  }
  c.pack();
  return c;
}

// Skewed random bytes with short, near repeats: mostly literals, matches
// of a few bytes (it packs to about 80 %).
Corpus make_hard() {
  Corpus c;
  const size_t n = 32u << 20;
  c.plain.resize(n);
  std::mt19937 rng(2);
  for (size_t i = 0; i < n; ++i) {
    uint32_t r = rng();
    if (i > 64 && (r & 15) == 0) c.plain[i] = c.plain[i - 1 - ((r >> 4) & 63)];
    else c.plain[i] = static_cast<uint8_t>((r >> 8) & (r >> 16) & 0xff);
  }
  c.pack();
  return c;
}

// The repository's own text files (sources, headers, scripts, CMake files
// and documents) in the order of their paths, repeated up to 100 MB.
Corpus make_real() {
  namespace fs = std::filesystem;
  const fs::path top(VX_SOURCE_DIR);
  std::vector<std::string> paths;
  for (const char* dir : {"cmake", "defcheck", "etc", "fuzz", "libs", "platform", "scripts"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top / dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string ext = it->path().extension().string();
      if (ext == ".cpp" || ext == ".h" || ext == ".md" || ext == ".txt" || ext == ".cmake" || ext == ".sh")
        paths.push_back(fs::relative(it->path(), top).generic_string());
    }
  }
  std::sort(paths.begin(), paths.end());
  std::vector<uint8_t> all;
  for (const std::string& p : paths) {
    std::ifstream f(top / p, std::ios::binary);
    all.insert(all.end(), std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  Corpus c;
  const size_t n = 100u * 1000 * 1000;
  if (all.empty()) return c;
  c.plain.reserve(n);
  while (c.plain.size() < n)
    c.plain.insert(c.plain.end(), all.begin(), all.begin() + std::min(all.size(), n - c.plain.size()));
  c.pack();
  return c;
}

// 0 text-like, 1 hard, 2 real text.
const Corpus& corpus(int which) {
  static const Corpus text = make_text();
  static const Corpus hard = make_hard();
  static const Corpus real = make_real();
  return which == 0 ? text : which == 1 ? hard : real;
}

// Arguments: corpus (0 text, 1 hard, 2 real), input chunk, output chunk (0 = whole).
void BM_Ours(benchmark::State& st) {
  const Corpus& c = corpus(static_cast<int>(st.range(0)));
  const size_t in_chunk = st.range(1) ? static_cast<size_t>(st.range(1)) : c.packed.size();
  const size_t out_chunk = st.range(2) ? static_cast<size_t>(st.range(2)) : c.plain.size();
  std::vector<uint8_t> out(out_chunk);
  for (auto _ : st) {
    vx::inflate::Decoder d(vx::inflate::kFlagRaw);
    vx::inflate::Stream s;
    size_t fed = 0;
    int r;
    do {
      if (s.avail_in == 0) {
        s.next_in = c.packed.data() + fed;
        s.avail_in = std::min(in_chunk, c.packed.size() - fed);
        fed += s.avail_in;
      }
      s.next_out = out.data();
      s.avail_out = out.size();
      r = d.run(s);
    } while (r == vx::inflate::kProgress);
    if (r != vx::inflate::kStreamEnd || s.total_out != c.plain.size()) st.SkipWithError("decode failed");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * c.plain.size()));
}

void BM_Zlib(benchmark::State& st) {
  const Corpus& c = corpus(static_cast<int>(st.range(0)));
  const size_t in_chunk = st.range(1) ? static_cast<size_t>(st.range(1)) : c.packed.size();
  const size_t out_chunk = st.range(2) ? static_cast<size_t>(st.range(2)) : c.plain.size();
  std::vector<uint8_t> out(out_chunk);
  for (auto _ : st) {
    z_stream z{};
    inflateInit2(&z, -15);
    size_t fed = 0;
    int r;
    do {
      if (z.avail_in == 0) {
        z.next_in = const_cast<uint8_t*>(c.packed.data()) + fed;
        z.avail_in = static_cast<uInt>(std::min(in_chunk, c.packed.size() - fed));
        fed += z.avail_in;
      }
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      r = inflate(&z, Z_NO_FLUSH);
    } while (r == Z_OK);
    if (r != Z_STREAM_END || z.total_out != c.plain.size()) st.SkipWithError("zlib failed");
    inflateEnd(&z);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * c.plain.size()));
}

void BM_Libdeflate(benchmark::State& st) {
  const Corpus& c = corpus(static_cast<int>(st.range(0)));
  std::vector<uint8_t> out(c.plain.size());
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : st) {
    size_t got = 0;
    if (libdeflate_deflate_decompress(d, c.packed.data(), c.packed.size(), out.data(), out.size(), &got) !=
            LIBDEFLATE_SUCCESS ||
        got != c.plain.size())
      st.SkipWithError("libdeflate failed");
  }
  libdeflate_free_decompressor(d);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * c.plain.size()));
}

void Chunks(benchmark::internal::Benchmark* b) {
  b->ArgNames({"set", "in", "out"});
  for (int which : {0, 1, 2}) {
    b->Args({which, 0, 0});
    b->Args({which, 65536, 262144});
    b->Args({which, 65536, 131072});  // the pieces vxmtool extract reads a ZIP entry in
    b->Args({which, 16384, 32768});
    b->Args({which, 8192, 8192});
  }
}

BENCHMARK(BM_Ours)->Apply(Chunks)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Zlib)->Apply(Chunks)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Libdeflate)->ArgName("set")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
