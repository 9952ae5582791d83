// Fuzz entry for the rebuild: the input is an archive, and a small change
// list is derived from a hash of it (keep, delete, or replace with bytes of
// the input taken round from some offset, so that longer replacements repeat
// and compress).  The archive is rebuilt into memory and the result is checked
// entry by entry: kept entries are copied byte for byte, replaced ones read
// back as their new content with a sound size and CRC, the end mark closes
// the output.  A refused rebuild writes nothing.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "vx/lzh_archive.h"

namespace {

using namespace vx::lzh;

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

constexpr size_t kMaxReplacement = 1 << 16;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySource src(std::vector<uint8_t>(data, data + size));
  Table t;
  if (build_table(src, nullptr, nullptr, &t) != kOk) return 0;

  uint64_t seed = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 0x100000001B3ull;

  const size_t n = t.entries.size();
  std::vector<Change::Kind> kinds(n, Change::kKeep);
  std::vector<std::unique_ptr<MemorySource>> replacements(n);
  int32_t refusal = kOk;  // what the first change the rebuild cannot make gives
  for (size_t i = 0; i < n; ++i) {
    const uint64_t v = mix(seed + i);
    switch (v % 3) {
      case 1:
        kinds[i] = Change::kDelete;
        break;
      case 2: {
        kinds[i] = Change::kReplace;
        const size_t off = static_cast<size_t>((v >> 8) % size);  // a table means size > 0
        const size_t len = static_cast<size_t>((v >> 32) % (kMaxReplacement + 1));
        std::vector<uint8_t> bytes(len);
        for (size_t k = 0; k < len; ++k) bytes[k] = data[(off + k) % size];
        replacements[i] = std::make_unique<MemorySource>(std::move(bytes));
        if (refusal == kOk && t.entries[i].is_dir) refusal = kRefused;
        if (refusal == kOk && entry_full_name(t.entries[i]).size() + 25 > 0xFF) refusal = kCorruptData;
        break;
      }
      default:
        if (refusal == kOk && t.entries[i].cut) refusal = kOutsideObject;
        break;
    }
  }
  ChangeFn changes = [&](uint64_t id) {
    Change c;
    c.kind = kinds[id - 1];
    c.replacement = replacements[id - 1].get();
    return c;
  };

  MemoryDest dest;
  Encoder enc;
  const int32_t rc = rebuild(src, t, changes, dest, enc);
  if (rc != kOk) {
    // Only changes the rebuild refuses fail it, and they are refused before
    // anything is written.
    check(rc == refusal);
    check(dest.data().empty());
    return 0;
  }
  check(refusal == kOk);

  const std::vector<uint8_t>& in = src.data();
  const std::vector<uint8_t>& out = dest.data();
  MemorySource written(out);
  Decoder dec;
  uint64_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    const Entry& e = t.entries[i];
    if (kinds[i] == Change::kDelete) continue;
    if (kinds[i] == Change::kKeep) {
      const uint64_t len = uint64_t{e.header_length} + e.h.packed;
      check(pos + len <= out.size());
      check(std::equal(in.begin() + static_cast<long>(e.header_offset),
                       in.begin() + static_cast<long>(e.header_offset + len), out.begin() + static_cast<long>(pos)));
      pos += len;
      continue;
    }
    Entry ne;
    ne.header_offset = pos;
    check(parse_header(written, pos, &ne.h, &ne.header_length) == kOk);
    check(ne.h.level == 1 && !ne.h.checksum_error);
    check(ne.h.name == entry_full_name(e));
    const std::vector<uint8_t>& want = replacements[i]->data();
    check(ne.h.unpacked == want.size());
    std::vector<uint8_t> got;
    VectorOutput vo(got);
    check(extract_entry(written, &ne, dec, vo) == kOk);
    check(got == want);
    pos += uint64_t{ne.header_length} + ne.h.packed;
  }
  check(out.size() == pos + 1 && out[pos] == 0);
  return 0;
}
