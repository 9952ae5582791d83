// make_cab_set [-e] COUNT DIR [TAIL]: writes the cabinet set of
// vxtest::cabinet::stored_set (COUNT members of gcab's stored cabinets of
// one small file each, TAIL bytes of text after each one's declared size,
// with -e the test file in the last) into DIR as set-0001.cab,
// set-0002.cab, ...; the same arguments write the same bytes.  For
// measurements of directory scans of sets.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "vxtest/cab_build.h"

namespace {

bool number(const char* text, size_t limit, size_t* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || end == text || *end || text[0] == '-' || v > limit) return false;
  *out = static_cast<size_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool eicar_last = argc > 1 && std::string(argv[1]) == "-e";
  if (eicar_last) {
    --argc;
    ++argv;
  }
  size_t count = 0, tail = 0;
  if (argc < 3 || argc > 4 || !number(argv[1], 9999, &count) || count == 0 ||
      (argc == 4 && !number(argv[3], size_t{1} << 30, &tail))) {
    std::fprintf(stderr,
                 "usage: make_cab_set [-e] COUNT DIR [TAIL]  (COUNT 1..9999 members, TAIL bytes after each, "
                 "-e: the test file in the last)\n");
    return 2;
  }
  const std::filesystem::path dir = argv[2];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::filesystem::path work = dir / ".gcab";
  const auto set = vxtest::cabinet::stored_set(work, count, tail, eicar_last);
  std::filesystem::remove_all(work, ec);
  if (set.empty()) {
    std::fprintf(stderr, "make_cab_set: gcab failed\n");
    return 1;
  }
  for (const auto& [name, bytes] : set) {
    vxtest::write_file(dir / name, bytes);
    if (std::filesystem::file_size(dir / name, ec) != bytes.size()) {
      std::fprintf(stderr, "make_cab_set: cannot write %s\n", (dir / name).c_str());
      return 1;
    }
  }
  return 0;
}
