#pragma once
// The configuration fuzz targets read their input from a file: one temporary
// file per process, removed at exit, rewritten for each input.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace vzqfuzz {

// Writes `data` to the process's input file and returns its path; empty when
// the file cannot be written.
inline std::string WriteInputFile(const uint8_t* data, size_t size) {
  static std::string path;
  if (path.empty()) {
    char tmpl[] = "/tmp/vzqfuzz-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) ::abort();
    ::close(fd);
    path = tmpl;
    std::atexit([] { ::unlink(path.c_str()); });
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::string();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  return path;
}

}  // namespace vzqfuzz
