// Arbitrary bytes as a ZIP archive, at the start and behind other bytes:
// scan, then open every entry with a password that is offered once, into a
// bounded buffer; a plain stored or deflated entry is also read piece by
// piece, to the same bytes and verdict.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "vx/zip_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vx::zip::MemoryReader in(data, size);
  vx::zip::Archive::detect(in);
  vx::zip::Archive::detect_behind(in);
  vx::zip::Archive a;
  int32_t r = a.scan(in);
  if (r < 0) return 0;
  size_t n = 0;
  for (uint64_t id = 1; id <= a.entries().size() && n < 64; ++id, ++n) {
    if (a.entries()[id - 1].h.usize > (8u << 20)) continue;
    vx::zip::VectorOutput out;
    int asked = 0;
    const int32_t x = a.extract(id, out, [&](std::string* pw) {
      if (++asked > 3) abort();  // an answer is never asked for endlessly
      *pw = "secret";
      return 1;
    });
    if (out.data.size() > std::max<uint64_t>(a.entries()[id - 1].h.usize, a.entries()[id - 1].csize)) abort();
    if (x < 0 || !vx::zip::EntryReader::takes(a.entries()[id - 1])) continue;
    vx::zip::EntryReader reader(in, a.entries()[id - 1]);
    std::vector<uint8_t> got, piece(1000);
    int32_t end = 0;
    for (size_t calls = 0; end == 0; ++calls) {
      if (calls > out.data.size() / piece.size() + 2) abort();  // every call short of the end fills its piece
      uint32_t n = 0;
      const int32_t rr = reader.read(piece.data(), static_cast<uint32_t>(piece.size()), &n);
      if (n > piece.size()) abort();
      got.insert(got.end(), piece.begin(), piece.begin() + n);
      if (rr != 0) end = rr;
    }
    const bool clean = x == vx::zip::kOk;
    if (got != out.data || (end == vx::codec::kEndOfData) != clean) abort();
  }
  return 0;
}
