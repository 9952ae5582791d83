// What a process keeps of the volume sets it read: the last kSets sets,
// each member under its file, the digest of its reading and its file's
// identity; answers only while the files they rest on stand; the files
// beyond a set cut at the reader's bound; and the digest of a reading,
// which keeps fields and texts apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "vx/set_memory.h"
#include "vxtest/temp_dir.h"

namespace {

using vx::ReadingDigest;
using vx::ReadingDigester;
using vx::SetMemory;
using SetAnswer = vx::SetMemory::Answer;

// The digest of a reading named `what`.
ReadingDigest digest_of(const std::string& what) {
  ReadingDigester d;
  d.text(what);
  return d.done();
}

// A set of three member files in `dir`, its first entry in b.cab (a.cab
// holds none), as a reader hands it over: each member under its path, the
// digest of its reading and its identity.
SetMemory::Reading three(const vxtest::TempDir& dir, const std::string& tag) {
  SetMemory::Reading r;
  for (const char* name : {"a.cab", "b.cab", "c.cab"}) {
    const std::string path = dir.file(tag + name, std::string("member ") + name);
    r.members.push_back({path, digest_of(name), vx::FileIdentity::of(path)});
  }
  r.first = 1;
  r.first_name = tag + "b.cab";
  return r;
}

// What a process keeps: the last kSets sets, each member under its file and
// the digest of its reading, but the member that holds the first entry;
// a set read again, or one that shares a member with an earlier one,
// replaces it, and forget drops the sets of any of the files named.
TEST(SetMemory, KeepsTheLastSetsAndAnswersAMemberThatReadsAsItDid) {
  vxtest::TempDir dir;
  SetMemory m;
  for (int n = 0; n < static_cast<int>(SetMemory::kSets) + 1; ++n) m.remember(three(dir, std::to_string(n) + "-"));
  EXPECT_EQ(m.sets(), SetMemory::kSets);
  auto asked = [&](const std::string& name, const std::string& reading) {
    const std::string path = dir.file(name);
    return m.recall({path, digest_of(reading), vx::FileIdentity::of(path)});
  };
  EXPECT_FALSE(m.knows(dir.file("0-a.cab")));  // the oldest went
  EXPECT_TRUE(m.knows(dir.file("1-a.cab")));
  EXPECT_EQ(asked("1-a.cab", "a.cab").answer, SetAnswer::kScannedFrom);
  EXPECT_EQ(asked("1-a.cab", "a.cab").first_name, "1-b.cab");
  EXPECT_EQ(asked("1-c.cab", "c.cab").first_name, "1-b.cab");
  EXPECT_FALSE(m.knows(dir.file("1-b.cab")));  // holds the first entry
  EXPECT_EQ(asked("1-b.cab", "b.cab").answer, SetAnswer::kRead);
  EXPECT_EQ(m.recall({"/elsewhere/a.cab", digest_of("a.cab"), {}}).answer, SetAnswer::kRead);
  // A member that reads otherwise now drops its set.
  EXPECT_EQ(asked("1-c.cab", "x").answer, SetAnswer::kRead);
  EXPECT_FALSE(m.knows(dir.file("1-a.cab")));
  EXPECT_EQ(m.sets(), SetMemory::kSets - 1);
  // 2-c.cab now in a set of its own with another: the set of 2- goes.
  SetMemory::Reading other;
  for (const char* name : {"2-c.cab", "z.cab"})
    other.members.push_back({dir.file(name), digest_of(name), vx::FileIdentity::of(dir.file(name, "z"))});
  other.first_name = "2-c.cab";
  m.remember(other);
  EXPECT_FALSE(m.knows(dir.file("2-a.cab")));
  EXPECT_EQ(asked("z.cab", "z.cab").first_name, "2-c.cab");
  EXPECT_EQ(m.sets(), SetMemory::kSets - 1);
  m.forget({dir.file("3-b.cab")});
  EXPECT_FALSE(m.knows(dir.file("3-a.cab")));
  EXPECT_EQ(m.sets(), SetMemory::kSets - 2);
  // A member that was not there when it was read is not kept.
  SetMemory::Reading missing = three(dir, "4-");
  missing.members[2].identity = {};
  m.remember(missing);
  EXPECT_FALSE(m.knows(dir.file("4-a.cab")));
}

// An answer from memory stands only while the files it rests on stand as
// they were read: the set's members from its first up to the one asked
// about, which covers the one holding the first entry, and the file in
// front of the set.  Each change to one of them drops the set; a change
// behind the member asked about, or to the member itself where its reading
// is the same, does not.
TEST(SetMemory, AnAnswerStandsOnlyWhileTheFilesBeforeTheMemberAskedAboutStand) {
  struct Case {
    const char* label;
    const char* changed;  // the file changed after the set was read
    std::function<void(const std::string&)> change;
    const char* asked;
    SetAnswer answer;
  };
  auto rewrite = [](const std::string& path) {
    std::ofstream(path, std::ios::binary) << "another cabinet";
  };
  auto remove = [](const std::string& path) {
    std::filesystem::remove(path);
  };
  auto rename = [](const std::string& path) {
    std::filesystem::rename(path, path + ".old");
  };
  auto replace = [](const std::string& path) {
    std::ofstream(path + ".new", std::ios::binary) << "member b.cab";  // the same bytes, another file
    std::filesystem::rename(path + ".new", path);
  };
  auto link = [](const std::string& path) {
    std::ofstream(path + ".elsewhere", std::ios::binary) << "member b.cab";
    std::filesystem::remove(path);
    std::filesystem::create_symlink(path + ".elsewhere", path);
  };
  auto appear = [](const std::string& path) {
    std::ofstream(path, std::ios::binary) << "a volume in front";
  };
  const std::vector<Case> cases = {
      {"nothing changed", nullptr, nullptr, "c.cab", SetAnswer::kScannedFrom},
      {"the first entry's file written", "b.cab", rewrite, "c.cab", SetAnswer::kRead},
      {"the first entry's file removed", "b.cab", remove, "c.cab", SetAnswer::kRead},
      {"the first entry's file renamed", "b.cab", rename, "c.cab", SetAnswer::kRead},
      {"the first entry's file replaced by a copy", "b.cab", replace, "c.cab", SetAnswer::kRead},
      {"the first entry's file swapped for a link", "b.cab", link, "c.cab", SetAnswer::kRead},
      {"the member in front of the first entry's written", "a.cab", rewrite, "c.cab", SetAnswer::kRead},
      {"the first entry's file written, asked about the member in front", "b.cab", rewrite, "a.cab", SetAnswer::kRead},
      {"the file in front of the set appears", "lead.cab", appear, "c.cab", SetAnswer::kRead},
      {"the member asked about written, its reading the same", "c.cab", rewrite, "c.cab", SetAnswer::kScannedFrom},
      {"a member behind the one asked about written", "c.cab", rewrite, "a.cab", SetAnswer::kScannedFrom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    vxtest::TempDir dir;
    SetMemory m;
    SetMemory::Reading r = three(dir, "");
    r.lead = {dir.file("lead.cab"), {}, vx::FileIdentity::of(dir.file("lead.cab"))};
    m.remember(r);
    if (c.change) c.change(dir.file(c.changed));
    const std::string asked = dir.file(c.asked);
    const SetMemory::Recalled got = m.recall({asked, digest_of(c.asked), vx::FileIdentity::of(asked)});
    EXPECT_EQ(got.answer, c.answer);
    EXPECT_EQ(got.first_name, c.answer == SetAnswer::kScannedFrom ? "b.cab" : "");
    EXPECT_EQ(m.sets(), c.answer == SetAnswer::kRead ? 0u : 1u);
  }
}

// A set whose reading stopped at the reader's bound on members: the file
// its last member names next, opened later and naming that member as the
// one before it, is past the set's reach and read alone, and kept so, the
// file it names next in turn; each answers so again while the set stands.
TEST(SetMemory, TheFilesBeyondASetCutAtTheBoundAreReadAlone) {
  vxtest::TempDir dir;
  SetMemory m;
  SetMemory::Reading r = three(dir, "");
  r.beyond = dir.file("d.cab");
  m.remember(r);
  auto member = [&](const std::string& name) {
    const std::string path = dir.file(name, "member " + name);
    return SetMemory::Member{path, digest_of(name), vx::FileIdentity::of(path)};
  };
  EXPECT_TRUE(m.knows(dir.file("d.cab")));
  EXPECT_FALSE(m.knows(dir.file("e.cab")));
  // d.cab naming another file before it is not beyond the set.
  EXPECT_EQ(m.recall(member("d.cab"), dir.file("b.cab"), dir.file("e.cab")).answer, SetAnswer::kRead);
  EXPECT_EQ(m.recall(member("d.cab"), dir.file("c.cab"), dir.file("e.cab")).answer, SetAnswer::kAlone);
  EXPECT_EQ(m.recall(member("e.cab"), dir.file("d.cab"), "").answer, SetAnswer::kAlone);
  EXPECT_FALSE(m.knows(dir.file("f.cab")));
  EXPECT_EQ(m.recall(member("d.cab")).answer, SetAnswer::kAlone);
  EXPECT_EQ(m.recall(member("c.cab")).answer, SetAnswer::kScannedFrom);
  // The set's first file written: no answer stands.
  std::ofstream(dir.file("b.cab"), std::ios::binary) << "another";
  EXPECT_EQ(m.recall(member("e.cab")).answer, SetAnswer::kRead);
  EXPECT_EQ(m.sets(), 0u);
}

// Each field at its width and each text with its length: readings whose
// bytes would run together if written plainly digest apart, and the same
// reading digests alike.
TEST(ReadingDigester, FieldsAndTextsDoNotRunTogether) {
  auto texts = [](const std::vector<std::string>& t) {
    ReadingDigester d;
    for (const std::string& s : t) d.text(s);
    return d.done();
  };
  auto widths = [](int kind) {
    ReadingDigester d;
    if (kind == 0) d.u16(1), d.u16(0);
    if (kind == 1) d.u32(1);
    if (kind == 2) d.u8(1), d.u8(0), d.u16(0);
    if (kind == 3) d.u64(1);
    return d.done();
  };
  std::set<ReadingDigest> seen = {texts({"ab", "c"}), texts({"a", "bc"}), texts({"abc"}), texts({"abc", ""}),
                                  texts({})};
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(texts({"ab", "c"}), texts({"ab", "c"}));
  // Fixed widths, little-endian: the same bytes give the same digest, as the
  // fields of a format's own layout would.
  EXPECT_EQ(widths(0), widths(1));
  EXPECT_EQ(widths(1), widths(2));
  EXPECT_NE(widths(1), widths(3));
}

}  // namespace
