// ZIP archives with an entry that a reader of one central directory, its
// records taken as they stand, does not read, while readers that go by
// other headers do: a record that gives another reading of its entry than
// its local header (another packed size, size, method or word on
// encryption), an entry whose record claims bytes past the start of the
// directory or the end of the file, or whose local header is not where its
// record says, or whose data, as its local header places them, run into
// the next local header, in front of intact entries, and another archive
// appended or in the comment, with a directory of its own.  Made byte by
// byte from archives of Debian's zip, the test file in the entry that such
// a reader misses; and, beside them, the sound archive and an archive
// stored in the last entry of another, which stay sound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vxtest/command.h"
#include "vxtest/zip_end.h"
#include "vxtest/zip_layouts.h"
#include "vxtest/zip_local.h"

namespace vxtest {

// In `dir`, "a.txt", "b.txt" and "c.txt" (lines of text) and "eicar.com"
// (`eicar`), zip's archives of "a.txt", "eicar.com" and "c.txt" (deflated,
// with data descriptors, stored) and of "b.txt", 7z's of the first two,
// and the samples, each listing the entries of every reading in the order
// of their bytes.  Empty when zip or 7z fails.
inline std::vector<LayoutSample> make_hidden_samples(const std::filesystem::path& dir, const std::string& eicar) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " of a clean entry of text\n";
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    std::ofstream(dir / name, std::ios::binary) << name << ": " << text;
  std::ofstream(dir / "eicar.com", std::ios::binary) << eicar;
  auto zip = [&](const std::string& name, const std::string& options, const std::string& members) {
    return zip_made(dir, name, options, members);
  };
  const std::string three = zip("three", "-9", "a.txt eicar.com c.txt");
  const std::string three_fd = zip("three-fd", "-9 -fd", "a.txt eicar.com c.txt");
  const std::string three_stored = zip("three-stored", "-0", "a.txt eicar.com c.txt");
  const std::string front = zip("front", "-9", "b.txt");
  const std::string inner = zip("inner", "-9", "a.txt c.txt");
  const std::string holder = zip("holder", "-0", "b.txt inner.zip");
  // 7z writes longer extra fields in the records than in the local headers.
  std::string said;
  const std::string seven =
      run("cd " + quote(dir.string()) + " && 7z a -tzip -mx=9 seven.zip a.txt eicar.com", &said) == 0
          ? slurp(dir / "seven.zip")
          : std::string();
  const ZipDirectory d = zip_directory(three), fd = zip_directory(three_fd), stored = zip_directory(three_stored),
                     s7 = zip_directory(seven);
  if (d.records.size() != 3 || fd.records.size() != 3 || stored.records.size() != 3 || s7.records.size() != 2 ||
      front.empty() || inner.empty() || holder.empty())
    return {};
  // The central record of `zip` at `record` with `v` in its field at `at`.
  auto record_field = [](std::string zip, size_t record, size_t at, uint32_t v, int bytes) {
    put_zip_field(zip, record + at, v, bytes);
    return zip;
  };
  // `zip` whose first entry's packed size is `size` in its record and its
  // local header.
  auto first_packed = [](std::string zip, const ZipDirectory& dir, uint32_t size) {
    put_zip_field(zip, dir.records[0] + 20, size, 4);
    put_zip_field(zip, zip_local_offset(zip, dir.records[0]) + 18, size, 4);
    return zip;
  };
  const size_t eicar_record = d.records[1];
  const uint32_t past_the_file = static_cast<uint32_t>(three.size() + 100);
  const uint32_t into_the_directory =
      static_cast<uint32_t>(d.at - 30 - zip_field(three, 26, 2) - zip_field(three, 28, 2) + 10);
  const uint32_t stored_into_the_directory =
      static_cast<uint32_t>(stored.at - 30 - zip_field(three_stored, 26, 2) - zip_field(three_stored, 28, 2) + 10);
  std::string moved = with_offsets_moved(three, static_cast<uint32_t>(front.size()));
  if (moved.empty()) return {};
  put_zip_field(moved, moved.size() - 22 + 16, 0, 4);  // the directory's offset lost
  std::string long_extra = three;
  put_zip_field(long_extra, 28, 0xFFFF, 2);
  // The first entry's local name or extra field longer by `more`: its data,
  // as its local header places them, run into the next local header.
  auto first_local_longer = [](size_t field, uint32_t more, std::string zip) {
    put_zip_field(zip, field, zip_field(zip, field, 2) + more, 2);
    return zip;
  };
  // The bytes from the second local header to a byte into its data.
  auto into_the_next_data = [](const std::string& zip, const ZipDirectory& dir) {
    const size_t second = zip_local_offset(zip, dir.records[1]);
    return static_cast<uint32_t>(30 + zip_field(zip, second + 26, 2) + zip_field(zip, second + 28, 2) + 1);
  };
  const std::string eicar_flags = record_field(three, eicar_record, 8, zip_field(three, eicar_record + 8, 2) | 1, 2);
  constexpr Read W = Read::kWhole, D = Read::kDamaged, N = Read::kNot;
  const struct {
    const char* what;
    std::string data;
    std::vector<std::string> names;
    std::vector<Read> read;
  } made[] = {
      {"the record of the test file gives a packed size of 1",
       record_field(three, eicar_record, 20, 1, 4),
       {"a.txt", "eicar.com", "eicar.com", "c.txt"},
       {W, D, W, W}},
      {"the record of the test file gives a size of 10",
       record_field(three, eicar_record, 24, 10, 4),
       {"a.txt", "eicar.com", "eicar.com", "c.txt"},
       {W, D, W, W}},
      {"the record of the test file gives a size over 2 GiB",
       record_field(three, eicar_record, 24, 0x7FFFFFFF, 4),
       {"a.txt", "eicar.com", "eicar.com", "c.txt"},
       {W, D, W, W}},
      {"the record of the test file gives the method shrink",
       record_field(three, eicar_record, 10, 1, 2),
       {"a.txt", "eicar.com", "eicar.com", "c.txt"},
       {W, D, W, W}},
      {"the record of the test file gives the method bzip2",
       record_field(three, eicar_record, 10, 12, 2),
       {"a.txt", "eicar.com", "eicar.com", "c.txt"},
       {W, N, W, W}},
      {"the record of the test file says it is encrypted",
       eicar_flags,
       {"a.txt", "eicar.com", "eicar.com", "c.txt"},
       {W, N, W, W}},
      {"the first entry's packed size runs past the end of the file",
       first_packed(three, d, past_the_file),
       {"a.txt", "eicar.com", "c.txt"},
       {D, W, W}},
      {"the first entry's packed size runs into the directory",
       first_packed(three, d, into_the_directory),
       {"a.txt", "eicar.com", "c.txt"},
       {D, W, W}},
      {"the first entry's local extra field runs past the end of the file",
       long_extra,
       {"a.txt", "eicar.com", "c.txt"},
       {D, W, W}},
      {"the first entry's local extra field is a byte longer",
       first_local_longer(28, 1, three),
       {"a.txt", "eicar.com", "c.txt"},
       {D, W, W}},
      {"the first entry's local name is 22 bytes longer",
       first_local_longer(26, 22, three),
       {"a.txt", "eicar.com", "c.txt"},
       {D, W, W}},
      {"the first entry's local extra field runs a byte into the next entry's data",
       first_local_longer(28, into_the_next_data(three, d), three),
       {"a.txt", "eicar.com", "c.txt"},
       {D, W, W}},
      {"7z's archive, the first entry's local name runs a byte into the next entry's data",
       first_local_longer(26, into_the_next_data(seven, s7), seven),
       {"a.txt", "eicar.com"},
       {D, W}},
      // Data that run into the next entry's data as the record places them
      // too: the first entry's stream ends in front of the next local
      // header, so it does not keep the bytes it claims, and ends there.
      {"the first entry's packed size runs a byte into the next entry's data",
       first_packed(three, d, static_cast<uint32_t>(zip_field(three, 18, 4)) + into_the_next_data(three, d)),
       {"a.txt", "eicar.com", "c.txt"},
       {D, W, W}},
      {"the first record leads eight bytes into its local header",
       record_field(three, d.records[0], 42, 8, 4),
       {"a.txt", "a.txt", "eicar.com", "c.txt"},
       {W, D, W, W}},
      {"with data descriptors, the first record's packed size runs past the end of the file",
       record_field(three_fd, fd.records[0], 20, past_the_file, 4),
       {"a.txt", "eicar.com", "c.txt"},
       {D, W, W}},
      {"stored, the first entry's packed size runs into the directory",
       first_packed(three_stored, stored, stored_into_the_directory),
       {"a.txt", "eicar.com", "c.txt"},
       {D, W, W}},
      {"another archive appended", front + three, {"b.txt", "a.txt", "eicar.com", "c.txt"}, {W, W, W, W}},
      {"an archive in the comment",
       with_zip_comment(front, three),
       {"b.txt", "a.txt", "eicar.com", "c.txt"},
       {W, W, W, W}},
      {"an archive in the comment, offsets from the file's start, its directory's offset lost",
       with_zip_comment(front, moved),
       {"b.txt", "a.txt", "eicar.com", "c.txt"},
       {W, W, W, W}},
  };
  std::vector<LayoutSample> samples;
  int file = 0;
  for (const auto& m : made) {
    if (m.data.empty()) return {};
    LayoutSample s;
    s.what = m.what;
    s.path = dir / ("hidden-" + std::to_string(++file) + ".zip");
    s.damaged = true;
    s.names = m.names;
    s.read = m.read;
    s.eicar_read = false;
    for (size_t i = 0; i < s.names.size(); ++i) {
      s.files.push_back(dir / s.names[i]);
      if (s.names[i] == "eicar.com" && s.read[i] == W) s.eicar_read = true;
    }
    std::ofstream(s.path, std::ios::binary) << m.data;
    samples.push_back(std::move(s));
  }
  // Sound: the archive as zip made it, and one stored in an entry of
  // another, whose end record lies in the other's last bytes.
  samples.push_back({"as zip made it",
                     dir / "three.zip",
                     false,
                     {"a.txt", "eicar.com", "c.txt"},
                     {W, W, W},
                     {dir / "a.txt", dir / "eicar.com", dir / "c.txt"},
                     true});
  samples.push_back({"an archive stored in an entry of another",
                     dir / "holder.zip",
                     false,
                     {"b.txt", "inner.zip"},
                     {W, W},
                     {dir / "b.txt", dir / "inner.zip"},
                     false});
  return samples;
}

}  // namespace vxtest
