// Whole files in and out, and bytes that do not compress, for the tests that
// write archives and read back what a reader or a rebuild made of them.
// (vxtest/files.h adds a directory of the test's own.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vxtest {

// The bytes of file `p`; none where it cannot be read.
inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `data` to `p`, making the directories above it.
inline void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& data) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// `n` bytes that do not compress: the high bytes of a linear congruential
// sequence from `seed`, the same for the same seed.
inline std::string noise(size_t n, uint32_t seed) {
  std::string out;
  out.reserve(n);
  for (uint32_t x = seed; out.size() < n;) out += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  return out;
}

}  // namespace vxtest
