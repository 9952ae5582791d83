// ZIP archives behind another archive that its own reader takes at the
// file's first byte: a cabinet (gcab), an ARJ (arj) or an LZH archive
// (jlha) followed by a ZIP, with a text between, and the same after zip -A
// made the ZIP's offsets count from the file's first byte; and starts that
// only look like an archive in front of a ZIP: seven bytes that ARJ's first
// check takes, "MSCF" and zero bytes, a text that starts with "MSCF".  Also
// what keeps its reading: those archives followed by a text that holds no
// ZIP, the text that starts with "MSCF" alone, and a cabinet of version 1.4
// cut in its last folder.  Made with Debian's zip, gcab, arj and jlha.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vxtest/command.h"
#include "vxtest/sample_files.h"

namespace vxtest {

struct AfterArchiveSample {
  std::string what;
  std::filesystem::path path;
  bool archive;  // a reader takes it; else its bytes are read as they stand
  bool damaged;
  std::vector<std::string> names;  // listed, in order
  bool found;                      // "eicar.com" is read from it
};

// In `dir`: "b.txt" (lines of text) packed alone by each writer, "a.txt"
// and "eicar.com" (`last`) in "inner.zip", deflated, and the files above
// made of them.  Empty when a writer fails.
inline std::vector<AfterArchiveSample> make_after_archive_samples(const std::filesystem::path& dir,
                                                                  const std::string& last) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  const std::string text = plain_text();
  std::ofstream(dir / "a.txt", std::ios::binary) << text;
  std::ofstream(dir / "b.txt", std::ios::binary) << text.substr(0, 600);
  std::ofstream(dir / "eicar.com", std::ios::binary) << last;
  const std::string in = "cd " + quote(dir.string()) + " && ";
  std::string said;
  if (run(in + "rm -f inner.zip front.cab front.arj front.lzh && zip -q -9 inner.zip a.txt eicar.com && " +
              "gcab -c -z front.cab b.txt && arj a -y front.arj b.txt && jlha -c front.lzh b.txt",
          &said) != 0)
    return {};
  const std::string inner = slurp(dir / "inner.zip");
  auto write = [&](const std::string& file, const std::string& data) {
    return write_sample(dir, file, data);
  };
  const std::vector<std::string> both = {"b.txt", "a.txt", "eicar.com"};
  const std::vector<std::string> zipped = {"a.txt", "eicar.com"};
  std::vector<AfterArchiveSample> samples;
  for (const char* kind : {"cab", "arj", "lzh"}) {
    const std::string front = slurp(dir / (std::string("front.") + kind));
    const std::string k = kind;
    samples.push_back({"a " + k + " archive and a ZIP", write(k + "-zip.bin", front + inner), true, true, both, true});
    samples.push_back({"a " + k + " archive, a text and a ZIP", write(k + "-text-zip.bin", front + text + inner), true,
                       true, both, true});
    const fs::path adjusted = write(k + "-adjusted.bin", front + text + inner);
    if (run("zip -q -A " + quote(adjusted.string()), &said) != 0) return {};
    samples.push_back({"a " + k + " archive, a text and a ZIP that zip -A adjusted", adjusted, true, true, both, true});
    // Padding-free text after the archive: the reading it has without a ZIP.
    samples.push_back(
        {"a " + k + " archive and a text", write(k + "-text.bin", front + text), true, k != "cab", {"b.txt"}, false});
  }
  // A cabinet whose declared size covers the ZIP behind it.
  std::string covering = slurp(dir / "front.cab") + inner;
  for (int i = 0; i < 4; ++i) covering[8 + i] = static_cast<char>((covering.size() >> (8 * i)) & 0xFF);
  samples.push_back({"a cabinet whose declared size covers the ZIP behind it", write("cab-covering-zip.bin", covering),
                     true, true, both, true});
  // Starts that a reader's first check takes, or that only look like one.
  const std::string arj_start("\x60\xEA\x00\x00\x00\x00\x01", 7);
  const std::string mscf_text = "MSCF is where this text starts, and it says nothing more of cabinets.\n" + text;
  samples.push_back({"seven bytes that ARJ's first check takes and a ZIP",
                     write("arj-start-zip.bin", arj_start + inner), true, true, zipped, true});
  samples.push_back({"\"MSCF\", 40 zero bytes and a ZIP",
                     write("mscf-zeros-zip.bin", "MSCF" + std::string(40, '\0') + inner), true, true, zipped, true});
  samples.push_back({"a text that starts with \"MSCF\" and a ZIP", write("mscf-text-zip.bin", mscf_text + inner), true,
                     true, zipped, true});
  samples.push_back({"a text that starts with \"MSCF\"", write("mscf-text.txt", mscf_text), false, false, {}, false});
  // Version 1.4 (minor version 4, major 1), cut in its folder's data.
  std::string v14 = slurp(dir / "front.cab");
  v14[24] = 4;
  v14[25] = 1;
  samples.push_back({"a cabinet of version 1.4 cut in its last folder",
                     write("cab-1.4-cut.cab", v14.substr(0, v14.size() - 40)),
                     true,
                     true,
                     {"b.txt"},
                     false});
  return samples;
}

}  // namespace vxtest
