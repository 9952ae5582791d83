// ZIP archives behind other bytes, which no reader takes at their first
// byte: a self-extracting program (a stub and an archive whose offsets zip
// -A counts from the file's first byte), a text in front of an archive and
// a tar whose last member is an archive; and files that are no archive but
// end with what looks like one's end: an empty archive's end record, a
// stray end signature, a directory whose record leads to no local header.
// Made with Debian's zip and tar.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vxtest/command.h"
#include "vxtest/sample_files.h"
#include "vxtest/zip_end.h"

namespace vxtest {

struct BehindSample {
  std::string what;
  std::filesystem::path path;
  bool archive;                    // read as the ZIP at its end; else its bytes as they stand
  bool damaged;                    // the ZIP's offsets count from its own start, or other bytes follow it
  std::vector<std::string> names;  // the ZIP's entries
};

// In `dir`, "a.txt" (lines of text), "eicar.com" (`last`) and "inner.zip",
// zip's archive of both, and the files above made of them.  Empty when zip
// or tar fails.
inline std::vector<BehindSample> make_behind_samples(const std::filesystem::path& dir, const std::string& last) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  const std::string text = plain_text();
  std::ofstream(dir / "a.txt", std::ios::binary) << text;
  std::ofstream(dir / "eicar.com", std::ios::binary) << last;
  const std::string in = "cd " + quote(dir.string()) + " && ";
  std::string said;
  if (run(in + "rm -f inner.zip && zip -q -9 inner.zip a.txt eicar.com", &said) != 0) return {};
  const std::string inner = slurp(dir / "inner.zip");
  if (!ends_in_end_record(inner)) return {};
  const std::vector<std::string> names = {"a.txt", "eicar.com"};
  std::vector<BehindSample> samples;
  auto write = [&](const std::string& file, const std::string& data) {
    return write_sample(dir, file, data);
  };
  const std::string stub = "#!/bin/sh\n# a program that unpacks the archive behind it\nexec unzip \"$0\"\n";
  const fs::path sfx = write("sfx.zip", stub + inner);
  if (run("zip -q -A " + quote(sfx.string()), &said) != 0) return {};
  samples.push_back({"a stub and an archive that zip -A adjusted", sfx, true, false, names});
  samples.push_back({"a text in front of an archive", write("text-then-zip.bin", text + inner), true, true, names});
  if (run(in + "rm -f last.tar && tar -cf last.tar a.txt inner.zip", &said) != 0) return {};
  samples.push_back({"a tar whose last member is an archive", dir / "last.tar", true, true, names});
  samples.push_back({"a text that ends with an empty archive's end record",
                     write("empty-end.txt", text + empty_directory_end(0)),
                     false,
                     false,
                     {}});
  samples.push_back({"a text with a stray end signature near its end",
                     write("stray.txt", text + std::string("PK\x05\x06", 4) + text.substr(0, 40)),
                     false,
                     false,
                     {}});
  // The directory of inner.zip with its first record alone, where the end
  // record says, that record leading into the text.
  const size_t directory = zip_field(inner, inner.size() - 22 + 16, 4);
  const size_t first = 46 + zip_field(inner, directory + 28, 2) + zip_field(inner, directory + 30, 2) +
                       zip_field(inner, directory + 32, 2);
  std::string record = inner.substr(directory, first);
  put_zip_field(record, 42, 10, 4);
  std::string end = inner.substr(inner.size() - 22);
  put_zip_field(end, 8, 1, 2);
  put_zip_field(end, 10, 1, 2);
  put_zip_field(end, 12, static_cast<uint32_t>(record.size()), 4);
  put_zip_field(end, 16, static_cast<uint32_t>(text.size()), 4);
  samples.push_back({"a text that ends with a directory whose record leads to no local header",
                     write("lost-directory.txt", text + record + end),
                     false,
                     false,
                     {}});
  return samples;
}

}  // namespace vxtest
