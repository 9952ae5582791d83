// Cabinets and sets in which a record goes on from or into a cabinet that
// no header names, or that its neighbour does not hold as going on,
// through vxmtool list and scan and through vxscan: the record is listed
// and the archive is damaged, so the test file in it is found and the
// archive never reads OK.  The same cabinets and sets as gcab wrote them
// stay sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_test.h"
#include "vxtest/cab_build.h"
#include "vxtest/command.h"

namespace {

using namespace vxmtool_test;
namespace build = vxtest::cabinet;

struct Sample {
  std::string label;
  fs::path path;  // the file the archive is opened from
  bool damaged;
};

// The cases of vxtest/cab_build.h, changed and as gcab wrote them, each in
// a directory of its own below `dir`.
std::vector<Sample> make_samples(const fs::path& dir) {
  std::vector<Sample> v;
  for (bool sound : {false, true}) {
    const fs::path made = dir / (sound ? "sound" : "stray");
    const auto cases = build::neighbour_cases(made, sound);
    for (size_t n = 0; n < cases.size(); ++n) {
      for (const auto& [name, bytes] : cases[n].files)
        spill(made / std::to_string(n) / name, std::string(bytes.begin(), bytes.end()));
      v.push_back({cases[n].label, made / std::to_string(n) / cases[n].files.front().first, !sound});
    }
  }
  return v;
}

// What a scan prints for each sample: the test file found, and for a
// damaged archive an error besides, never OK.
void expect_verdicts(const std::vector<Sample>& samples, const std::string& out) {
  for (const auto& s : samples) {
    SCOPED_TRACE(s.label + (s.damaged ? "" : ", as written"));
    const std::string path = s.path.string();
    EXPECT_TRUE(has_line(out, path + "/eicar.com: EICAR-Test-File FOUND")) << out;
    EXPECT_FALSE(has_line(out, path + ": OK")) << out;
    EXPECT_EQ(out.find(path + ": ERROR ") != std::string::npos, s.damaged) << out;
  }
}

TEST(CabNeighbour, ARecordGoingOnWhereNoCabinetHoldsItsRestIsListedAndDamage) {
  ASSERT_TRUE(have("gcab")) << "gcab is installed by scripts/deps";
  TempDir t;
  const auto samples = make_samples(t.path);
  ASSERT_EQ(samples.size(), 22u) << "gcab failed";
  std::string all;
  for (const auto& s : samples) {
    SCOPED_TRACE(s.label + (s.damaged ? "" : ", as written"));
    const std::string archive = quote(s.path.string());
    all += " " + archive;
    Outcome list = run(tool() + " list " + archive, t.path / "err");
    EXPECT_EQ(list.status, s.damaged ? 1 : 0) << list.err;
    EXPECT_EQ(list.err.find("damaged") != std::string::npos, s.damaged) << list.err;
    const auto listed = lines(list.out);
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                            [](const std::string& l) { return l.rfind("eicar.com\t", 0) == 0; }),
              1)
        << list.out;
  }
  // vxmtool scan and vxscan, each once over all of them: the test files
  // found decide the exit status.
  for (const Outcome& scan : scan_both(VXSCAN, all, t.path / "err")) {
    EXPECT_EQ(scan.status, 1) << scan.out << scan.err;
    expect_verdicts(samples, scan.out);
  }
}

}  // namespace
