// What a process keeps of the volume sets it read: the last kSets sets,
// each member under its file and the digest of its reading, and the digest
// of a reading, which keeps fields and texts apart.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "vx/set_memory.h"

namespace {

using vx::ReadingDigest;
using vx::ReadingDigester;
using vx::SetMemory;

// What a process keeps: the last kSets sets, each member under its file and
// the digest of its reading, but the member that holds the first entry;
// a set read again, or one that shares a member with an earlier one,
// replaces it, and forget drops the sets of any of the files named.
TEST(SetMemory, KeepsTheLastSetsAndAnswersAMemberThatReadsAsItDid) {
  auto digest = [](int n) {
    ReadingDigest d{};
    d[0] = static_cast<uint8_t>(n);
    return d;
  };
  auto set = [&](int n) {
    const std::string dir = "/d" + std::to_string(n) + "/";
    return std::vector<SetMemory::Member>{
        {dir + "a.cab", digest(1)}, {dir + "b.cab", digest(2)}, {dir + "c.cab", digest(3)}};
  };
  SetMemory m;
  for (int n = 0; n < static_cast<int>(SetMemory::kSets) + 1; ++n) m.remember(set(n), 1, "b.cab");
  EXPECT_EQ(m.sets(), SetMemory::kSets);
  EXPECT_FALSE(m.knows("/d0/a.cab"));  // the oldest went
  EXPECT_TRUE(m.knows("/d1/a.cab"));
  EXPECT_EQ(m.first_entry_file("/d1/a.cab", digest(1)), "b.cab");
  EXPECT_EQ(m.first_entry_file("/d1/c.cab", digest(3)), "b.cab");
  EXPECT_EQ(m.first_entry_file("/d1/c.cab", digest(4)), "");  // reads otherwise now
  EXPECT_FALSE(m.knows("/d1/b.cab"));                         // holds the first entry
  EXPECT_EQ(m.first_entry_file("/d1/b.cab", digest(2)), "");
  EXPECT_EQ(m.first_entry_file("/elsewhere/a.cab", digest(1)), "");
  // /d1/c.cab now in a set of its own with another: /d1's set goes.
  m.remember({{"/d1/c.cab", digest(3)}, {"/d1/z.cab", digest(9)}}, 0, "c.cab");
  EXPECT_FALSE(m.knows("/d1/a.cab"));
  EXPECT_EQ(m.first_entry_file("/d1/z.cab", digest(9)), "c.cab");
  EXPECT_EQ(m.sets(), SetMemory::kSets);
  m.forget({"/d2/b.cab"});
  EXPECT_FALSE(m.knows("/d2/a.cab"));
  EXPECT_EQ(m.sets(), SetMemory::kSets - 1);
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
