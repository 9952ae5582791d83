// ZIP archives, made byte by byte from archives of Debian's zip and 7z, one
// for each case of the ZIP reader's table that the other samples do not
// hold: an entry that no record describes cut by a directory, an entry
// whose sources give other sizes, a walk of the directory gone astray, a
// program in front of an archive, a record that points where no header
// stands, an archive stored in an entry.  The test file is deflated in
// them, so that the files' own bytes do not show it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vxtest/command.h"
#include "vxtest/zip_end.h"
#include "vxtest/zip_local.h"

namespace vxtest {

struct CaseSample {
  std::string what;
  std::filesystem::path path;
  bool damaged;
  std::vector<std::string> names;  // the entries listed, in their order
  bool found;                      // the test file is read from "eicar.com"
  bool listed_whole = false;       // damaged only inside an entry's data, which a listing does not read
};

// In `dir`, "a.txt", "c.txt" (lines of text), "clean1.txt" and "eicar.com"
// (`eicar`), and the samples.  Empty when zip or 7z fails.
inline std::vector<CaseSample> make_case_samples(const std::filesystem::path& dir, const std::string& eicar) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " of a clean entry of text\n";
  for (const char* name : {"a.txt", "c.txt", "clean1.txt"})
    std::ofstream(dir / name, std::ios::binary) << name << ": " << text;
  std::ofstream(dir / "eicar.com", std::ios::binary) << eicar;
  auto zip = [&](const std::string& name, const std::string& options, const std::string& members) {
    return zip_made(dir, name, options, members);
  };
  const std::string two = zip("two", "-9", "a.txt eicar.com");
  const std::string one = zip("one", "-9", "a.txt");
  const std::string three = zip("three", "-9", "a.txt eicar.com c.txt");
  const std::string three_fd = zip("three-fd", "-9 -fd", "a.txt eicar.com c.txt");
  const std::string clean = zip("clean", "-9", "a.txt c.txt");
  const std::string holder = zip("holder", "-0", "c.txt two.zip");
  std::string said;
  const std::string seven =
      run("cd " + quote(dir.string()) + " && rm -f seven.zip && 7z a -tzip -mx=9 seven.zip clean1.txt eicar.com",
          &said) == 0
          ? slurp(dir / "seven.zip")
          : std::string();
  const ZipDirectory d2 = zip_directory(two), d1 = zip_directory(one), d3 = zip_directory(three),
                     fd = zip_directory(three_fd), s7 = zip_directory(seven);
  if (d2.records.size() != 2 || d1.records.size() != 1 || d3.records.size() != 3 || fd.records.size() != 3 ||
      s7.records.size() != 2 || clean.empty() || holder.empty())
    return {};
  std::vector<CaseSample> samples;
  auto add = [&](const std::string& what, const std::string& data, bool damaged, std::vector<std::string> names,
                 bool found, bool listed_whole = false) {
    const fs::path path = dir / ("case-" + std::to_string(samples.size() + 1) + ".zip");
    std::ofstream(path, std::ios::binary) << data;
    samples.push_back({what, path, damaged, std::move(names), found, listed_whole});
  };
  // The local entries of `two` followed by the directory of `one`, which
  // describes the first of them: the test file's entry lies between the
  // described entry and the directory, and no record describes it.
  auto local_then_other_directory = [&](int32_t longer) {
    std::string locals = zip_local_entries(two);
    const size_t second = zip_local_offset(two, d2.records[1]);
    put_zip_field(locals, second + 18, zip_field(locals, second + 18, 4) + static_cast<uint32_t>(longer), 4);
    std::string directory = one.substr(d1.at);
    put_zip_field(directory, directory.size() - 22 + 16, static_cast<uint32_t>(locals.size()), 4);
    return locals + directory;
  };
  add("an entry no record describes whose packed data run a byte into the directory behind it",
      local_then_other_directory(1), true, {"a.txt", "eicar.com"}, true);
  add("an entry no record describes, whole, in front of the directory", local_then_other_directory(0), true,
      {"a.txt", "eicar.com"}, true);
  // With data descriptors, the test file's record gives a size of 2 where
  // its local header and data descriptor give the true one.
  {
    std::string z = three_fd;
    put_zip_field(z, fd.records[1] + 24, 2, 4);
    add("the record of an entry with a data descriptor gives a size of 2", z, true,
        {"a.txt", "eicar.com", "eicar.com", "c.txt"}, true);
  }
  // The first record's packed size covers the two entries behind it,
  // ending a byte in front of the directory.
  {
    std::string z = three;
    const size_t first = zip_local_offset(three, d3.records[0]);
    const size_t data = first + 30 + zip_field(three, first + 26, 2) + zip_field(three, first + 28, 2);
    put_zip_field(z, d3.records[0] + 20, static_cast<uint32_t>(d3.at - data - 1), 4);
    add("the first record's packed size covers the two entries behind it", z, true,
        {"a.txt", "a.txt", "eicar.com", "c.txt"}, true);
  }
  // 7z's archive, its first record's name length made so long that its
  // extra field is read at the attribute tag of the next record's NTFS
  // field, 01 00, the tag of the ZIP64 field (10 made 110 where 7z writes
  // the times it lacks): the walk of the directory goes astray, and what
  // it then takes for a ZIP64 field is no sign of ZIP64.
  {
    std::string z = seven;
    const size_t tag = z.find(std::string("\x01\x00\x18\x00", 4), s7.records[1]);
    if (tag == std::string::npos) return {};
    put_zip_field(z, s7.records[0] + 28, static_cast<uint32_t>(tag - s7.records[0] - 46), 2);
    add("7z's archive, the first record's name read on into the next record's NTFS field", z, true,
        {"clean1.txt", "eicar.com"}, true);
  }
  // A program in front of an archive that zip -A adjusts: one that holds
  // a deflated local entry of its own, which no record describes, and one
  // that merely holds the signatures of a local header and an end record
  // in its text.
  {
    const std::string one_eicar = zip("lone", "-9", "eicar.com");
    if (one_eicar.empty()) return {};
    const std::string program =
        "#!/bin/sh\n# a program with an entry of its own\n" + zip_local_entries(one_eicar) + "\nexec unzip \"$0\"\n";
    std::ofstream(dir / "sfx-entry.zip", std::ios::binary) << program + clean;
    const std::string mention = "#!/bin/sh\n# looks for PK" + std::string("\x03\x04", 2) + " and PK" +
                                std::string("\x05\x06", 2) + " in files\nexec unzip \"$0\"\n";
    std::ofstream(dir / "sfx-text.zip", std::ios::binary) << mention + two;
    if (run("cd " + quote(dir.string()) + " && zip -q -A sfx-entry.zip && zip -q -A sfx-text.zip", &said) != 0)
      return {};
    add("a program in front of an archive holds a deflated entry of its own", slurp(dir / "sfx-entry.zip"), true,
        {"eicar.com", "a.txt", "c.txt"}, true);
    add("a program in front of an archive holds the signatures in its text", slurp(dir / "sfx-text.zip"), false,
        {"a.txt", "eicar.com"}, true);
  }
  // The first local header's signature broken: its record points where no
  // header stands.
  {
    std::string z = three;
    z[0] = 0x10;
    add("the first local header's signature broken", z, true, {"a.txt", "eicar.com", "c.txt"}, true);
  }
  // Two bytes of the first local header deleted: every record points two
  // bytes past its local header, and the first header's lengths are what
  // disagrees with its record; the headers behind its 30 bytes are read.
  add("two bytes of the first local header deleted", three.substr(0, 4) + three.substr(6), true,
      {"a.txt", "eicar.com", "eicar.com", "c.txt", "c.txt"}, true);
  // A ZIP stored in an entry of another: sound, the test file read through
  // the inner archive alone (the last sample).
  // zip -9 of three entries, the first one's packed size 10 more in its
  // local header and its record: its stream ends in front of the next
  // local header, which is read.
  {
    std::string z = three;
    const size_t first = zip_local_offset(three, d3.records[0]);
    const uint32_t size = zip_field(three, first + 18, 4) + 10;
    put_zip_field(z, first + 18, size, 4);
    put_zip_field(z, d3.records[0] + 20, size, 4);
    add("the first entry's packed size 10 more in its local header and its record", z, true,
        {"a.txt", "eicar.com", "c.txt"}, true);
  }
  // The test file's size made 2 in every header that gives it (its local
  // header and record; and its data descriptor): its stream goes on past
  // that size, and what it decodes to its end is read, as the archivers
  // extract it.
  {
    std::string z = three;
    const size_t local = zip_local_offset(three, d3.records[1]);
    put_zip_field(z, local + 22, 2, 4);
    put_zip_field(z, d3.records[1] + 24, 2, 4);
    add("the test file's size 2 in its local header and its record", z, true, {"a.txt", "eicar.com", "c.txt"},
        true, true);
    z = three_fd;
    const size_t fd_local = zip_local_offset(three_fd, fd.records[1]);
    const size_t data = fd_local + 30 + zip_field(three_fd, fd_local + 26, 2) + zip_field(three_fd, fd_local + 28, 2);
    const size_t descriptor = data + zip_field(three_fd, fd.records[1] + 20, 4);
    const bool signed_descriptor = zip_field(three_fd, descriptor, 4) == 0x08074b50u;
    if (zip_field(three_fd, fd_local + 22, 4) != 0) put_zip_field(z, fd_local + 22, 2, 4);
    put_zip_field(z, descriptor + (signed_descriptor ? 12 : 8), 2, 4);
    put_zip_field(z, fd.records[1] + 24, 2, 4);
    add("the test file's size 2 in its local header, data descriptor and record", z, true,
        {"a.txt", "eicar.com", "c.txt"}, true, true);
  }
  add("a ZIP stored in an entry", holder, false, {"c.txt", "two.zip"}, false);
  return samples;
}

}  // namespace vxtest
