// A directory that holds a cabinet set, scanned by vxmtool scan and by
// vxscan: the set is scanned once, its entries named under its first
// cabinet, and each later member reads "OK (a volume of the set scanned
// from FIRST)", whichever member the scan meets first.  The scan opens
// each member a few times and lists the directory once at most, whatever
// the set's size: a scan that read the whole set again for every member
// opened n * n files and listed the directory at every cabinet.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_test.h"
#include "vxtest/cab_build.h"
#include "vxtest/command.h"
#include "vxtest/file_opens.h"
#include "vxtest/files.h"

namespace {

using namespace vxmtool_test;
namespace build = vxtest::cabinet;

// Members of the set: enough that reading the set at every member (60 * 60
// openings) stands far above the bound below.
constexpr size_t kMembers = 60;
// Openings of a member in one scan: the tool's look at a file it is given,
// the member's own scan, and the reading of the set from each of the two
// members that read it whole (the one the scan meets first, and the first
// cabinet, which holds its first entry).
constexpr size_t kOpensPerMember = 4;

// How the scan is given the set.
struct Walk {
  const char* label;
  bool recursive;  // the directory with -r, else each member named
  bool backwards;  // the members named from the last to the first
};

TEST(CabSetScan, EachMemberIsOpenedAFewTimesAndTheSetIsScannedOnceFromItsFirstCabinet) {
  ASSERT_TRUE(have("gcab")) << "gcab is installed by scripts/deps";
  TempDir t;
  const fs::path dir = t.path / "set";
  const auto set = build::stored_set(t.path / "gcab", kMembers, 100, true);
  ASSERT_EQ(set.size(), kMembers) << "gcab failed";
  for (const auto& [name, bytes] : set) vxtest::write_file(dir / name, bytes);
  // The test file is stored in the last member: found there on its own as
  // well, and under the first cabinet as the set's last entry.
  const std::string first = (dir / build::set_member_name(0)).string();
  const std::string last = (dir / build::set_member_name(kMembers - 1)).string();
  auto entry = [&first](size_t k) {
    return first + "/file-" + build::set_member_name(k).substr(4, 4) + ".txt";
  };

  const Walk walks[] = {
      {"the directory with -r", true, false},
      {"every member named, the last first", false, true},
  };
  for (const Walk& w : walks) {
    std::string args;
    if (w.recursive) {
      args = " -r " + quote(dir.string());
    } else {
      for (size_t k = 0; k < kMembers; ++k)
        args += " " + quote((dir / build::set_member_name(w.backwards ? kMembers - 1 - k : k)).string());
    }
    for (const bool vxscan : {false, true}) {
      SCOPED_TRACE(std::string(w.label) + (vxscan ? ", vxscan" : ", vxmtool scan"));
      vxtest::FileOpens opens(dir);
      ASSERT_TRUE(opens.ok());
      const Outcome scan =
          vxscan ? run(quote(VXSCAN) + " -w 60" + args, t.path / "err") : run(tool() + " scan" + args, t.path / "err");
      const vxtest::FileOpens::Counts c = opens.take();
      // The verdicts: the test file found under the first cabinet, each
      // other entry read whole (vxscan names only what it found), each
      // later member covered by the first.
      EXPECT_EQ(scan.status, 1) << scan.out << scan.err;
      EXPECT_TRUE(has_line(scan.out, entry(kMembers - 1) + ": EICAR-Test-File FOUND")) << scan.out;
      EXPECT_TRUE(has_line(scan.out, last + ": EICAR-Test-File FOUND")) << scan.out;
      for (size_t k = 0; k + 1 < kMembers && !vxscan; ++k) EXPECT_TRUE(has_line(scan.out, entry(k) + ": OK")) << k;
      for (size_t k = 1; k + 1 < kMembers; ++k) {
        const std::string member = (dir / build::set_member_name(k)).string();
        EXPECT_TRUE(has_line(scan.out, member + ": OK (a volume of the set scanned from " + first + ")")) << member;
      }
      EXPECT_EQ(scan.out.find(": ERROR"), std::string::npos) << scan.out;
      // The openings.
      ASSERT_FALSE(c.overflowed);
      EXPECT_LE(c.listings, w.recursive ? 1u : 0u);
      EXPECT_GE(c.files, kMembers);
      EXPECT_LE(c.files, kOpensPerMember * kMembers);
      for (const auto& [name, n] : c.by_name) EXPECT_LE(n, kOpensPerMember) << name;
    }
  }
}

}  // namespace
