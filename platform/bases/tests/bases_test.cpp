#include "vxbases/bases.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "vxtest/directory_contents.h"

namespace fs = std::filesystem;
using namespace vxbases;

namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(BasesFormat, GoldenBytesOfOneBase) {
  Base b;
  b.name = "d.avc";
  b.date = {2026, 12, 14, 13, 45, 30, 250};
  b.table = {{0, 1200}, {2, 7}};
  b.detections = {{"T", {0xAB, 0xCD}}};
  const std::vector<uint8_t> out = EncodeBase(b);
  ASSERT_EQ(out.size(), 198u + 2 * 36 + 4 + 1 + 2);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 8), "VXAVBASE");
  EXPECT_EQ(out[8], 1);
  EXPECT_EQ(std::string(out.begin() + 12, out.begin() + 17), "d.avc");
  EXPECT_EQ(out[17], 0);
  const std::vector<uint8_t> fields(out.begin() + 144, out.begin() + 168);
  const std::vector<uint8_t> want = {198,          0,  0, 0,  2, 0,  0, 0,  0xEA, 0x07, 12, 0, 1,
                                     0 /*Monday*/, 14, 0, 13, 0, 45, 0, 30, 0,    250,  0};
  EXPECT_EQ(fields, want);
  // First entry: type 0, detection block at 270, 7 bytes, 1 record, count 1200.
  const std::vector<uint8_t> e0(out.begin() + 198, out.begin() + 234);
  std::vector<uint8_t> want0(36, 0);
  want0[4] = 0x0E;
  want0[5] = 0x01;  // 270
  want0[8] = 7;
  want0[12] = 1;
  want0[20] = 0xB0;
  want0[21] = 0x04;  // 1200
  EXPECT_EQ(e0, want0);
  EXPECT_EQ(out[234], 2);
  EXPECT_EQ(out[234 + 20], 7);
  const std::vector<uint8_t> block(out.begin() + 270, out.end());
  EXPECT_EQ(block, (std::vector<uint8_t>{1, 0, 2, 0, 'T', 0xAB, 0xCD}));
  EXPECT_EQ(ReadDetections(out), b.detections);
}

TEST(BasesFormat, DayOfWeek) {
  EXPECT_EQ(DayOfWeek(2026, 12, 14), 1);  // Monday
  EXPECT_EQ(DayOfWeek(2000, 1, 1), 6);    // Saturday
  EXPECT_EQ(DayOfWeek(2024, 2, 29), 4);   // Thursday
}

TEST(BasesDescription, ListFileLinesAndLineEnds) {
  const Description d = ParseDescription(
      "# comment\neol crlf\nlist-comment made by hand\nbase a.avc\ndate 2026-01-01\nlist-blank\n"
      "missing m.avc\nbase sub/b.avc\ndate 2026-01-02 03:04\n");
  EXPECT_EQ(EncodeList(d), "; made by hand\r\na.avc\r\n\r\nm.avc\r\nsub/b.avc\r\n");
  ASSERT_EQ(d.bases.size(), 3u);
  EXPECT_FALSE(d.bases[1].write_file);
  EXPECT_EQ(d.bases[2].date, (Date{2026, 1, 2, 3, 4, 0, 0}));
  const Description e = ParseDescription("no-final-eol\neol cr\nbase a\ndate 2026-01-01\nbase b\ndate 2026-01-01");
  EXPECT_EQ(EncodeList(e), "a\rb");
}

TEST(BasesDescription, RejectsBadLines) {
  const char* bad[] = {
      "date 2026-01-01\n",          // outside a base
      "base a\n",                   // no date
      "base a\ndate 2026-02-30\n",  // no such day
      "base a\ndate 2026-01-01 24:00\n",
      "base a\ndate 26-01-01\n",
      "base /abs\ndate 2026-01-01\n",  // leaves the directory
      "base ../up\ndate 2026-01-01\n",
      "base a/../../up\ndate 2026-01-01\n",
      "base a\ndate 2026-01-01\nbase a\ndate 2026-01-01\n",  // twice
      "base a\ndate 2026-01-01\nrecords 4294967296\n",
      "base a\ndate 2026-01-01\nrecords -1\n",
      "base a\ndate 2026-01-01\nentry 65536 1\n",
      "base a\ndate 2026-01-01\ndetect X 4g\n",
      "base a\ndate 2026-01-01\ndetect X 414\n",
      "base a\ndate 2026-01-01\nentry 1 3\ndetect X 41\n",  // nowhere to put the detection
      "eol dos\n",
      "frobnicate\n",
  };
  for (const char* text : bad) EXPECT_THROW(ParseDescription(text), Error) << text;
}

// Every name of the list must be a file of its own inside the bases
// directory, as its readers find it there.  The line of a name that is not says which
// name and why; a description that names nothing wrong is taken.
TEST(BasesDescription, NamesThatAreNotAFileOfTheirOwnAreRefused) {
  struct Case {
    const char* lines;  // after "base a.avc", its date and "base sub/b.avc", its date; a base gets a date
    const char* why;    // nullptr: taken
  } const cases[] = {
      {"base qbr_x.set", "line 5: base name \"qbr_x.set\" is the list file qbr_x.set once resolved"},
      {"missing qbr_x.set", "line 5: base name \"qbr_x.set\" is the list file qbr_x.set once resolved"},
      {"base ./qbr_x.set", "line 5: base name \"./qbr_x.set\" is the list file qbr_x.set once resolved"},
      {"base sub/../qbr_x.set", "line 5: base name \"sub/../qbr_x.set\" is the list file qbr_x.set once resolved"},
      {"base .//qbr_x.set/", "line 5: base name \".//qbr_x.set/\" is the list file qbr_x.set once resolved"},
      {"base qbr_x.set/c.avc", "line 5: base name \"qbr_x.set/c.avc\" is the list file qbr_x.set once resolved"},
      {"base", "line 5: an empty base name"},
      {"missing", "line 5: an empty base name"},
      {"base ../qbr_x.set", "line 5: base name \"../qbr_x.set\" leaves the bases directory"},
      {"base sub/../../c.avc", "line 5: base name \"sub/../../c.avc\" leaves the bases directory"},
      {"base /c.avc", "line 5: base name \"/c.avc\" leaves the bases directory"},
      {"base c.avc/", "line 5: base name \"c.avc/\" names a directory, not a file"},
      {"base sub/.", "line 5: base name \"sub/.\" names a directory, not a file"},
      {"base .", "line 5: base name \".\" names a directory, not a file"},
      {"base ./a.avc", "line 5: base name \"./a.avc\" reaches the file of \"a.avc\""},
      {"missing sub//b.avc", "line 5: base name \"sub//b.avc\" reaches the file of \"sub/b.avc\""},
      {"missing ./sub", "line 5: base name \"./sub\" is a directory of base \"sub/b.avc\""},
      {"base a.avc", "line 5: base \"a.avc\" named twice"},
      {"missing sub/b.avc", "line 5: base \"sub/b.avc\" named twice"},
      {"base a.avc/c.avc", "line 5: base name \"a.avc/c.avc\" lies in base \"a.avc\""},
      {"missing sub", "line 5: base name \"sub\" is a directory of base \"sub/b.avc\""},
      {"base ;c.avc", "line 5: base name \";c.avc\" starts with \";\", a comment in the list file"},
      {"base c\r.avc", "line 5: base name \"c\r.avc\" holds a line end, which splits it in the list file"},
      {"list-comment made\rqbr_x.set", "line 5: list comment holds a line end"},
      // Of two clashing names the one on the earlier line is refused.
      {"missing sub/b.avc/z\nmissing a.avc/y", "line 5: base name \"sub/b.avc/z\" lies in base \"sub/b.avc\""},
      {"missing a.avc/y\nmissing sub/b.avc/z", "line 5: base name \"a.avc/y\" lies in base \"a.avc\""},
      {"missing sub/b.avc/z\nmissing sub/b.avc/a", "line 5: base name \"sub/b.avc/z\" lies in base \"sub/b.avc\""},
      {"base sub/c.avc\ndate 2026-01-01", nullptr},
      {"missing sub/deeper/c.avc", nullptr},
      // "." and empty components stay inside the directory, as the readers
      // take them.
      {"base ./c.avc\ndate 2026-01-01\nmissing sub/./d.avc\nmissing sub//e.avc", nullptr},
      // The readers open names as they are spelt: other case is another file.
      {"missing QBR_X.Set", nullptr},
      {"base A.AVC\ndate 2026-01-01\nmissing Sub/B.avc", nullptr},
      {"base a.avc.old\ndate 2026-01-01\nbase subway/c.avc\ndate 2026-01-01", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    std::string text = std::string("base a.avc\ndate 2026-01-01\nbase sub/b.avc\ndate 2026-01-01\n") + c.lines + "\n";
    if (std::string_view(c.lines).starts_with("base ") && std::string_view(c.lines).find('\n') == std::string_view::npos)
      text += "date 2026-01-01\n";
    if (!c.why) {
      EXPECT_NO_THROW(CheckNames(ParseDescription(text).bases));
      continue;
    }
    try {
      ParseDescription(text);
      ADD_FAILURE() << "taken";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.why);
    }
  }
}

// A description made otherwise than by parsing is checked the same way
// before anything is written, and so is the length of its list file:
// nothing is left of it.
TEST(BasesDescription, WritingRefusesTheListFilesNameBeforeAnythingIsWritten) {
  std::string tmpl = (fs::temp_directory_path() / "bases-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  for (const char* name : {"qbr_x.set", ""}) {
    SCOPED_TRACE(name);
    Description d = ParseDescription("base a.avc\ndate 2026-01-01\n");
    d.bases.push_back(d.bases.front());
    d.bases.back().name = name;
    EXPECT_THROW(WriteBases(d, (dir / "out").string()), Error);
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
  // A list file longer than its readers take.
  Description d = ParseDescription("base a.avc\ndate 2026-01-01\n");
  d.list.push_back({ListLine::kComment, std::string(16u << 20, 'x')});
  EXPECT_THROW(WriteBases(d, (dir / "out").string()), Error);
  EXPECT_FALSE(fs::exists(dir / "out"));
  d.list.back().text.resize((16u << 20) - 100);
  WriteBases(d, (dir / "out").string());
  EXPECT_TRUE(fs::exists(dir / "out" / "qbr_x.set"));
  fs::remove_all(dir);
}

// A directory of the bases that links to the bases directory itself: a
// name through it that reaches the list file or another base's file is
// refused before anything is written, and the bases stay as they were.
// One that reaches a file of its own is written.
TEST(BasesDescription, NamesThatReachOneFileThroughALinkedDirectoryAreRefused) {
  const std::string old_text = "base a.avc\ndate 2026-01-01\ndetect Old 41\n";
  struct Case {
    const char* lines;  // after "base a.avc" and its date
    const char* why;    // nullptr: written
  } const cases[] = {
      {"base link/qbr_x.set\ndate 2026-02-01", "base name \"link/qbr_x.set\" reaches the file of \"qbr_x.set\""},
      {"missing link/qbr_x.set", "base name \"link/qbr_x.set\" reaches the file of \"qbr_x.set\""},
      {"base link/a.avc\ndate 2026-02-01", "base name \"link/a.avc\" reaches the file of \"a.avc\""},
      {"base link/b.avc\ndate 2026-02-01", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    std::string tmpl = (fs::temp_directory_path() / "bases-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path live = fs::path(tmpl) / "live";
    WriteBases(ParseDescription(old_text), live.string());
    fs::create_directory_symlink(".", live / "link");
    const std::map<std::string, std::string> before = vxtest::directory_contents(live);
    const Description update = ParseDescription("base a.avc\ndate 2026-02-01\n" + std::string(c.lines) + "\n");
    if (c.why) {
      try {
        WriteBases(update, live.string());
        ADD_FAILURE() << "written";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), c.why);
      }
      EXPECT_EQ(vxtest::directory_contents(live), before);
    } else {
      WriteBases(update, live.string());
      EXPECT_EQ(ReadAll(live / "qbr_x.set"), "a.avc\nlink/b.avc\n");
      EXPECT_TRUE(fs::is_regular_file(live / "b.avc"));
    }
    fs::remove_all(tmpl);
  }
}

TEST(BasesDescription, WritesADirectory) {
  std::string tmpl = (fs::temp_directory_path() / "bases-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  WriteBases(
      ParseDescription("base a.avc\ndate 2026-01-01\ndetect E 45\nmissing m.avc\nbase s/b.avc\ndate 2026-01-01\n"),
      (dir / "out").string());
  EXPECT_EQ(ReadAll(dir / "out" / "qbr_x.set"), "a.avc\nm.avc\ns/b.avc\n");
  EXPECT_FALSE(fs::exists(dir / "out" / "m.avc"));
  const std::string a = ReadAll(dir / "out" / "a.avc");
  const std::vector<Detection> det = ReadDetections(std::vector<uint8_t>(a.begin(), a.end()));
  ASSERT_EQ(det.size(), 1u);
  EXPECT_EQ(det[0].name, "E");
  EXPECT_TRUE(fs::is_regular_file(dir / "out" / "s" / "b.avc"));
  fs::remove_all(dir);
}

// An update of a bases directory that meets something it may not replace,
// at any of its files, fails before a file is put in place: every file
// that was there stays as it was, and nothing new is left beside them.
// One that succeeds replaces each file it names, and leaves nothing else.
TEST(BasesDescription, AnUpdateReplacesEveryFileOrNone) {
  const char* const old_text = "base a.avc\ndate 2026-01-01\ndetect Old 41\nbase s/b.avc\ndate 2026-01-01\n";
  const char* const new_text = "base a.avc\ndate 2026-02-01\ndetect New 42\nbase s/b.avc\ndate 2026-02-01\n";
  struct Case {
    const char* what;
    const char* in_the_way;  // made a FIFO or a directory; nullptr: the update succeeds
    bool fifo;
  } const cases[] = {
      {"a FIFO where the second base goes", "s/b.avc", true},
      {"a directory where the list file goes", "qbr_x.set", false},
      {"nothing in the way", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string tmpl = (fs::temp_directory_path() / "bases-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    WriteBases(ParseDescription(new_text), (dir / "fresh").string());
    const fs::path live = dir / "live";
    WriteBases(ParseDescription(old_text), live.string());
    if (c.in_the_way) {
      const fs::path p = live / c.in_the_way;
      fs::remove(p);
      ASSERT_TRUE(c.fifo ? ::mkfifo(p.c_str(), 0600) == 0 : fs::create_directory(p));
    }
    const std::map<std::string, std::string> before = vxtest::directory_contents(live);
    if (c.in_the_way) {
      EXPECT_THROW(WriteBases(ParseDescription(new_text), live.string()), FileError);
      EXPECT_EQ(vxtest::directory_contents(live), before);
    } else {
      WriteBases(ParseDescription(new_text), live.string());
      EXPECT_EQ(vxtest::directory_contents(live), vxtest::directory_contents(dir / "fresh"));
    }
    fs::remove_all(dir);
  }
}

TEST(BasesDetections, HostileFilesAreRefused) {
  Base b;
  b.date = {2026, 1, 1};
  b.detections = {{"AB", {1, 2, 3}}, {"C", {4}}};
  const std::vector<uint8_t> good = EncodeBase(b);
  ASSERT_EQ(ReadDetections(good).size(), 2u);
  struct Patch {
    const char* what;
    size_t at;
    uint32_t value;
  } patches[] = {
      {"table offset past the end", 144, 0xFFFFFF00u},        {"too many entries", 148, 0x10000000u},
      {"block offset past the end", 198 + 4, 0xFFFFFFF0u},    {"block size past the end", 198 + 8, 0x7FFFFFFFu},
      {"count larger than the block", 198 + 12, 0x40000000u}, {"count larger than the records", 198 + 12, 3},
  };
  for (const Patch& p : patches) {
    std::vector<uint8_t> bad = good;
    for (int i = 0; i < 4; ++i) bad[p.at + i] = static_cast<uint8_t>(p.value >> (8 * i));
    EXPECT_THROW(ReadDetections(bad), Error) << p.what;
  }
  std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  EXPECT_THROW(ReadDetections(cut), Error);
  std::vector<uint8_t> magic = good;
  magic[0] = 'x';
  EXPECT_THROW(ReadDetections(magic), Error);
}
