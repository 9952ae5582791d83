// Every tool's standard output is checked: a write that fails (a full
// device, a file-size limit, a reader that has gone) is one line "TOOL:
// standard output: CAUSE" on standard error and the tool's failure
// status, never exit status 0.  A reader that has gone ends vxscan and
// vxmtool's commands by SIGPIPE, without a word, as a shell pipeline
// expects, unless they were started with SIGPIPE ignored; defcheck says
// it.  Either way the run ends, and leaves no process and no file:
// vxscan's server and private directory, vxmtool scan's copy of standard
// input and defcheck's socket go with it.  A standard output that takes
// nothing for a while (a non-blocking pipe whose reader is late) gets the
// whole report; a standard descriptor that a tool was started without is
// taken by nothing the tool opens.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vxtest/command.h"
#include "vxtest/corpus.h"
#include "vxtest/processes.h"
#include "vxtest/scoped_env.h"
#include "vxtest/spawn.h"
#include "vxtest/temp_dir.h"
#include "vxtest/test_config.h"

namespace {

namespace fs = std::filesystem;

// Where the tool's standard output goes.
enum class Sink {
  kFull,        // /dev/full: every write fails with ENOSPC
  kClosedPipe,  // a pipe whose reading end is closed: SIGPIPE, or EPIPE where it is ignored
  kSizeLimit,   // a regular file, under a file-size limit the report outgrows
};

// A file-size limit smaller than every report that the rows of kSizeLimit
// write.
constexpr rlim_t kSizeLimit = 4096;

// A bound in seconds on any run of the table: far more than any of them
// takes, so that a tool that goes on is ended and fails its row instead of
// hanging the test.
constexpr int kRunBound = 120;

struct Row {
  std::string name;
  std::vector<std::string> argv;
  Sink sink;
  std::string line;        // the line on standard error; empty when the tool ends by `signal`, in silence
  int status = 0;          // the exit status with `line`
  int signal = 0;          // the signal that ends the tool instead
  std::string input = {};  // standard input; empty: /dev/null
};

std::vector<std::string> Names(std::string const& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto const& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

std::string Joined(std::vector<std::string> const& names) {
  std::string out;
  for (auto const& n : names) out += n + " ";
  return out;
}

int Count(std::string const& text, std::string const& line) {
  int n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

// The processes below the test once a tool has ended: none, or they are
// named, then killed and reaped so that the next case starts clean.
std::string ProcessesLeft() {
  std::map<pid_t, pid_t> const left = vxtest::Descendants();
  if (left.empty()) return "";
  std::string const named = vxtest::Describe(left);
  vxtest::KillAndReapDescendants();
  return named;
}

class StandardOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    // What a tool leaves behind comes here, to be counted.
    ASSERT_TRUE(vxtest::BecomeSubreaper());
    ASSERT_EQ(::mkdir(files_.file("dir").c_str(), 0700), 0);
    file_ = files_.file("dir/eicar-free.txt", "nothing to find here\n");
    // A directory whose report, a line per file under long names, is
    // several times kSizeLimit.
    many_ = files_.file("many");
    ASSERT_EQ(::mkdir(many_.c_str(), 0700), 0);
    for (int i = 0; i < 200; ++i) {
      files_.file("many/a-file-with-a-name-long-enough-to-make-the-report-grow-" + std::to_string(1000 + i) + ".txt",
                  "plain text\n");
    }
  }

  // A fresh directory for the run of `row`, to be its TMPDIR (and defcheck's
  // temppath).
  std::string Tmp() {
    std::string const dir = files_.file("tmp" + std::to_string(runs_++));
    if (::mkdir(dir.c_str(), 0700) != 0) ADD_FAILURE() << "mkdir " << dir;
    return dir;
  }

  // A tree `name` of `files` files holding `content`, in 40 directories
  // "100" ... "139" of files "1000" ...; its path.
  std::string Tree(std::string const& name, int files, std::string const& content) {
    std::string const tree = files_.file(name);
    for (int d = 0; d < 40; ++d) {
      std::string const sub = name + "/" + std::to_string(100 + d);
      if (!fs::create_directories(files_.file(sub))) ADD_FAILURE() << "mkdir " << sub;
      for (int f = 0; f < files / 40; ++f) files_.file(sub + "/" + std::to_string(1000 + f), content);
    }
    return tree;
  }

  // A configuration for defcheck with its temporary directory `tmp`.
  std::string DefcheckConfig(std::string const& tmp) {
    return files_.file("defcheck" + std::to_string(runs_) + ".conf",
                       vxtest::TestConfig({.temppath = tmp, .qxpluginspath = VX_PLUGIN_DIR}));
  }

  // Starts `argv` with TMPDIR `tmp`, the test's descriptors `in` and `out`
  // as its standard input and output (vxtest::kClosed: started without it),
  // standard error into a file of its own and, where given, a file-size limit.
  pid_t Start(std::vector<std::string> const& argv, int in, int out, std::string const& tmp,
              rlim_t sizeLimit = vxtest::kNoFileSizeLimit) {
    vxtest::ScopedEnv const tmpdir("TMPDIR", tmp.c_str());
    err_ = files_.file("err" + std::to_string(checks_++));
    int const err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(err, 0) << err_;
    pid_t const pid = vxtest::SpawnWith(argv, in, out, err, sizeLimit);
    ::close(err);
    EXPECT_GT(pid, 0);
    return pid;
  }

  struct Outcome {
    vxtest::Ended ended;
    std::string said;  // on standard error
  };

  // The end of the tool that Start started last, within `bound` seconds.
  Outcome Wait(pid_t pid, int bound = kRunBound) {
    vxtest::Ended const ended = vxtest::WaitBounded(pid, bound);
    return {ended, vxtest::slurp(err_)};
  }

  void Check(Row const& row, std::string const& tmp) {
    SCOPED_TRACE(row.name);
    int out = -1;
    std::string report;
    switch (row.sink) {
      case Sink::kFull:
        out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        break;
      case Sink::kClosedPipe: {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        ::close(ends[0]);
        out = ends[1];
        break;
      }
      case Sink::kSizeLimit:
        report = files_.file("report" + std::to_string(checks_));
        out = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        break;
    }
    ASSERT_GE(out, 0);
    int const in = ::open(row.input.empty() ? "/dev/null" : row.input.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    rlim_t const limit = row.sink == Sink::kSizeLimit ? kSizeLimit : vxtest::kNoFileSizeLimit;
    pid_t const pid = Start(row.argv, in, out, tmp, limit);
    ::close(in);
    ::close(out);
    Outcome const end = Wait(pid);
    ASSERT_FALSE(end.ended.killed) << "still running after " << kRunBound << " s; standard error:\n" << end.said;
    int const status = end.ended.status;
    if (row.signal) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.signal) << vxtest::DescribeStatus(status);
      EXPECT_EQ(end.said, "") << "standard error";
    } else {
      EXPECT_EQ(vxtest::DescribeStatus(status), "exit status " + std::to_string(row.status)) << end.said;
      EXPECT_EQ(Count(end.said, row.line), 1) << "standard error:\n" << end.said;
    }
    if (row.sink == Sink::kSizeLimit) {
      EXPECT_EQ(fs::file_size(report), kSizeLimit) << "the report stops at the limit";
    }
    EXPECT_EQ(ProcessesLeft(), "") << "processes left below the test";
    EXPECT_EQ(Joined(Names(tmp)), "") << "left in TMPDIR";
  }

  vxtest::TempDir files_;
  std::string file_, many_;
  std::string err_;  // the standard error of the tool started last
  int runs_ = 0, checks_ = 0;
};

std::string Line(char const* tool, int error) {
  return std::string(tool) + ": standard output: " + std::strerror(error);
}

TEST_F(StandardOutput, AFailedWriteIsALineAndAFailureStatusOfEveryTool) {
  std::string const vxscan = VXSCAN, vxmtool = VX_VXMTOOL, plugins = VX_PLUGIN_DIR, bases = VX_SAMPLE_BASES;
  std::string const archive = (vxtest::corpus_dir() / "zip/Zip.deflate.zip").string();
  std::vector<std::string> const tool = {vxmtool, "-p", plugins};
  auto with = [](std::vector<std::string> head, std::vector<std::string> const& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The command started as a shell started with `trap '' PIPE` starts it:
  // with SIGPIPE ignored.
  auto ignoringSigpipe = [&with](std::vector<std::string> const& argv) {
    return with({"/bin/sh", "-c", "trap '' PIPE; exec \"$@\"", "sh"}, argv);
  };
  std::string const gone = Line("vxscan", EPIPE), vgone = Line("vxmtool", EPIPE);
  std::string const full = Line("vxscan", ENOSPC);
  // Each row runs with a TMPDIR of its own, made by the time the row is.
  struct Made {
    Row row;
    std::string tmp;
  };
  std::vector<Made> rows;
  auto add = [&](Row row) {
    std::string const tmp = Tmp();
    for (std::string& a : row.argv) {
      if (a == "@config") a = DefcheckConfig(tmp);
      if (a == "@out") a = tmp + "-extracted";
    }
    rows.push_back({std::move(row), tmp});
  };

  add({"vxscan FILE > /dev/full", {vxscan, file_}, Sink::kFull, full, 2});
  add({"vxscan -r DIR > /dev/full", {vxscan, "-r", many_}, Sink::kFull, full, 2});
  add({"vxscan -j 3 -r DIR > /dev/full", {vxscan, "-j", "3", "-r", many_}, Sink::kFull, full, 2});
  add({"vxscan --help > /dev/full", {vxscan, "--help"}, Sink::kFull, full, 2});
  // vxscan ignores SIGPIPE while it works, and ends by it once its server
  // and its files have gone.
  add({"vxscan FILE | (gone)", {vxscan, file_}, Sink::kClosedPipe, "", 0, SIGPIPE});
  // Started with SIGPIPE ignored, it cannot end by it: it says so, as the
  // other commands do, at the end or in the middle of a run.
  add({"vxscan FILE | (gone), SIGPIPE ignored", ignoringSigpipe({vxscan, file_}), Sink::kClosedPipe, gone, 2});
  add({"vxscan -r DIR | (gone), SIGPIPE ignored", ignoringSigpipe({vxscan, "-r", many_}), Sink::kClosedPipe, gone, 2});
  add({"vxscan -r DIR, file-size limit", {vxscan, "-r", many_}, Sink::kSizeLimit, Line("vxscan", EFBIG), 2});

  std::string const vfull = Line("vxmtool", ENOSPC);
  add({"vxmtool list > /dev/full", with(tool, {"list", archive}), Sink::kFull, vfull, 1});
  add({"vxmtool hash > /dev/full", with(tool, {"hash", archive, file_}), Sink::kFull, vfull, 1});
  add({"vxmtool extract > /dev/full", with(tool, {"extract", archive, "@out"}), Sink::kFull, vfull, 1});
  add({"vxmtool plugins > /dev/full", with(tool, {"plugins"}), Sink::kFull, vfull, 1});
  add({"vxmtool census > /dev/full", with(tool, {"census", bases}), Sink::kFull, vfull, 1});
  add({"vxmtool list --help > /dev/full", with(tool, {"list", "--help"}), Sink::kFull, vfull, 1});
  add({"vxmtool --help > /dev/full", with(tool, {"--help"}), Sink::kFull, vfull, 1});
  std::vector<std::string> hashed = with(tool, {"hash"});
  for (std::string const& name : Names(many_)) hashed.push_back(many_ + "/" + name);
  add({"vxmtool hash FILE..., file-size limit", hashed, Sink::kSizeLimit, Line("vxmtool", EFBIG), 1});
  add({"vxmtool scan FILE > /dev/full", with(tool, {"scan", file_}), Sink::kFull, vfull, 2});
  add({"vxmtool scan -r DIR, file-size limit", with(tool, {"scan", "-r", many_}), Sink::kSizeLimit,
       Line("vxmtool", EFBIG), 2});
  // scan, as vxscan, once its copy of standard input has gone; the other
  // commands leave SIGPIPE at its default, which ends them at the write.
  add({"vxmtool scan - < FILE | (gone)", with(tool, {"scan", "-"}), Sink::kClosedPipe, "", 0, SIGPIPE, file_});
  add({"vxmtool list | (gone)", with(tool, {"list", archive}), Sink::kClosedPipe, "", 0, SIGPIPE});
  add({"vxmtool hash | (gone)", with(tool, {"hash", file_}), Sink::kClosedPipe, "", 0, SIGPIPE});
  // Each of them started with SIGPIPE ignored: the line and the status of a
  // failure of its work.
  add({"vxmtool scan - < FILE | (gone), SIGPIPE ignored", ignoringSigpipe(with(tool, {"scan", "-"})), Sink::kClosedPipe,
       vgone, 2, 0, file_});
  add({"vxmtool scan -r DIR | (gone), SIGPIPE ignored", ignoringSigpipe(with(tool, {"scan", "-r", many_})),
       Sink::kClosedPipe, vgone, 2});
  add({"vxmtool list | (gone), SIGPIPE ignored", ignoringSigpipe(with(tool, {"list", archive})), Sink::kClosedPipe,
       vgone, 1});

  std::string const defcheck = VX_DEFCHECK;
  add({"defcheck > /dev/full", {defcheck, "-b", bases, "-c", "@config"}, Sink::kFull, Line("defcheck", ENOSPC), 1});
  add({"defcheck | (gone)", {defcheck, "-b", bases, "-c", "@config"}, Sink::kClosedPipe, Line("defcheck", EPIPE), 1});
  add({"defcheck -x > /dev/full",
       {defcheck, "-x", "-b", bases, "-c", "@config"},
       Sink::kFull,
       Line("defcheck", ENOSPC),
       1});

  for (Made const& m : rows) Check(m.row, m.tmp);
}

// vxscan -r over a tree whose whole scan takes far longer than the test
// waits, read by a reader that takes the first line and goes (`| head -1`):
// the run ends soon after, by SIGPIPE and without a word, its server and
// the processes below it stopped and its private directory gone.
TEST_F(StandardOutput, AReaderThatGoesEndsALongRecursiveScanBySigpipe) {
  // Each file's scan lasts at least 10 ms (the engine's scripted progress):
  // 4000 of them take 40 s at the least, whatever the build's speed.
  std::string const tree = Tree("tree", 4000, "#!vxengine-script\ntick 1 sleep=10\n");
  std::string const tmp = Tmp();
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  pid_t const pid = Start({VXSCAN, "-r", tree}, vxtest::kClosed, ends[1], tmp);
  ::close(ends[1]);

  // The reader: the first line, then it goes.
  std::string first;
  char c = 0;
  while (::read(ends[0], &c, 1) == 1 && c != '\n') first += c;
  ::close(ends[0]);
  EXPECT_EQ(first, tree + "/100/1000: OK");

  // A run that goes on is killed here and fails: 30 s, well below the 40
  // that the scan takes.
  Outcome const end = Wait(pid, 30);
  ASSERT_FALSE(end.ended.killed) << "vxscan went on scanning for 30 s after its reader had gone";
  EXPECT_TRUE(WIFSIGNALED(end.ended.status) && WTERMSIG(end.ended.status) == SIGPIPE)
      << vxtest::DescribeStatus(end.ended.status) << "\n"
      << end.said;
  EXPECT_EQ(end.said, "") << "standard error";
  EXPECT_EQ(ProcessesLeft(), "") << "processes left below the test";
  EXPECT_EQ(Joined(Names(tmp)), "") << "left in TMPDIR";
}

// A standard output that is a non-blocking pipe (the file description of a
// parent that made it so) and whose reader starts late: vxscan waits for the
// pipe to take more, and the whole report arrives, with status 0.
TEST_F(StandardOutput, ANonBlockingPipeWithALateReaderGetsTheWholeReport) {
  constexpr int kFiles = 3000;
  std::string const tree = Tree("tree", kFiles, "plain text\n");
  std::string const tmp = Tmp();
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK), 0);
  int const capacity = ::fcntl(ends[0], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  pid_t const pid = Start({VXSCAN, "-r", tree}, vxtest::kClosed, ends[1], tmp);
  ::close(ends[1]);

  // The reader starts once the pipe is full, and a moment after: vxscan has
  // met the full pipe by then, or has ended.  Each line ("TREE/1DD/1FFF:
  // OK") is a write of its own, which goes on in the page that the last one
  // took while it fits there: full, the pipe's pages hold all the lines that
  // fit in them.
  std::size_t const line = tree.size() + std::string("/100/1000: OK\n").size();
  std::size_t const page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t const full = static_cast<std::size_t>(capacity) / page * (page / line * line);
  bool filled = false, ended = false;
  for (int polls = 0; polls < 12000 && !filled && !ended; ++polls) {
    int held = 0;
    ASSERT_EQ(::ioctl(ends[0], FIONREAD, &held), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    filled = static_cast<std::size_t>(held) >= full;
    ended = info.si_pid == pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(filled || ended) << "the pipe did not fill within 120 s";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string report;
  char buf[65536];
  for (ssize_t got; (got = ::read(ends[0], buf, sizeof buf)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    ASSERT_GT(got, 0) << std::strerror(errno);
    report.append(buf, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);

  Outcome const end = Wait(pid);
  EXPECT_EQ(vxtest::DescribeStatus(end.ended.status), "exit status 0") << end.said;
  EXPECT_EQ(end.said, "") << "standard error";
  EXPECT_GT(report.size(), static_cast<std::size_t>(capacity)) << "the report outgrows the pipe";
  int oks = 0;
  std::istringstream lines(report);
  for (std::string l; std::getline(lines, l);) oks += l.size() > 4 && l.compare(l.size() - 4, 4, ": OK") == 0;
  EXPECT_EQ(oks, kFiles) << report.size() << " bytes arrived";
  EXPECT_EQ(Count(report, "Scanned files: " + std::to_string(kFiles)), 1) << "the summary";
  EXPECT_EQ(ProcessesLeft(), "") << "processes left below the test";
  EXPECT_EQ(Joined(Names(tmp)), "") << "left in TMPDIR";
}

// A tool started without standard input or output: nothing it opens takes
// the descriptor's place.  Standard input that is closed cannot be read,
// and "-" reads as an error; standard output that is closed cannot be
// written, which is the tool's line and failure status.
TEST_F(StandardOutput, AToolStartedWithoutAStandardDescriptorSaysSo) {
  std::string const vxscan = VXSCAN, vxmtool = VX_VXMTOOL, plugins = VX_PLUGIN_DIR, bases = VX_SAMPLE_BASES;
  std::string const archive = (vxtest::corpus_dir() / "zip/Zip.deflate.zip").string();
  std::string const noInput = "stdin: ERROR cannot read standard input: " + std::string(std::strerror(EBADF));
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    bool input;          // started with standard input (/dev/null)
    bool output;         // started with standard output (a file)
    std::string report;  // a line of standard output
    std::string line;    // the line on standard error
    int status;
  };
  Case const cases[] = {
      {"vxscan - <&-", {vxscan, "-"}, false, true, noInput, "", 2},
      {"vxmtool scan - <&-", {vxmtool, "-p", plugins, "scan", "-"}, false, true, noInput, "", 2},
      {"vxscan FILE >&-", {vxscan, file_}, true, false, "", Line("vxscan", EBADF), 2},
      {"vxmtool scan FILE >&-", {vxmtool, "-p", plugins, "scan", file_}, true, false, "", Line("vxmtool", EBADF), 2},
      {"vxmtool list ARCHIVE >&-",
       {vxmtool, "-p", plugins, "list", archive},
       true,
       false,
       "",
       Line("vxmtool", EBADF),
       1},
      {"defcheck >&-", {VX_DEFCHECK, "-b", bases, "-c", "@config"}, true, false, "", Line("defcheck", EBADF), 1},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const tmp = Tmp();
    std::vector<std::string> argv = c.argv;
    for (std::string& a : argv) {
      if (a == "@config") a = DefcheckConfig(tmp);
    }
    std::string const report = files_.file("report" + std::to_string(checks_));
    int const in = c.input ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : vxtest::kClosed;
    int const out = c.output ? ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : vxtest::kClosed;
    pid_t const pid = Start(argv, in, out, tmp);
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    Outcome const end = Wait(pid);
    EXPECT_EQ(vxtest::DescribeStatus(end.ended.status), "exit status " + std::to_string(c.status)) << end.said;
    if (c.line.empty()) {
      EXPECT_EQ(end.said, "") << "standard error";
    } else {
      EXPECT_EQ(Count(end.said, c.line), 1) << "standard error:\n" << end.said;
    }
    if (!c.report.empty()) {
      EXPECT_EQ(Count(vxtest::slurp(report), c.report), 1) << vxtest::slurp(report);
    }
    EXPECT_EQ(ProcessesLeft(), "") << "processes left below the test";
    EXPECT_EQ(Joined(Names(tmp)), "") << "left in TMPDIR";
  }
}

// vxmtool extract started without standard input and output: the archive
// and the files it writes are opened as other descriptors, and the report of
// each entry, which cannot be written, lands in none of them.  Every entry
// comes out intact.
TEST_F(StandardOutput, ExtractWithoutStandardInputAndOutputWritesItsEntriesIntact) {
  // An archive of the 200 files of `many`, whose report (a long line each)
  // is larger than any buffer that holds it.
  std::string const archive = files_.file("many.zip");
  std::string zipped;
  ASSERT_EQ(vxtest::run("cd " + vxtest::quote(many_) + " && zip -q -r " + vxtest::quote(archive) + " .", &zipped), 0)
      << zipped;
  std::string const into = files_.file("extracted");
  std::string const tmp = Tmp();
  pid_t const pid =
      Start({VX_VXMTOOL, "-p", VX_PLUGIN_DIR, "extract", archive, into}, vxtest::kClosed, vxtest::kClosed, tmp);
  Outcome const end = Wait(pid);
  EXPECT_EQ(vxtest::DescribeStatus(end.ended.status), "exit status 1") << end.said;
  EXPECT_EQ(Count(end.said, Line("vxmtool", EBADF)), 1) << "standard error:\n" << end.said;
  std::vector<std::string> const names = Names(many_);
  EXPECT_EQ(Names(into).size(), names.size());
  for (std::string const& name : names) {
    EXPECT_EQ(vxtest::slurp(into + "/" + name), "plain text\n") << name;
  }
  EXPECT_EQ(ProcessesLeft(), "") << "processes left below the test";
}

}  // namespace
