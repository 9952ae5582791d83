// What a directory holds, compared whole: for the tests that show what a
// tool changed in a directory, and what it left as it was.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>

namespace vxtest {

// What directory `dir` holds, below it too: each name (relative to `dir`)
// with the bytes of a regular file, "-> TARGET" for a symbolic link (not
// followed), "<directory>" or "<other>" (a FIFO, a device) for the rest.
inline std::map<std::string, std::string> directory_contents(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> held;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status();
    std::string& what = held[fs::relative(it->path(), dir).string()];
    if (fs::is_regular_file(st)) {
      std::ifstream in(it->path(), std::ios::binary);
      what.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (fs::is_symlink(st)) {
      what = "-> " + fs::read_symlink(it->path()).string();
    } else {
      what = fs::is_directory(st) ? "<directory>" : "<other>";
    }
  }
  return held;
}

}  // namespace vxtest
