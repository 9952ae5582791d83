// Encode and decode throughput of the value tree: a wide container, a deep
// tree and a 1 MB byte vector.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "cctool/serialization/stldt_container_impl.h"

namespace {

using namespace cctool::Serialization;

// 10000 entries with ids 0 to 9999, taking four value kinds in turn, so there are 2500 of each.
std::shared_ptr<Container> WideContainer() {
  auto c = StlDTree::CreateContainer();
  for (uint32_t i = 0; i < 10000; ++i) {
    switch (i % 4) {
      case 0:
        c->Set(Tag(i, L""), i);
        break;
      case 1:
        // Widened before the shift: 9997 << 20 is over ten thousand million and would overflow 32
        // bits.
        c->Set(Tag(i, L""), static_cast<unsigned long long>(i) << 20);
        break;
      case 2:
        c->Set(Tag(i, L""), std::string("value ") + std::to_string(i));
        break;
      default:
        c->Set(Tag(i, L""), std::wstring(L"wide text"));
        break;
    }
  }
  return c;
}

// Builds 200 levels, each with a number, a string, an array of four shorts and the next container.
// The innermost container stays empty.
std::shared_ptr<Container> DeepTree() {
  auto root = StlDTree::CreateContainer();
  std::shared_ptr<Container> level = root;
  for (int depth = 0; depth < 200; ++depth) {
    level->Set(Tag(1, L""), depth);
    level->Set(Tag(2, L""), std::string("level"));
    auto a = level->CreateArray(Tag(3, L""), 4);
    for (uint32_t i = 0; i < 4; ++i) a->Set(i, static_cast<short>(i));
    // Moves down one level; root still refers to the top, which is what gets returned.
    level = level->CreateContainer(Tag(4, L""));
  }
  return root;
}

std::shared_ptr<Container> ByteVector() {
  auto c = StlDTree::CreateContainer();
  std::vector<unsigned char> data(1 << 20);
  // Multiplying by an odd number and keeping the low byte runs through all 256 values before
  // repeating; index 2 gives 262, stored as 6.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131);
  c->Set(Tag(1, L""), data);
  return c;
}

using Maker = std::shared_ptr<Container> (*)();

void BM_Encode(benchmark::State& state, Maker make) {
  // Built before the loop, so only encoding is timed.
  auto tree = make();
  std::vector<unsigned char> out;
  for (auto _ : state) {
    tree->GetBinary(out, false);
    benchmark::DoNotOptimize(out.data());
  }
  // Uses the final size for every pass, which relies on each call leaving exactly one encoding in
  // out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}

// Encodes once outside the timed loop. Each decoded tree is destroyed at the end of its pass, so
// the time includes freeing it.
void BM_Decode(benchmark::State& state, Maker make) {
  std::vector<unsigned char> bytes;
  make()->GetBinary(bytes, false);
  for (auto _ : state) {
    auto tree = StlDTree::CreateContainer(bytes.data(), static_cast<unsigned>(bytes.size()));
    if (!tree) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(tree.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

// The middle argument only labels the run; the last is passed on as make.
BENCHMARK_CAPTURE(BM_Encode, wide_container, &WideContainer);
BENCHMARK_CAPTURE(BM_Decode, wide_container, &WideContainer);
BENCHMARK_CAPTURE(BM_Encode, deep_tree, &DeepTree);
BENCHMARK_CAPTURE(BM_Decode, deep_tree, &DeepTree);
BENCHMARK_CAPTURE(BM_Encode, byte_vector_1mb, &ByteVector);
BENCHMARK_CAPTURE(BM_Decode, byte_vector_1mb, &ByteVector);

}  // namespace

BENCHMARK_MAIN();
