// Whole files in and out (vxtest/file_bytes.h), for the tests that write
// archives and read back what a reader or a rebuild made of them, and a
// directory of the test's own.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

#include "vxtest/file_bytes.h"

namespace vxtest {

// A directory of the test's own under the system's temporary directory,
// removed with all it holds when the test ends; `path` is empty where none
// could be made.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "vxtestXXXXXX").string();
    if (mkdtemp(t.data())) path = t;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace vxtest
