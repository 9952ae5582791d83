// ARJ archives of one volume whose test file's entry is marked as a part of
// an entry split over volumes (vxtest/arj_continued.h), and the first
// volume of a set without the volume after it, through vxmtool list and
// scan and through vxscan: the part there is is read, the test file found
// in it, and the archive is damaged; with its next volume present the set
// reads whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "read_samples.h"
#include "tool_test.h"
#include "vxtest/arj_continued.h"

namespace {

using namespace vxmtool_test;

// Runs arj in `dir` (made first); false when it fails.
bool arj(const fs::path& dir, const std::string& args) {
  fs::create_directories(dir);
  return run("cd " + quote(dir.string()) + " && arj a " + args + " </dev/null").status == 0;
}

// The test file packed by methods 1 and 4, first, in the middle and last of
// an archive of one volume, its entry marked in every way that
// continued_copies gives: each lists every entry, is damaged, and has the
// test file found.
TEST(ArjContinued, APartWithoutItsOtherPartsIsReadDamaged) {
  ASSERT_TRUE(have("arj")) << "arj is installed by scripts/deps";
  TempDir t;
  spill(t.path / "src" / "eicar.com", packed_test_file());
  std::string text;
  for (int i = 0; text.size() < 2500; ++i) text += "another " + std::to_string(i * 104729 % 977) + "\n";
  spill(t.path / "src" / "a.txt", text);
  spill(t.path / "src" / "z.txt", text);
  struct Layout {
    const char* name;
    std::vector<std::string> order;
  };
  const Layout layouts[] = {{"first", {"eicar.com", "z.txt"}},
                            {"middle", {"a.txt", "eicar.com", "z.txt"}},
                            {"last", {"a.txt", "eicar.com"}}};
  std::vector<ReadSample> samples;
  for (const char* method : {"1", "4"}) {
    for (const Layout& l : layouts) {
      const std::string stem = std::string(l.name) + "-m" + method;
      std::string names;
      size_t target = 0;
      for (size_t i = 0; i < l.order.size(); ++i) {
        names += " " + l.order[i];
        if (l.order[i] == "eicar.com") target = i;
      }
      ASSERT_TRUE(arj(t.path / "src", std::string("-m") + method + " -y " + stem + ".arj" + names));
      const std::string made = slurp(t.path / "src" / (stem + ".arj"));
      ASSERT_EQ(made.find("EICAR-STANDARD"), std::string::npos) << "not packed";
      int n = 0;
      for (const auto& c : vxtest::arj::continued_copies({made.begin(), made.end()}, target)) {
        const fs::path p = t.path / (stem + "-" + std::to_string(n++) + ".arj");
        spill(p, std::string(c.bytes.begin(), c.bytes.end()));
        samples.push_back({stem + ": " + c.label, p, true, l.order});
      }
    }
  }
  ASSERT_EQ(samples.size(), 24u);
  expect_tools_agree(samples, t.path, VXSCAN);
}

// A set that arj splits inside the test file's entry: with its next volume
// present it reads whole and sound, as it did; its first volume alone
// lists the entry, which gives its first part, where the test file is
// found, and is damaged.
TEST(ArjContinued, TheFirstVolumeAloneGivesThePartItHolds) {
  ASSERT_TRUE(have("arj")) << "arj is installed by scripts/deps";
  TempDir t;
  std::string big = packed_test_file();
  for (uint32_t x = 1; big.size() < 45000;) big += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  spill(t.path / "set" / "eicar.com", big);
  ASSERT_TRUE(arj(t.path / "set", "-m1 -v30k -y set.arj eicar.com"));
  ASSERT_TRUE(fs::exists(t.path / "set" / "set.a01"));
  ASSERT_EQ(slurp(t.path / "set" / "set.arj").find("EICAR-STANDARD"), std::string::npos) << "not packed";
  fs::create_directories(t.path / "alone");
  fs::copy_file(t.path / "set" / "set.arj", t.path / "alone" / "set.arj");
  expect_tools_agree({{"the whole set", t.path / "set" / "set.arj", false, {"eicar.com"}},
                      {"the first volume alone", t.path / "alone" / "set.arj", true, {"eicar.com"}}},
                     t.path, VXSCAN);
}

}  // namespace
