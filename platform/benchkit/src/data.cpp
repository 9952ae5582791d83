/*
 * Gathers benchmark input from a source tree and builds a larger cabinet from an existing one. The
 * constructor reads the tree once into a single buffer, and bytes() then serves slices of it as if
 * it were an endless ring. compose_lzx_cabinet() appends header, folder records, file records and
 * data blocks in that order, going back to fill in offsets once they are known.
 */
#include "vxbench/data.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "vx/cab_format.h"
#include "vx/coding.h"
#include "vxtest/cab_walk.h"

namespace vxbench {

namespace fs = std::filesystem;

namespace {

// What makes the project; build directories lie beside these, never in them.
const char* const kTree[] = {"CMakeLists.txt", "README.md", "cmake",   "defcheck", "etc",
                             "libs",           "platform",  "scripts", "testdata"};

// Appends a little-endian field (the room first, then the bytes).
void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.resize(v.size() + 2);
  vx::store_le16(v.data() + v.size() - 2, static_cast<uint16_t>(x));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  v.resize(v.size() + 4);
  vx::store_le32(v.data() + v.size() - 4, x);
}
// Overwrites four bytes that must already be there; unlike put32 it does not grow the vector.
void set32(std::vector<uint8_t>& v, size_t at, uint32_t x) { vx::store_le32(v.data() + at, x); }

}  // namespace

RepositoryBytes::RepositoryBytes() : RepositoryBytes(VXBENCH_SOURCE_DIR) {}

RepositoryBytes::RepositoryBytes(const std::string& top) {
  std::vector<fs::path> files;
  for (const char* name : kTree) {
    const fs::path p = fs::path(top) / name;
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) {
      files.push_back(p);
      continue;
    }
    if (!fs::is_directory(p, ec)) continue;
    // is_regular_file() follows links, so the is_symlink() test is what keeps linked files out.
    for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
  }
  // Directory iteration has no fixed order. Sorting gives an unchanged tree the same bytes at the
  // same offsets, and settles which files fit under kMaxTotal.
  std::sort(files.begin(), files.end());
  for (const fs::path& p : files) {
    std::error_code ec;
    const uint64_t size = fs::file_size(p, ec);
    if (ec) continue;
    // The file as it was listed, as far as the bounds allow.
    const uint64_t want = std::min({size, kMaxFile, kMaxTotal - all_.size()});
    const size_t at = all_.size();
    all_.resize(at + static_cast<size_t>(want));
    std::ifstream in(p, std::ios::binary);
    in.read(reinterpret_cast<char*>(all_.data() + at), static_cast<std::streamsize>(want));
    // gcount() is 0 when the open failed and short when the file shrank, so this cuts off the
    // zeros that resize() put there.
    all_.resize(at + static_cast<size_t>(in.gcount()));
    if (all_.size() >= kMaxTotal) break;
  }
}

std::vector<uint8_t> RepositoryBytes::bytes(uint64_t offset, size_t n) const {
  std::vector<uint8_t> out;
  if (all_.empty()) return out;
  out.reserve(n);
  // With 10 bytes held, offset 8 and n 5, the loop takes 2 bytes from 8, then 3 from 0. The modulo
  // needs the empty check above.
  uint64_t at = offset % all_.size();
  while (out.size() < n) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n - out.size(), all_.size() - at));
    out.insert(out.end(), all_.begin() + static_cast<std::ptrdiff_t>(at),
               all_.begin() + static_cast<std::ptrdiff_t>(at + take));
    at = 0;
  }
  return out;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

bool compose_lzx_cabinet(const std::vector<uint8_t>& source, unsigned copies, std::vector<uint8_t>* out) {
  std::vector<vxtest::cab::Folder> folders;
  if (!vxtest::cab::folders_of_method(source, 3, &folders) || folders.empty() || copies == 0) return false;
  const vxtest::cab::Folder& f = folders.front();
  // These counts go into 16-bit fields: 3 files in 30000 copies would need 90000 records and is
  // refused.
  if (f.blocks.size() > UINT16_MAX || f.files.size() * copies > UINT16_MAX || copies > UINT16_MAX) return false;
  // 1980-01-01 00:00, archive attribute.
  constexpr uint32_t kDate = 0x21, kTime = 0, kAttributes = 0x20;
  std::vector<uint8_t>& v = *out;
  v.clear();
  put32(v, 0x4643534D);  // "MSCF"
  put32(v, 0);
  put32(v, 0);  // cabinet size, set below
  put32(v, 0);
  put32(v, 0);  // first file record, set below
  put32(v, 0);
  put16(v, 0x0103);  // version 1.3
  put16(v, copies);
  put16(v, static_cast<uint32_t>(f.files.size() * copies));
  put16(v, 0);  // flags
  put16(v, 0x5642);  // set id
  put16(v, 0);  // index in the set
  const size_t folder_records = v.size();
  for (unsigned c = 0; c < copies; ++c) {
    put32(v, 0);  // first block, set below
    put16(v, static_cast<uint32_t>(f.blocks.size()));
    put16(v, f.type);
  }
  // The header takes 36 bytes and each folder record 8, so with 3 copies the file records start at
  // 60.
  set32(v, 16, static_cast<uint32_t>(v.size()));
  for (unsigned c = 0; c < copies; ++c) {
    for (const vxtest::cab::File& file : f.files) {
      put32(v, file.size);
      put32(v, file.offset);
      // The folder index ties the record to its copy; file.offset can repeat because it counts
      // within one folder's unpacked data.
      put16(v, c);
      put16(v, kDate);
      put16(v, kTime);
      put16(v, kAttributes);
      const std::string name = std::to_string(c + 1) + "/" + file.name;
      v.insert(v.end(), name.begin(), name.end());
      v.push_back(0);
    }
  }
  for (unsigned c = 0; c < copies; ++c) {
    set32(v, folder_records + 8 * c, static_cast<uint32_t>(v.size()));
    for (const vxtest::cab::Block& b : f.blocks) {
      const auto packed = static_cast<uint16_t>(b.data.size());
      const auto unpacked = static_cast<uint16_t>(b.uncompressed);
      put32(v, vx::cab::block_checksum(b.data.data(), packed, unpacked));
      put16(v, packed);
      put16(v, unpacked);
      v.insert(v.end(), b.data.begin(), b.data.end());
    }
    // Offsets are 32-bit, so the size is checked before the next copy's start is stored. On this
    // failure *out keeps the partial cabinet.
    if (v.size() > UINT32_MAX) return false;
  }
  set32(v, 8, static_cast<uint32_t>(v.size()));
  return true;
}

}  // namespace vxbench
