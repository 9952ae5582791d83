// Cabinets whose folder record counts more data blocks than lie in front of
// the next folder's first block or the end of the file, made from gcab's
// MSZIP and stored folders, through vxmtool list and scan and through
// vxscan: the blocks that are there are read in order, every entry is
// listed and the test file found, and the cabinet is damaged; so are those
// whose header counts more folders than they have.  A folder that counts
// fewer blocks than it has is read as before.
#include <gtest/gtest.h>

#include <filesystem>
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

// One folder that gcab makes of `files`, MSZIP or stored.
build::Layout gcab(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files, bool mszip) {
  std::string names;
  for (const auto& [name, content] : files) {
    spill(dir / name, content);
    names += " " + quote(name);
  }
  build::Layout l;
  EXPECT_EQ(run("cd " + quote(dir.string()) + " && gcab -c" + (mszip ? "z" : "") + " out.cab" + names).status, 0);
  EXPECT_TRUE(build::read_layout(vxtest::read_file(dir / "out.cab"), &l));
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

// gcab's cabinet whose header counts more folders than it has: the extra
// records, read from the file records behind the real one, lead to blocks
// that end in front of the real folder's, whose entries are read whole;
// the cabinet is damaged.
TEST(CabBlocks, AHeaderCountingMoreFoldersThanItHasReadsTheRealOne) {
  ASSERT_TRUE(have("gcab")) << "gcab is installed by scripts/deps";
  TempDir t;
  const build::Layout l =
      gcab(t.path / "made", {{"eicar.com", packed_test_file()}, {"clean1.txt", text_of(4000, 3)}, {"empty.txt", ""}},
           true);
  const std::vector<uint8_t> made = build::write_layout(l);
  std::vector<ReadSample> samples;
  for (const uint16_t folders : {6, 17, 95}) {
    std::vector<uint8_t> v = made;
    vx::store_le16(v.data() + 26, folders);  // the header's folder count
    const fs::path path = t.path / ("folders-" + std::to_string(folders) + ".cab");
    spill(path, std::string(v.begin(), v.end()));
    samples.push_back({std::to_string(folders) + " folders", path, true, {"eicar.com", "clean1.txt", "empty.txt"}});
  }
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
