// The names extract writes entries under: a second entry of a name gets the
// first free "stem_N.ext" beside it, and finding it costs a few look-ups
// per entry however many entries share the name.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "names.h"

namespace {

struct Asked {
  std::string name;
  bool written;  // taken once it is given, as extract takes a file it wrote
};

struct FreeCase {
  const char* what;
  std::vector<Asked> asked;
  std::vector<std::string> given;
};

TEST(FreeNames, ASecondEntryOfANameGetsTheFirstFreeNumberedName) {
  const FreeCase cases[] = {
      {"names of their own", {{"a.txt", true}, {"b.txt", true}}, {"a.txt", "b.txt"}},
      {"one name again and again",
       {{"x.txt", true}, {"x.txt", true}, {"x.txt", true}},
       {"x.txt", "x_1.txt", "x_2.txt"}},
      {"a stored name that a number would give",
       {{"same.txt", true}, {"same.txt", true}, {"same", true}, {"same", true}, {"same_1.txt", true}},
       {"same.txt", "same_1.txt", "same", "same_1", "same_1_1.txt"}},
      {"numbered names taken before the name",
       {{"x_1", true}, {"x_2", true}, {"x", true}, {"x", true}},
       {"x_1", "x_2", "x", "x_3"}},
      {"a numbered name taken between two searches",
       {{"x", true}, {"x", true}, {"x_2", true}, {"x", true}},
       {"x", "x_1", "x_2", "x_3"}},
      {"a name that could not be written stays free",
       {{"x", true}, {"x", false}, {"x", true}, {"x", true}},
       {"x", "x_1", "x_1", "x_2"}},
      {"the extension is the last component's",
       {{"d.x/file", true}, {"d.x/file", true}, {"d/a.tar.gz", true}, {"d/a.tar.gz", true}},
       {"d.x/file", "d.x/file_1", "d/a.tar.gz", "d/a.tar_1.gz"}},
      {"a dot that starts the name is no extension",
       {{".profile", true}, {".profile", true}, {"d/.rc", true}, {"d/.rc", true}},
       {".profile", ".profile_1", "d/.rc", "d/.rc_1"}},
  };
  for (const FreeCase& c : cases) {
    SCOPED_TRACE(c.what);
    vxmtool::FreeNames names;
    std::vector<std::string> given;
    for (const Asked& a : c.asked) {
      given.push_back(names.free_for(a.name));
      if (a.written) names.take(given.back());
    }
    EXPECT_EQ(given, c.given);
  }
}

// Entries of one name, each written: a search resumes where the last one
// for that name stopped, so the look-ups grow with the entries, not with
// their square.
TEST(FreeNames, LookUpsGrowWithTheEntriesNotTheirSquare) {
  constexpr size_t kEntries = 5000;
  struct CostCase {
    const char* what;
    std::vector<std::string> stored;  // the names, in the archive's order
  };
  std::vector<CostCase> cases(3);
  cases[0].what = "one name";
  cases[0].stored.assign(kEntries, "x.txt");
  cases[1].what = "two names in turn";
  for (size_t i = 0; i < kEntries; ++i) cases[1].stored.push_back(i % 2 ? "d/b" : "a.txt");
  cases[2].what = "the numbered names stored first";
  for (size_t i = 1; i <= kEntries / 2; ++i) cases[2].stored.push_back("x_" + std::to_string(i));
  cases[2].stored.insert(cases[2].stored.end(), kEntries / 2, "x");
  for (const CostCase& c : cases) {
    SCOPED_TRACE(c.what);
    vxmtool::FreeNames names;
    std::vector<std::string> given;
    for (const std::string& s : c.stored) {
      given.push_back(names.free_for(s));
      names.take(given.back());
    }
    EXPECT_LE(names.probes(), 4 * c.stored.size());
    // Every entry got a name of its own.
    std::sort(given.begin(), given.end());
    EXPECT_EQ(std::adjacent_find(given.begin(), given.end()), given.end());
  }
}

}  // namespace
