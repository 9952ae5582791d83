// basecensus through the kernel, over bases written by the bases tool, and
// `vxmtool census` / `vxmtool mkbases` on the command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "basecensus/census_record.h"
#include "framework/interfaces.h"
#include "vxbases/bases.h"
#include "vxkernel/kernel.h"
#include "vxtest/support.h"

using namespace vx;

namespace {

using InfoFn = rc_t (*)(hOBJ, hOBJ, void*);

// The fields are 32 bits wide because the kernel's split function writes each part through a
// uint32_t pointer. Fields left out of an initializer are zero, so {2026, 3, 1} means midnight
// exactly, and the defaulted comparison covers the time of day down to the millisecond.
struct Ymd {
  uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  bool operator==(const Ymd&) const = default;
};

// Each test runs against its own kernel with the plug-in loaded, one reader object and a fresh
// temporary directory.
class Census : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests may use census and split
  // without checking them for null.
  void SetUp() override {
    const vxk::ModuleReport r = k.load_module(std::string(VX_PLUGIN_DIR) + "/basecensus.vxm");
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(CreateReadyChild(k.root(), &census, IID_BASECENSUS, PID_BASECENSUS), RC_OK);
    void* f = nullptr;
    // The date is decoded by the kernel's own function, looked up as an import, so the tests need
    // no knowledge of how the 64-bit value is encoded.
    ASSERT_EQ(ResolveImport(k.root(), &f, PID_KERNEL, FID_DATETIME_SPLIT, PID_GENERIC), RC_OK);
    split = reinterpret_cast<DateTimeSplitFn>(f);
  }
  // The block count is read only after the shutdown, which makes every test of this fixture a leak
  // check as well.
  void TearDown() override {
    k.shutdown();
    EXPECT_EQ(k.live_blocks(), 0u);
  }
  // Makes a kernel string that the caller must close. Empty text skips the assignment and leaves
  // the string as it was created.
  hOBJ String(const std::string& text) {
    hOBJ s = nullptr;
    EXPECT_EQ(CreateReadyChild(k.root(), &s, IID_STRING), RC_OK);
    if (!text.empty()) {
      EXPECT_GE(str::AssignFromBuffer(s, 0, text.data(), static_cast<uint32_t>(text.size()), CP_SYSTEM, 0), 0);
    }
    return s;
  }
  // Calls the method through its slot number, as a caller without the class binding would. The
  // string is closed before returning on success and failure alike, so failing calls do not upset
  // the object count checked in Failures.
  rc_t BasesInfo(const std::string& dir, basecensus::InfoRecord& info) {
    hOBJ s = String(dir);
    const rc_t rc = detail::method<InfoFn>(census, basecensus::kGetBasesInfo)(census, s, &info);
    CloseObject(s);
    return rc;
  }
  rc_t FileInfo(hOBJ object, basecensus::InfoRecord& info) {
    return detail::method<InfoFn>(census, basecensus::kGetBaseFileInfo)(census, object, &info);
  }
  Ymd Split(int64_t dt) {
    Ymd y;
    split(&dt, &y.year, &y.month, &y.day, &y.hour, &y.minute, &y.second, &y.millis);
    return y;
  }

  vxk::Kernel k;
  hOBJ census = nullptr;
  DateTimeSplitFn split = nullptr;
  vxtest::TempDir dir;
};

}  // namespace

// Each description is turned into real files and then read through the plug-in. In the case with a
// leading type 7 entry, the walk of a.avc ends before its 9 records, so the total is 0 + 4 = 4,
// while its date still takes part.
TEST_F(Census, TableOfBases) {
  struct Case {
    const char* what;
    const char* description;
    uint32_t count;
    Ymd date;
  } cases[] = {
      {"two bases, a comment and an empty line, CRLF",
       "eol crlf\nbase a.avc\ndate 2026-03-01\nrecords 10\nlist-comment c\nlist-blank\n"
       "base b.avc\ndate 2026-02-01\nrecords 32\n",
       42,
       {2026, 3, 1}},
      {"last line without a break",
       "no-final-eol\nbase a.avc\ndate 2026-03-01\nrecords 1\nbase b.avc\ndate 2026-03-02 10:11:12.013\nrecords 2\n",
       3,
       {2026, 3, 2, 10, 11, 12, 13}},
      {"the later date stays",
       "base a.avc\ndate 2026-01-02\nrecords 1\nbase b.avc\ndate 2025-12-31 23:59\nrecords 1\n",
       2,
       {2026, 1, 2}},
      {"first type other than 0 counts nothing",
       "base a.avc\ndate 2026-01-01\nentry 7 500\nrecords 9\nbase b.avc\ndate 2026-01-01\nrecords 4\n",
       4,
       {2026, 1, 1}},
      {"a missing base adds nothing", "missing gone.avc\nbase a.avc\ndate 2026-01-05\nrecords 9\n", 9, {2026, 1, 5}},
      {"many table entries",
       "base a.avc\ndate 2026-01-05\nrecords 1\nrecords 2\nrecords 3\nrecords 4\n",
       10,
       {2026, 1, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vxtest::TempDir d;
    vxbases::WriteBases(vxbases::ParseDescription(c.description), d.path());
    // The directory is passed with and without a trailing slash, and both spellings must give the
    // same census.
    for (const std::string& path : {d.path(), d.path() + "/"}) {
      basecensus::InfoRecord info(basecensus::kBasesInfoId);
      // The preset value shows up if the method succeeds without storing a count.
      info.count = 999;
      ASSERT_GE(BasesInfo(path, info), 0);
      EXPECT_EQ(info.count, c.count);
      EXPECT_EQ(Split(info.datetime), c.date);
    }
  }
}

// The base outside the directory has a later year and 1000 records, so reading it even once would
// change both results. Only a.avc and b.avc may count, giving 2 + 3 = 5.
TEST_F(Census, EqualDatesKeepTheFirstAndNamesStayInside) {
  vxbases::WriteBases(vxbases::ParseDescription("base outside.avc\ndate 2030-01-01\nrecords 1000\n"), dir.path());
  const std::string bases = dir.file("bases");
  vxbases::WriteBases(vxbases::ParseDescription("base a.avc\ndate 2026-01-01\nrecords 2\n"
                                                "base b.avc\ndate 2026-01-01\nrecords 3\n"),
                      bases);
  vxtest::WriteFile(bases + "/qbr_x.set",
                    "a.avc\n../outside.avc\n" + dir.file("outside.avc") + "\nb.avc\nsub/../../outside.avc\n");
  basecensus::InfoRecord info(basecensus::kBasesInfoId);
  ASSERT_GE(BasesInfo(bases, info), 0);
  EXPECT_EQ(info.count, 5u);
  EXPECT_EQ(Split(info.datetime), (Ymd{2026, 1, 1}));
}

// Each refusal is checked next to a call that succeeds on the same data, so the error can be tied
// to the one thing that differs.
TEST_F(Census, Failures) {
  basecensus::InfoRecord bases(basecensus::kBasesInfoId);
  basecensus::InfoRecord file(basecensus::kFileInfoId);
  EXPECT_LT(BasesInfo(dir.path(), bases), 0);  // no list file
  vxbases::WriteBases(vxbases::ParseDescription("base a.avc\ndate 2026-01-01\nrecords 2\n"), dir.path());
  // A record of one base file is not a record of a set of bases.
  EXPECT_EQ(BasesInfo(dir.path(), file), RC_BAD_ARGUMENT);
  EXPECT_EQ(detail::method<InfoFn>(census, basecensus::kGetBasesInfo)(census, nullptr, nullptr), RC_BAD_ARGUMENT);

  // One base file, by stream and by name; anything else is refused.
  hOBJ io = nullptr;
  ASSERT_EQ(k.open_file(nullptr, dir.file("a.avc"), 1, 1, &io), RC_OK);
  ASSERT_GE(FileInfo(io, file), 0);
  EXPECT_EQ(file.count, 2u);
  EXPECT_EQ(FileInfo(io, bases), RC_BAD_ARGUMENT);
  CloseObject(io);
  hOBJ name = String(dir.file("a.avc"));
  // Cleared because the read by stream already left 2 here; the read by name has to store it
  // again.
  file.count = 0;
  ASSERT_GE(FileInfo(name, file), 0);
  EXPECT_EQ(file.count, 2u);
  CloseObject(name);
  // The reader object is neither a stream nor a string, so it stands for any other kind of object.
  EXPECT_EQ(FileInfo(census, file), RC_BAD_ARGUMENT);

  // A header date that is no date, and a table cut short.
  std::string bytes = vxtest::ReadFile(dir.file("a.avc"));
  // Byte 154 is the low byte of the little-endian month, so the header now claims month 13.
  bytes[154] = 13;
  vxtest::WriteFile(dir.file("bad-date.avc"), bytes);
  // The 198 header bytes stay whole, leaving 12 bytes after them, fewer than the 36 of a single
  // table entry.
  vxtest::WriteFile(dir.file("cut.avc"), vxtest::ReadFile(dir.file("a.avc")).substr(0, 210));
  for (const char* bad : {"bad-date.avc", "cut.avc", "missing.avc"}) {
    hOBJ s = String(dir.file(bad));
    EXPECT_LT(FileInfo(s, file), 0) << bad;
    CloseObject(s);
  }
  // Every string and stream opened above has been closed by now, including those whose calls
  // failed.
  EXPECT_EQ(k.live_objects(), 1u);  // only the reader itself
}

namespace {

// Returns what the command printed and stores the raw pclose status, which is 0 for a clean exit.
// If the pipe cannot be opened, *status keeps its old value, which is why the caller starts it at
// -1.
std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

}  // namespace

// The total is 1200 + 2000 + 13 = 3213 over two bases, and the newest date comes from daily.avc.
// The expected text puts the day before the month.
TEST(CensusTool, MkbasesThenCensusPrintsTheDescribedDateAndCount) {
  vxtest::TempDir dir;
  vxtest::WriteFile(dir.file("desc.txt"),
                    "base daily.avc\ndate 2026-12-10 06:30\nrecords 1200\n"
                    "base main.avc\ndate 2026-11-02\nrecords 2000\nrecords 13\n");
  const std::string tool = VX_VXMTOOL;
  int status = -1;
  Shell(tool + " mkbases " + dir.file("desc.txt") + " " + dir.file("bases") + " 2>&1", &status);
  ASSERT_EQ(status, 0);
  std::string out = Shell(tool + " census " + dir.file("bases") + " 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "latest update: 10-12-2026, total records: 3213\n");
  // Error output is dropped here, so the empty result proves that nothing reaches standard output
  // on failure.
  out = Shell(tool + " census " + dir.file("nowhere") + " 2>/dev/null", &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(out, "");
  // A base name that climbs out of the target directory must make mkbases fail.
  vxtest::WriteFile(dir.file("bad.txt"), "base ../up.avc\ndate 2026-01-01\n");
  Shell(tool + " mkbases " + dir.file("bad.txt") + " " + dir.file("b2") + " 2>/dev/null", &status);
  EXPECT_NE(status, 0);
}
