// A directory that holds a set of cabinets or of ARJ volumes, scanned by
// vxmtool scan and by vxscan: the set is scanned once, its entries named
// under the file that holds its first entry, and each later member reads
// "OK (a volume of the set scanned from FIRST)", whichever member the scan
// meets first.  The scan opens each member a few times and lists the
// directory once at most, whatever the set's size: a scan that read the
// whole set again for every member opened n * n files and listed the
// directory at every cabinet.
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

// Members of each set: enough that reading the set at every member (60 * 60
// openings) stands far above the bound below.
constexpr size_t kMembers = 60;
// Openings of a member in one scan: the tool's look at a file it is given,
// the member's own scan, and the reading of the set from each of the two
// members that read it whole (the one the scan meets first, and the one
// that holds the first entry).
constexpr size_t kOpensPerMember = 4;

// A set written into `dir`: its members' names in set order, the test file
// packed in the last member (whose own bytes hold it as well), and the
// names of its entries under the first member.
struct Set {
  fs::path dir;
  std::vector<std::string> members;
  std::vector<std::string> clean_entries;
  std::string test_entry;
};

// How the scan is given the set.
struct Walk {
  const char* label;
  bool recursive;  // the directory with -r, else each member named
  bool backwards;  // the members named from the last to the first
};

// Scans the set with each walk and each command: the verdicts and the
// openings of its files.
void scan_counting_opens(const Set& set, const fs::path& scratch) {
  const size_t n = set.members.size();
  const std::string first = (set.dir / set.members.front()).string();
  const std::string last = (set.dir / set.members.back()).string();
  const Walk walks[] = {
      {"the directory with -r", true, false},
      {"every member named, the last first", false, true},
  };
  for (const Walk& w : walks) {
    std::string args;
    if (w.recursive) {
      args = " -r " + quote(set.dir.string());
    } else {
      for (size_t k = 0; k < n; ++k) args += " " + quote((set.dir / set.members[w.backwards ? n - 1 - k : k]).string());
    }
    for (const bool vxscan : {false, true}) {
      SCOPED_TRACE(std::string(w.label) + (vxscan ? ", vxscan" : ", vxmtool scan"));
      vxtest::FileOpens opens(set.dir);
      ASSERT_TRUE(opens.ok());
      const Outcome scan = vxscan ? run(quote(VXSCAN) + " -w 60" + args, scratch / "err")
                                  : run(tool() + " scan" + args, scratch / "err");
      const vxtest::FileOpens::Counts c = opens.take();
      // The verdicts: the test file found under the first member, each
      // other entry read whole (vxscan names only what it found), each
      // later member covered by the first.
      EXPECT_EQ(scan.status, 1) << scan.out << scan.err;
      EXPECT_TRUE(has_line(scan.out, first + "/" + set.test_entry + ": EICAR-Test-File FOUND")) << scan.out;
      EXPECT_TRUE(has_line(scan.out, last + ": EICAR-Test-File FOUND")) << scan.out;
      for (size_t k = 0; k < set.clean_entries.size() && !vxscan; ++k)
        EXPECT_TRUE(has_line(scan.out, first + "/" + set.clean_entries[k] + ": OK")) << set.clean_entries[k];
      for (size_t k = 1; k + 1 < n; ++k) {
        const std::string member = (set.dir / set.members[k]).string();
        EXPECT_TRUE(has_line(scan.out, member + ": OK (a volume of the set scanned from " + first + ")")) << member;
      }
      EXPECT_EQ(scan.out.find(": ERROR"), std::string::npos) << scan.out;
      // The openings.
      ASSERT_FALSE(c.overflowed);
      EXPECT_LE(c.listings, w.recursive ? 1u : 0u);
      EXPECT_GE(c.files, n);
      EXPECT_LE(c.files, kOpensPerMember * n);
      for (const auto& [name, count] : c.by_name) EXPECT_LE(count, kOpensPerMember) << name;
    }
  }
}

TEST(CabSetScan, EachMemberIsOpenedAFewTimesAndTheSetIsScannedOnceFromItsFirstCabinet) {
  ASSERT_TRUE(have("gcab")) << "gcab is installed by scripts/deps";
  TempDir t;
  Set set{t.path / "set", {}, {}, ""};
  const auto made = build::stored_set(t.path / "gcab", kMembers, 100, true);
  ASSERT_EQ(made.size(), kMembers) << "gcab failed";
  for (const auto& [name, bytes] : made) vxtest::write_file(set.dir / name, bytes);
  auto entry = [](size_t k) {
    return "file-" + build::set_member_name(k).substr(4, 4) + ".txt";
  };
  for (size_t k = 0; k < kMembers; ++k) set.members.push_back(build::set_member_name(k));
  for (size_t k = 0; k + 1 < kMembers; ++k) set.clean_entries.push_back(entry(k));
  set.test_entry = entry(kMembers - 1);
  scan_counting_opens(set, t.path);
}

// A set of more members than a reading takes from where it opens
// (kMaxVolumes, 1024), the test file in the last: the members that the
// reading from the first reaches read "scanned from" it, and each member
// past that reach is read alone, its own file found where it lies.  No
// member is said to be scanned from a file whose reading does not reach
// it, and each is opened a few times (before, each member past the reach
// said that it was scanned from a member 1023 before it, which was itself a
// volume of the first's, so the test file was never read; and each opening
// read 1024 members).
TEST(CabSetScan, MembersPastTheReachOfTheFirstMembersReadingAreEachReadAlone) {
  ASSERT_TRUE(have("gcab")) << "gcab is installed by scripts/deps";
  constexpr size_t kPastTheBound = 1100, kReach = 1024;
  TempDir t;
  const fs::path dir = t.path / "set";
  const auto made = build::stored_set(t.path / "gcab", kPastTheBound, 0, true);
  ASSERT_EQ(made.size(), kPastTheBound) << "gcab failed";
  for (const auto& [name, bytes] : made) vxtest::write_file(dir / name, bytes);
  auto member = [&](size_t k) {
    return (dir / build::set_member_name(k)).string();
  };
  vxtest::FileOpens opens(dir);
  ASSERT_TRUE(opens.ok());
  const Outcome scan = run(tool() + " scan -r " + quote(dir.string()), t.path / "err");
  const vxtest::FileOpens::Counts c = opens.take();
  EXPECT_EQ(scan.status, 1) << scan.err;
  EXPECT_TRUE(has_line(scan.out, member(kPastTheBound - 1) + "/file-1100.txt: EICAR-Test-File FOUND")) << scan.out;
  // The first member's reading ends at the bound: it is cut short there.
  EXPECT_TRUE(has_line(scan.out, member(0) + ": ERROR corrupted"));
  for (size_t k = 1; k < kPastTheBound; ++k) {
    const std::string line = member(k) + ": OK (a volume of the set scanned from " + member(0) + ")";
    EXPECT_EQ(has_line(scan.out, line), k < kReach) << member(k);
  }
  for (size_t k = kReach; k + 1 < kPastTheBound; ++k) EXPECT_TRUE(has_line(scan.out, member(k) + ": OK")) << member(k);
  size_t scanned_from = 0;
  for (size_t at = 0; (at = scan.out.find("(a volume of the set scanned from ", at)) != std::string::npos; ++at)
    ++scanned_from;
  EXPECT_EQ(scanned_from, kReach - 1);
  ASSERT_FALSE(c.overflowed);
  EXPECT_LE(c.files, kOpensPerMember * kPastTheBound);
  for (const auto& [name, count] : c.by_name) EXPECT_LE(count, kOpensPerMember) << name;
}

// The volumes that `arj a -v10k -m0` makes of kMembers files of 10000
// bytes and the test file after them.
TEST(ArjSetScan, EachVolumeIsOpenedAFewTimesAndTheSetIsScannedOnceFromItsFirstVolume) {
  ASSERT_TRUE(have("arj")) << "arj is installed by scripts/deps";
  TempDir t;
  Set set{t.path / "set", {}, {}, "z.txt"};
  std::string names;
  for (size_t k = 0; k < kMembers; ++k) {
    std::string text;
    while (text.size() < 10000) text += "file " + std::to_string(k) + " of a set of ARJ volumes\n";
    text.resize(10000);
    const std::string name = "f" + std::to_string(100 + k) + ".txt";
    spill(set.dir / name, text);
    set.clean_entries.push_back(name);
    names += " " + name;
  }
  spill(set.dir / "z.txt", build::eicar());
  const Outcome made = run("cd " + quote(set.dir.string()) + " && arj a -m0 -v10k -y s.arj" + names + " z.txt");
  ASSERT_EQ(made.status, 0) << made.out;
  for (const auto& e : set.clean_entries) fs::remove(set.dir / e);
  fs::remove(set.dir / "z.txt");
  for (const auto& f : fs::directory_iterator(set.dir)) set.members.push_back(f.path().filename().string());
  // s.arj, s.a01 ... s.a99, s.100 ...: in set order.
  std::sort(set.members.begin(), set.members.end(), [](const std::string& a, const std::string& b) {
    auto number = [](const std::string& s) {
      return s == "s.arj" ? 0 : std::stoi(s.substr(s[2] == 'a' ? 3 : 2));
    };
    return number(a) < number(b);
  });
  ASSERT_GE(set.members.size(), kMembers);
  ASSERT_EQ(set.members.front(), "s.arj");
  scan_counting_opens(set, t.path);
}

}  // namespace
