// LZH archives whose walk ends on a zero byte inside the archive, through
// vxmtool list and scan and through vxscan: the entries after that byte are
// never read, so the archive is damaged, never clean.  Padding after the end
// mark leaves an archive sound, and so does every LZH of the corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tool_test.h"
#include "vxtest/command.h"
#include "vxtest/corpus.h"
#include "vxtest/lzh_build.h"

namespace {

using namespace vxmtool_test;
namespace build = vxtest::lzh;

struct Sample {
  std::string label;
  fs::path path;
  size_t listed;  // the entries list prints
  bool damaged;
};

// The cases of vxtest/lzh_build.h for headers of level 0, 1 and 2, the
// test file compressed (-lh5-, the first entry of a corpus archive of that
// level) in their last entry, as files in `dir`.
std::vector<Sample> make_samples(const fs::path& dir) {
  std::vector<Sample> v;
  for (int level : {0, 1, 2}) {
    const std::string corpus = slurp(vxtest::corpus_dir() / "lzh" / ("gen-1-h" + std::to_string(level) + "-lh5.lzh"));
    const auto eicar = build::first_entry({corpus.begin(), corpus.end()});
    if (eicar.empty()) return {};
    for (const auto& c : build::tail_cases(level, eicar)) {
      fs::path p = dir / (c.label + ".lzh");
      spill(p, std::string(c.archive.begin(), c.archive.end()));
      v.push_back({c.label, p, c.entries, c.damaged});
    }
  }
  return v;
}

// What a scan prints for each sample: a damaged one is an error, never
// OK; a sound one has its test file found and no error.
void expect_verdicts(const std::vector<Sample>& samples, const std::string& out) {
  for (const auto& s : samples) {
    SCOPED_TRACE(s.label);
    const std::string path = s.path.string();
    if (s.damaged) {
      EXPECT_FALSE(has_line(out, path + ": OK")) << out;
      EXPECT_NE(out.find(path + ": ERROR "), std::string::npos) << out;
    } else {
      EXPECT_TRUE(has_line(out, path + "/eicar.com: EICAR-Test-File FOUND")) << out;
      EXPECT_EQ(out.find(path + ": ERROR"), std::string::npos) << out;
      EXPECT_EQ(out.find(path + "/first.txt: ERROR"), std::string::npos) << out;
    }
  }
}

TEST(LzhTail, AWalkEndedInsideTheArchiveIsDamageAndPaddingIsNot) {
  TempDir t;
  const auto samples = make_samples(t.path);
  ASSERT_EQ(samples.size(), 30u) << "corpus files missing";
  std::string all;
  for (const auto& s : samples) {
    SCOPED_TRACE(s.label);
    const std::string archive = quote(s.path.string());
    all += " " + archive;
    Outcome list = run(tool() + " list " + archive, t.path / "err");
    EXPECT_EQ(list.status, s.damaged ? 1 : 0) << list.err;
    EXPECT_EQ(lines(list.out).size(), s.listed) << list.out;
    EXPECT_EQ(list.err.find("damaged") != std::string::npos, s.damaged) << list.err;
  }
  // vxmtool scan and vxscan, each once over all of them: the test files
  // found decide the exit status.
  for (const Outcome& scan : scan_both(VXSCAN, all, t.path / "err")) {
    EXPECT_EQ(scan.status, 1) << scan.out << scan.err;
    expect_verdicts(samples, scan.out);
  }
}

// Every LZH of the corpus ends with its end mark: list exits 0 with a line
// for each entry a peer extracted, and one for each directory above them.
TEST(LzhTail, EveryCorpusArchiveListsItsEntriesAndExitsZero) {
  std::map<std::string, std::vector<vxtest::CorpusEntry>> entries;
  for (const auto& row : vxtest::corpus_entries("lzh/")) entries[row.archive].push_back(row);
  ASSERT_EQ(entries.size(), 28u) << "corpus files missing";
  TempDir t;
  for (const auto& [archive, rows] : entries) {
    SCOPED_TRACE(archive);
    Outcome list = run(tool() + " list " + quote((vxtest::corpus_dir() / archive).string()), t.path / "err");
    EXPECT_EQ(list.status, 0) << list.err;
    std::set<std::string> want;
    for (const auto& row : rows) {
      want.insert(row.entry + "\t" + std::to_string(row.size));
      for (size_t k = row.entry.find('/'); k != std::string::npos; k = row.entry.find('/', k + 1))
        want.insert(row.entry.substr(0, k) + "\t0");
    }
    const auto got = lines(list.out);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want) << list.out;
    EXPECT_EQ(got.size(), want.size()) << list.out;
  }
}

}  // namespace
