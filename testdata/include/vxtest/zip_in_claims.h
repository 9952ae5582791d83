// A ZIP where an LZH, ARJ or cabinet archive in front of it claims bytes:
// behind an archive whose stored member is a ZIP itself (a cabinet of
// gcab -c, an ARJ of arj a -m0, an LZH of -lh0-), with its offsets as zip
// made them or as zip -A adjusted them; inside the packed bytes that a
// compressed entry claims past where its stream ends (an LZH -lh5- entry
// of jlha a1, an ARJ entry of arj a -m1, the one MSZIP block of gcab -c -z,
// each claim enlarged by the ZIP placed behind the entry's stream); and
// behind an archive cut short, whose last claim runs into it.  Also what
// reads as before: such an archive whose stored member is the ZIP and
// nothing behind, and archives of several files that the writers compress
// with each of their methods.  Made with Debian's zip, gcab, arj and jlha.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vx/crc32.h"
#include "vxtest/command.h"
#include "vxtest/lzh_build.h"
#include "vxtest/sample_files.h"
#include "vxtest/zip_end.h"

namespace vxtest {

struct ClaimSample {
  std::string what;
  std::filesystem::path path;
  bool damaged;
  std::vector<std::string> names;  // listed, in order
  // Where the test file is found, below the file: "eicar.com" of the ZIP
  // read as an archive of its own, "member.zip/eicar.com" of a ZIP read as
  // a member's content; in no other entry.
  std::vector<std::string> found;
};

namespace claims {

// The offset of the first local header of ARJ archive `a` and of its data,
// the main header and the local header without extended headers, as arj
// writes them.
inline void arj_first_entry(const std::string& a, size_t* header, size_t* data) {
  *header = 4 + zip_field(a, 2, 2) + 4 + 2;
  *data = *header + 4 + zip_field(a, *header + 2, 2) + 4 + 2;
}

// The compressed size of the ARJ local header at `at` set to `size`, its
// CRC-32 made again.
inline void set_arj_packed(std::string& a, size_t at, uint32_t size) {
  const size_t basic = zip_field(a, at + 2, 2);
  put_zip_field(a, at + 16, size, 4);
  put_zip_field(a, at + 4 + basic, vx::crc::crc32(0, reinterpret_cast<const uint8_t*>(a.data()) + at + 4, basic), 4);
}

// `zip` placed behind the stream of the first entry of `archive`, whose
// claim is enlarged by its length: an LZH archive of level-1 headers, an
// ARJ archive or a cabinet of one MSZIP block, as their writers made them.
inline std::string lzh_claiming(const std::string& archive, const std::string& zip) {
  std::vector<uint8_t> a(archive.begin(), archive.end());
  const auto end = static_cast<std::ptrdiff_t>(lzh::first_entry(a).size());
  if (end == 0 || a[20] != 1) return {};
  const uint32_t packed = lzh::packed_of(a, 0);
  a.insert(a.begin() + end, zip.begin(), zip.end());
  lzh::set_packed(a, 0, packed + static_cast<uint32_t>(zip.size()));
  return {a.begin(), a.end()};
}
inline std::string arj_claiming(std::string a, const std::string& zip) {
  size_t header = 0, data = 0;
  arj_first_entry(a, &header, &data);
  const uint32_t packed = zip_field(a, header + 16, 4);
  a.insert(data + packed, zip);
  set_arj_packed(a, header, packed + static_cast<uint32_t>(zip.size()));
  return a;
}
inline std::string cab_claiming(std::string c, const std::string& zip) {
  // gcab's layout: no reserved fields, one folder of one block, its last.
  const size_t block = zip_field(c, 36, 4);
  if (zip_field(c, 40, 2) != 1 || zip_field(c, 42, 2) != 1) return {};
  const uint32_t packed = zip_field(c, block + 4, 2);
  if (block + 8 + packed != c.size() || packed + zip.size() > 0xFFFF) return {};
  c += zip;
  put_zip_field(c, block, 0, 4);  // no checksum
  put_zip_field(c, block + 4, static_cast<uint32_t>(packed + zip.size()), 2);
  put_zip_field(c, 8, static_cast<uint32_t>(c.size()), 4);
  return c;
}

}  // namespace claims

// In `dir`: "a.txt" and "t.txt" (lines of text), "eicar.com" (`last`),
// "inner.zip" (zip's archive of a.txt and eicar.com, deflated) and
// "clean.zip" (of a.txt alone), and the files above made of them.  Empty
// when a writer fails.
inline std::vector<ClaimSample> make_claim_samples(const std::filesystem::path& dir, const std::string& last) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  std::string longer;
  for (int i = 0; i < 400; ++i) longer += "line " + std::to_string(i) + " of a longer text that the packers pack\n";
  write_sample(dir, "a.txt", plain_text());
  write_sample(dir, "t.txt", longer);
  write_sample(dir, "eicar.com", last);
  const std::string in = "cd " + quote(dir.string()) + " && ";
  std::string said;
  if (run(in + "rm -f *.zip *.cab *.arj *.lzh && zip -q -9 inner.zip a.txt eicar.com && zip -q -9 clean.zip a.txt && " +
              "gcab -c -z z.cab t.txt && arj a -m1 -y m1.arj t.txt && jlha a1q l1.lzh t.txt",
          &said) != 0)
    return {};
  const std::string inner = slurp(dir / "inner.zip");
  auto write = [&](const std::string& file, const std::string& data) {
    return write_sample(dir, file, data);
  };
  std::vector<ClaimSample> samples;
  const std::vector<std::string> member_then_zip = {"member.zip", "a.txt", "eicar.com"};
  // A stored member that is a ZIP, clean or holding the test file, and the
  // ZIP behind the archive, plain and after zip -A.
  for (const char* member : {"clean.zip", "inner.zip"}) {
    const bool clean = std::string(member) == "clean.zip";
    if (run(in + "rm -rf m && mkdir m && cp " + member + " m/member.zip && cd m && gcab -c stored.cab member.zip && " +
                "arj a -m0 -y stored.arj member.zip",
            &said) != 0)
      return {};
    const std::string zip = slurp(dir / member);
    const auto stored_lzh = lzh::archive({lzh::stored_entry(1, "member.zip", zip)});
    const std::vector<std::pair<std::string, std::string>> fronts = {
        {"cab", slurp(dir / "m" / "stored.cab")},
        {"arj", slurp(dir / "m" / "stored.arj")},
        {"lzh", std::string(stored_lzh.begin(), stored_lzh.end())}};
    const std::vector<std::string> found =
        clean ? std::vector<std::string>{"eicar.com"} : std::vector<std::string>{"member.zip/eicar.com", "eicar.com"};
    for (const auto& [kind, front] : fronts) {
      const std::string base = kind + "-" + (clean ? "clean" : "infected") + "-member";
      samples.push_back({"a stored " + kind + " member, " + member + ", and a ZIP behind",
                         write(base + "-zip.bin", front + inner), true, member_then_zip, found});
      const fs::path adjusted = write(base + "-adjusted.bin", front + inner);
      if (run("zip -q -A " + quote(adjusted.string()), &said) != 0) return {};
      samples.push_back({"a stored " + kind + " member, " + member + ", and a ZIP behind that zip -A adjusted",
                         adjusted, true, member_then_zip, found});
    }
    if (!clean)
      samples.push_back({"a stored cab member that is a ZIP, nothing behind",
                         write("cab-member.cab", fronts[0].second),
                         false,
                         {"member.zip"},
                         {"member.zip/eicar.com"}});
  }
  // A compressed entry whose claim covers the ZIP behind its stream.
  const std::vector<std::string> entry_then_zip = {"t.txt", "a.txt", "eicar.com"};
  const std::string lzh_claim = claims::lzh_claiming(slurp(dir / "l1.lzh"), inner);
  const std::string arj_claim = claims::arj_claiming(slurp(dir / "m1.arj"), inner);
  const std::string cab_claim = claims::cab_claiming(slurp(dir / "z.cab"), inner);
  if (lzh_claim.empty() || cab_claim.empty()) return {};
  samples.push_back({"an LZH -lh5- entry whose claim covers a ZIP",
                     write("lzh-claim.bin", lzh_claim),
                     true,
                     entry_then_zip,
                     {"eicar.com"}});
  samples.push_back({"an ARJ -m1 entry whose claim covers a ZIP",
                     write("arj-claim.bin", arj_claim),
                     true,
                     entry_then_zip,
                     {"eicar.com"}});
  samples.push_back({"an MSZIP block whose claim covers a ZIP",
                     write("cab-claim.bin", cab_claim),
                     true,
                     entry_then_zip,
                     {"eicar.com"}});
  // Cut short in front of a ZIP, the last claim running into it.
  const std::string m1 = slurp(dir / "m1.arj");
  samples.push_back({"an ARJ cut 30 bytes short and a ZIP",
                     write("arj-cut-zip.bin", m1.substr(0, m1.size() - 30) + inner),
                     true,
                     entry_then_zip,
                     {"eicar.com"}});
  // The block's stream, cut short, reads on into the ZIP's first 40 bytes,
  // which are then its content: the entry whose local header lies there
  // is left out.
  const std::string z = slurp(dir / "z.cab");
  samples.push_back({"a cabinet cut 40 bytes short and a ZIP",
                     write("cab-cut-zip.bin", z.substr(0, z.size() - 40) + inner),
                     true,
                     {"t.txt", "eicar.com"},
                     {"eicar.com"}});
  // The ZIP's first bytes read as an LZH header of no method that runs to
  // the end of the file.
  const std::string l1 = slurp(dir / "l1.lzh");
  samples.push_back({"an LZH without its end mark and a ZIP",
                     write("lzh-unended-zip.bin", l1.substr(0, l1.size() - 1) + inner),
                     true,
                     {"t.txt", "*", "a.txt", "eicar.com"},
                     {"eicar.com"}});
  // Archives of several files, each method of each writer: sound.
  const std::string files = " t.txt eicar.com a.txt";
  const std::vector<std::pair<std::string, std::string>> writers = {
      {"lha-a0.lzh", "jlha a0q"},       {"lha-a1.lzh", "jlha a1q"}, {"lha-a2-lh6.lzh", "jlha a2o6q"},
      {"lha-a1-lh7.lzh", "jlha a1o7q"}, {"m1.arj", "arj a -m1 -y"}, {"m2.arj", "arj a -m2 -y"},
      {"m3.arj", "arj a -m3 -y"},       {"m4.arj", "arj a -m4 -y"}, {"mszip.cab", "gcab -c -z"}};
  for (const auto& [file, writer] : writers) {
    if (run(in + "rm -rf w && mkdir w && cp" + files + " w && cd w && " + writer + " " + file + files, &said) != 0)
      return {};
    fs::rename(dir / "w" / file, dir / ("sound-" + file));
    samples.push_back({"a sound archive of " + writer,
                       dir / ("sound-" + file),
                       false,
                       {"t.txt", "eicar.com", "a.txt"},
                       {"eicar.com"}});
  }
  return samples;
}

}  // namespace vxtest
