// What follows the end of an LZH or ARJ archive, through vxmtool list and
// scan and through vxscan.  An LZH walk that ends on a zero byte inside the
// archive never reads the entries after that byte, so the archive is
// damaged, never clean.  Padding after the end (zero and 0x1A bytes) leaves
// an archive of either kind sound, and so does every LZH of the corpus; any
// other byte there marks it damaged, its entries still listed.  So do the
// protection data that `arj a -hk` writes after an ARJ's end header, whole
// and alone.  After a cabinet's declared size any bytes are taken but
// another cabinet, which marks it damaged with its own entries listed.  An
// ARJ whose main header asks for another minimum version to extract is read
// as damaged, its entries scanned.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tool_test.h"
#include "vx/coding.h"
#include "vx/crc32.h"
#include "vxtest/command.h"
#include "vxtest/corpus.h"
#include "vxtest/lzh_build.h"
#include "vxtest/tails.h"

namespace {

using namespace vxmtool_test;
namespace build = vxtest::lzh;

struct Sample {
  std::string label;
  fs::path path;
  size_t listed;  // the entries list prints
  bool damaged;
  std::string test_file;          // the entry that holds the test file, as scan names it
  std::set<std::string> entries;  // the lines list prints, where the test knows them
  bool found_when_damaged = false;  // its entries are scanned all the same
};

// The cases of vxtest/lzh_build.h for headers of level 0, 1 and 2, the
// test file compressed (-lh5-, the first entry of a corpus archive of that
// level) in their last entry, as files in `dir`.
std::vector<Sample> lzh_samples(const fs::path& dir) {
  std::vector<Sample> v;
  for (int level : {0, 1, 2}) {
    const std::string corpus = slurp(vxtest::corpus_dir() / "lzh" / ("gen-1-h" + std::to_string(level) + "-lh5.lzh"));
    const auto eicar = build::first_entry({corpus.begin(), corpus.end()});
    if (eicar.empty()) return {};
    for (const auto& c : build::tail_cases(level, eicar)) {
      fs::path p = dir / (c.label + ".lzh");
      spill(p, std::string(c.archive.begin(), c.archive.end()));
      v.push_back({c.label, p, c.entries, c.damaged, "eicar.com", {}});
    }
  }
  return v;
}

// The corpus ARJ archives of method 1 and method 4 (eight entries each, the
// test file among them, listed as the corpus says) alone and followed by the tails of vxtest/tails.h, as
// files in `dir`.
std::vector<Sample> arj_samples(const fs::path& dir) {
  std::vector<Sample> v;
  for (const std::string stem : {"gen-1-m1", "gen-1-m4"}) {
    const std::string corpus = slurp(vxtest::corpus_dir() / "arj" / (stem + ".arj"));
    if (corpus.empty()) return {};
    std::set<std::string> entries;
    for (const auto& row : vxtest::corpus_entries("arj/" + stem + ".arj"))
      entries.insert(row.entry + "\t" + std::to_string(row.size));
    for (const auto& c : vxtest::with_tails(stem, {corpus.begin(), corpus.end()})) {
      fs::path p = dir / (c.label + ".arj");
      spill(p, std::string(c.archive.begin(), c.archive.end()));
      v.push_back({c.label, p, entries.size(), c.damaged, "EICAR.COM", entries});
    }
  }
  return v;
}

// The corpus MSZIP cabinet (eight entries, the test file among them) alone
// and followed by the cabinet tails of vxtest/tails.h, with gcab's stored
// and MSZIP cabinets of a text file and the second member of a corpus
// cabinet set put after it, as files in `dir`.
std::vector<Sample> cab_samples(const fs::path& dir) {
  const std::string corpus = slurp(vxtest::corpus_dir() / "cab" / "gen-1-mszip.cab");
  const std::string member = slurp(vxtest::corpus_dir() / "cab" / "cabextract" / "split-2.cab");
  if (corpus.empty() || member.empty()) return {};
  spill(dir / "note.txt", std::string(3000, 'n'));
  std::string made;
  if (run("cd " + quote(dir.string()) + " && gcab -c stored.cab note.txt && gcab -zc mszip.cab note.txt", &made) != 0)
    return {};
  vxtest::LabelledCabinets others;
  for (const std::string name : {"stored", "mszip"}) {
    const std::string cab = slurp(dir / (name + ".cab"));
    others.push_back({"gcab-" + name, {cab.begin(), cab.end()}});
  }
  others.push_back({"set-member", {member.begin(), member.end()}});
  std::set<std::string> entries;
  for (const auto& row : vxtest::corpus_entries("cab/gen-1-mszip.cab"))
    entries.insert(row.entry + "\t" + std::to_string(row.size));
  std::vector<Sample> v;
  for (const auto& c : vxtest::cabinet_tails("gen-1-mszip", {corpus.begin(), corpus.end()}, others)) {
    fs::path p = dir / (c.label + ".cab");
    spill(p, std::string(c.archive.begin(), c.archive.end()));
    v.push_back({c.label, p, entries.size(), c.damaged, "EICAR.COM", entries});
  }
  return v;
}

// What a scan prints for each sample: a damaged one is an error, never
// OK; a sound one has its test file found and no error, of its own or of
// an entry.
void expect_verdicts(const std::vector<Sample>& samples, const std::string& out) {
  for (const auto& s : samples) {
    SCOPED_TRACE(s.label);
    const std::string path = s.path.string();
    if (s.damaged) {
      EXPECT_FALSE(has_line(out, path + ": OK")) << out;
      EXPECT_NE(out.find(path + ": ERROR "), std::string::npos) << out;
      if (s.found_when_damaged) {
        EXPECT_TRUE(has_line(out, path + "/" + s.test_file + ": EICAR-Test-File FOUND")) << out;
      }
    } else {
      EXPECT_TRUE(has_line(out, path + "/" + s.test_file + ": EICAR-Test-File FOUND")) << out;
      for (const auto& l : lines(out)) {
        const bool of_it = l.rfind(path + ":", 0) == 0 || l.rfind(path + "/", 0) == 0;
        EXPECT_FALSE(of_it && l.find(": ERROR") != l.npos) << l;
      }
    }
  }
}

// list of each sample: its entries, and exit status 1 with a word of the
// damage exactly for the damaged ones; then vxmtool scan and vxscan, each
// once over all of them: the test files found decide the exit status.
void expect_tools_agree(const std::vector<Sample>& samples, const fs::path& dir) {
  std::string all;
  for (const auto& s : samples) {
    SCOPED_TRACE(s.label);
    const std::string archive = quote(s.path.string());
    all += " " + archive;
    Outcome list = run(tool() + " list " + archive, dir / "err");
    EXPECT_EQ(list.status, s.damaged ? 1 : 0) << list.err;
    const auto listed = lines(list.out);
    EXPECT_EQ(listed.size(), s.listed) << list.out;
    if (!s.entries.empty()) {
      EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), s.entries) << list.out;
    }
    // Every entry may be listed (the damage lies after the end): the line
    // says no more than that the archive is damaged.
    EXPECT_EQ(list.err, s.damaged ? "vxmtool: " + s.path.string() + ": the archive is damaged\n" : "");
  }
  // vxmtool scan and vxscan, each once over all of them: the test files
  // found decide the exit status.
  for (const Outcome& scan : scan_both(VXSCAN, all, dir / "err")) {
    EXPECT_EQ(scan.status, 1) << scan.out << scan.err;
    expect_verdicts(samples, scan.out);
  }
}

TEST(LzhTail, AWalkEndedInsideTheArchiveIsDamageAndPaddingIsNot) {
  TempDir t;
  const auto samples = lzh_samples(t.path);
  ASSERT_EQ(samples.size(), 45u) << "corpus files missing";
  expect_tools_agree(samples, t.path);
}

TEST(ArjTail, PaddingAfterTheEndHeaderIsNoDamageAndOtherBytesAre) {
  TempDir t;
  const auto samples = arj_samples(t.path);
  ASSERT_EQ(samples.size(), 20u) << "corpus files missing";
  expect_tools_agree(samples, t.path);
}

// The EICAR test file, a line break and 3000 bytes of text, which arj packs,
// in `dir`/eicar.txt; its line of list.
std::string packed_test_file(const fs::path& dir) {
  std::string text = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\n";
  for (int i = 0; text.size() < 68 + 1 + 3000; ++i) text += "line " + std::to_string(i) + " of the text\n";
  text.resize(68 + 1 + 3000);
  spill(dir / "eicar.txt", text);
  return "eicar.txt\t" + std::to_string(text.size());
}

// Noise of `n` bytes (no test file in it, nothing that packs) in `dir`/`name`;
// its line of list.
std::string noise_file(const fs::path& dir, const std::string& name, size_t n) {
  std::string v(n, '\0');
  uint32_t x = static_cast<uint32_t>(n) | 1;
  for (char& c : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  spill(dir / name, v);
  return name + "\t" + std::to_string(n);
}

// Archives that `arj a -hk` writes (methods 1 and 4; 3 KB, 90 KB and 600
// KB, one and two describing sections) with the test file packed: sound as
// written, damaged with their protection data cut by a byte or followed by
// one, their entries scanned all the same.  Padding right after the end
// header stays as before (ArjTail.PaddingAfterTheEndHeaderIsNoDamageAndOtherBytesAre).
TEST(ArjTail, ProtectionDataAfterTheEndHeaderAreNoDamage) {
  if (!have("arj")) GTEST_SKIP() << "arj is not installed";
  TempDir t;
  const std::string eicar = packed_test_file(t.path);
  std::vector<Sample> samples;
  for (const char* method : {"-m1", "-m4"}) {
    for (const size_t size : {size_t{0}, size_t{90000}, size_t{600000}}) {
      const std::string stem = std::string("hk") + method + "-" + std::to_string(size);
      std::set<std::string> entries{eicar};
      std::string names = "eicar.txt";
      if (size) {
        entries.insert(noise_file(t.path, "noise.bin", size));
        names += " noise.bin";
      }
      std::string out;
      ASSERT_EQ(run("cd " + quote(t.path.string()) + " && arj a -hk " + method + " -y " + stem + ".arj " + names +
                        " </dev/null",
                    &out),
                0)
          << out;
      const std::string made = slurp(t.path / (stem + ".arj"));
      ASSERT_EQ(made.find("EICAR-STANDARD"), std::string::npos) << stem << ": the test file is not packed";
      const size_t at = made.find(std::string("\x60\xEA\0\0PSig", 8));
      ASSERT_NE(at, std::string::npos) << stem << ": no protection data";
      ASSERT_EQ(made.size() - at - 4, size == 600000 ? 8198u : 4102u) << stem;
      const std::pair<std::string, std::string> copies[] = {
          {"", made}, {"-cut-by-a-byte", made.substr(0, made.size() - 1)}, {"-then-a-byte", made + "X"}};
      for (const auto& [label, bytes] : copies) {
        const fs::path p = t.path / (stem + label + ".arj");
        spill(p, bytes);
        samples.push_back({stem + label, p, entries.size(), !label.empty(), "eicar.txt", entries, true});
      }
    }
  }
  expect_tools_agree(samples, t.path);
}

// An ARJ whose main header gives a minimum version to extract other than 1
// (its CRC-32 right), made by arj with the test file packed by method 1 and
// by method 4: damaged, its entries listed and the test file found.
TEST(ArjVersion, AnotherMinimumVersionIsReadAsDamaged) {
  if (!have("arj")) GTEST_SKIP() << "arj is not installed";
  TempDir t;
  const std::string eicar = packed_test_file(t.path);
  std::vector<Sample> samples;
  for (const char* method : {"-m1", "-m4"}) {
    const std::string stem = std::string("v") + method;
    std::string out;
    ASSERT_EQ(
        run("cd " + quote(t.path.string()) + " && arj a " + method + " -y " + stem + ".arj eicar.txt </dev/null", &out),
        0)
        << out;
    const std::string made = slurp(t.path / (stem + ".arj"));
    ASSERT_GT(made.size(), 40u);
    ASSERT_EQ(made[6], 1) << stem;
    ASSERT_EQ(made.find("EICAR-STANDARD"), std::string::npos) << stem << ": the test file is not packed";
    for (const unsigned version : {0u, 1u, 2u, 3u, 255u}) {
      std::string v = made;
      v[6] = static_cast<char>(version);
      const uint32_t basic = vx::load_le16(reinterpret_cast<const uint8_t*>(v.data()) + 2);
      vx::store_le32(reinterpret_cast<uint8_t*>(v.data()) + 4 + basic,
                     vx::crc::crc32(0, reinterpret_cast<const uint8_t*>(v.data()) + 4, basic));
      const fs::path p = t.path / (stem + "-version-" + std::to_string(version) + ".arj");
      spill(p, v);
      samples.push_back({p.stem().string(), p, 1, version != 1, "eicar.txt", {eicar}, true});
    }
  }
  expect_tools_agree(samples, t.path);
}

TEST(CabTail, AnotherCabinetAfterTheDeclaredSizeIsDamageAndOtherBytesAreNot) {
  ASSERT_TRUE(have("gcab")) << "gcab is installed by scripts/deps";
  TempDir t;
  const auto samples = cab_samples(t.path);
  ASSERT_EQ(samples.size(), 35u) << "corpus files missing or gcab failed";
  expect_tools_agree(samples, t.path);
}

// Every LZH of the corpus ends with its end mark: list exits 0 with a line
// for each entry a peer extracted, and one for each directory above them.
TEST(LzhTail, EveryCorpusArchiveListsItsEntriesAndExitsZero) {
  std::map<std::string, std::vector<vxtest::CorpusEntry>> entries;
  for (const auto& row : vxtest::corpus_entries("lzh/")) entries[row.archive].push_back(row);
  ASSERT_EQ(entries.size(), 28u) << "corpus files missing";
  TempDir t;
  for (const auto& [archive, rows] : entries) {
    SCOPED_TRACE(archive);
    Outcome list = run(tool() + " list " + quote((vxtest::corpus_dir() / archive).string()), t.path / "err");
    EXPECT_EQ(list.status, 0) << list.err;
    std::set<std::string> want;
    for (const auto& row : rows) {
      want.insert(row.entry + "\t" + std::to_string(row.size));
      for (size_t k = row.entry.find('/'); k != std::string::npos; k = row.entry.find('/', k + 1))
        want.insert(row.entry.substr(0, k) + "\t0");
    }
    const auto got = lines(list.out);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want) << list.out;
    EXPECT_EQ(got.size(), want.size()) << list.out;
  }
}

}  // namespace
