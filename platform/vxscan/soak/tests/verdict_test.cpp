// A pass's lines judged against the reference run: a line for every file and
// one for each object, the reference's lines wherever no disturbance could
// reach, and where one could, changes in the file's own line alone.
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
std::string const kEntryCorrupt = "/c/d/e.arj/x: ERROR corrupted\n";
std::string const kCorrupt = "/c/d/e.arj: ERROR corrupted\n";
std::string const kSummary = "\n----------- SCAN SUMMARY -----------\nScanned files: 3\n";
std::string const kReference = kFound + kOk + kEntryCorrupt + kCorrupt + kSummary;
std::string const kBroken = "/c/b.txt: ERROR scanner connection failed\n";
std::string const kZipBroken = "/c/a.zip: ERROR scanner connection failed\n";
std::string const kArjBroken = "/c/d/e.arj: ERROR scanner connection failed\n";

Corpus Files() { return MakeCorpus("/c", {"/c/a.zip", "/c/b.txt", "/c/d/e.arj"}); }

struct Case {
  char const* what;
  std::string output;
  // Lines printed before the first disturbance, from the top of `output`;
  // -1: no disturbance reached the pass.
  int linesBefore;
  std::size_t faults, compared, touched, changed, errors, brokenAfterLines;
};

std::size_t Offset(std::string const& output, int lines) {
  if (lines < 0) return SIZE_MAX;
  std::size_t at = 0;
  for (int i = 0; i < lines; ++i) at = output.find('\n', at) + 1;
  return at;
}

TEST(SoakVerdict, PassesAgainstTheReference) {
  Corpus const corpus = Files();
  auto const reference = MakeReference(corpus, kReference);
  ASSERT_TRUE(reference.faults.empty());
  std::string const arj = kEntryCorrupt + kCorrupt;
  Case const cases[] = {
      {"the reference's lines in another order", kCorrupt + kOk + kEntryCorrupt + kFound, -1, 0, 3, 0, 0, 0, 0},
      {"the last line without its newline", kFound + arj + "/c/b.txt: OK", -1, 0, 3, 0, 0, 0, 0},
      {"a file without a line", kFound + arj + kSummary, -1, 1, 2, 0, 0, 0, 0},
      {"an object twice", kFound + kOk + kOk + arj, -1, 1, 3, 0, 0, 0, 0},
      {"an undisturbed file changed", kFound + kBroken + arj, -1, 1, 3, 0, 0, 0, 0},
      {"an undisturbed file without a line of an entry", kFound + kOk + kCorrupt, -1, 1, 3, 0, 0, 0, 0},
      {"a file changed after the disturbance", kFound + arj + kBroken, 3, 0, 2, 1, 1, 1, 0},
      {"a file changed before the disturbance", kFound + kBroken + arj, 3, 1, 2, 1, 0, 0, 0},
      {"files the same after the disturbance", arj + kOk + kFound, 0, 0, 0, 3, 0, 0, 0},
      {"a finding, then the file broke off", kOk + arj + kFound + kZipBroken, 3, 0, 2, 1, 1, 1, 1},
      {"a finding, then the file broke off, undisturbed", kOk + arj + kFound + kZipBroken, -1, 1, 3, 0, 0, 0, 0},
      {"an entry's error, then the file broke off", kFound + kOk + kEntryCorrupt + kArjBroken, 2, 0, 2, 1, 1, 1, 1},
      {"a file broke off before its entries", kFound + kOk + kArjBroken, 2, 0, 2, 1, 1, 1, 0},
      {"a file clean after the disturbance", kFound + kOk + "/c/d/e.arj: OK\n", 2, 1, 2, 1, 1, 0, 0},
      {"an entry's line unlike the reference's", kFound + kOk + "/c/d/e.arj/y: ERROR corrupted\n" + kArjBroken, 2, 1, 2,
       1, 1, 1, 0},
      {"two errors of the file", kFound + arj + kBroken + kBroken, 3, 1, 2, 1, 1, 1, 0},
      {"a line of no corpus file", kFound + kOk + arj + "/c/b.txt.bak: OK\n", -1, 1, 3, 0, 0, 0, 0},
      {"a line of an entry of no corpus file", kFound + kOk + arj + "/c/d/x.zip/y: OK\n", -1, 1, 3, 0, 0, 0, 0},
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
    EXPECT_EQ(v.brokenAfterLines, c.brokenAfterLines);
  }
}

// A reference that breaks the rules of a pass is refused: every file a
// line, no object two.
TEST(SoakVerdict, AReferenceHoldsItselfToTheRules) {
  struct {
    char const* what;
    std::string output;
    std::size_t faults;
  } const cases[] = {
      {"sound", kReference, 0},
      {"a file without a line", kFound + kEntryCorrupt + kCorrupt, 1},
      {"an object twice", kFound + kOk + kEntryCorrupt + kCorrupt + kOk, 1},
      {"an entry twice", kFound + kOk + kEntryCorrupt + kCorrupt + kEntryCorrupt, 1},
      {"a stray line", kReference + "/c/zz: OK\n", 1},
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

// A later volume's line names the file its set is scanned from: the line is
// still the volume's, and it is about the volume itself.
TEST(SoakVerdict, AVolumesLineIsTheVolumes) {
  Corpus const corpus = MakeCorpus("/c", {"/c/s.arj", "/c/s.a01"});
  std::string const volume = "/c/s.a01: OK (a volume of the set scanned from /c/s.arj)\n";
  std::string const output = "/c/s.arj/x: OK\n/c/s.arj: OK\n" + volume;
  auto const lines = vxsoak::SplitLines(corpus, output);
  ASSERT_EQ(lines.byFile.count("/c/s.a01"), 1u);
  ASSERT_EQ(lines.byFile.at("/c/s.a01").size(), 1u);
  EXPECT_EQ(lines.byFile.at("/c/s.a01").front().text + "\n", volume);
  EXPECT_EQ(lines.byFile.at("/c/s.arj").size(), 2u);
  auto const reference = MakeReference(corpus, output);
  EXPECT_TRUE(reference.faults.empty());
  EXPECT_TRUE(Judge(corpus, reference, output, SIZE_MAX).faults.empty());
}

}  // namespace
