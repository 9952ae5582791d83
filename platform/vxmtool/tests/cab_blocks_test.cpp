// Cabinets whose folder record counts more data blocks than lie in front of
// the next folder's first block or the end of the file, made from gcab's
// MSZIP and stored folders, through vxmtool list and scan and through
// vxscan: the blocks that are there are read in order, every entry is
// listed and the test file found, and the cabinet is damaged; so are those
// whose header counts more folders than they have.  A folder that counts
// fewer blocks than it has is read as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "read_samples.h"
#include "tool_test.h"
#include "vx/coding.h"
#include "vxtest/cab_build.h"
#include "vxtest/files.h"

namespace {

using namespace vxmtool_test;
namespace build = vxtest::cabinet;

// Text of `n` bytes that takes several MSZIP blocks of 32 KiB.
std::string text_of(size_t n, int seed) {
  std::string t;
  for (int i = 0; t.size() < n; ++i) t += "row " + std::to_string(i * seed % 100003) + " of " + std::to_string(seed) + "\n";
  t.resize(n);
  return t;
}

// `n` bytes that no packer packs.
std::string noise(size_t n) {
  std::mt19937 rng(11);
  std::string t(n, '\0');
  for (char& c : t) c = static_cast<char>(rng());
  return t;
}

// The cabinet that gcab makes of `files`, MSZIP or stored.
std::vector<uint8_t> gcab_bytes(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files,
                                bool mszip) {
  std::string names;
  for (const auto& [name, content] : files) {
    spill(dir / name, content);
    names += " " + quote(name);
  }
  EXPECT_EQ(run("cd " + quote(dir.string()) + " && gcab -c" + (mszip ? "z" : "") + " out.cab" + names).status, 0);
  return vxtest::read_file(dir / "out.cab");
}

// Its one folder.
build::Layout gcab(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files, bool mszip) {
  build::Layout l;
  EXPECT_TRUE(build::read_layout(gcab_bytes(dir, files, mszip), &l));
  EXPECT_EQ(l.folders.size(), 1u);
  return l;
}

// The cabinet of `l` with folder `k`'s record counting `count` blocks.
std::string with_count(const build::Layout& l, size_t k, uint16_t count) {
  std::vector<uint8_t> v = build::write_layout(l);
  vx::store_le16(v.data() + 36 + 8 * k + 4, count);
  return {v.begin(), v.end()};
}

// Two folders (the test file in the first or in the second, MSZIP or
// stored), one of whose records counts 1, 256 or 65 535 blocks more than
// it has, or the largest count: the blocks in front of the next folder's
// are read, the entries in them whole, and the cabinet is damaged.  The
// same cabinets as they were written stay sound.
TEST(CabBlocks, AFolderCountingMoreBlocksThanItHasReadsTheBlocksThereAre) {
  ASSERT_TRUE(have("gcab")) << "gcab is installed by scripts/deps";
  TempDir t;
  const std::string eicar = packed_test_file(), text = text_of(3600, 7), big = text_of(120000, 13);
  struct Pair {
    const char* label;
    std::vector<std::pair<std::string, std::string>> first, second;
    bool first_mszip, second_mszip;
  };
  const Pair pairs[] = {
      {"test file in an MSZIP folder in front of a stored one", {{"a.txt", text}, {"eicar.com", eicar}},
       {{"big.txt", big}}, true, false},
      {"test file in a stored folder in front of an MSZIP one", {{"big.txt", big}, {"eicar.com", eicar}},
       {{"a.txt", text}}, false, true},
      {"test file in the second of two MSZIP folders", {{"big.txt", big}}, {{"a.txt", text}, {"eicar.com", eicar}},
       true, true},
  };
  std::vector<ReadSample> samples;
  int n = 0;
  for (const Pair& p : pairs) {
    const std::string dir = "pair" + std::to_string(n++);
    build::Layout l = gcab(t.path / dir / "1", p.first, p.first_mszip);
    build::append_folders(&l, gcab(t.path / dir / "2", p.second, p.second_mszip));
    std::vector<std::string> names;
    for (const auto& r : l.records) names.push_back(r.name);
    const fs::path sound = t.path / (dir + ".cab");
    spill(sound, with_count(l, 0, static_cast<uint16_t>(l.folders[0].blocks.size())));
    samples.push_back({std::string(p.label) + ", as written", sound, false, names});
    for (size_t k = 0; k < 2; ++k) {
      const size_t has = l.folders[k].blocks.size();
      for (const uint32_t more : {1u, 256u, 65535u - static_cast<uint32_t>(has)}) {
        const auto count = static_cast<uint16_t>(has + more);
        const fs::path path = t.path / (dir + "-f" + std::to_string(k) + "-" + std::to_string(count) + ".cab");
        spill(path, with_count(l, k, count));
        samples.push_back({std::string(p.label) + ": folder " + std::to_string(k) + " counts " + std::to_string(count) +
                               " of " + std::to_string(has) + " blocks",
                           path, true, names});
      }
    }
  }
  ASSERT_EQ(samples.size(), 21u);
  expect_tools_agree(samples, t.path, VXSCAN);
}

// gcab's cabinets whose header counts more folders than they have, nothing
// else changed: the extra records are read from the file records (and,
// past them, from the folder's data) and are no folders.  The second
// record takes the first file's size for its first block, which lies past
// the end of the file (the test file first) or inside the folder's data (a
// smaller file first, MSZIP or stored), as it does where the header of a
// cabinet counting two folders stands in front of the body of one that has
// one.  The real folder is read whole, every entry listed and the test file
// found, and the cabinet is damaged.
TEST(CabBlocks, AHeaderCountingMoreFoldersThanItHasReadsTheRealOne) {
  ASSERT_TRUE(have("gcab")) << "gcab is installed by scripts/deps";
  TempDir t;
  using Files = std::vector<std::pair<std::string, std::string>>;
  const Files test_file_first{{"eicar.com", packed_test_file()}, {"clean1.txt", text_of(4000, 3)}, {"empty.txt", ""}};
  const Files smaller_first{
      {"a.txt", text_of(2779, 5)}, {"eicar.com", packed_test_file()}, {"noise.bin", noise(40000)}};
  struct Made {
    const char* what;
    const Files& files;
    bool mszip;
    bool size_inside;  // the first file's size lies inside the folder's data
    std::vector<uint16_t> folder_counts;
  } const made[] = {
      {"the test file first, MSZIP", test_file_first, true, false, {6, 17, 95}},
      {"a smaller file first, MSZIP", smaller_first, true, true, {2, 17}},
      {"a smaller file first, stored", smaller_first, false, true, {2, 17}},
  };
  std::vector<ReadSample> samples;
  auto add = [&](const std::string& what, const std::vector<uint8_t>& v, const Files& files) {
    const fs::path path = t.path / ("sample-" + std::to_string(samples.size()) + ".cab");
    spill(path, std::string(v.begin(), v.end()));
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.first);
    samples.push_back({what, path, true, names});
  };
  std::vector<uint8_t> mszip_body;
  for (const Made& m : made) {
    SCOPED_TRACE(m.what);
    const std::vector<uint8_t> bytes = gcab_bytes(t.path / ("made-" + std::to_string(&m - made)), m.files, m.mszip);
    ASSERT_EQ(vx::load_le16(bytes.data() + 26), 1);
    const uint32_t first_size = vx::load_le32(bytes.data() + vx::load_le32(bytes.data() + 16));
    EXPECT_EQ(first_size > vx::load_le32(bytes.data() + 36) && first_size < bytes.size(), m.size_inside);
    for (const uint16_t folders : m.folder_counts) {
      std::vector<uint8_t> v = bytes;
      vx::store_le16(v.data() + 26, folders);  // the header's folder count
      add(std::string(m.what) + ", the header counting " + std::to_string(folders) + " folders", v, m.files);
    }
    if (m.size_inside && m.mszip) mszip_body = bytes;
  }
  // The header of gcab's stored cabinet of three other files (its size and
  // set fields its own, its file count and file records' offset those of
  // the body), counting two folders, in front of the MSZIP cabinet's folder
  // record, file records and data.
  std::vector<uint8_t> spliced =
      gcab_bytes(t.path / "other", {{"f1.txt", text_of(500, 1)}, {"f2.txt", text_of(600, 2)}, {"f3.txt", ""}}, false);
  spliced.resize(36);
  vx::store_le16(spliced.data() + 26, 2);
  ASSERT_FALSE(mszip_body.empty());
  spliced.insert(spliced.end(), mszip_body.begin() + 36, mszip_body.end());
  add("a two-folder header spliced in front of a one-folder body", spliced, smaller_first);
  expect_tools_agree(samples, t.path, VXSCAN);
}

// A folder whose record counts one block fewer than it has: the entries
// in its other blocks are listed and read, the one whose bytes lie in the
// block left out is corrupted, and list, which does not decode, calls the
// cabinet sound, as before.
TEST(CabBlocks, AFolderCountingFewerBlocksIsReadAsBefore) {
  ASSERT_TRUE(have("gcab")) << "gcab is installed by scripts/deps";
  TempDir t;
  for (const bool mszip : {true, false}) {
    SCOPED_TRACE(mszip ? "MSZIP" : "stored");
    const fs::path dir = t.path / (mszip ? "mszip" : "stored");
    build::Layout l = gcab(dir, {{"eicar.com", packed_test_file()}, {"big.txt", text_of(120000, 13)}}, mszip);
    ASSERT_GE(l.folders[0].blocks.size(), 3u);
    const fs::path path = dir / "fewer.cab";
    spill(path, with_count(l, 0, static_cast<uint16_t>(l.folders[0].blocks.size() - 1)));
    const Outcome list = run(tool() + " list " + quote(path.string()), t.path / "err");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(names_listed(list.out), (std::vector<std::string>{"eicar.com", "big.txt"})) << list.out;
    for (const Outcome& scan : scan_both(VXSCAN, " " + quote(path.string()), t.path / "err")) {
      EXPECT_EQ(scan.status, 1) << scan.out << scan.err;
      EXPECT_TRUE(has_line(scan.out, path.string() + "/eicar.com: EICAR-Test-File FOUND")) << scan.out;
      EXPECT_TRUE(has_line(scan.out, path.string() + "/big.txt: ERROR corrupted")) << scan.out;
      EXPECT_TRUE(has_line(scan.out, path.string() + ": ERROR corrupted")) << scan.out;
    }
  }
}

}  // namespace
