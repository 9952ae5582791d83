// Hostile entry names through each rule set of the one cleaner.
#include "vx/entry_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using std::string;

struct Case {
  const char* what;
  string stored;
  string archive;  // kArchiveEntryNames
  string extract;  // kExtractPaths
  string base;     // kBaseNames
};

// The rows show where the rule sets part. A ".." is dropped without removing the component before
// it, so "a/../../b/./c" gives "a/b/c". Archive names lose a leading "C:" even when a name is
// glued to it, but keep it after a separator; extract paths keep "C:a" and drop a two-character
// component ending in a colon, "1:" included. A NUL ends archive and base names but becomes an
// underscore in extract paths, and 0xFF separates components in archive names alone.
const Case kCases[] = {
    {"plain", "dir/file.txt", "dir/file.txt", "dir/file.txt", "file.txt"},
    {"empty", "", "", "", ""},
    {"absolute", "/etc/passwd", "etc/passwd", "etc/passwd", "passwd"},
    {"only separators", "///", "", "", ""},
    {"climbing", "../../x", "x", "x", "x"},
    {"climbing inside", "a/../../b/./c", "a/b/c", "a/b/c", "c"},
    {"dots only", "../..", "", "", ""},
    {"dotted names stay", "...", "...", "...", "..."},
    {"backslashes", "\\win\\sys\\x.dll", "win/sys/x.dll", "win/sys/x.dll", "x.dll"},
    {"drive letter", "C:\\temp\\a", "temp/a", "temp/a", "a"},
    {"drive glued to a name", "C:a", "a", "C:a", "a"},
    {"drive after a separator", "/C:/a", "C:/a", "a", "a"},
    {"not a letter drive", "1:/a", "1:/a", "a", "a"},
    {"colon later on", "ab:/c", "ab:/c", "ab:/c", "c"},
    {"control characters",
     string("a\x01/\x1f"
            "b\tc",
            7),
     string("a\x01/\x1f"
            "b\tc",
            7),
     "a_/_b_c", "_b_c"},
    {"NUL ends or is replaced", string("ok\0/../evil", 11), "ok", "ok_/evil", "ok"},
    {"0xFF separator",
     "dir\xFF"
     "file",
     "dir/file",
     "dir\xFF"
     "file",
     "dir\xFF"
     "file"},
    {"8-bit bytes kept", "\xE4\xF6.txt", "\xE4\xF6.txt", "\xE4\xF6.txt", "\xE4\xF6.txt"},
    {"DEL kept", "a\x7F", "a\x7F", "a\x7F", "a\x7F"},
};

TEST(EntryName, EachRuleSetOnHostileNames) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vx::clean_entry_name(c.stored, vx::kArchiveEntryNames), c.archive);
    EXPECT_EQ(vx::clean_entry_name(c.stored, vx::kExtractPaths), c.extract);
    EXPECT_EQ(vx::clean_entry_name(c.stored, vx::kBaseNames), c.base);
  }
}

// Overlong names: a megabyte of components and of separators comes out in
// one pass, never longer than stored, with no ".." left.
TEST(EntryName, OverlongNames) {
  string climbing;
  for (int i = 0; i < 100000; ++i) climbing += "../a/";
  // A single component of 1 MiB must come back unchanged: the cleaner sets no length limit that
  // this name would meet.
  const string one(1 << 20, 'x');
  const string slashes(1 << 20, '/');
  for (const auto* rules : {&vx::kArchiveEntryNames, &vx::kExtractPaths, &vx::kBaseNames}) {
    const string out = vx::clean_entry_name(climbing, *rules);
    EXPECT_LE(out.size(), climbing.size());
    EXPECT_EQ(out.find(".."), string::npos);
    EXPECT_EQ(vx::clean_entry_name(one, *rules), one);
    EXPECT_EQ(vx::clean_entry_name(slashes, *rules), "");
  }
  EXPECT_EQ(vx::clean_entry_name(climbing, vx::kBaseNames), "a");
  // Each "../a/" leaves one "a", and 100000 of them are joined by 99999 slashes: 199999
  // characters.
  EXPECT_EQ(vx::clean_entry_name(climbing, vx::kExtractPaths).size(), 100000u * 2 - 1);
}

// Whatever is stored, the result never climbs out, never starts at the root
// and never holds an empty component; base names hold no separator.
TEST(EntryName, ResultsAreRelativeAndPlain) {
  // The explicit length keeps the NUL and the two bytes after it; without it the string would end
  // after the colon, with five characters.
  const string alphabet = string("a./\\:\0\x01\xFF", 8);
  // Every name of up to five characters over a small hostile alphabet.
  string name;
  for (int len = 0; len <= 5; ++len) {
    size_t total = 1;
    for (int k = 0; k < len; ++k) total *= alphabet.size();
    for (size_t n = 0; n < total; ++n) {
      name.clear();
      // The digits of n in base 8 pick the characters, lowest digit first: with len 2, n = 10
      // gives digits 2 and 1, the name "/.". Counting n up to 8^len thus builds each name of that
      // length exactly once.
      for (size_t v = n, k = 0; k < static_cast<size_t>(len); ++k, v /= alphabet.size())
        name += alphabet[v % alphabet.size()];
      for (const auto* rules : {&vx::kArchiveEntryNames, &vx::kExtractPaths, &vx::kBaseNames}) {
        const string out = vx::clean_entry_name(name, *rules);
        ASSERT_LE(out.size(), name.size());
        ASSERT_TRUE(out.empty() || (out.front() != '/' && out.back() != '/')) << out;
        ASSERT_EQ(out.find("//"), string::npos) << out;
        ASSERT_EQ(out.find('\\'), string::npos) << out;
        // With a slash on both ends, one search finds a dot component at the start, in the middle,
        // at the end or alone, while a name such as "..." does not match.
        const string wrapped = "/" + out + "/";
        ASSERT_EQ(wrapped.find("/../"), string::npos) << out;
        ASSERT_EQ(wrapped.find("/./"), string::npos) << out;
        if (rules->base_only) {
          ASSERT_EQ(out.find('/'), string::npos) << out;
        }
        if (rules->controls_to_underscore) {
          // The cast matters where char is signed: a kept 0xFF would otherwise compare as -1 and
          // fail.
          for (char c : out) ASSERT_GE(static_cast<unsigned char>(c), 0x20) << out;
        }
      }
    }
  }
}

}  // namespace
