// A pass's lines judged against the reference run: one line per file, the
// reference's line wherever no disturbance could reach, and the one shape of
// two lines that a scan broken off after a finding leaves.
#include <gtest/gtest.h>

#include <cstdint>

#include "soak.h"

namespace {

using vxsoak::Corpus;
using vxsoak::Judge;
using vxsoak::MakeCorpus;
using vxsoak::MakeReference;
using vxsoak::Verdict;

std::string const kFound = "/c/a.zip/EICAR.COM: EICAR-Test-File FOUND\n";
std::string const kOk = "/c/b.txt: OK\n";
std::string const kCorrupt = "/c/d/e.arj: ERROR corrupted\n";
std::string const kSummary = "\n----------- SCAN SUMMARY -----------\nScanned files: 3\n";
std::string const kBroken = "/c/b.txt: ERROR scanner connection failed\n";
std::string const kZipBroken = "/c/a.zip: ERROR scanner connection failed\n";

Corpus Files() { return MakeCorpus("/c", {"/c/a.zip", "/c/b.txt", "/c/d/e.arj"}); }

struct Case {
  char const* what;
  std::string output;
  // Lines printed before the first disturbance, from the top of `output`;
  // -1: no disturbance reached the pass.
  int linesBefore;
  std::size_t faults, compared, touched, changed, errors, foundThenBroken;
};

std::size_t Offset(std::string const& output, int lines) {
  if (lines < 0) return SIZE_MAX;
  std::size_t at = 0;
  for (int i = 0; i < lines; ++i) at = output.find('\n', at) + 1;
  return at;
}

TEST(SoakVerdict, PassesAgainstTheReference) {
  Corpus const corpus = Files();
  auto const reference = MakeReference(corpus, kFound + kOk + kCorrupt + kSummary);
  ASSERT_TRUE(reference.faults.empty());
  Case const cases[] = {
      {"the reference's lines in another order", kCorrupt + kOk + kFound + kSummary, -1, 0, 3, 0, 0, 0, 0},
      {"the last line without its newline", kFound + kCorrupt + "/c/b.txt: OK", -1, 0, 3, 0, 0, 0, 0},
      {"a file without a line", kFound + kCorrupt + kSummary, -1, 1, 2, 0, 0, 0, 0},
      {"a file twice", kFound + kOk + kOk + kCorrupt, -1, 1, 3, 0, 0, 0, 0},
      {"an undisturbed file changed", kFound + kBroken + kCorrupt, -1, 1, 3, 0, 0, 0, 0},
      {"a file changed after the disturbance", kFound + kCorrupt + kBroken, 2, 0, 2, 1, 1, 1, 0},
      {"a file changed before the disturbance", kFound + kBroken + kCorrupt, 2, 1, 2, 1, 0, 0, 0},
      {"a file the same after the disturbance", kCorrupt + kOk + kFound, 0, 0, 0, 3, 0, 0, 0},
      {"a finding, then the file broke off", kOk + kCorrupt + kFound + kZipBroken, 2, 0, 2, 1, 1, 1, 1},
      {"a finding, then the file broke off, undisturbed", kOk + kCorrupt + kFound + kZipBroken, -1, 1, 3, 0, 0, 0, 0},
      {"an error, then the file broke off", kFound + kCorrupt + kBroken + kBroken, 2, 1, 2, 1, 1, 1, 0},
      {"a line of no corpus file", kFound + kOk + kCorrupt + "/c/b.txt.bak: OK\n", -1, 1, 3, 0, 0, 0, 0},
      {"a line of an entry of no corpus file", kFound + kOk + kCorrupt + "/c/d/x.zip/y: OK\n", -1, 1, 3, 0, 0, 0, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    Verdict const v = Judge(corpus, reference, c.output, Offset(c.output, c.linesBefore));
    std::string faults;
    for (auto const& f : v.faults) faults += f + "\n";
    EXPECT_EQ(v.faults.size(), c.faults) << faults;
    EXPECT_EQ(v.compared, c.compared);
    EXPECT_EQ(v.touched, c.touched);
    EXPECT_EQ(v.touchedChanged, c.changed);
    EXPECT_EQ(v.touchedErrors, c.errors);
    EXPECT_EQ(v.foundThenBroken, c.foundThenBroken);
  }
}

// A reference that breaks the rules itself is refused: every file once, no
// stray line, no finding beside an error.
TEST(SoakVerdict, AReferenceHoldsItselfToTheRules) {
  struct {
    char const* what;
    std::string output;
    std::size_t faults;
  } const cases[] = {
      {"sound", kFound + kOk + kCorrupt + kSummary, 0},
      {"a file without a line", kFound + kCorrupt, 1},
      {"a file twice", kFound + kOk + kCorrupt + kOk, 1},
      {"a finding and an error", kFound + kZipBroken + kOk + kCorrupt, 1},
      {"a stray line", kFound + kOk + kCorrupt + "/c/zz: OK\n", 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto const r = MakeReference(Files(), c.output);
    std::string faults;
    for (auto const& f : r.faults) faults += f + "\n";
    EXPECT_EQ(r.faults.size(), c.faults) << faults;
  }
}

// Printed names: a control byte in a file name is escaped as the clients
// print it, and the line is still the file's.
TEST(SoakVerdict, NamesAreMatchedAsTheClientsPrintThem) {
  Corpus const corpus = MakeCorpus("/c", {"/c/new\nline.txt"});
  EXPECT_EQ(corpus.names, std::vector<std::string>{"/c/new\\nline.txt"});
  auto const lines = vxsoak::SplitLines(corpus, "/c/new\\nline.txt: OK\n");
  ASSERT_EQ(lines.byFile.size(), 1u);
  EXPECT_EQ(lines.byFile.begin()->first, "/c/new\\nline.txt");
  EXPECT_TRUE(lines.stray.empty());
}

}  // namespace
