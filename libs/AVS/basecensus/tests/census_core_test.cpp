/*
 * Checks the census reader layer by layer: header fields, list splitting and name checks, the
 * table walk, and then whole directories. The lower layers run over bytes in memory through a
 * reader that counts its calls, so the tests can pin how often the walk reads as well as what it
 * returns. The directory tests write real files with the bases tool and compare count, date and
 * number of bases. The last one replaces a file with a FIFO, directory or device and uses a second
 * thread to notice an open that blocks.
 */
#include "census_core.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "vxbases/bases.h"
#include "vxtest/nonregular_files.h"
#include "vxtest/support.h"

namespace fs = std::filesystem;
using namespace basecensus;

namespace {

using vxtest::TempDir;
using vxtest::WriteFile;

// A reader over a byte vector that counts its calls.
struct MemFile {
  std::vector<uint8_t> bytes;
  int reads = 0;
  // The returned function keeps a pointer to this object, so the MemFile must stay in place for as
  // long as the reader is used. Changes to bytes made before a read are seen by it.
  ReadAt reader() {
    return [this](uint64_t off, void* buf, uint32_t size, uint32_t* done) -> int32_t {
      ++reads;
      *done = 0;
      // A read at or past the end succeeds with zero bytes. The code under test therefore meets it
      // as a short read and not as a failed one, and the two have different results.
      if (off >= bytes.size()) return 0;
      // Clips the read to what is left: 36 bytes asked for with 26 remaining gives 26.
      const size_t n = std::min<uint64_t>(size, bytes.size() - off);
      std::memcpy(buf, bytes.data() + off, n);
      *done = static_cast<uint32_t>(n);
      return 0;
    };
  }
};

}  // namespace

TEST(CensusHeader, ReadsTheFixedFieldsLittleEndian) {
  // The filler is not zero, so a field read from a wrong offset gives a visibly wrong value
  // instead of a plausible 0.
  std::vector<uint8_t> h(kHeaderSize, 0xEE);
  const uint8_t fields[] = {
      0x10, 0x20, 0x30, 0x40,              // 144 table offset
      0x02, 0x01, 0x00, 0x00,              // 148 entries = 258
      0xEA, 0x07,                          // 152 year 2026
      0x0C, 0x00,                          // 154 month 12
      0x01, 0x00,                          // 156 weekday (not used)
      0x0E, 0x00,                          // 158 day 14
      0x17, 0x00, 0x3B, 0x00, 0x3A, 0x00,  // 23:59:58
      0xE7, 0x03,                          // 999 ms
  };
  // The fields start at byte 144 and leave filler on both sides of them.
  std::copy(std::begin(fields), std::end(fields), h.begin() + 144);
  Header out;
  ASSERT_EQ(ParseHeader(h.data(), h.size(), out), kOk);
  EXPECT_EQ(out.table_offset, 0x40302010u);
  EXPECT_EQ(out.entry_count, 258u);
  EXPECT_EQ(out.date, (Date{2026, 12, 14, 23, 59, 58, 999}));
  // One byte less than a full header is refused, although every parsed field would still lie
  // inside the buffer.
  EXPECT_EQ(ParseHeader(h.data(), kHeaderSize - 1, out), kFormatError);
}

// A semicolon marks a comment only as the first character of a line, so "x;y" is a name and ";z"
// is not. Spaces are part of the name, which also means that a line with a space before the
// semicolon would count as a name.
TEST(CensusList, SplitsAtRunsOfLineBreaksAndDropsComments) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"a.avc\r\n;comment\r\n\r\nb.avc\r\n", {"a.avc", "b.avc"}},
      {"a.avc\nb.avc", {"a.avc", "b.avc"}},  // last line without a break
      {"\r\r\n\n a.avc \r", {" a.avc "}},    // no trimming
      {";only a comment", {}},
      {"", {}},
      {"x;y\n;z", {"x;y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ListNames(c.text), c.names) << c.text;
}

// Two dots are refused only as a whole path component, so "..daily" and "a..b/c" pass. Even
// "sub/..", which would end up at the directory itself, is refused. The NUL case passes its length
// explicitly, since a plain literal would end at "a".
TEST(CensusList, NamesMustStayInsideTheDirectory) {
  const std::pair<std::string, bool> cases[] = {
      {"daily.avc", true},
      {"sub/daily.avc", true},
      {"..daily", true},
      {"a..b/c", true},
      {"/etc/passwd", false},
      {"../x.avc", false},
      {"sub/../../x", false},
      {"..", false},
      {"sub/..", false},
      {"", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(IsSafeBaseName(name), ok) << name;
  EXPECT_EQ(JoinPath("/b", "x"), "/b/x");
  EXPECT_EQ(JoinPath("/b/", "x"), "/b/x");
  EXPECT_EQ(JoinPath("", "x"), "x");
}

TEST(CensusTable, StopsAtTheFirstEntryOfAnotherTypeWithoutRereading) {
  vxbases::Base b;
  b.date = {2026, 1, 2};
  b.table = {{0, 5}, {0, 7}, {3, 100}, {0, 1000}};
  // The header claims a million entries: the walk must not read the type-3
  // entry over and over.
  MemFile f{vxbases::EncodeBase(b)};
  // Bytes 148 to 150 become 40 42 0F, which together with the zero top byte read as 0x000F4240, or
  // 1,000,000 entries.
  f.bytes[148] = 0x40;
  f.bytes[149] = 0x42;
  f.bytes[150] = 0x0F;
  Header h;
  // Starts at a value other than 0 to show that the walk sets the count and does not add to what
  // was there.
  uint32_t count = 99;
  ASSERT_EQ(ReadBase(f.reader(), h, count), kOk);
  // 5 + 7 = 12. The type 0 entry with 1000 records comes after the type 3 entry and is not
  // reached.
  EXPECT_EQ(count, 12u);
  // One read for the header and three for entries: the two that count and the one whose type ends
  // the walk.
  EXPECT_EQ(f.reads, 1 + 3);
}

// A table that ends too early is a format error, while a read that itself fails keeps the partial
// sum and reports success. Each block damages its own copy of the same encoded base.
TEST(CensusTable, TruncatedOrFailingTables) {
  vxbases::Base b;
  b.date = {2026, 1, 2};
  b.table = {{0, 5}, {0, 7}};
  const std::vector<uint8_t> full = vxbases::EncodeBase(b);
  Header h;
  uint32_t count = 0;
  {  // cut inside the second entry
    // The second entry keeps 26 of its 36 bytes.
    MemFile f{std::vector<uint8_t>(full.begin(), full.end() - 10)};
    EXPECT_EQ(ReadBase(f.reader(), h, count), kFormatError);
  }
  {  // table offset past the end
    MemFile f{full};
    // Byte 147 is the top byte of the little-endian table offset, so the table now seems to start
    // beyond 0x7F000000. The reader answers with zero bytes, which is a short entry.
    f.bytes[147] = 0x7F;
    EXPECT_EQ(ReadBase(f.reader(), h, count), kFormatError);
  }
  {  // header cut short
    MemFile f{std::vector<uint8_t>(full.begin(), full.begin() + 150)};
    EXPECT_EQ(ReadBase(f.reader(), h, count), kFormatError);
  }
  {  // a failing read of the second entry keeps the first one's count
    int calls = 0;
    MemFile f{full};
    ReadAt inner = f.reader();
    ReadAt failing = [&](uint64_t off, void* buf, uint32_t size, uint32_t* done) -> int32_t {
      // The first call reads the header and the second reads the first entry, so the third is the
      // second entry.
      if (++calls == 3) return static_cast<int32_t>(0x80000040u);
      return inner(off, buf, size, done);
    };
    EXPECT_EQ(ReadBase(failing, h, count), kOk);
    EXPECT_EQ(count, 5u);
  }
  {  // counts saturate instead of wrapping
    vxbases::Base big;
    big.date = {2026, 1, 2};
    // The true sum is 0x1000000F0, which would wrap to 0xF0 in 32 bits.
    big.table = {{0, 0xFFFFFFF0u}, {0, 0x100}};
    MemFile f{vxbases::EncodeBase(big)};
    ASSERT_EQ(ReadBase(f.reader(), h, count), kOk);
    EXPECT_EQ(count, 0xFFFFFFFFu);
  }
}

// The edge cases of a whole bases directory, written by the bases tool.
TEST(CensusDirectory, TableOfDescriptions) {
  // The expected count and the number of bases are separate because a base can be read
  // successfully and still add no records, as in the case whose table starts with type 1. A
  // missing base lowers the number of bases.
  struct Case {
    const char* name;
    const char* description;
    int32_t rc;
    uint32_t count;
    Date date;
    uint32_t bases;
  } cases[] = {
      {"two bases, comment and empty line, CRLF",
       "eol crlf\nbase a.avc\ndate 2026-03-01\nrecords 10\nlist-comment c\nlist-blank\n"
       "base b.avc\ndate 2026-02-01\nrecords 32\n",
       0,
       42,
       {2026, 3, 1},
       2},
      {"last line without a break",
       "no-final-eol\nbase a.avc\ndate 2026-03-01\nrecords 1\nbase b.avc\ndate 2026-03-02 10:11:12.013\nrecords 2\n",
       0,
       3,
       {2026, 3, 2, 10, 11, 12, 13},
       2},
      {"later date wins, whichever comes first",
       "base a.avc\ndate 2025-12-31 23:59:59\nrecords 1\nbase b.avc\ndate 2026-01-01\nrecords 1\n"
       "base c.avc\ndate 2025-06-01\nrecords 1\n",
       0,
       3,
       {2026, 1, 1},
       3},
      {"first type other than 0 counts nothing",
       "base a.avc\ndate 2026-01-01\nentry 1 500\nrecords 7\nbase b.avc\ndate 2026-01-01\nrecords 4\n",
       0,
       4,
       {2026, 1, 1},
       2},
      {"a missing base leaves the others",
       "base a.avc\ndate 2026-01-05\nrecords 9\nmissing gone.avc\n",
       0,
       9,
       {2026, 1, 5},
       1},
      {"detections count when no records line",
       "base a.avc\ndate 2026-01-05\ndetect T.A 4142\ndetect T.B 4344\n",
       0,
       2,
       {2026, 1, 5},
       1},
      {"bases in a subdirectory", "base sub/a.avc\ndate 2026-01-05\nrecords 3\n", 0, 3, {2026, 1, 5}, 1},
      {"empty list", "list-comment nothing here\n", 0, 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    vxbases::WriteBases(vxbases::ParseDescription(c.description), dir.path());
    for (const std::string& d : {dir.path(), dir.path() + "/"}) {
      // A new census for each spelling of the directory, so nothing carries over from the previous
      // read.
      Census census;
      EXPECT_EQ(CensusDirectory(d, census), c.rc);
      EXPECT_EQ(census.count, c.count);
      EXPECT_EQ(census.date, c.date);
      EXPECT_EQ(census.bases, c.bases);
    }
  }
}

TEST(CensusDirectory, EqualDatesKeepTheFirstAndUnsafeNamesAreSkipped) {
  TempDir dir;
  const fs::path inner = fs::path(dir.path()) / "bases";
  vxbases::WriteBases(vxbases::ParseDescription("base a.avc\ndate 2026-01-01 10:00\nrecords 2\n"), inner.string());
  // A base outside the bases directory, named through "..", an absolute path
  // and a path that climbs out of a subdirectory: none is read.
  vxbases::WriteBases(vxbases::ParseDescription("base outside.avc\ndate 2030-01-01\nrecords 1000\n"), dir.path());
  // Replaces the list written by the tool. The first name is the only one that stays inside; the
  // other three must be refused and counted as skipped.
  WriteFile(inner / "qbr_x.set", "a.avc\n../outside.avc\n" + dir.path() + "/outside.avc\nsub/../../outside.avc\n");
  Census census;
  ASSERT_EQ(CensusDirectory(inner.string(), census), 0);
  EXPECT_EQ(census.count, 2u);
  EXPECT_EQ(census.date, (Date{2026, 1, 1, 10}));
  EXPECT_EQ(census.skipped, 3u);

  std::map<std::string, Date> dates{{"/d/x", {2026, 1, 1, 0, 0, 0, 1}}, {"/d/y", {2026, 1, 1, 0, 0, 0, 1}}};
  std::vector<std::string> seen;
  // With a callback in place of the file system, the paths handed to it and their order can be
  // checked directly. Both dates are equal down to the millisecond, and the second base still adds
  // its record and is counted.
  Census c = CensusList("/d", "x\ny\n", [&](const std::string& p, uint32_t& n, Date& d) {
    seen.push_back(p);
    n = 1;
    d = dates[p];
    return 0;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"/d/x", "/d/y"}));
  EXPECT_EQ(c.count, 2u);
  EXPECT_EQ(c.bases, 2u);
}

TEST(CensusDirectory, MissingListAndBadBaseDates) {
  TempDir dir;
  Census census;
  // The directory is still empty, so there is no list file to read.
  EXPECT_LT(CensusDirectory(dir.path(), census), 0);
  vxbases::Description d = vxbases::ParseDescription("base a.avc\ndate 2026-01-01\nrecords 2\n");
  vxbases::WriteBases(d, dir.path());
  // A header date that is no calendar date makes that base fail.
  std::vector<uint8_t> bytes = vxbases::EncodeBase(d.bases[0]);
  // Sets the low byte of the month to 13.
  bytes[154] = 13;
  WriteFile(fs::path(dir.path()) / "a.avc", std::string(bytes.begin(), bytes.end()));
  // The result speaks for the list file alone, so it is 0 even though the only base in it fails.
  ASSERT_EQ(CensusDirectory(dir.path(), census), 0);
  EXPECT_EQ(census.bases, 0u);
  EXPECT_EQ(census.count, 0u);
}

// A FIFO, a directory or a device where the list file or a base file is
// expected: as the list it fails the census as a missing list does, as a
// base it adds nothing, as a missing base does.  No open waits for a FIFO's
// writer: a watch releases one that would, and counts it.
TEST(CensusDirectory, AListOrABaseThatIsNoRegularFile) {
  for (const vxtest::NonRegularFile kind : vxtest::kNonRegularFiles) {
    for (const bool asList : {true, false}) {
      SCOPED_TRACE(std::string(vxtest::NameOf(kind)) + (asList ? " as the list" : " as a base"));
      TempDir dir;
      vxbases::WriteBases(vxbases::ParseDescription("base a.avc\ndate 2026-01-05\nrecords 9\n"), dir.path());
      const std::string list = dir.path() + "/qbr_x.set";
      const std::string odd = asList ? list : dir.path() + "/odd.avc";
      // The bases tool has already written a regular list file at this path, and it has to go
      // before something else can take its place.
      if (asList) ASSERT_EQ(::unlink(list.c_str()), 0);
      else WriteFile(list, "a.avc\nodd.avc\n");
      ASSERT_TRUE(vxtest::MakeNonRegularFile(kind, odd));

      std::atomic<bool> done{false};
      std::atomic<int> waits{0};
      // The watch needs the id of the thread that runs the census, since that is the one that
      // could block in an open.
      const pid_t self = ::gettid();
      // Polls about once a millisecond. If the census thread is stuck opening the FIFO, the watch
      // records it and lets the open finish, so the test fails on the count instead of hanging.
      std::thread watch([&] {
        while (!done) {
          if (vxtest::WaitsOpeningFifo(self)) {
            ++waits;
            vxtest::ReleaseFifoReaders(odd);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      Census census;
      const int32_t rc = CensusDirectory(dir.path(), census);
      // Must be set before the join, because the watch loops until it sees this flag.
      done = true;
      watch.join();
      EXPECT_EQ(waits, 0) << "an open waited for the FIFO's writer";
      if (asList) {
        EXPECT_EQ(rc, static_cast<int32_t>(0x800000C5u));
        EXPECT_EQ(census.bases, 0u);
        EXPECT_EQ(census.count, 0u);
      } else {
        EXPECT_EQ(rc, 0);
        // Only a.avc was read; the odd entry after it neither fails the census nor changes its
        // date.
        EXPECT_EQ(census.bases, 1u);
        EXPECT_EQ(census.count, 9u);
        EXPECT_EQ(census.date, (Date{2026, 1, 5}));
      }
    }
  }
}
