// ZIPs that two readers read apart, through vxmtool list and scan and
// through vxscan: files whose local headers and directory disagree list
// both readings and have the test file found in every entry that is read,
// and so do files with an entry that one directory hides;
// archives cut short list every entry in front of the cut; a ZIP behind
// other bytes (a self-extracting program, a text, the last member of a tar)
// is found by its end record once no reader takes the file at its start,
// and an LZH, ARJ or cabinet archive that holds a ZIP as its last member
// stays what it is.  A damaged file is an error, never OK; the test file,
// deflated in the entries so that the files' own bytes do not show it, is
// found wherever it is read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "read_samples.h"
#include "tool_test.h"
#include "vxtest/lzh_build.h"
#include "vxtest/zip_after_archive.h"
#include "vxtest/zip_behind.h"
#include "vxtest/zip_cases.h"
#include "vxtest/zip_cut.h"
#include "vxtest/zip_hidden.h"
#include "vxtest/zip_in_claims.h"
#include "vxtest/zip_layouts.h"
#include "vxtest/zip_overlap.h"

namespace {

using namespace vxmtool_test;

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::string kTestFile = kEicar + std::string(6000, ' ');

using Sample = ReadSample;

// Local headers and a directory that disagree (vxtest/zip_layouts.h), the
// test file in each entry that is read: both readings are listed, an
// undescribed entry whose end cannot be told or whose data run into a
// described entry among them, and the test file is found in every
// position; the same layouts without what disagrees are sound.
TEST(ZipReadings, BothReadingsAreListedAndEveryEntryThatIsReadIsScanned) {
  ASSERT_TRUE(have("zip")) << "zip is installed by scripts/deps";
  TempDir t;
  std::vector<Sample> samples;
  for (const auto& s : vxtest::make_layout_samples(t.path / "made", kTestFile))
    samples.push_back({s.what, s.path, s.damaged, s.names, s.eicar_read});
  ASSERT_EQ(samples.size(), 108u) << "zip failed";
  expect_tools_agree(samples, t.path, VXSCAN);
}

// Entries that a reader of the directory taken alone misses
// (vxtest/zip_hidden.h), the test file in them: a record that gives
// another packed size, size, method or word on encryption than the local
// header, an entry whose bytes cannot lie where its record says, or whose
// data run into the next local header, in front of the test file's,
// another archive appended or in the comment.  Every
// reading is listed, the test file is found in the one that reads it whole,
// and the archive is damaged; the sound archive and one stored in an entry
// of another stay sound.
TEST(ZipReadings, EveryReadingOfAnEntryThatOneDirectoryHidesIsScanned) {
  ASSERT_TRUE(have("zip")) << "zip is installed by scripts/deps";
  ASSERT_TRUE(have("7z")) << "7z is installed by scripts/deps";
  TempDir t;
  std::vector<Sample> samples;
  for (const auto& s : vxtest::make_hidden_samples(t.path / "made", kTestFile))
    samples.push_back({s.what, s.path, s.damaged, s.names, s.eicar_read});
  ASSERT_EQ(samples.size(), 22u) << "zip or 7z failed";
  expect_tools_agree(samples, t.path, VXSCAN);
}

// Archives cut short (vxtest/zip_cut.h), with and without data
// descriptors, bsdtar's stored entries among them: every entry in front of
// the cut is listed and read, the test file is found, and the archive is
// damaged.
TEST(ZipReadings, ACutArchiveHasEveryEntryInFrontOfTheCutScanned) {
  ASSERT_TRUE(have("zip") && have("bsdtar")) << "zip and bsdtar are installed by scripts/deps";
  TempDir t;
  std::vector<Sample> samples;
  for (const auto& s : vxtest::make_cut_samples(t.path / "made", kTestFile))
    samples.push_back({s.what, s.path, true, s.names, true});
  ASSERT_EQ(samples.size(), 15u) << "zip or bsdtar failed";
  expect_tools_agree(samples, t.path, VXSCAN);
}

// A ZIP behind other bytes (vxtest/zip_behind.h): a stub with an archive
// that zip -A adjusted is sound, a text in front of an archive and a tar
// whose last member is one are damaged, and the test file is found in
// each; files that only end like an archive are read as they stand, OK.
// An LZH, an ARJ and a cabinet archive whose stored last member is that
// ZIP are read by their own readers, which take them at their first byte:
// list names the ZIP, the test file is found inside it once, and they are
// sound.
TEST(ZipReadings, AZipBehindOtherBytesIsFoundOnceNoReaderTakesTheStart) {
  ASSERT_TRUE(have("zip") && have("tar") && have("arj") && have("gcab"))
      << "zip, tar, arj and gcab are installed by scripts/deps";
  TempDir t;
  std::vector<Sample> samples;
  const auto behind = vxtest::make_behind_samples(t.path / "made", kTestFile);
  ASSERT_EQ(behind.size(), 6u) << "zip or tar failed";
  for (const auto& s : behind) samples.push_back({s.what, s.path, s.damaged, s.names, s.archive, s.archive});
  expect_tools_agree(samples, t.path, VXSCAN);
  const fs::path made = t.path / "made";
  const std::string inner = slurp(made / "inner.zip");
  const auto lzh = vxtest::lzh::archive({vxtest::lzh::stored_entry(1, "inner.zip", inner)});
  spill(made / "inner.lzh", std::string(lzh.begin(), lzh.end()));
  std::string said;
  ASSERT_EQ(
      run("cd " + quote(made.string()) + " && arj a -m0 -y inner.arj inner.zip && gcab -c inner.cab inner.zip", &said),
      0)
      << said;
  const std::string list_line = "inner.zip\t" + std::to_string(inner.size()) + "\n";
  for (const char* holder : {"inner.lzh", "inner.arj", "inner.cab"}) {
    SCOPED_TRACE(holder);
    const std::string file = (made / holder).string();
    const Outcome list = run(tool() + " list " + quote(file), t.path / "err");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, list_line);
    for (const Outcome& scan : scan_both(VXSCAN, " " + quote(file), t.path / "err")) {
      EXPECT_EQ(scan.status, 1) << scan.out;
      EXPECT_TRUE(has_line(scan.out, file + "/inner.zip/eicar.com: EICAR-Test-File FOUND")) << scan.out;
      size_t found = 0, errors = 0;
      for (const std::string& l : lines(scan.out)) {
        found += l.find(" FOUND") != std::string::npos;
        errors += l.find(": ERROR") != std::string::npos;
      }
      EXPECT_EQ(found, 1u) << scan.out;
      EXPECT_EQ(errors, 0u) << scan.out;
    }
  }
}

// A ZIP behind a cabinet, an ARJ or an LZH archive that its own reader
// takes at the first byte (vxtest/zip_after_archive.h), with or without a
// text between, its offsets as zip -A made them or not, a cabinet whose
// declared size covers it: both archives are listed and read, the test file
// in the ZIP is found, and the file is damaged.  So is a ZIP behind a start
// that a reader takes and cannot open, or that only looks like a cabinet;
// a text that starts like one is read as it stands, OK.  Those archives
// followed by a text without a ZIP, and a cabinet of another version cut
// short, read as they did.
TEST(ZipReadings, AZipBehindAnArchiveThatAnotherReaderTakesIsReadToo) {
  ASSERT_TRUE(have("zip") && have("gcab") && have("arj") && have("jlha"))
      << "zip, gcab, arj and jlha are installed by scripts/deps";
  TempDir t;
  std::vector<Sample> samples;
  const auto made = vxtest::make_after_archive_samples(t.path / "made", kTestFile);
  ASSERT_EQ(made.size(), 18u) << "a writer failed";
  for (const auto& s : made) samples.push_back({s.what, s.path, s.damaged, s.names, s.found, s.archive});
  expect_tools_agree(samples, t.path, VXSCAN);
}

// A ZIP where an LZH, ARJ or cabinet archive in front claims bytes
// (vxtest/zip_in_claims.h) is read wherever those bytes are no member's
// content: behind an archive whose stored member is a ZIP, inside the
// packed bytes that a compressed entry claims past its stream, behind an
// archive cut short.  Each such file is damaged and the test file is found
// in the ZIP, and in a member that is an infected ZIP too, each exactly
// once; such a member and nothing behind reads as before, once and sound,
// and so do archives of several files of every method of the writers.
TEST(ZipReadings, AZipOutsideTheMembersContentOfTheArchiveInFrontIsRead) {
  ASSERT_TRUE(have("zip") && have("gcab") && have("arj") && have("jlha"))
      << "zip, gcab, arj and jlha are installed by scripts/deps";
  TempDir t;
  std::vector<Sample> samples;
  const auto made = vxtest::make_claim_samples(t.path / "made", kTestFile);
  ASSERT_EQ(made.size(), 28u) << "a writer failed";
  for (const auto& s : made) {
    samples.push_back({s.what, s.path, s.damaged, s.names, true});
    samples.back().test_file = s.found.front();
    samples.back().detections = s.found.size();
  }
  expect_tools_agree(samples, t.path, VXSCAN);
}

// A file that holds two archives is damaged: a rebuild, which would write
// the first alone, is refused and writes nothing.
TEST(ZipReadings, AFileThatHoldsTwoArchivesIsNotRebuilt) {
  ASSERT_TRUE(have("zip") && have("gcab") && have("arj") && have("jlha"))
      << "zip, gcab, arj and jlha are installed by scripts/deps";
  TempDir t;
  ASSERT_FALSE(vxtest::make_after_archive_samples(t.path / "made", kTestFile).empty()) << "a writer failed";
  for (const char* file : {"cab-zip.bin", "arj-text-zip.bin", "lzh-adjusted.bin"}) {
    SCOPED_TRACE(file);
    const fs::path out = t.path / "out.bin";
    const Outcome r = run(
        tool() + " rebuild " + quote((t.path / "made" / file).string()) + " " + quote(out.string()) + " --delete b.txt",
        t.path / "err");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the archive is damaged; not rebuilt"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

// The cases of the reader's table that the samples above do not hold
// (vxtest/zip_cases.h), each a file made here: every entry whose bytes can
// be decoded is scanned, damaged where its sources disagree; an entry no
// record describes ends at the directory; a walk of the directory gone
// astray is read from its local headers; an entry of its own in a program
// in front of an archive is read, the signatures in a program's text are
// not; a record whose local header's lengths disagree leaves the headers
// behind that header's 30 bytes read; a ZIP stored in an entry is sound,
// its test file found once, through the inner archive.
TEST(ZipReadings, EveryCaseOfTheTableIsReadAsItsPrincipleSays) {
  ASSERT_TRUE(have("zip")) << "zip is installed by scripts/deps";
  ASSERT_TRUE(have("7z")) << "7z is installed by scripts/deps";
  TempDir t;
  std::vector<Sample> samples;
  for (const auto& s : vxtest::make_case_samples(t.path / "made", kTestFile))
    samples.push_back({s.what, s.path, s.damaged, s.names, s.found, true, s.listed_whole});
  ASSERT_EQ(samples.size(), 13u) << "zip or 7z failed";
  const Sample stored_inside = samples.back();
  samples.pop_back();
  expect_tools_agree(samples, t.path, VXSCAN);
  const std::string file = stored_inside.path.string();
  const Outcome list = run(tool() + " list " + quote(file), t.path / "err");
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(names_listed(list.out), stored_inside.names) << list.out;
  for (const Outcome& scan : scan_both(VXSCAN, " " + quote(file), t.path / "err")) {
    EXPECT_EQ(scan.status, 1) << scan.out;
    size_t found = 0;
    for (const std::string& l : lines(scan.out)) found += l.find(" FOUND") != std::string::npos;
    EXPECT_EQ(found, 1u) << scan.out;
    EXPECT_TRUE(has_line(scan.out, file + "/two.zip/eicar.com: EICAR-Test-File FOUND")) << scan.out;
    EXPECT_EQ(scan.out.find("ERROR"), std::string::npos) << scan.out;
  }
}

// Stored entries 200 bytes apart, one to six, each record agreeing with
// its local header, each claiming the packed bytes up to the directory
// (over every entry behind it) with a CRC that does not hold, in front of
// the test file and text deflated as "ebig.com": none of them reads whole
// over the headers in its bytes, so each is read up to the next one,
// damaged, and the test file is found behind them however many there are
// (from the third on the scan's work cannot check them all, and an entry
// not checked keeps no bytes either).
TEST(ZipReadings, StoredEntriesOverTheTestFileThatDoNotReadWholeLeaveItRead) {
  ASSERT_TRUE(have("zip")) << "zip is installed by scripts/deps";
  TempDir t;
  std::string content = kEicar + "\n";
  uint64_t x = 1;
  for (int i = 0; i < 12000; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    content += "line " + std::to_string(i) + " " + std::to_string(x >> 20) + "\n";
  }
  const fs::path made = t.path / "made";
  spill(made / "ebig.com", content);
  const vxtest::ZipPiece last = vxtest::zip_piece(vxtest::zip_made(made, "ebig", "-9", "ebig.com"));
  ASSERT_FALSE(last.local.empty()) << "zip failed";
  std::vector<Sample> samples;
  for (size_t n = 1; n <= 6; ++n) {
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) names.push_back("s" + std::to_string(i));
    names.push_back("ebig.com");
    Sample s{std::to_string(n) + " stored entries over the test file",
             made / ("over-" + std::to_string(n) + ".zip"),
             true,
             names,
             true,
             true,
             false,
             "ebig.com"};
    spill(s.path, vxtest::overlapping_stored(n, last));
    samples.push_back(s);
  }
  expect_tools_agree(samples, t.path, VXSCAN);
}

// A deflated local header that no record describes, whose packed data run
// three bytes into the local header of the test file's entry, whose record
// points 25 bytes past it (two ZIPs spliced): its stream runs on to that
// header but does not read whole (its last bytes are the header's), so it
// ends there, damaged, and the header is read, beside the record's reading
// of nothing.  (Its bytes were kept over the header, and the test file was
// never read, where the build before the last found it.)
TEST(ZipReadings, AnUndescribedEntryOverAHeaderKeepsItsBytesOnlyWhereItReadsWhole) {
  ASSERT_TRUE(have("zip")) << "zip is installed by scripts/deps";
  TempDir t;
  const fs::path made = t.path / "made";
  std::string text;
  for (int i = 0; text.size() < 4000; ++i) text += "line " + std::to_string(i * 7919 % 1013) + " of a text\n";
  spill(made / "a.txt", text);
  spill(made / "eicar.com", vxmtool_test::packed_test_file());
  const vxtest::ZipPiece front = vxtest::zip_piece(vxtest::zip_made(made, "front", "-9", "a.txt"));
  const vxtest::ZipPiece last = vxtest::zip_piece(vxtest::zip_made(made, "last", "-9", "eicar.com"));
  ASSERT_FALSE(front.local.empty() || last.local.empty()) << "zip failed";
  Sample s{"an undescribed entry three bytes over the test file's header", made / "over.zip", true,
           {"a.txt", "eicar.com", "eicar.com"}};
  spill(s.path, vxtest::undescribed_over(front, last, 3, 25));
  expect_tools_agree({s}, t.path, VXSCAN);
}

}  // namespace
