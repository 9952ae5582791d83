// ZIP archives with a central directory, made byte by byte for the tests of
// the ZIP reader, with the header fields that the tests bend.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vx/zip_archive.h"

namespace vxtest {

inline void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
inline void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, x & 0xffff);
  put16(v, x >> 16);
}

struct MiniEntry {
  std::string name;
  std::vector<uint8_t> data;  // the packed data, written as they are
  uint16_t flags = 0;
  uint32_t crc = 0;
  uint16_t central_name_len = 0;  // 0: the name's length
  int64_t central_offset = -1;    // local header offset in the central record; -1: the real one
  uint16_t method = 0;            // 0: stored
  int64_t usize = -1;             // the size unpacked; -1: the data's size
};

// What the local and the central header of `e` hold alike, from the flags
// to the sizes: time 0, a fixed date.
inline void put_shared_fields(std::vector<uint8_t>& z, const MiniEntry& e) {
  put16(z, e.flags);
  put16(z, e.method);
  put16(z, 0);
  put16(z, 0x1421);
  put32(z, e.crc);
  put32(z, static_cast<uint32_t>(e.data.size()));
  put32(z, static_cast<uint32_t>(e.usize < 0 ? e.data.size() : static_cast<uint64_t>(e.usize)));
}

// An archive of `es` whose headers say `version` is needed to extract.
inline std::vector<uint8_t> make_zip(const std::vector<MiniEntry>& es, uint16_t version = 20) {
  std::vector<uint8_t> z;
  std::vector<uint32_t> offs;
  for (auto& e : es) {
    offs.push_back(static_cast<uint32_t>(z.size()));
    put32(z, vx::zip::kSigLocal);
    put16(z, version);
    put_shared_fields(z, e);
    put16(z, static_cast<uint32_t>(e.name.size()));
    put16(z, 0);
    z.insert(z.end(), e.name.begin(), e.name.end());
    z.insert(z.end(), e.data.begin(), e.data.end());
  }
  uint32_t cd = static_cast<uint32_t>(z.size());
  for (size_t i = 0; i < es.size(); ++i) {
    auto& e = es[i];
    put32(z, vx::zip::kSigCentral);
    put16(z, 20);
    put16(z, version);
    put_shared_fields(z, e);
    put16(z, e.central_name_len ? e.central_name_len : static_cast<uint32_t>(e.name.size()));
    for (int k = 0; k < 12; ++k) z.push_back(0);
    put32(z, e.central_offset < 0 ? offs[i] : static_cast<uint32_t>(e.central_offset));
    z.insert(z.end(), e.name.begin(), e.name.end());
  }
  uint32_t cds = static_cast<uint32_t>(z.size()) - cd;
  put32(z, vx::zip::kSigEnd);
  put32(z, 0);
  put16(z, static_cast<uint32_t>(es.size()));
  put16(z, static_cast<uint32_t>(es.size()));
  put32(z, cds);
  put32(z, cd);
  put16(z, 0);
  return z;
}

}  // namespace vxtest
