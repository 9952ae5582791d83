// Working-directory helpers, code tables and the bases date conversion.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "avs_qxava/avs_engine.h"

namespace {

using namespace AvEngine::Server;

// The outputs start as "x" and "y", so a row that expects an empty string proves the function
// overwrote them. Trailing separators are dropped before the split: "/a/b/c/" gives "/a/b/" and
// "c", the same as "/a/b/c". The directory part keeps its separators as written ("a//b" gives
// "a//"), and a path made only of separators gives the name "/" with no directory.
TEST(PathUtils, SplitFileNameTable) {
  struct Case {
    const char* path;
    const char* dir;
    const char* name;
  } cases[] = {
      {"", "", ""},           {"/", "", "/"},           {"///", "", "/"},
      {"file", "", "file"},   {"/a/b/c", "/a/b/", "c"}, {"/a/b/c/", "/a/b/", "c"},
      {"/file", "/", "file"}, {"dir/", "", "dir"},      {"a//b", "a//", "b"},
  };
  for (const Case& c : cases) {
    std::string dir = "x", name = "y";
    PathUtils::SplitFileName(c.path, dir, name);
    EXPECT_EQ(dir, c.dir) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
  }
}

TEST(PathUtils, ChangeDirThroughLongPathsAndFailures) {
  char tmpl[] = "/tmp/vx_paths_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  // The working directory belongs to the whole process, so it is saved before the first change and
  // put back at the end for the tests that follow.
  CurrentDirStorage saved;
  ASSERT_TRUE(saved.SaveCurrentDir());

  ASSERT_EQ(chdir(root.c_str()), 0);
  std::string full = root;
  std::string component(250, 'p');
  // The root is 20 characters and each round adds 252, so the loop stops after 36 rounds at 9092.
  // That is past the 4096 that Linux takes in one path, which is why the tree is built by relative
  // steps and why ChangeDir has to split the path.
  while (full.size() < 9000) {
    ASSERT_EQ(mkdir(component.c_str(), 0700), 0);
    ASSERT_EQ(chdir(component.c_str()), 0);
    full += "//" + component;  // doubled separators are skipped between pieces
  }
  // Leaving the tree first makes the next call resolve the full path from the top.
  ASSERT_TRUE(PathUtils::ChangeDir("/"));
  ASSERT_TRUE(PathUtils::ChangeDir(full));
  CurrentDirStorage deep;
  ASSERT_TRUE(deep.SaveCurrentDir()) << "getcwd grows its buffer past 4096";
  EXPECT_GT(deep().size(), 4096u);
  // Only the root is compared, because getcwd reports single separators where the built path has
  // doubled ones.
  EXPECT_EQ(deep().substr(0, root.size()), root);

  // The process was deep in the tree before this call and is in "/" after it, so a caller that
  // wants its old directory back must save it first.
  EXPECT_FALSE(PathUtils::ChangeDir(root + "/no/such/dir"));
  CurrentDirStorage after;
  ASSERT_TRUE(after.SaveCurrentDir());
  EXPECT_EQ(after(), "/") << "a failed change leaves the process in /";
  EXPECT_FALSE(PathUtils::ChangeDir(""));
  ASSERT_TRUE(after.SaveCurrentDir());
  EXPECT_EQ(after(), "/");

  // The process steps out of the tree before the tree is removed.
  ASSERT_TRUE(PathUtils::ChangeDir(saved()));
  std::system(("rm -rf '" + root + "'").c_str());
}

TEST(CodeTables, ConvertErrorAndHexText) {
  struct Case {
    // The codes have their top bit set and do not fit a positive int32_t, so the table holds them
    // unsigned and casts at the call.
    uint32_t code;
    int reason;
  } errors[] = {{0x80000040, 1}, {0x80000046, 1}, {0x8000004C, 1}, {0x800000C5, 1}, {0x800000D8, 2},
                {0x80000045, 3}, {0x800000C1, 4}, {0x80000041, 0}, {0x80000069, 0}};
  for (const Case& c : errors) EXPECT_EQ(BaseEngine::ConvertError(static_cast<int32_t>(c.code)), c.reason) << c.code;
  // The two tables are separate: 0x80000069 is 5 here but 0 in ConvertError, and 0x80000040 is 0
  // here but 1 there.
  EXPECT_EQ(BaseEngine::ConvertAvBasesError(static_cast<int32_t>(0x80000069)), 5);
  EXPECT_EQ(BaseEngine::ConvertAvBasesError(static_cast<int32_t>(0x80000040)), 0);
  EXPECT_EQ(IntToHexString(0x80000051), "0x80000051");
  // Short values are padded to eight digits: 65 is 0x41 and prints as 0x00000041.
  EXPECT_EQ(IntToHexString(65), "0x00000041");
}

TEST(CodeTables, HeuristicPairs) {
  struct Case {
    int level, first, second;
  } cases[] = {{0, 5, 3}, {1, 1, 1}, {2, 5, 3}, {3, 10, 5}, {4, -7, -7}, {-1, -7, -7}};
  for (const Case& c : cases) {
    ScanSettings s;
    // Both fields start at -7, which no level produces, so the rows for 4 and -1 show that an
    // unknown level leaves the settings as they were. Levels 0 and 2 give the same pair.
    s.heuristicPrimary = -7;
    s.heuristicSecondary = -7;
    ZEDIdazovImpl::ConvertHeuristicLevel(static_cast<AvEngine::HeuristicLevel::Type>(c.level), s);
    EXPECT_EQ(s.heuristicPrimary, c.first) << c.level;
    EXPECT_EQ(s.heuristicSecondary, c.second) << c.level;
  }
}

TEST(BasesDate, MoscowWallClockToUniversalTime) {
  // A known zone is set so that the check after the loop can tell whether the conversion put TZ
  // back.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    int32_t seconds;
    AvEngine::LatestUpdate expected;
  } cases[] = {
      // 2012-06-19 12:00:00 counted as if UTC; Moscow was four hours ahead.
      {1340107200, {}},
      {0, {}},
  };
  cases[0].expected.year = 2012, cases[0].expected.day = 19, cases[0].expected.month = 6, cases[0].expected.hour = 8;
  // Second 0 is midnight of 1970-01-01 on a Moscow clock, then three hours ahead, so universal
  // time is 21:00 on the last day of 1969.
  cases[1].expected.year = 1969, cases[1].expected.day = 31, cases[1].expected.month = 12, cases[1].expected.hour = 21;
  for (const Case& c : cases) {
    AvEngine::LatestUpdate u;
    EXPECT_TRUE(ZEDIdazovImpl::ConvertBasesDate(c.seconds, u));
    EXPECT_EQ(u, c.expected) << c.seconds;
  }
  EXPECT_STREQ(getenv("TZ"), "UTC");
  unsetenv("TZ");
  AvEngine::LatestUpdate u;
  ZEDIdazovImpl::ConvertBasesDate(0, u);
  EXPECT_EQ(getenv("TZ"), nullptr) << "an unset TZ stays unset";
}

}  // namespace
