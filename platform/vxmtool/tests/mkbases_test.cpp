// mkbases DESCRIPTION DIR through both of its entry points, the program
// mkbases and vxmtool mkbases: a description that is no readable file is
// one line naming it and the cause, and status 1, at once (a FIFO is not
// waited on); bases that cannot be written whole (a file-size limit) are
// one line naming the file and the cause, status 1, and leave no file of
// theirs behind; an update of bases that fails leaves the bases that were
// there byte for byte, still loadable, and one that succeeds replaces them
// all; a description whose names are not each a file of their own (the
// list file's name among them) is refused before anything is written; a
// tool started without a standard descriptor opens no file in its place.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vxtest/command.h"
#include "vxtest/directory_contents.h"
#include "vxtest/nonregular_files.h"
#include "vxtest/spawn.h"
#include "vxtest/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct EntryPoint {
  const char* tool;  // the name its lines start with
  std::vector<std::string> argv;
};

const EntryPoint kEntryPoints[] = {
    {"mkbases", {VX_MKBASES}},
    {"vxmtool", {VX_VXMTOOL, "mkbases"}},
};

struct Ran {
  vxtest::Ended ended;
  std::string err;
};

// `entry` DESCRIPTION DIR, its output in files of `t`, under a file-size
// limit of `limit` bytes.
Ran Mkbases(const EntryPoint& entry, const std::string& description, const std::string& dir, const vxtest::TempDir& t,
            rlim_t limit = vxtest::kNoFileSizeLimit) {
  std::vector<std::string> argv = entry.argv;
  argv.push_back(description);
  argv.push_back(dir);
  const pid_t pid = vxtest::Spawn(argv, t.file("out"), t.file("err"), limit);
  if (pid < 0) return {};
  Ran ran{vxtest::WaitBounded(pid), {}};
  ran.err = vxtest::slurp(t.file("err"));
  return ran;
}

void ExpectFailure(const Ran& ran, const std::string& line) {
  EXPECT_FALSE(ran.ended.killed) << "still running after the bound";
  EXPECT_EQ(vxtest::DescribeStatus(ran.ended.status), "exit status 1");
  EXPECT_EQ(ran.err, line + "\n");
}

// What `dir` holds, with the files of its subdirectories as "sub/name".
std::set<std::string> Held(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.insert(fs::relative(it->path(), dir).string());
  return names;
}

struct DescriptionCase {
  const char* what;
  std::function<bool(const std::string& path)> make;  // makes the description at `path`
  const char* cause;
  bool needs_non_root = false;  // root reads whatever the permissions say
};

TEST(Mkbases, ADescriptionThatIsNoReadableFileIsOneLineAndStatusOne) {
  const DescriptionCase cases[] = {
      {"a directory",
       [](const std::string& p) { return vxtest::MakeNonRegularFile(vxtest::NonRegularFile::kDirectory, p); },
       "Is a directory"},
      {"a FIFO without a writer",
       [](const std::string& p) { return vxtest::MakeNonRegularFile(vxtest::NonRegularFile::kFifo, p); },
       "not a regular file"},
      {"a missing file", [](const std::string&) { return true; }, "No such file or directory"},
      {"a file it may not read",
       [](const std::string& p) {
         std::ofstream(p) << "base a.avc\ndate 2026-01-02\n";
         return ::chmod(p.c_str(), 0) == 0;
       },
       "Permission denied", true},
  };
  for (const DescriptionCase& c : cases) {
    if (c.needs_non_root && ::geteuid() == 0) continue;
    for (const EntryPoint& entry : kEntryPoints) {
      SCOPED_TRACE(std::string(entry.tool) + ", " + c.what);
      vxtest::TempDir t;
      const std::string description = t.file("description");
      ASSERT_TRUE(c.make(description));
      const std::string bases = t.file("bases");
      const Ran ran = Mkbases(entry, description, bases, t);
      if (ran.ended.killed) vxtest::ReleaseFifoReaders(description);
      ExpectFailure(ran, std::string(entry.tool) + ": " + description + ": " + c.cause);
      EXPECT_FALSE(fs::exists(bases));
    }
  }
}

// Two bases, the second in a directory of its own and larger than the
// limit: the first is written whole, the second fails.
constexpr rlim_t kLimit = 1024;

std::string TwoBases() {
  std::string text = "base a.avc\ndate 2026-01-02\nrecords 7\nbase deep/b.avc\ndate 2026-01-03\n";
  for (int i = 0; i < 40; ++i) text += "detect Test-" + std::to_string(i) + " " + std::string(80, '4') + "\n";
  return text;
}

TEST(Mkbases, BasesCutShortByAFileSizeLimitLeaveNoFileOfTheirs) {
  for (const EntryPoint& entry : kEntryPoints) {
    for (const bool existed : {false, true}) {
      SCOPED_TRACE(std::string(entry.tool) + (existed ? ", into a directory that holds a file" : ", a new directory"));
      vxtest::TempDir t;
      const std::string description = t.file("description", TwoBases());
      const std::string bases = t.file("bases");
      if (existed) {
        ASSERT_EQ(::mkdir(bases.c_str(), 0700), 0);
        t.file("bases/keep.txt", "not the tool's");
      }
      const Ran ran = Mkbases(entry, description, bases, t, kLimit);
      ExpectFailure(ran, std::string(entry.tool) + ": cannot write " + bases + "/deep/b.avc: " + std::strerror(EFBIG));
      if (existed) {
        EXPECT_EQ(Held(bases), std::set<std::string>{"keep.txt"});
      } else {
        EXPECT_FALSE(fs::exists(bases)) << "holds: " << Held(bases).size() << " files";
      }
      // Without the limit the same description is written whole.
      const Ran whole = Mkbases(entry, description, bases, t);
      EXPECT_EQ(vxtest::DescribeStatus(whole.ended.status), "exit status 0") << whole.err;
      std::set<std::string> expected{"a.avc", "deep", "deep/b.avc", "qbr_x.set"};
      if (existed) expected.insert("keep.txt");
      EXPECT_EQ(Held(bases), expected);
      EXPECT_GT(fs::file_size(bases + "/deep/b.avc"), kLimit);
    }
  }
}

// `entry` DESCRIPTION DIR started without its standard descriptor
// `closed`, its standard error (unless closed) in a file of `t`, allowed
// `descriptors` descriptors in all (RLIMIT_NOFILE).
Ran MkbasesWithout(const EntryPoint& entry, int closed, rlim_t descriptors, const std::string& description,
                   const std::string& dir, const vxtest::TempDir& t) {
  std::vector<std::string> argv = entry.argv;
  argv.push_back(description);
  argv.push_back(dir);
  const std::string err = t.file("err");
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(e, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
    ::close(closed);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    const rlimit limit{descriptors, descriptors};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    vxtest::detail::Exec(argv, vxtest::kNoFileSizeLimit);
  }
  if (pid < 0) return {};
  Ran ran{vxtest::WaitBounded(pid), {}};
  ran.err = vxtest::slurp(err);
  return ran;
}

// Descriptors in all for the run that has some to spare.
constexpr rlim_t kSpareDescriptors = 8;
// The sanitizers' runtimes hold a missing standard descriptor themselves
// before the tool starts, and wait for ever where they cannot: under them
// only the run with descriptors to spare is made.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOnlyWithSpareDescriptors = true;
#else
constexpr bool kOnlyWithSpareDescriptors = false;
#endif

// Started without standard input, output or error, the tool holds the
// missing descriptor from its start: no file it reads or writes is opened
// as descriptor 0, 1 or 2, where a read of standard input or a line meant
// for standard output or error would meet it.  Allowed no descriptor
// beyond those three, it can open nothing and says so (on standard error,
// where it has one); with some to spare it writes the bases whole.
TEST(Mkbases, StartedWithoutAStandardDescriptorItOpensNoFileInItsPlace) {
  const std::string emfile = std::strerror(EMFILE);
  for (const EntryPoint& entry : kEntryPoints) {
    for (const int closed : {0, 1, 2}) {
      for (const rlim_t descriptors : {rlim_t{3}, kSpareDescriptors}) {
        if (descriptors == 3 && kOnlyWithSpareDescriptors) continue;
        SCOPED_TRACE(std::string(entry.tool) + " without descriptor " + std::to_string(closed) + ", " +
                     std::to_string(descriptors) + " descriptors");
        vxtest::TempDir t;
        const std::string description = t.file("description", TwoBases());
        const std::string bases = t.file("bases");
        const Ran ran = MkbasesWithout(entry, closed, descriptors, description, bases, t);
        EXPECT_FALSE(ran.ended.killed) << "still running after the bound";
        if (descriptors == 3) {
          EXPECT_EQ(vxtest::DescribeStatus(ran.ended.status), "exit status 1");
          EXPECT_EQ(ran.err, closed == 2 ? "" : std::string(entry.tool) + ": " + description + ": " + emfile + "\n");
          EXPECT_FALSE(fs::exists(bases)) << "holds: " << Held(bases).size() << " files";
          continue;
        }
        EXPECT_EQ(vxtest::DescribeStatus(ran.ended.status), "exit status 0") << ran.err;
        EXPECT_EQ(ran.err, "");
        EXPECT_EQ(Held(bases), (std::set<std::string>{"a.avc", "deep", "deep/b.avc", "qbr_x.set"}));
        EXPECT_EQ(vxtest::slurp(bases + "/qbr_x.set"), "a.avc\ndeep/b.avc\n");
      }
    }
  }
}

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// An update of the sample bases: daily.avc detects the test file under a
// new name, and main.avc is larger than the file-size limit kLimit.
std::string Update() {
  std::string text = "list-comment updated\nbase daily.avc\ndate 2026-12-11\nrecords 1300\ndetect EICAR-Updated " +
                     Hex(kEicar) + "\nbase main.avc\ndate 2026-12-11\n";
  for (int i = 0; i < 40; ++i) text += "detect Test-" + std::to_string(i) + " " + std::string(80, '4') + "\n";
  return text;
}

// `vxscan -b BASES FILE`: its standard output and exit status.
struct Scanned {
  std::string out;
  std::string status;
};
Scanned Vxscan(const std::string& bases, const std::string& file, const vxtest::TempDir& t) {
  const vxtest::Run run = vxtest::RunBounded({VXSCAN, "-w", "120", "--no-summary", "-b", bases, file},
                                             t.file("scan-out"), t.file("scan-err"), 180);
  return {run.out + run.err, vxtest::DescribeStatus(run.ended.status)};
}

// Copies the build's sample bases to DIR/live.
std::string LiveBases(const vxtest::TempDir& t) {
  const std::string live = t.file("live");
  fs::copy(VX_SAMPLE_BASES, live, fs::copy_options::recursive);
  return live;
}

// An update of bases that are in use, which fails at its second base: the
// line names that base and the cause, and every file that was there stays
// as it was (no file removed, none changed, nothing new beside them), so
// that the bases still load and still find the test file.
TEST(Mkbases, AnUpdateThatFailsLeavesTheBasesThatWereThereByteForByte) {
  struct Case {
    const char* what;
    std::function<bool(const std::string& live)> twist;  // done to the bases before the update
    rlim_t limit;
    std::string cause;
  } const cases[] = {
      {"the second base passes a file-size limit", [](const std::string&) { return true; }, kLimit,
       std::strerror(EFBIG)},
      {"a FIFO where the second base goes",
       [](const std::string& live) {
         return fs::remove(live + "/main.avc") &&
                vxtest::MakeNonRegularFile(vxtest::NonRegularFile::kFifo, live + "/main.avc");
       },
       vxtest::kNoFileSizeLimit, "not a regular file"},
      {"a directory where the second base goes",
       [](const std::string& live) {
         return fs::remove(live + "/main.avc") && fs::create_directory(live + "/main.avc");
       },
       vxtest::kNoFileSizeLimit, std::strerror(EISDIR)},
  };
  for (const Case& c : cases) {
    for (const EntryPoint& entry : kEntryPoints) {
      SCOPED_TRACE(std::string(entry.tool) + ", " + c.what);
      vxtest::TempDir t;
      const std::string live = LiveBases(t);
      ASSERT_TRUE(c.twist(live));
      const std::string eicar = t.file("eicar.com", kEicar);
      const std::map<std::string, std::string> before = vxtest::directory_contents(live);
      ASSERT_EQ(before.count("daily.avc"), 1u);
      const Ran ran = Mkbases(entry, t.file("update", Update()), live, t, c.limit);
      ExpectFailure(ran, std::string(entry.tool) + ": cannot write " + live + "/main.avc: " + c.cause);
      EXPECT_EQ(vxtest::directory_contents(live), before);
      const Scanned scanned = Vxscan(live, eicar, t);
      EXPECT_EQ(scanned.status, "exit status 1") << scanned.out;
      EXPECT_EQ(scanned.out, eicar + ": EICAR-Test-File FOUND\n");
    }
  }
}

// An update whose list would name a file that is no base file of its own
// is refused before anything is written: the list file itself however its
// name is spelt (the list file, written last, would replace that base and
// the bases would no longer load), an empty name, a name given twice
// (also spelt otherwise) or one that leaves the directory.  One line names
// it, escaped, the status is 1, and the bases that were there stay byte for
// byte and still load.  A base in a directory of its own is written, and
// one whose name goes through "." (which stays in the directory).
TEST(Mkbases, AnUpdateNamingTheListFileOrNothingIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* line;               // added to the update, with a date when it starts a base
    const char* why;                // nullptr: written
    const char* written = nullptr;  // then the base's file
  } const cases[] = {
      {"base qbr_x.set", "base name \"qbr_x.set\" is the list file qbr_x.set once resolved"},
      {"base ./qbr_x.set", "base name \"./qbr_x.set\" is the list file qbr_x.set once resolved"},
      {"missing qbr_x.set", "base name \"qbr_x.set\" is the list file qbr_x.set once resolved"},
      {"base sub/../qbr_x.set", "base name \"sub/../qbr_x.set\" is the list file qbr_x.set once resolved"},
      {"base", "an empty base name"},
      {"missing", "an empty base name"},
      {"base main.avc", "base \"main.avc\" named twice"},
      {"base ../x.avc", "base name \"../x.avc\" leaves the bases directory"},
      {"base ./main.avc", "base name \"./main.avc\" reaches the file of \"main.avc\""},
      // A name is printed escaped, as every name is: its CR does not take
      // the terminal back to the start of the line.
      {"base x\r.avc", "base name \"x\\r.avc\" holds a line end, which splits it in the list file"},
      {"list-comment old\rqbr_x.set", "list comment holds a line end"},  // its rest would be a name
      {"base sub/x.avc", nullptr, "sub/x.avc"},
      {"base ./x.avc", nullptr, "x.avc"},
  };
  const std::string update_text = Update();
  const size_t line = static_cast<size_t>(std::count(update_text.begin(), update_text.end(), '\n')) + 1;
  for (const Case& c : cases) {
    for (const EntryPoint& entry : kEntryPoints) {
      SCOPED_TRACE(std::string(entry.tool) + ", " + c.line);
      vxtest::TempDir t;
      const std::string live = LiveBases(t);
      const std::string eicar = t.file("eicar.com", kEicar);
      const std::map<std::string, std::string> before = vxtest::directory_contents(live);
      std::string text = update_text + c.line + "\n";
      if (std::string_view(c.line).starts_with("base ")) text += "date 2026-12-11\n";
      const std::string update = t.file("update", text);
      const Ran ran = Mkbases(entry, update, live, t);
      const Scanned scanned = Vxscan(live, eicar, t);
      EXPECT_EQ(scanned.status, "exit status 1") << scanned.out;
      if (c.why) {
        ExpectFailure(ran, std::string(entry.tool) + ": " + update + ": line " + std::to_string(line) + ": " + c.why);
        EXPECT_EQ(vxtest::directory_contents(live), before);
        EXPECT_EQ(scanned.out, eicar + ": EICAR-Test-File FOUND\n");
        continue;
      }
      EXPECT_EQ(vxtest::DescribeStatus(ran.ended.status), "exit status 0") << ran.err;
      const std::string name = std::string(c.line).substr(5);
      EXPECT_EQ(vxtest::slurp(live + "/qbr_x.set"), "; updated\ndaily.avc\nmain.avc\n" + name + "\n");
      EXPECT_TRUE(fs::is_regular_file(live + "/" + c.written));
      EXPECT_EQ(scanned.out, eicar + ": EICAR-Updated FOUND\n");
    }
  }
}

// An update that succeeds replaces every file of the bases with what the
// description makes of it in a new directory, keeps the permission bits of
// each file it replaces and leaves nothing beside them; the files it does
// not name stay.  A symbolic link where a base goes is replaced by the new
// file, and the file it named is left alone.  The bases loaded then are the
// new ones.
TEST(Mkbases, AnUpdateReplacesEveryFileItWritesAndLeavesNothingElse) {
  for (const EntryPoint& entry : kEntryPoints) {
    SCOPED_TRACE(entry.tool);
    vxtest::TempDir t;
    const std::string live = LiveBases(t);
    const std::string update = t.file("update", Update());
    t.file("live/keep.txt", "not the tool's");
    ASSERT_EQ(::chmod((live + "/daily.avc").c_str(), 0640), 0);
    const std::string elsewhere = t.file("elsewhere.avc");
    fs::rename(live + "/main.avc", elsewhere);
    const std::string old_main = vxtest::slurp(elsewhere);
    fs::create_symlink(elsewhere, live + "/main.avc");
    const Ran fresh = Mkbases(entry, update, t.file("fresh"), t);
    ASSERT_EQ(vxtest::DescribeStatus(fresh.ended.status), "exit status 0") << fresh.err;
    const Ran ran = Mkbases(entry, update, live, t);
    EXPECT_EQ(vxtest::DescribeStatus(ran.ended.status), "exit status 0") << ran.err;
    EXPECT_EQ(ran.err, "");
    std::map<std::string, std::string> expected = vxtest::directory_contents(t.file("fresh"));
    expected["keep.txt"] = "not the tool's";
    EXPECT_EQ(vxtest::directory_contents(live), expected);
    struct stat st {};
    ASSERT_EQ(::stat((live + "/daily.avc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(vxtest::slurp(elsewhere), old_main);
    const std::string eicar = t.file("eicar.com", kEicar);
    const Scanned scanned = Vxscan(live, eicar, t);
    EXPECT_EQ(scanned.status, "exit status 1") << scanned.out;
    EXPECT_EQ(scanned.out, eicar + ": EICAR-Updated FOUND\n");
  }
}

}  // namespace
