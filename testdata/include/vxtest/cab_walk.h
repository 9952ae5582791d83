// A small cabinet walker for the codec tests: the folders of one method in
// a single cabinet file, their data blocks and the files they hold, plus
// the expected sizes and MD5s of the corpus.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vx/md5.h"

namespace vxtest::cab {

struct Block {
  std::vector<uint8_t> data;
  uint32_t uncompressed = 0;
};
struct File {
  std::string name;
  uint32_t size = 0;
  uint32_t offset = 0;  // within the folder's output
};
struct Folder {
  uint32_t index = 0;
  uint16_t type = 0;
  std::vector<Block> blocks;
  std::vector<File> files;
  uint32_t window_bits() const { return (type & 0x1f00u) >> 8; }
};

inline std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The folders whose method (type & 15) is `method` (2 Quantum, 3 LZX).
// Returns false on anything malformed; the corpus cabinets used here are sound.
inline bool folders_of_method(const std::vector<uint8_t>& d, unsigned method, std::vector<Folder>* out) {
  auto u8 = [&](size_t o) -> uint32_t {
    return d[o];
  };
  auto u16 = [&](size_t o) -> uint32_t {
    return d[o] | d[o + 1] << 8;
  };
  auto u32 = [&](size_t o) -> uint32_t {
    return u16(o) | u16(o + 2) << 16;
  };
  auto skip_string = [&](size_t* o) {
    while (*o < d.size() && d[*o]) ++*o;
    ++*o;
  };
  if (d.size() < 36 || d[0] != 'M' || d[1] != 'S' || d[2] != 'C' || d[3] != 'F') return false;
  uint32_t files_at = u32(16), nfolders = u16(26), nfiles = u16(28), flags = u16(30);
  size_t o = 36;
  uint32_t folder_reserve = 0, data_reserve = 0;
  if (flags & 4) {
    if (d.size() < 40) return false;
    uint32_t header_reserve = u16(36);
    folder_reserve = u8(38);
    data_reserve = u8(39);
    o = 40 + header_reserve;
  }
  if (flags & 1) skip_string(&o), skip_string(&o);
  if (flags & 2) skip_string(&o), skip_string(&o);
  std::map<uint32_t, size_t> wanted;
  for (uint32_t k = 0; k < nfolders; ++k, o += 8 + folder_reserve) {
    if (o + 8 > d.size()) return false;
    Folder f;
    f.index = k;
    f.type = static_cast<uint16_t>(u16(o + 6));
    if ((f.type & 15) != method) continue;
    size_t b = u32(o);
    for (uint32_t n = u16(o + 4); n; --n) {
      if (b + 8 + data_reserve > d.size()) return false;
      uint32_t csize = u16(b + 4);
      Block blk;
      blk.uncompressed = u16(b + 6);
      size_t at = b + 8 + data_reserve;
      if (at + csize > d.size()) return false;
      blk.data.assign(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + csize));
      f.blocks.push_back(std::move(blk));
      b = at + csize;
    }
    wanted[k] = out->size();
    out->push_back(std::move(f));
  }
  o = files_at;
  for (uint32_t k = 0; k < nfiles; ++k) {
    if (o + 16 > d.size()) return false;
    File fl;
    fl.size = u32(o);
    fl.offset = u32(o + 4);
    uint32_t folder = u16(o + 8);
    size_t name = o + 16;
    o = name;
    skip_string(&o);
    if (o > d.size()) return false;
    fl.name.assign(reinterpret_cast<const char*>(&d[name]), o - 1 - name);
    auto it = wanted.find(folder);
    if (it != wanted.end()) (*out)[it->second].files.push_back(fl);
  }
  return true;
}

inline std::string md5_hex(const uint8_t* p, size_t n) {
  vx::Md5Context c;
  vx::md5_init(c);
  vx::md5_update(c, p, n);
  uint8_t dg[16];
  vx::md5_final(c, dg);
  char s[33];
  for (int i = 0; i < 16; ++i) std::snprintf(s + 2 * i, 3, "%02x", dg[i]);
  return s;
}

// expected.tsv rows of one archive whose peer column is "ok" or "original":
// entry name -> {size, md5}.
inline std::map<std::string, std::pair<uint64_t, std::string>> expected(const std::string& corpus,
                                                                        const std::string& archive) {
  std::map<std::string, std::pair<uint64_t, std::string>> m;
  std::ifstream f(corpus + "/expected.tsv");
  std::string line;
  while (std::getline(f, line)) {
    std::vector<std::string> col;
    std::stringstream ss(line);
    std::string c;
    while (std::getline(ss, c, '\t')) col.push_back(c);
    if (col.size() < 5 || col[0] != archive || (col[4] != "ok" && col[4] != "original")) continue;
    m[col[1]] = {std::stoull(col[2]), col[3]};
  }
  return m;
}

}  // namespace vxtest::cab
