// Arbitrary bytes as a ZIP archive: scan, then open every entry with a
// password that is offered once, into a bounded buffer.
#include <cstdlib>

#include "vx/zip_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vx::zip::MemoryReader in(data, size);
  vx::zip::Archive::detect(in);
  vx::zip::Archive a;
  int32_t r = a.scan(in);
  if (r < 0) return 0;
  size_t n = 0;
  for (uint64_t id = 1; id <= a.entries().size() && n < 64; ++id, ++n) {
    if (a.entries()[id - 1].h.usize > (8u << 20)) continue;
    vx::zip::VectorOutput out;
    int asked = 0;
    a.extract(id, out, [&](std::string* pw) {
      if (++asked > 3) abort();  // an answer is never asked for endlessly
      *pw = "secret";
      return 1;
    });
    if (out.data.size() > std::max<uint64_t>(a.entries()[id - 1].h.usize, a.entries()[id - 1].csize)) abort();
  }
  return 0;
}
