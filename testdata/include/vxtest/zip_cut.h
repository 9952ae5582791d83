// ZIP archives cut short as a download cut short leaves them: written by
// zip with data descriptors (-fd) and to a pipe, by bsdtar (deflated, and
// stored, whose local headers give the sizes but no CRC, the CRC following
// in the data descriptor) and by zip without data descriptors, each cut
// right in front of its central directory, inside it and inside its end
// record.  Every entry lies whole in front of the cut: a reader of local
// headers reads each of them, and the archive, whose directory is lost, is
// damaged.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vxtest/command.h"
#include "vxtest/zip_end.h"

namespace vxtest {

struct CutSample {
  std::string what;
  std::filesystem::path path;
  std::vector<std::string> names;  // the entries, in their order, each whole
};

// In `dir`, "a.txt" (lines of text) and "eicar.com" (`last`), and the
// archives of the writers above that hold them, "eicar.com" last, cut so.
// Empty when a writer fails.
inline std::vector<CutSample> make_cut_samples(const std::filesystem::path& dir, const std::string& last) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + " of the first entry\n";
  std::ofstream(dir / "a.txt", std::ios::binary) << text;
  std::ofstream(dir / "eicar.com", std::ios::binary) << last;
  struct Writer {
    const char* what;
    const char* command;  // writes w.zip
  };
  const Writer writers[] = {
      {"zip -fd", "zip -q -9 -fd w.zip a.txt eicar.com"},
      {"zip to a pipe", "zip -q -9 - a.txt eicar.com | cat > w.zip"},
      {"bsdtar", "bsdtar --format zip -cf - a.txt eicar.com | cat > w.zip"},
      {"bsdtar, stored", "bsdtar --format zip --options zip:compression=store -cf - a.txt eicar.com | cat > w.zip"},
      {"zip", "zip -q -9 w.zip a.txt eicar.com"},
  };
  std::vector<CutSample> samples;
  for (const Writer& w : writers) {
    std::string said;
    fs::remove(dir / "w.zip");
    if (run("cd " + quote(dir.string()) + " && " + w.command, &said) != 0) return {};
    std::string zip = slurp(dir / "w.zip");
    // bsdtar pads its output with zero bytes.
    const size_t padding = bytes_behind_end_record(zip);
    if (padding == SIZE_MAX) return {};
    zip.resize(zip.size() - padding);
    if (!ends_in_end_record(zip)) return {};
    const size_t directory = zip_field(zip, zip.size() - 22 + 16, 4);
    const struct {
      const char* where;
      size_t at;
    } cuts[] = {{"in front of its directory", directory},
                {"inside its directory", directory + 30},
                {"inside its end record", zip.size() - 10}};
    for (const auto& cut : cuts) {
      const fs::path path = dir / ("cut-" + std::to_string(samples.size()) + ".zip");
      std::ofstream(path, std::ios::binary) << zip.substr(0, cut.at);
      samples.push_back({std::string(w.what) + ", cut " + cut.where, path, {"a.txt", "eicar.com"}});
    }
  }
  return samples;
}

}  // namespace vxtest
