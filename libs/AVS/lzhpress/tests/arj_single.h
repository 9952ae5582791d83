// A minimal ARJ archive around one entry's compressed data, for handing the
// packer's output to Debian's arj: the main header, one local header and
// the end marker, each field written in its place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vx/coding.h"
#include "vx/crc32.h"

namespace arjsingle {

constexpr uint16_t kHeaderId = 0xEA60;
constexpr uint8_t kFixedSize = 30;  // first-header size: the fixed part of a basic header
constexpr uint8_t kArchiverVersion = 11;
constexpr uint8_t kExtractVersion = 1;
constexpr uint8_t kHostMsdos = 0;
constexpr uint8_t kTypeBinary = 0;
constexpr uint8_t kTypeMain = 2;
constexpr uint32_t kDosTime = (45u << 25) | (6u << 21) | (15u << 16) | (12u << 11) | (30u << 5);  // 2025-06-15 12:30
constexpr uint16_t kAttrArchive = 0x20;

struct Fixed {
  uint8_t method = 0;
  uint8_t file_type = 0;
  uint32_t packed = 0;
  uint32_t size = 0;
  uint32_t crc = 0;
  uint16_t mode = 0;
};

// One header: id, basic header size, the 30-byte fixed part, name and
// comment with their terminators, the CRC-32 of the basic header and an
// empty extended-header list.
inline void put_header(std::vector<uint8_t>& out, const Fixed& f, const std::string& name) {
  std::vector<uint8_t> basic(kFixedSize, 0);
  uint8_t* p = basic.data();
  p[0] = kFixedSize;
  p[1] = kArchiverVersion;
  p[2] = kExtractVersion;
  p[3] = kHostMsdos;
  p[4] = 0;  // flags
  p[5] = f.method;
  p[6] = f.file_type;
  p[7] = 0;  // garble modifier
  vx::store_le32(p + 8, kDosTime);
  vx::store_le32(p + 12, f.packed);
  vx::store_le32(p + 16, f.size);
  vx::store_le32(p + 20, f.crc);
  vx::store_le16(p + 24, 0);  // name position
  vx::store_le16(p + 26, f.mode);
  vx::store_le16(p + 28, 0);  // host data
  basic.insert(basic.end(), name.begin(), name.end());
  basic.push_back(0);  // name terminator
  basic.push_back(0);  // empty comment
  uint8_t word[4];
  vx::store_le16(word, kHeaderId);
  out.insert(out.end(), word, word + 2);
  vx::store_le16(word, static_cast<uint16_t>(basic.size()));
  out.insert(out.end(), word, word + 2);
  out.insert(out.end(), basic.begin(), basic.end());
  vx::store_le32(word, vx::crc::crc32(0, basic.data(), basic.size()));
  out.insert(out.end(), word, word + 4);
  vx::store_le16(word, 0);  // no extended header
  out.insert(out.end(), word, word + 2);
}

// The archive: main header, the entry `name` of `size` bytes with CRC-32
// `crc`, packed with `method` into `packed`, and the end marker.
inline std::vector<uint8_t> archive(const std::string& name, uint8_t method, const std::vector<uint8_t>& packed,
                                    uint32_t size, uint32_t crc) {
  std::vector<uint8_t> out;
  Fixed main;
  main.file_type = kTypeMain;
  put_header(out, main, "single.arj");
  Fixed entry;
  entry.method = method;
  entry.file_type = kTypeBinary;
  entry.packed = static_cast<uint32_t>(packed.size());
  entry.size = size;
  entry.crc = crc;
  entry.mode = kAttrArchive;
  put_header(out, entry, name);
  out.insert(out.end(), packed.begin(), packed.end());
  uint8_t end[4];
  vx::store_le16(end, kHeaderId);
  vx::store_le16(end + 2, 0);
  out.insert(out.end(), end, end + 4);
  return out;
}

}  // namespace arjsingle
