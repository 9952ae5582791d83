// Cabinets and sets in which a record goes on from or into a cabinet that
// no header names, or that its neighbour does not hold as going on,
// through vxmtool list and scan and through vxscan: the record is listed
// and the archive is damaged, so the test file in it is found and the
// archive never reads OK.  The same cabinets and sets as gcab wrote them
// stay sound.  So are gcab's cabinets of another format version and those
// whose MSZIP block declares another size than its stream gives: the test
// file found, the cabinet damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_test.h"
#include "vx/cab_format.h"
#include "vxtest/cab_build.h"
#include "vxtest/files.h"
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

// vxmtool list of the archive at `path`, whose quoted path is added to
// `all`, the arguments of the scans that follow.
Outcome list_adding(const fs::path& path, const fs::path& err, std::string* all) {
  const std::string archive = quote(path.string());
  *all += " " + archive;
  return run(tool() + " list " + archive, err);
}

// vxmtool scan and vxscan, each once over `all`: the test files found
// decide the exit status, and each sample reads as expect_verdicts says.
void expect_scans(const std::vector<Sample>& samples, const std::string& all, const fs::path& err) {
  for (const Outcome& scan : scan_both(VXSCAN, all, err)) {
    EXPECT_EQ(scan.status, 1) << scan.out << scan.err;
    expect_verdicts(samples, scan.out);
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
    Outcome list = list_adding(s.path, t.path / "err", &all);
    EXPECT_EQ(list.status, s.damaged ? 1 : 0) << list.err;
    EXPECT_EQ(list.err.find("damaged") != std::string::npos, s.damaged) << list.err;
    const auto listed = lines(list.out);
    EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                            [](const std::string& l) { return l.rfind("eicar.com\t", 0) == 0; }),
              1)
        << list.out;
  }
  expect_scans(samples, all, t.path / "err");
}

// gcab's MSZIP cabinet of a text and the test file (one block) changed,
// each in `dir`: its format version (which archivers do not look at), and
// its block's declared size, doubled or below what the block's stream gives
// (the block's checksum mended; archivers decode the block by its stream).
// `list` tells the damage of the version, which the headers show; that of
// the block only shows as it is decoded.
struct Variant {
  std::string label;
  fs::path path;
  bool listed_damaged;
};

std::vector<Variant> make_variants(const fs::path& dir) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of a clean text\n";
  build::Layout l;
  if (!build::gcab_mszip(dir, {{"a.txt", text}, {"eicar.com", build::eicar()}}, &l) || l.folders.size() != 1 ||
      l.folders[0].blocks.size() != 1)
    return {};
  std::vector<Variant> v;
  auto add = [&](const std::string& label, const std::vector<uint8_t>& bytes, bool listed_damaged) {
    const fs::path p = dir / (label + ".cab");
    spill(p, std::string(bytes.begin(), bytes.end()));
    v.push_back({label, p, listed_damaged});
  };
  for (uint16_t version : {0x0102, 0x0104, 0x0203, 0x0000}) {
    std::vector<uint8_t> bytes = build::write_layout(l);
    vx::store_le16(bytes.data() + 24, version);
    add("version-" + std::to_string(version >> 8) + "." + std::to_string(version & 0xFF), bytes, true);
  }
  const uint16_t size = l.folders[0].blocks[0].unpacked;
  for (const auto& [label, declared] : {std::pair<std::string, uint16_t>{"block-size-doubled", size * 2},
                                        std::pair<std::string, uint16_t>{"block-size-below-its-stream", size / 3}}) {
    build::Layout changed = l;
    build::Block& b = changed.folders[0].blocks[0];
    b.unpacked = declared;
    b.checksum = vx::cab::block_checksum(b.packed.data(), static_cast<uint16_t>(b.packed.size()), declared);
    add(label, build::write_layout(changed), false);
  }
  return v;
}

TEST(CabDamage, AnotherVersionOrAnMszipBlockOfAnotherSizeIsReadDamagedWithTheTestFileFound) {
  ASSERT_TRUE(have("gcab")) << "gcab is installed by scripts/deps";
  TempDir t;
  const auto variants = make_variants(t.path);
  ASSERT_EQ(variants.size(), 6u) << "gcab failed";
  std::string all;
  std::vector<Sample> samples;
  for (const auto& s : variants) {
    SCOPED_TRACE(s.label);
    samples.push_back({s.label, s.path, true});
    Outcome list = list_adding(s.path, t.path / "err", &all);
    EXPECT_EQ(list.status, s.listed_damaged ? 1 : 0) << list.err;
    EXPECT_EQ(list.err, s.listed_damaged ? "vxmtool: " + s.path.string() + ": the archive is damaged\n" : "");
    const auto listed = lines(list.out);
    ASSERT_EQ(listed.size(), 2u) << list.out;
    EXPECT_EQ(listed[0].rfind("a.txt\t", 0), 0u) << list.out;
    EXPECT_EQ(listed[1], "eicar.com\t68") << list.out;
  }
  expect_scans(samples, all, t.path / "err");
}

}  // namespace
