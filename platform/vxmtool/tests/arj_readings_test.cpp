// ARJ archives in the copies that a peer still takes an entry from, through
// vxmtool list and scan and through vxscan: an entry whose original size
// disagrees with its stream, an archive cut inside an entry's data, and
// headers laid out otherwise than arj writes them (vxtest/arj_variants.h).
// Each is an error, never OK, and the test file, packed by arj so that the
// files' own bytes do not show it, is found where the entry's stream gives
// it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "read_samples.h"
#include "tool_test.h"
#include "vxtest/arj_variants.h"

namespace {

using namespace vxmtool_test;

struct Sample {
  std::string label;
  fs::path path;
  vxtest::arj::Variant variant;
};

// Archives of methods 1 to 4 that arj makes of a text, the test file and
// another text, in that order, and their variants, as files in `dir`.
std::vector<Sample> samples(const fs::path& dir) {
  std::vector<Sample> v;
  const std::string eicar = packed_test_file();
  spill(dir / "eicar.txt", eicar);
  std::string before, after;
  for (int i = 0; before.size() < 4000; ++i) before += "a word " + std::to_string(i * 7919 % 1000) + "\n";
  for (int i = 0; after.size() < 2500; ++i) after += "another " + std::to_string(i * 104729 % 977) + "\n";
  before.resize(4000);
  after.resize(2500);
  spill(dir / "a.txt", before);
  spill(dir / "z.txt", after);
  for (const int method : {1, 2, 3, 4}) {
    const std::string stem = "m" + std::to_string(method);
    const Outcome made = run("cd " + quote(dir.string()) + " && arj a -m" + std::to_string(method) + " -y " + stem +
                             ".arj a.txt eicar.txt z.txt </dev/null");
    if (made.status != 0) return {};
    const std::string bytes = slurp(dir / (stem + ".arj"));
    if (bytes.find("EICAR-STANDARD") != std::string::npos) return {};  // not packed
    int n = 0;
    for (auto& x : vxtest::arj::variants({bytes.begin(), bytes.end()}, 1, eicar.size())) {
      const fs::path p = dir / (stem + "-" + std::to_string(n++) + ".arj");
      spill(p, std::string(x.bytes.begin(), x.bytes.end()));
      v.push_back({stem + ": " + x.label, p, std::move(x)});
    }
  }
  return v;
}

// list of each sample names the entry in front, the test file's (and the
// one after it unless the test file's data run to the end of the file); exit
// status 1 and the line of the damage where a header is damaged, 0 where
// only the entry's stream is.  vxmtool scan and vxscan, each once over all
// of them: the test file is found in every sample, which has an error line
// of its own and never reads OK.
TEST(ArjReadings, EntriesThatPeersStillTakeAreScanned) {
  ASSERT_TRUE(have("arj")) << "arj is installed by scripts/deps";
  TempDir t;
  const auto all = samples(t.path);
  ASSERT_EQ(all.size(), 44u) << "arj failed or did not pack the test file";
  std::vector<ReadSample> read;
  for (const Sample& s : all) {
    // The entry in front under any name: some variants lay its header out
    // otherwise, and its name is then read from other bytes.
    std::vector<std::string> names{"*", "eicar.txt"};
    if (s.variant.rest) names.push_back("z.txt");
    read.push_back({.what = s.label,
                    .path = s.path,
                    .damaged = true,
                    .names = names,
                    .listed_whole = !s.variant.damaged_as_listed,
                    .test_file = "eicar.txt"});
  }
  expect_tools_agree(read, t.path, VXSCAN);
}

}  // namespace
