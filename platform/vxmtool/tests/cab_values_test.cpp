// gcab's MSZIP cabinet of the test file with one header field changed,
// through vxmtool list and scan and through vxscan.  A value that no cabinet
// may hold (a folder of a compression type the format does not have: a
// method other than stored, MSZIP, Quantum and LZX, a Quantum window
// outside 2^10 to 2^21 bytes, an LZX window outside 2^15 to 2^21; a file
// record whose folder index names no folder) is damage: the cabinet is
// damaged from its headers on, its entry listed and not read, and the scans
// say "corrupted", never "processing error", which is for a scanner that
// failed.  A type that the format allows is no damage of the headers: the
// folder's data decide, and they never make a processing error either.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "read_samples.h"
#include "tool_test.h"
#include "vxtest/cab_build.h"
#include "vxtest/files.h"

namespace {

using namespace vxmtool_test;
namespace build = vxtest::cabinet;

enum class Field { kFolderType, kRecordFolder };

enum class Reading {
  kDamaged,  // by its headers: the entry is not read
  kSound,    // the test file is found
  kByData,   // what the data give decoded by this method
};

struct Change {
  Field field;
  uint16_t value;
  Reading reading;
};

// The folder's compression type (bits 0-3 the method, 8-12 the window bits)
// and the record's folder index, as the rows change them.
constexpr Change kChanges[] = {
    // Quantum (2), windows 0, 2, 9, 22 and 31; LZX (3), windows 0, 1
    // (0x2103: bit 13 is no window bit), 7, 14, 22, 25 and 31.
    {Field::kFolderType, 0x0002, Reading::kDamaged},
    {Field::kFolderType, 0x0202, Reading::kDamaged},
    {Field::kFolderType, 0x0902, Reading::kDamaged},
    {Field::kFolderType, 0x1602, Reading::kDamaged},
    {Field::kFolderType, 0x1F02, Reading::kDamaged},
    {Field::kFolderType, 0x0003, Reading::kDamaged},
    {Field::kFolderType, 0x2103, Reading::kDamaged},
    {Field::kFolderType, 0x0703, Reading::kDamaged},
    {Field::kFolderType, 0x0E03, Reading::kDamaged},
    {Field::kFolderType, 0x1603, Reading::kDamaged},
    {Field::kFolderType, 0x1903, Reading::kDamaged},
    {Field::kFolderType, 0x1F03, Reading::kDamaged},
    // Methods that do not exist.
    {Field::kFolderType, 0x0004, Reading::kDamaged},
    {Field::kFolderType, 0x0F04, Reading::kDamaged},
    {Field::kFolderType, 0x000F, Reading::kDamaged},
    {Field::kFolderType, 0xFFFF, Reading::kDamaged},
    // A folder past the count, and the indexes below those that go on
    // across cabinets.
    {Field::kRecordFolder, 0x0001, Reading::kDamaged},
    {Field::kRecordFolder, 0xFFF1, Reading::kDamaged},
    {Field::kRecordFolder, 0xFFFC, Reading::kDamaged},
    // The windows at the ends of the ranges, stored, and MSZIP with window
    // bits, which no archiver looks at.
    {Field::kFolderType, 0x0A02, Reading::kByData},
    {Field::kFolderType, 0x1502, Reading::kByData},
    {Field::kFolderType, 0x0F03, Reading::kByData},
    {Field::kFolderType, 0x1503, Reading::kByData},
    {Field::kFolderType, 0x0000, Reading::kByData},
    {Field::kFolderType, 0x0F01, Reading::kSound},
};

std::string hex(uint16_t v) {
  char s[8];
  std::snprintf(s, sizeof s, "%04X", v);
  return s;
}

TEST(CabValues, AHeaderValueThatNoCabinetHoldsIsDamageAndNeverAProcessingError) {
  ASSERT_TRUE(have("gcab")) << "gcab is installed by scripts/deps";
  TempDir t;
  build::Layout l;
  ASSERT_TRUE(build::gcab_mszip(t.path, {{"eicar.com", build::eicar()}}, &l) && l.folders.size() == 1 &&
              l.records.size() == 1)
      << "gcab failed";
  std::vector<ReadSample> headers_decide;
  std::vector<ReadSample> data_decide;
  for (const Change& c : kChanges) {
    build::Layout changed = l;
    (c.field == Field::kFolderType ? changed.folders[0].type : changed.records[0].folder) = c.value;
    const std::string label = (c.field == Field::kFolderType ? "type-" : "folder-") + hex(c.value);
    const std::vector<uint8_t> bytes = build::write_layout(changed);
    const fs::path p = t.path / (label + ".cab");
    spill(p, std::string(bytes.begin(), bytes.end()));
    const ReadSample s{label, p, c.reading == Reading::kDamaged, {"eicar.com"}, c.reading == Reading::kSound};
    (c.reading == Reading::kByData ? data_decide : headers_decide).push_back(s);
  }
  expect_tools_agree(headers_decide, t.path, VXSCAN);
  std::string all;
  for (const ReadSample& s : data_decide) {
    SCOPED_TRACE(s.what);
    all += " " + quote(s.path.string());
    const Outcome list = run(tool() + " list " + quote(s.path.string()), t.path / "err");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
    EXPECT_EQ(names_listed(list.out), s.names) << list.out;
  }
  for (const Outcome& scan : scan_both(VXSCAN, all, t.path / "err"))
    EXPECT_EQ(scan.out.find("processing error"), std::string::npos) << scan.out;
}

}  // namespace
