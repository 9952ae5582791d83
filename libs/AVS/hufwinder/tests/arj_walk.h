// A small ARJ header walker for the tests: finds each entry's method,
// sizes, CRC-32 and compressed bytes.  Every field is bounds-checked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vx/coding.h"

namespace arjwalk {

struct Entry {
  std::string name;
  int method = 0;
  uint32_t flags = 0;
  uint32_t packed = 0;
  uint32_t unpacked = 0;
  uint32_t crc = 0;
  std::vector<uint8_t> data;
};

inline std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Entries of a single-volume archive; false on any malformed header.
inline bool walk(const std::vector<uint8_t>& a, std::vector<Entry>* out) {
  size_t pos = 0;
  bool main_seen = false;
  for (;;) {
    if (pos + 4 > a.size() || a[pos] != 0x60 || a[pos + 1] != 0xEA) return false;
    size_t size = vx::load_le16(&a[pos + 2]);
    if (size == 0) return main_seen;  // end of archive
    size_t h = pos + 4;
    if (size < 30 || h + size + 4 > a.size()) return false;
    const uint8_t* b = &a[h];
    Entry e;
    size_t first = b[0];
    if (first < 30 || first > size) return false;
    e.flags = b[4];
    e.method = b[5];
    int type = b[6];
    e.packed = vx::load_le32(b + 12);
    e.unpacked = vx::load_le32(b + 16);
    e.crc = vx::load_le32(b + 20);
    for (size_t i = first; i < size && b[i]; ++i) e.name.push_back(static_cast<char>(b[i]));
    pos = h + size + 4;  // header bytes and their CRC-32
    for (;;) {           // extended headers
      if (pos + 2 > a.size()) return false;
      size_t ext = vx::load_le16(&a[pos]);
      pos += 2;
      if (ext == 0) break;
      if (pos + ext + 4 > a.size()) return false;
      pos += ext + 4;
    }
    if (!main_seen) {
      if (type != 2) return false;
      main_seen = true;
      continue;
    }
    if (pos + e.packed > a.size()) return false;
    if (type == 3) {  // directory
      pos += e.packed;
      continue;
    }
    e.data.assign(a.begin() + static_cast<long>(pos), a.begin() + static_cast<long>(pos + e.packed));
    pos += e.packed;
    out->push_back(std::move(e));
  }
}

}  // namespace arjwalk
