// Fuzz entry for the archive reader: the input is an archive; every entry of
// its table is decoded (sizes capped) and the archive is rebuilt with its
// first entry replaced by its own decoded data.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vx/lzh_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vx::lzh;
  MemorySource src(std::vector<uint8_t>(data, data + size));
  Table t;
  auto digest = [](const uint8_t* d, size_t n, uint8_t out[16]) {
    for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(n + i + (n ? d[0] : 0));
    return kOk;
  };
  if (build_table(src, digest, nullptr, &t) != kOk) return 0;
  Decoder dec;
  std::vector<uint8_t> first;
  bool have_first = false;
  for (auto& e : t.entries) {
    if (e.h.unpacked > (1u << 20)) continue;
    std::vector<uint8_t> out;
    VectorOutput vo(out);
    int32_t rc = extract_entry(src, &e, dec, vo);
    // An entry read as intact has its size and CRC; a damaged one never more
    // bytes than its header claims.
    if (rc == kOk && (out.size() != e.h.unpacked || (e.h.has_crc && crc16(0, out.data(), out.size()) != e.h.crc)))
      std::abort();
    if (out.size() > (e.h.unpacked & 0x7FFFFFFFu)) std::abort();
    if (rc == kOk && !have_first) {
      first = out;
      have_first = true;
    }
  }
  MemorySource repl(first);
  MemoryDest dest;
  Encoder enc;
  rebuild(
      src, t,
      [&](uint64_t id) {
        return id == 1 ? Change{Change::kReplace, &repl} : Change{};
      },
      dest, enc);
  return 0;
}
