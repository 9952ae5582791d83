// Arbitrary bytes as a cabinet file: the records are read, the bytes after
// the declared size are searched for another cabinet, the folders of the
// listed entries are laid out for a stream decoder (every range inside the
// file, the sizes adding up) and every listed entry is decoded (stored,
// MSZIP and Quantum folders), with the output of each entry bounded by its
// declared size.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vx/cab_format.h"

namespace {

class Bytes final : public vx::cab::Source {
 public:
  Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  int32_t read_at(uint64_t offset, uint8_t* buf, uint32_t size, uint32_t* got) override {
    *got = 0;
    if (offset >= n_) return vx::cab::kEndOfData;
    size_t take = n_ - offset < size ? n_ - static_cast<size_t>(offset) : size;
    std::memcpy(buf, d_ + offset, take);
    *got = static_cast<uint32_t>(take);
    return take < size ? vx::cab::kEndOfData : vx::cab::kOk;
  }
  int32_t size(uint64_t* out) override {
    *out = n_;
    return vx::cab::kOk;
  }

 private:
  const uint8_t* d_;
  size_t n_;
};

// Counts what an entry writes instead of keeping it.
class Counter final : public vx::codec::Sink {
 public:
  int32_t write(const uint8_t*, uint32_t n) override {
    count += n;
    return vx::cab::kOk;
  }
  uint64_t count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vx::cab;
  Bytes src(data, size);
  (void)detect(src);
  Archive a;
  if (a.open(src, "fuzz.cab", nullptr) < 0) return 0;
  if (a.search_tails({}) < 0 || !a.tails_searched()) abort();  // reads in memory do not fail
  for (size_t k = 0; k < a.entries().size() && k < 32; ++k) {
    const Entry& e = a.entries()[k];
    if (e.folder >= a.volumes()[e.volume].cab.folders.size()) continue;
    for (uint32_t skip : {0u, 2u}) {
      FolderPlan plan;
      if (plan_folder(a, a.folder_chain(e), skip, &plan) < 0) continue;
      uint64_t total = 0, input = 0;
      for (const FolderPlan::Segment& s : plan.segments) {
        if (s.size && (s.offset > size || s.size > size - s.offset)) abort();  // an empty one marks a place only
        total += s.size;
      }
      for (const FolderPlan::Block& b : plan.blocks) {
        if (b.piece_count == 0 || b.first_piece + uint64_t{b.piece_count} > plan.pieces.size()) abort();
        input += b.input;
      }
      if (plan.segments.empty() || total != plan.input_size || input > total) abort();
    }
  }
  MemoryFolderStore store;
  Extractor ex(a, store, nullptr);
  for (size_t k = 0; k < a.entries().size() && k < 32; ++k) {
    Counter out;
    int32_t r = ex.extract(k, out);
    if (out.count > a.entries()[k].rec.size) abort();
    if (r == kOk && out.count != a.entries()[k].rec.size) abort();
  }
  return 0;
}
