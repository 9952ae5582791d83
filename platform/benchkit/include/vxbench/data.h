// The data of the benchmarks, made the same on every machine from what the
// repository holds: its own files as real content (sources and prose,
// and the corpus's archives as data that does not compress), and real
// cabinets taken apart and put together again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vxbench {

// The files of the source tree below `top` (the directories that make the
// project, never a build directory), in the order of their paths, one
// after another: about 12 MB.  Files are read up to kMaxFile bytes each
// and kMaxTotal in all.
class RepositoryBytes {
 public:
  static constexpr uint64_t kMaxFile = uint64_t{16} << 20;
  static constexpr uint64_t kMaxTotal = uint64_t{256} << 20;

  // The tree this build was made from.
  RepositoryBytes();
  explicit RepositoryBytes(const std::string& top);
  uint64_t size() const { return all_.size(); }
  // n bytes from `offset` on, going round to the start where the files
  // end; empty when the tree held nothing.
  std::vector<uint8_t> bytes(uint64_t offset, size_t n) const;

 private:
  std::vector<uint8_t> all_;
};

// Writes the bytes as the whole file; false when that fails.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// A cabinet of `copies` folders, each a copy of the first LZX folder of the
// cabinet `source` with its blocks as they are (only the checksums are
// computed afresh), and the files of that folder again for every copy,
// named "N/name" for copy N (from 1).  False when `source` has no LZX
// folder or the result would not fit the format.
bool compose_lzx_cabinet(const std::vector<uint8_t>& source, unsigned copies, std::vector<uint8_t>* out);

}  // namespace vxbench
