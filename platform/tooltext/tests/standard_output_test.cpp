// Every tool's standard output is checked: a write that fails (a full
// device, a reader that has gone, a file-size limit) is one line "TOOL:
// standard output: CAUSE" on standard error and the tool's failure status,
// never exit status 0.  A tool that leaves SIGPIPE at its default ends by it
// when its reader has gone.  Either way the run ends, and leaves no process
// and no file: vxscan's server and private directory, vxmtool scan's copy of
// standard input and defcheck's socket go with it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vxtest/command.h"
#include "vxtest/corpus.h"
#include "vxtest/processes.h"
#include "vxtest/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Where the tool's standard output goes.
enum class Sink {
  kFull,        // /dev/full: every write fails with ENOSPC
  kClosedPipe,  // a pipe whose reading end is closed: EPIPE, or SIGPIPE
  kSizeLimit,   // a regular file, under a file-size limit the report outgrows
};

// A file-size limit smaller than every report that the rows of kSizeLimit
// write.
constexpr rlim_t kSizeLimit = 4096;

// A bound on any run of the table: far more than any of them takes, so that
// a tool that goes on is ended and fails its row instead of hanging the test.
constexpr auto kRunBound = std::chrono::seconds(120);

struct Row {
  std::string name;
  std::vector<std::string> argv;
  Sink sink;
  std::string line;        // the line on standard error; empty when the tool ends by `signal`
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

std::string Ending(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + ::strsignal(WTERMSIG(status));
  return "?";
}

// Starts `argv` with standard output `out`, standard input `in` (/dev/null
// when empty), standard error into `err` and TMPDIR `tmp`; SIGPIPE and
// SIGXFSZ at their defaults, for the tool to choose; with `sizeLimit`, that
// limit on the size of the files it writes.
pid_t Start(std::vector<std::string> argv, int out, std::string const& in, std::string const& err,
            std::string const& tmp, rlim_t sizeLimit = RLIM_INFINITY) {
  std::fflush(nullptr);
  pid_t const pid = ::fork();
  if (pid != 0) return pid;
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGXFSZ, SIG_DFL);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  int const input = ::open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
  int const error = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (input < 0 || error < 0 || ::dup2(input, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(error, 2) < 0) ::_exit(126);
  if (sizeLimit != RLIM_INFINITY) {
    rlimit const limit{sizeLimit, sizeLimit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
  }
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// The wait status of `pid` once it ends within `bound`; else it is killed and
// nothing is returned.
std::optional<int> WaitWithin(pid_t pid, Clock::duration bound) {
  auto const until = Clock::now() + bound;
  for (;;) {
    int status = 0;
    pid_t const r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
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

  // A configuration for defcheck with its temporary directory `tmp`.
  std::string DefcheckConfig(std::string const& tmp) {
    std::istringstream in(vxtest::slurp(VX_SAMPLE_CONFIG));
    std::string text, line;
    while (std::getline(in, line)) {
      if (line.rfind("temppath", 0) == 0) line = "temppath = " + tmp;
      if (line.rfind("qxpluginspath", 0) == 0) line = "qxpluginspath = " + std::string(VX_PLUGIN_DIR);
      text += line + "\n";
    }
    return files_.file("defcheck" + std::to_string(runs_) + ".conf", text);
  }

  void Check(Row const& row, std::string const& tmp) {
    SCOPED_TRACE(row.name);
    int const run = checks_++;
    std::string const err = files_.file("err" + std::to_string(run));
    int out = -1;
    std::string report;
    switch (row.sink) {
      case Sink::kFull:
        out = ::open("/dev/full", O_WRONLY);
        break;
      case Sink::kClosedPipe: {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        ::close(ends[0]);
        out = ends[1];
        break;
      }
      case Sink::kSizeLimit:
        report = files_.file("report" + std::to_string(run));
        out = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
    }
    ASSERT_GE(out, 0);
    pid_t const pid =
        Start(row.argv, out, row.input, err, tmp, row.sink == Sink::kSizeLimit ? kSizeLimit : RLIM_INFINITY);
    ::close(out);
    ASSERT_GT(pid, 0);
    std::optional<int> const status = WaitWithin(pid, kRunBound);
    std::string const said = vxtest::slurp(err);
    ASSERT_TRUE(status.has_value()) << "still running after " << kRunBound.count() << " s; standard error:\n" << said;
    if (row.signal) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == row.signal) << Ending(*status) << "\n" << said;
    } else {
      EXPECT_EQ(Ending(*status), "exit status " + std::to_string(row.status)) << said;
      EXPECT_EQ(Count(said, row.line), 1) << "standard error:\n" << said;
    }
    if (row.sink == Sink::kSizeLimit) {
      EXPECT_EQ(fs::file_size(report), kSizeLimit) << "the report stops at the limit";
    }
    EXPECT_EQ(ProcessesLeft(), "") << "processes left below the test";
    EXPECT_EQ(Joined(Names(tmp)), "") << "left in TMPDIR";
  }

  vxtest::TempDir files_;
  std::string file_, many_;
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
  add({"vxscan FILE | (gone)", {vxscan, file_}, Sink::kClosedPipe, Line("vxscan", EPIPE), 2});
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
  add({"vxmtool scan - < FILE | (gone)", with(tool, {"scan", "-"}), Sink::kClosedPipe, Line("vxmtool", EPIPE), 2, 0,
       file_});
  // The other commands leave SIGPIPE at its default: it ends them.
  add({"vxmtool list | (gone)", with(tool, {"list", archive}), Sink::kClosedPipe, "", 0, SIGPIPE});
  add({"vxmtool hash | (gone)", with(tool, {"hash", file_}), Sink::kClosedPipe, "", 0, SIGPIPE});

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
// waits, read by a reader that takes the first line and goes: the run ends
// soon after, with status 2 and the line, its server and the processes below
// it stopped and its private directory gone.
TEST_F(StandardOutput, AReaderThatGoesEndsALongRecursiveScan) {
  // Each file's scan lasts at least 10 ms (the engine's scripted progress):
  // 4000 of them take 40 s at the least, whatever the build's speed.
  constexpr int kFiles = 4000;
  std::string const tree = files_.file("tree");
  for (int d = 0; d < 40; ++d) {
    std::string const sub = tree + "/" + std::to_string(100 + d);
    ASSERT_TRUE(fs::create_directories(sub));
    for (int f = 0; f < kFiles / 40; ++f) {
      files_.file("tree/" + std::to_string(100 + d) + "/" + std::to_string(1000 + f),
                  "#!vxengine-script\ntick 1 sleep=10\n");
    }
  }
  std::string const tmp = Tmp();
  std::string const err = files_.file("err");
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  pid_t const pid = Start({VXSCAN, "-r", tree}, ends[1], "", err, tmp);
  ::close(ends[1]);
  ASSERT_GT(pid, 0);

  // The reader: the first line, then it goes.
  std::string first;
  char c = 0;
  while (::read(ends[0], &c, 1) == 1 && c != '\n') first += c;
  ::close(ends[0]);
  EXPECT_EQ(first, tree + "/100/1000: OK");

  // The bound: a run that goes on is killed here and fails.
  std::optional<int> const status = WaitWithin(pid, std::chrono::seconds(10));
  std::string const said = vxtest::slurp(err);
  ASSERT_TRUE(status.has_value()) << "vxscan went on scanning for 10 s after its reader had gone";
  EXPECT_EQ(Ending(*status), "exit status 2") << said;
  EXPECT_EQ(Count(said, Line("vxscan", EPIPE)), 1) << said;
  EXPECT_EQ(ProcessesLeft(), "") << "processes left below the test";
  EXPECT_EQ(Joined(Names(tmp)), "") << "left in TMPDIR";
}

}  // namespace
