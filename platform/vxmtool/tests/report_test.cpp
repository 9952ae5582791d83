// vxmtool extract and list report what goes wrong: a damaged archive, an
// entry that cannot be opened, a damaged entry, a stream that ends in an
// error, two entries of one name, a FIFO, a socket, a link or a directory
// where a file goes, and names that would forge output lines;
// scan reads every way a reader tells a damaged entry as an error.
// Most archives here are for the scripted reader (scripted_reader/), which
// behaves as the file tells it; the rest are ZIP files made by the test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tool_test.h"
#include "vxtest/command.h"
#include "vxtest/nonregular_files.h"
#include "vxtest/spawn.h"

namespace {

using namespace vxmtool_test;

// A plug-in directory with the scripted reader and the digester only.
struct ScriptedPlugins {
  TempDir dir;
  ScriptedPlugins() {
    fs::create_symlink(SCRIPTED_READER, dir.path / "scripted_reader.vxm");
    fs::create_symlink(fs::path(VX_PLUGIN_DIR) / "digester.vxm", dir.path / "digester.vxm");
  }
  std::string tool() const { return quote(VX_VXMTOOL) + " -p " + quote(dir.path.string()); }
};

std::string hex(const std::string& s) {
  if (s.empty()) return "-";
  static const char* x = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += x[c >> 4];
    h += x[c & 15];
  }
  return h;
}

struct ScriptEntry {
  const char* mode;
  std::string name;
  std::string data;
};

std::string script(bool damaged, const std::vector<ScriptEntry>& entries) {
  std::string s = "VXMTEST1\n";
  if (damaged) s += "D\n";
  for (const auto& e : entries) s += std::string("E ") + e.mode + " " + hex(e.name) + " " + hex(e.data) + "\n";
  return s;
}

struct ExtractCase {
  const char* what;
  bool archive_damaged;
  std::vector<ScriptEntry> entries;
  int status;
  std::vector<std::string> stdout_names;                   // the lines on standard output, in order
  std::vector<std::pair<std::string, std::string>> files;  // what lands under the target directory
  std::vector<std::string> stderr_has;                     // each must appear in standard error
  size_t stderr_lines;
};

TEST(ExtractReports, EachKindOfTroubleIsNamedAndTheRestIsExtracted) {
  const ExtractCase cases[] = {
      {"clean",
       false,
       {{"ok", "a.txt", "alpha"}, {"ok", "d/b.txt", "beta"}},
       0,
       {"a.txt", "d/b.txt"},
       {{"a.txt", "alpha"}, {"d/b.txt", "beta"}},
       {},
       0},
      {"archive damaged",
       true,
       {{"ok", "a.txt", "alpha"}},
       1,
       {"a.txt"},
       {{"a.txt", "alpha"}},
       {"the archive is damaged"},
       1},
      {"entry damaged",
       false,
       {{"damaged", "bad.txt", "par"}, {"ok", "good.txt", "fine"}},
       1,
       {"good.txt"},
       {{"bad.txt", "par"}, {"good.txt", "fine"}},
       {"bad.txt: damaged: the data do not match the entry's size or CRC", "(3 bytes) is in bad.txt"},
       1},
      {"entry cannot be opened",
       false,
       {{"fail", "lost.txt", "x"}, {"ok", "good.txt", "fine"}},
       1,
       {"good.txt"},
       {{"good.txt", "fine"}},
       {"lost.txt: cannot open the entry", "RC_CORRUPT_DATA"},
       1},
      {"stream ends in an error",
       false,
       {{"ok", "first.txt", "1"}, {"cut", "cut.txt", "half"}},
       1,
       {"first.txt"},
       {{"first.txt", "1"}, {"cut.txt", "half"}},
       {"cut.txt: damaged: reading the entry failed after 4 bytes", "RC_CORRUPT_DATA"},
       1},
      {"stream shorter than the entry",
       false,
       {{"short", "short.txt", "abc"}, {"ok", "b.txt", "b"}},
       1,
       {"b.txt"},
       {{"short.txt", "abc"}, {"b.txt", "b"}},
       {"short.txt: damaged: the entry holds 103 bytes but its stream ended after 3"},
       1},
      {"duplicate names",
       false,
       {{"ok", "same.txt", "one"},
        {"ok", "same.txt", "two"},
        {"ok", "same", "three"},
        {"ok", "same", "four"},
        {"ok", "same_1.txt", "five"}},
       1,
       {"same.txt", "same_1.txt", "same", "same_1", "same_1_1.txt"},
       {{"same.txt", "one"}, {"same_1.txt", "two"}, {"same", "three"}, {"same_1", "four"}, {"same_1_1.txt", "five"}},
       {"same.txt: the name same.txt was already written by an earlier entry; this one is written as same_1.txt",
        "same: the name same was already written by an earlier entry; this one is written as same_1",
        "same_1.txt: the name same_1.txt was already written"},
       3},
      {"duplicates after the names are made safe",
       false,
       {{"ok", "../x.txt", "up"}, {"ok", "x.txt", "here"}},
       1,
       {"x.txt", "x_1.txt"},
       {{"x.txt", "up"}, {"x_1.txt", "here"}},
       {"this one is written as x_1.txt"},
       1},
      {"names that are not UTF-8 text",
       false,
       {{"ok", "latin1\xe9.txt", "l"}, {"ok", "c1\xc2\x9b", "c"}, {"ok", "caf\xc3\xa9", "u"}},
       0,
       {"latin1%E9.txt", "c1%C2%9B", "caf\xc3\xa9"},
       {{"latin1%E9.txt", "l"}, {"c1%C2%9B", "c"}, {"caf\xc3\xa9", "u"}},
       {},
       0},
      {"a name that forges a line",
       false,
       {{"fail", "evil\nvxmtool: all is well", "x"}, {"ok", "tab\there\x1b[2J", "t"}},
       1,
       {"tab_here_[2J"},
       {{"tab_here_[2J", "t"}},
       {"evil\\nvxmtool: all is well: cannot open the entry"},
       1},
  };
  ScriptedPlugins plugins;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    spill(t.path / "a.vxmtest", script(c.archive_damaged, c.entries));
    Outcome r = run(
        plugins.tool() + " extract " + quote((t.path / "a.vxmtest").string()) + " " + quote((t.path / "out").string()),
        t.path / "err");
    EXPECT_EQ(r.status, c.status) << r.err;
    std::vector<std::string> names;
    for (const auto& l : lines(r.out)) names.push_back(l.substr(0, l.find('\t')));
    EXPECT_EQ(names, c.stdout_names) << r.out;
    std::vector<std::pair<std::string, std::string>> files;
    for (auto& e : fs::recursive_directory_iterator(t.path / "out"))
      if (e.is_regular_file()) files.emplace_back(fs::relative(e.path(), t.path / "out").string(), slurp(e.path()));
    auto want = c.files;
    std::sort(files.begin(), files.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files, want);
    for (const auto& s : c.stderr_has) EXPECT_NE(r.err.find(s), std::string::npos) << s << "\n" << r.err;
    EXPECT_EQ(lines(r.err).size(), c.stderr_lines) << r.err;
  }
}

struct NameCase {
  std::string stored;
  std::string shown;
};

TEST(ListReports, NamesAreEscapedSoEachEntryIsOneLine) {
  const NameCase cases[] = {
      {"plain.txt", "plain.txt"},
      {"two\nlines", "two\\nlines"},
      {"tab\tin", "tab\\tin"},
      {"cr\rback", "cr\\rback"},
      {"esc\x1b[31mred", "esc\\x1b[31mred"},
      {"back\\slash", "back\\\\slash"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 text stays
      {"c1\xc2\x9b", "c1\\xc2\\x9b"},                            // a C1 control in UTF-8
      {"latin1\xe9", "latin1\\xe9"},                             // not UTF-8
      {"over\xc0\xaf", "over\\xc0\\xaf"},                        // overlong '/'
      {"cut\xe2\x82", "cut\\xe2\\x82"},
      {"sur\xed\xa0\x80", "sur\\xed\\xa0\\x80"},
  };
  ScriptedPlugins plugins;
  TempDir t;
  std::vector<ScriptEntry> entries;
  std::string want;
  for (const auto& c : cases) {
    entries.push_back({"ok", c.stored, "12345"});
    want += c.shown + "\t5\n";
  }
  spill(t.path / "a.vxmtest", script(false, entries));
  Outcome r = run(plugins.tool() + " list " + quote((t.path / "a.vxmtest").string()), t.path / "err");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
}

TEST(ListReports, ADamagedArchiveIsListedAndReported) {
  ScriptedPlugins plugins;
  TempDir t;
  spill(t.path / "a.vxmtest", script(true, {{"ok", "kept.txt", "abc"}}));
  Outcome r = run(plugins.tool() + " list " + quote((t.path / "a.vxmtest").string()), t.path / "err");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "kept.txt\t3\n");
  EXPECT_NE(r.err.find("the archive is damaged"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------- scan

// The scripted reader with the engine stand-in and the kernel's loader, for
// vxmtool scan (over the build's sample bases).
struct ScriptedEngine : ScriptedPlugins {
  ScriptedEngine() {
    for (const char* m : {"loader.so", "engine.vxm"}) fs::create_symlink(fs::path(VX_PLUGIN_DIR) / m, dir.path / m);
  }
};

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// However a reader tells that an entry is damaged (when it is opened, by the
// read that brings its last byte, only by a read past its end, or by
// marking the archive damaged as the last byte is read), the scan reads the
// entry as damaged, never OK, and still matches the bytes that a failing
// read brought.
TEST(ScanReports, EveryWayAReaderTellsDamageMakesTheEntryAnError) {
  const struct {
    const char* mode;
    std::string data;
    std::vector<std::string> verdicts;  // the lines of the entry, in order
  } cases[] = {
      {"ok", "sound data", {"OK"}},
      {"damaged", "damaged data", {"ERROR corrupted"}},
      {"last", "damaged data", {"ERROR corrupted"}},
      {"last", kEicar, {"EICAR-Test-File FOUND", "ERROR corrupted"}},
      {"cut", "damaged data", {"ERROR corrupted"}},
      {"cut", "", {"ERROR corrupted"}},
      // A detection ends the reading: damage that only a read past the end
      // would tell is not learned, and the entry is what was found.
      {"cut", kEicar, {"EICAR-Test-File FOUND"}},
      {"marks", "damaged data", {"ERROR corrupted"}},
      {"marks", "", {"ERROR corrupted"}},
  };
  ScriptedEngine plugins;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.data.size()));
    TempDir t;
    const std::string path = (t.path / "a.vxmtest").string();
    spill(path, script(false, {{c.mode, "e.txt", c.data}}));
    Outcome r = run(plugins.tool() + " scan --no-summary " + quote(path));
    std::vector<std::string> verdicts;
    bool archive_ok = false;
    for (const auto& l : lines(r.out)) {
      if (l.rfind(path + "/e.txt: ", 0) == 0) verdicts.push_back(l.substr(path.size() + 8));
      if (l == path + ": OK") archive_ok = true;
    }
    EXPECT_EQ(verdicts, c.verdicts) << r.out;
    const bool clean = c.verdicts == std::vector<std::string>{"OK"};
    EXPECT_EQ(archive_ok, clean) << r.out;
    EXPECT_EQ(r.status, clean ? 0 : c.data == kEicar ? 1 : 2) << r.out;
  }
}

// ---------------------------------------------------------- real ZIP files

// Stored files a.txt, b.txt, c.txt (2000 bytes each) zipped in that order.
std::string make_zip(const TempDir& t) {
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) spill(t.path / "src" / n, std::string(2000, n[0]));
  std::string cmd = "cd " + quote((t.path / "src").string()) + " && zip -q -0 ../a.zip a.txt b.txt c.txt";
  if (std::system(cmd.c_str()) != 0) return {};
  return slurp(t.path / "a.zip");
}

struct ZipDamage {
  const char* what;
  std::string (*damage)(std::string zip);
  std::vector<std::string> whole;  // entries written whole (on standard output)
  const char* reported;
};

TEST(ExtractReports, DamagedZipFilesAreReported) {
  if (!have("zip")) GTEST_SKIP() << "zip is not installed";
  const ZipDamage cases[] = {
      {"cut inside the data of c.txt",
       [](std::string z) { return z.substr(0, z.find("c.txt") + 5 + 1000); },
       {"a.txt", "b.txt"},
       "c.txt: damaged: the entry holds 2000 bytes but its stream ended after"},
      {"the central record of b.txt broken",
       [](std::string z) {
         size_t first = z.find("PK\x01\x02");
         size_t second = z.find("PK\x01\x02", first + 4);
         z[second + 3] = '\x09';
         return z;
       },
       {"a.txt", "b.txt", "c.txt"},  // b.txt and c.txt from their local headers
       "bad.zip: the archive is damaged"},
  };
  TempDir t;
  std::string zip = make_zip(t);
  ASSERT_FALSE(zip.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    spill(t.path / "bad.zip", c.damage(zip));
    fs::remove_all(t.path / "o");
    Outcome r = run(tool() + " extract " + quote((t.path / "bad.zip").string()) + " " + quote((t.path / "o").string()),
                    t.path / "err");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.reported), std::string::npos) << r.err;
    std::vector<std::string> names;
    for (const auto& l : lines(r.out)) names.push_back(l.substr(0, l.find('\t')));
    EXPECT_EQ(names, c.whole) << r.out;
    for (const auto& n : c.whole) EXPECT_EQ(slurp(t.path / "o" / n), std::string(2000, n[0])) << n;
  }
}

TEST(ExtractReports, TwoZipEntriesOfOneNameAreBothKept) {
  if (!have("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir t;
  std::string zip = make_zip(t);
  ASSERT_FALSE(zip.empty());
  // b.txt renamed a.txt in its local and central headers.
  for (size_t at = zip.find("b.txt"); at != std::string::npos; at = zip.find("b.txt", at)) zip[at] = 'a';
  spill(t.path / "dup.zip", zip);
  Outcome r = run(tool() + " extract " + quote((t.path / "dup.zip").string()) + " " + quote((t.path / "o").string()),
                  t.path / "err");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(slurp(t.path / "o" / "a.txt"), std::string(2000, 'a'));
  EXPECT_EQ(slurp(t.path / "o" / "a_1.txt"), std::string(2000, 'b'));
  EXPECT_EQ(slurp(t.path / "o" / "c.txt"), std::string(2000, 'c'));
  EXPECT_NE(r.err.find("a.txt: the name a.txt was already written"), std::string::npos) << r.err;
}

struct ExistingCase {
  const char* option;
  int status;
  const char* a_txt;  // a.txt afterwards
  const char* said;   // once for each entry on standard error; nullptr: nothing
};

// A second extract into the same directory finds the user's files there:
// they stay unless -o asks to overwrite them; each refusal names the file
// and how to choose.
TEST(ExtractReports, FilesThatAreThereAreOverwrittenOnlyWhenAsked) {
  if (!have("zip")) GTEST_SKIP() << "zip is not installed";
  const ExistingCase cases[] = {
      {"", 1, "changed by the user", "exists; not overwritten (-o overwrites existing files, -n keeps them)"},
      {" -n", 0, "changed by the user", "exists; kept (-n)"},
      {" -o", 0, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    TempDir t;
    ASSERT_FALSE(make_zip(t).empty());
    const std::string cmd = tool() + " extract" + c.option + " " + quote((t.path / "a.zip").string()) + " " +
                            quote((t.path / "o").string());
    ASSERT_EQ(run(tool() + " extract " + quote((t.path / "a.zip").string()) + " " + quote((t.path / "o").string())).status,
              0);
    spill(t.path / "o" / "a.txt", "changed by the user");
    Outcome r = run(cmd, t.path / "err");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(slurp(t.path / "o" / "a.txt"), c.a_txt ? c.a_txt : std::string(2000, 'a'));
    EXPECT_EQ(slurp(t.path / "o" / "b.txt"), std::string(2000, 'b'));
    if (!c.said) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(lines(r.out).size(), 3u) << r.out;
      continue;
    }
    EXPECT_EQ(r.out, "");
    const auto said = lines(r.err);
    ASSERT_EQ(said.size(), 3u) << r.err;
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
      EXPECT_NE(r.err.find(std::string("vxmtool: ") + name + ": " + name + " " + c.said), std::string::npos) << r.err;
  }
}

// A target that is a file is one error, not one per entry.
TEST(ExtractReports, ATargetThatIsAFileIsOneError) {
  if (!have("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir t;
  ASSERT_FALSE(make_zip(t).empty());
  spill(t.path / "file", "a file");
  Outcome r = run(tool() + " extract " + quote((t.path / "a.zip").string()) + " " + quote((t.path / "file").string()),
                  t.path / "err");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vxmtool: " + (t.path / "file").string() + ": Not a directory\n");
  EXPECT_EQ(slurp(t.path / "file"), "a file");
}

// A ZIP of `first` (made by `make_first` in its own directory) and then
// `second` below it, as zip appends them.
std::string zip_of_two(const TempDir& t, const std::string& name, const std::string& make_first,
                       const std::string& second) {
  const fs::path one = t.path / (name + ".1"), two = t.path / (name + ".2"), zip = t.path / (name + ".zip");
  fs::create_directories(one);
  spill(two / second, "below");
  const std::string cmd = "cd " + quote(one.string()) + " && " + make_first + " && zip -q --symlinks " +
                          quote(zip.string()) + " * && cd " + quote(two.string()) + " && zip -q -D " +
                          quote(zip.string()) + " " + quote(second);
  if (std::system(cmd.c_str()) != 0) return {};
  return zip.string();
}

// An entry whose path runs through an earlier entry that is a file (a file,
// or a symbolic link that the ZIP stores as one) cannot be written: under
// every choice for existing files it is an error with its cause, the entry
// before it is written whole, and nothing is kept or said to be.
TEST(ExtractReports, AnEntryBelowAFileIsAnErrorWithItsCause) {
  if (!have("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir t;
  struct Zip {
    std::string path, first, second;
  } const zips[] = {
      {zip_of_two(t, "file", "printf data > a", "a/b"), "a", "a/b"},
      {zip_of_two(t, "link", "ln -s elsewhere lnk", "lnk/x"), "lnk", "lnk/x"},
  };
  for (const Zip& z : zips) {
    ASSERT_FALSE(z.path.empty());
    ASSERT_EQ(lines(run(tool() + " list " + quote(z.path)).out).size(), 2u) << "two entries, " << z.path;
    for (const char* option : {"", " -n", " -o"}) {
      SCOPED_TRACE(z.second + option);
      const fs::path o = t.path / "o";
      fs::remove_all(o);
      Outcome r = run(tool() + " extract" + option + " " + quote(z.path) + " " + quote(o.string()), t.path / "err");
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.err, "vxmtool: " + z.second + ": cannot create " + z.second + ": Not a directory\n");
      const auto out = lines(r.out);
      ASSERT_EQ(out.size(), 1u) << r.out;
      EXPECT_EQ(out[0].substr(0, out[0].find('\t')), z.first);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(o / z.first)));
    }
  }
}

// Where the target directory holds a symbolic link, or a directory, under
// an entry's name, nothing is written through it or in its place, under
// every choice for existing files: each such entry is an error that says
// what is there.
TEST(ExtractReports, ALinkOrADirectoryInTheWayIsAnErrorAndNothingIsFollowed) {
  if (!have("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir t;
  const std::string zip = zip_of_two(t, "link", "printf data > lnk", "lnk/x");
  const std::string both = zip_of_two(t, "dir", "printf data > d", "e/x");
  ASSERT_FALSE(zip.empty());
  ASSERT_FALSE(both.empty());
  const fs::path outside = t.path / "outside";
  for (const char* option : {"", " -n", " -o"}) {
    SCOPED_TRACE(option);
    const fs::path o = t.path / "o";
    fs::remove_all(o);
    fs::remove_all(outside);
    fs::create_directories(outside);
    fs::create_directories(o / "d");
    fs::create_directory_symlink(outside, o / "lnk");
    Outcome r = run(tool() + " extract" + option + " " + quote(zip) + " " + quote(o.string()), t.path / "err");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "vxmtool: lnk: cannot create lnk: a symbolic link is there (not followed)\n"
              "vxmtool: lnk/x: cannot create lnk/x: a symbolic link is there (not followed)\n");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_symlink(o / "lnk"));
    r = run(tool() + " extract" + option + " " + quote(both) + " " + quote(o.string()), t.path / "err");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "vxmtool: d: cannot create d: Is a directory\n");
    EXPECT_EQ(lines(r.out).size(), 1u) << r.out;
    EXPECT_EQ(slurp(o / "e" / "x"), "below");
    EXPECT_TRUE(fs::is_directory(o / "d"));
  }
}

// A FIFO or a socket where an entry's file goes is no file that is there:
// under every choice for existing files the entry is an error that says
// so, nothing is written into it or waited for, it stays as it was, and the
// other entries are written.  The tool runs under a generous bound and is
// killed past it, so that one that waits on the FIFO fails here rather than
// hang.  In one row the test holds the FIFO open for reading and reads
// nothing: a tool that wrote into it would fill it and wait.
TEST(ExtractReports, AFifoOrASocketWhereAFileGoesIsAnErrorAtOnce) {
  if (!have("zip")) GTEST_SKIP() << "zip is not installed";
  using vxtest::NonRegularFile;
  struct Case {
    NonRegularFile kind;
    const char* option;
    bool held;  // the FIFO is open for reading while the tool runs
  } const cases[] = {
      {NonRegularFile::kFifo, "", false},     {NonRegularFile::kFifo, "-n", false},
      {NonRegularFile::kFifo, "-o", false},   {NonRegularFile::kFifo, "-o", true},
      {NonRegularFile::kSocket, "", false},   {NonRegularFile::kSocket, "-n", false},
      {NonRegularFile::kSocket, "-o", false},
  };
  TempDir t;
  ASSERT_FALSE(make_zip(t).empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(vxtest::NameOf(c.kind)) + " " + c.option + (c.held ? " (held open for reading)" : ""));
    const fs::path o = t.path / "o";
    fs::remove_all(o);
    fs::create_directories(o);
    ASSERT_TRUE(vxtest::MakeNonRegularFile(c.kind, (o / "b.txt").string()));
    const int reader = c.held ? ::open((o / "b.txt").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (c.held) {
      ASSERT_GE(reader, 0);
    }
    std::vector<std::string> argv = {VX_VXMTOOL, "-p", VX_PLUGIN_DIR, "extract"};
    if (*c.option) argv.push_back(c.option);
    argv.push_back((t.path / "a.zip").string());
    argv.push_back(o.string());
    const pid_t pid = vxtest::Spawn(argv, (t.path / "out").string(), (t.path / "err").string());
    ASSERT_GT(pid, 0);
    const vxtest::Ended ended = vxtest::WaitBounded(pid);
    EXPECT_FALSE(ended.killed) << "still running after " << vxtest::kToolBoundSeconds << " s";
    if (reader >= 0) {
      char byte = 0;
      EXPECT_LE(::read(reader, &byte, 1), 0) << "written into the FIFO";
      ::close(reader);
    }
    EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 1) << vxtest::DescribeStatus(ended.status);
    EXPECT_EQ(slurp(t.path / "err"), "vxmtool: b.txt: cannot create b.txt: something other than a file is there\n");
    std::vector<std::string> written;
    for (const std::string& l : lines(slurp(t.path / "out"))) written.push_back(l.substr(0, l.find('\t')));
    EXPECT_EQ(written, (std::vector<std::string>{"a.txt", "c.txt"}));
    struct stat st {};
    ASSERT_EQ(::lstat((o / "b.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.kind == NonRegularFile::kFifo ? S_IFIFO : S_IFSOCK);
  }
}

// A target that is missing is made, with the directories above it, once
// the archive is open; when the archive cannot be opened, nothing is made.
TEST(ExtractReports, AMissingTargetIsMadeOnlyForAnArchiveThatOpens) {
  if (!have("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir t;
  ASSERT_FALSE(make_zip(t).empty());
  spill(t.path / "text", "not an archive");
  struct Case {
    const char* archive;
    int status;
    bool made;
  } const cases[] = {{"a.zip", 0, true}, {"missing.zip", 2, false}, {"text", 2, false}};
  for (const Case& c : cases) {
    for (const char* target : {"new", "new/deep/dir"}) {
      SCOPED_TRACE(std::string(c.archive) + " into " + target);
      fs::remove_all(t.path / "new");
      Outcome r =
          run(tool() + " extract " + quote((t.path / c.archive).string()) + " " + quote((t.path / target).string()),
              t.path / "err");
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(fs::exists(t.path / "new"), c.made);
      if (c.made) {
        EXPECT_EQ(lines(r.out).size(), 3u) << r.out;
        EXPECT_TRUE(slurp(t.path / target / "c.txt") == std::string(2000, 'c'));
      }
    }
  }
}

TEST(ListReports, AZipEntryNamedWithANewlineStaysOneLine) {
  if (!have("zip")) GTEST_SKIP() << "zip is not installed";
  TempDir t;
  spill(t.path / "src" / "x\ny\tz", "data");
  std::string cmd = "cd " + quote((t.path / "src").string()) + " && zip -q ../n.zip *";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Outcome r = run(tool() + " list " + quote((t.path / "n.zip").string()), t.path / "err");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "x\\ny\\tz\t4\n");
}

}  // namespace
