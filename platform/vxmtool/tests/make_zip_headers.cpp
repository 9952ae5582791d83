// make_zip_headers COUNT OUT: writes to OUT zip's archive of two lines of
// text, "b.txt" and "c.txt", with COUNT local headers between its entries
// that no record describes, all named "x", stored and claiming 2 GiB with
// no data (vxtest::bare_local_headers): COUNT damaged entries of one name.
// The same arguments write the same bytes.  For measurements of extract's
// names.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "vxtest/zip_local.h"

int main(int argc, char** argv) {
  constexpr size_t kMost = 1000000;
  size_t count = 0;
  const std::string_view arg = argc == 3 ? argv[1] : "";
  const auto [end, error] = std::from_chars(arg.data(), arg.data() + arg.size(), count);
  if (argc != 3 || arg.empty() || error != std::errc() || end != arg.data() + arg.size() || count > kMost) {
    std::fprintf(stderr, "usage: make_zip_headers COUNT OUT  (COUNT 0..%zu headers)\n", kMost);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path out = fs::absolute(argv[2]);
  const fs::path work = out.parent_path() / (out.filename().string() + ".work");
  std::error_code ec;
  fs::create_directories(work, ec);
  std::ofstream(work / "b.txt", std::ios::binary) << "the second line of text\n";
  std::ofstream(work / "c.txt", std::ios::binary) << "the third line of text\n";
  // Dated 2020-01-01 00:00 UTC, as zip stores it: the same arguments write
  // the same bytes.
  const struct timespec when[2] = {{1577836800, 0}, {1577836800, 0}};
  for (const char* name : {"b.txt", "c.txt"}) ::utimensat(AT_FDCWD, (work / name).c_str(), when, 0);
  ::setenv("TZ", "UTC", 1);
  const std::string clean = vxtest::zip_made(work, "clean", "-X -9", "b.txt c.txt");
  fs::remove_all(work, ec);
  const vxtest::ZipDirectory d = vxtest::zip_directory(clean);
  if (d.records.size() != 2) {
    std::fprintf(stderr, "make_zip_headers: zip failed\n");
    return 1;
  }
  const std::string zip = vxtest::with_bytes_inserted(clean, vxtest::zip_local_offset(clean, d.records[1]),
                                                      vxtest::bare_local_headers(count, "x", 0x80000000u));
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f << zip;
  f.close();
  if (!f || fs::file_size(out, ec) != zip.size()) {
    std::fprintf(stderr, "make_zip_headers: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
