// ZIP archives that use ZIP64, made by Debian's zip (and one patched from a
// zip archive) around a given content, for the tests that show that such an
// archive is never answered as clean.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vxtest/command.h"

namespace vxtest {

struct Zip64Sample {
  std::string what;
  std::filesystem::path path;
};

// Inserts a ZIP64 end of central directory record and its locator before the
// end record of a ZIP that has no archive comment; the local and central
// headers stay ordinary.  Empty when `zip` ends in no end record.
inline std::string with_zip64_end_record(const std::string& zip) {
  if (zip.size() < 22 || zip.compare(zip.size() - 22, 4, "PK\x05\x06") != 0) return {};
  auto le = [](std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto read_le = [&](size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(zip[at + static_cast<size_t>(i)]);
    return v;
  };
  const size_t end = zip.size() - 22;
  const uint64_t count = read_le(end + 10, 2), cd_size = read_le(end + 12, 4), cd_offset = read_le(end + 16, 4);
  std::string z64 = "PK\x06\x06";
  le(z64, 44, 8);  // size of the rest of the record
  le(z64, 45, 2);  // made by
  le(z64, 45, 2);  // needed
  le(z64, 0, 4);
  le(z64, 0, 4);
  le(z64, count, 8);
  le(z64, count, 8);
  le(z64, cd_size, 8);
  le(z64, cd_offset, 8);
  std::string locator = "PK\x06\x07";
  le(locator, 0, 4);
  le(locator, end, 8);
  le(locator, 1, 4);
  return zip.substr(0, end) + z64 + locator + zip.substr(end);
}

// Three archives in `dir` that hold `content` deflated: read by zip from a
// pipe (its local header asks for version 4.5), made with zip -fz (sizes that
// defer to the ZIP64 extra field, the layout of Python's force_zip64), and a
// zip archive with a ZIP64 end record over ordinary local headers.  Empty
// when zip fails.
inline std::vector<Zip64Sample> make_zip64_samples(const std::filesystem::path& dir, const std::string& content) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  const fs::path file = dir / "content.txt";
  std::ofstream(file, std::ios::binary) << content;
  std::string out;
  const std::string cd = "cd " + quote(dir.string()) + " && ";
  if (run(cd + "zip -q stream.zip - < content.txt", &out) != 0 || run(cd + "zip -q -fz forced.zip content.txt", &out) != 0 ||
      run(cd + "zip -q plain.zip content.txt", &out) != 0)
    return {};
  const std::string end64 = with_zip64_end_record(slurp(dir / "plain.zip"));
  if (end64.empty()) return {};
  std::ofstream(dir / "end64.zip", std::ios::binary) << end64;
  return {{"read from a pipe", dir / "stream.zip"},
          {"forced ZIP64", dir / "forced.zip"},
          {"ZIP64 end record", dir / "end64.zip"}};
}

}  // namespace vxtest
