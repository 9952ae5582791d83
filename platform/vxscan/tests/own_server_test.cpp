// vxscan and the scan-manager server it forks, run as an operator runs it:
// a server that stops answering, or goes, during a scan ends the run with one
// line; a signal ends vxscan whatever state its server is in; a second
// client given the first one's server with -a leaves that server's bases as
// they are unless -b is given.  The test is the subreaper of everything
// below it, so that every process left over is counted here; every run has
// a kill bound, and none is timed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_in_child.h"
#include "vxtest/command.h"
#include "vxtest/engine_script.h"
#include "vxtest/processes.h"
#include "vxtest/scoped_env.h"
#include "vxtest/set_changes.h"
#include "vxtest/spawn.h"
#include "vxtest/temp_dir.h"
#include "vxtest/test_config.h"

namespace {

using vxtest::Eventually;
using vxtest::quote;

// The scan-manager server of the vxscan process `tool`: its child.
pid_t ServerOf(pid_t tool) {
  for (auto const& [pid, parent] : vxtest::Descendants())
    if (parent == tool) return pid;
  return -1;
}

// Whether the scan of vxscan `tool` is under way: its server has forked a
// scanner.
bool Scanning(pid_t tool) { return vxtest::DescendantPids(tool).size() >= 2; }

std::vector<std::string> Lines(std::string const& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool StartsWith(std::string const& s, std::string const& head) { return s.compare(0, head.size(), head) == 0; }

class OwnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vxtest::BecomeSubreaper());
    ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
  }
  void TearDown() override {
    std::map<pid_t, pid_t> const left = vxtest::LeftAfterReaping(100);
    EXPECT_TRUE(left.empty()) << "processes left: " << vxtest::Describe(left);
    if (!left.empty()) vxtest::KillAndReapDescendants();
    EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "files left in " << tmp_;
  }

  // A directory of `count` files whose scan takes a fifth of a second each.
  std::string SlowTree(int count) {
    std::string const tree = scratch_.file("tree");
    std::filesystem::create_directories(tree);
    for (int i = 0; i < count; ++i) {
      std::ofstream(tree + "/f" + std::to_string(100 + i), std::ios::binary)
          << vxtest::kScriptLine << "tick 20 sleep=10\n";
    }
    return tree;
  }
  // Starts vxscan with `args`, its private directory in tmp_, its output in
  // the files out and err of the scratch directory.
  pid_t Start(std::vector<std::string> args) {
    args.insert(args.begin(), VXSCAN);
    vxtest::ScopedEnv tmpdir("TMPDIR", tmp_.c_str());
    return vxtest::Spawn(args, Out(), Err());
  }
  // Runs vxscan::Run of `args` in a child of the test (run_in_child.h), the
  // waits before `tested` bounded generously, with what Start gives it.
  pid_t StartInChild(std::vector<std::string> const& args, vxscan::Wait tested) {
    vxscan::Options options = vxscantest::Parsed(args);
    options.tested = tested;
    options.earlier = vxscantest::kGenerousWait;
    int const out = ::open(Out().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int const err = ::open(Err().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_TRUE(out >= 0 && err >= 0);
    std::string const tmp = tmp_;
    pid_t const pid = vxscantest::RunInChild(options, out, err, [tmp] { ::setenv("TMPDIR", tmp.c_str(), 1); });
    ::close(out);
    ::close(err);
    return pid;
  }
  std::string Out() const { return scratch_.file("out"); }
  std::string Err() const { return scratch_.file("err"); }

  vxtest::TempDir scratch_;
  std::string const tmp_ = scratch_.file("tmp");
};

// -w 10 over a tree whose scan is under way when the test stops or kills
// the server: vxscan kills a stopped server once a scan and then a request
// of its own have had no answer within -w, and ends with one line that says
// why and how many files it leaves, exit status 2, no process and no file
// left.  vxscan runs in a child of the test that bounds the server's start
// and the bases load generously, apart from -w, so that a busy machine
// cannot run them out.  (Before, each file left waited its -w and a new
// scanner's start, or read its own "no server" line.)
TEST_F(OwnServer, AServerThatStopsAnsweringOrGoesEndsTheRunWithOneLine) {
  struct Case {
    char const* name;
    int signal;
    std::string head;  // the line, up to the number of files left
  } const cases[] = {
      {"stopped", SIGSTOP, "vxscan: no answer from the server within 10 s (-w); "},
      {"killed", SIGKILL, "vxscan: the server at " + tmp_ + "/vxscan"},
  };
  std::string const tree = SlowTree(60);
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t const tool = StartInChild({"-w", "10", "-r", tree}, vxscan::Wait::kScanners);
    ASSERT_GT(tool, 0);
    ASSERT_TRUE(Eventually([&] { return Scanning(tool); })) << vxtest::slurp(Err());
    pid_t const server = ServerOf(tool);
    ASSERT_GT(server, 0);
    ASSERT_EQ(::kill(server, c.signal), 0);
    vxtest::Ended const ended = vxtest::WaitBounded(tool, 90);
    EXPECT_FALSE(ended.killed) << "vxscan still ran after 90 s";
    EXPECT_EQ(vxtest::DescribeStatus(ended.status), "exit status 2");
    std::vector<std::string> const said = Lines(vxtest::slurp(Err()));
    ASSERT_EQ(said.size(), 1u) << vxtest::slurp(Err());
    EXPECT_TRUE(StartsWith(said[0], c.head)) << said[0];
    std::string const tail = " files not scanned";
    EXPECT_TRUE(said[0].size() > tail.size() && said[0].compare(said[0].size() - tail.size(), tail.size(), tail) == 0)
        << said[0];
    EXPECT_EQ(vxtest::slurp(Out()).find("Scanned files:"), std::string::npos) << "no summary of a run cut short";
    std::map<pid_t, pid_t> const left = vxtest::LeftAfterReaping(100);
    EXPECT_TRUE(left.empty()) << "processes left: " << vxtest::Describe(left);
    EXPECT_TRUE(std::filesystem::is_empty(tmp_)) << "files left in " << tmp_;
  }
}

// ^C while the server is stopped: vxscan ends by SIGINT at once, having
// killed its server and the scanners, and leaves nothing (before, the
// stopped server had 10 s to end by SIGTERM, which it cannot).  The kill
// bound lies below those 10 s, which no busy machine makes shorter, and
// leaves the kills and reaps of an end at once 9 s on a busy machine.
TEST_F(OwnServer, ASignalEndsVxscanAtOnceWhileItsServerIsStopped) {
  std::string const tree = SlowTree(60);
  pid_t const tool = Start({"-w", "120", "-r", tree});
  ASSERT_GT(tool, 0);
  ASSERT_TRUE(Eventually([&] { return Scanning(tool); })) << vxtest::slurp(Err());
  pid_t const server = ServerOf(tool);
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  ASSERT_EQ(::kill(tool, SIGINT), 0);
  vxtest::Ended const ended = vxtest::WaitBounded(tool, 9);
  EXPECT_FALSE(ended.killed) << "vxscan still ran 9 s after SIGINT";
  EXPECT_EQ(vxtest::DescribeStatus(ended.status), "killed by " + std::string(::strsignal(SIGINT)));
}

// Two clients of one server: the first, started with a configuration whose
// bases find "hello", scans hello.txt, an endless file, and hello.txt again;
// while it is in the endless file, a second client is given the first one's
// server with -a (the socket vxscan.PID.sock in temppath) and scans
// hello.txt.  Without -b it leaves the server's bases as they are, and both
// runs find "hello" throughout; with -b it reloads the server's bases for
// both, and the first run's later scan reads what the new bases find.
TEST_F(OwnServer, ASecondClientKeepsTheSharedServersBasesUnlessGivenBases) {
  std::string const desc = scratch_.file("hello.txt.desc",
                                         "base hello.avc\ndate 2026-12-01\n"
                                         "detect Test-Hello 68656c6c6f2c20776f726c64\n");
  std::string const bases = scratch_.file("hello-bases");
  vxtest::Outcome made = vxtest::run(std::string(VX_TEST_MKBASES) + " " + quote(desc) + " " + quote(bases));
  ASSERT_EQ(made.status, 0) << made.out;
  std::string const config = scratch_.file(
      "vxscan.conf", vxtest::TestConfig({.temppath = tmp_, .basespath = bases, .qxpluginspath = VX_TEST_PLUGIN_DIR}));
  std::string const hello = scratch_.file("hello.txt", "hello, world\n");
  std::string const endless = scratch_.file("endless.bin", std::string(vxtest::kScriptLine) + "tick 100000 sleep=10\n");
  struct Case {
    std::string bases;  // -b of the second client
    std::string second, later;
  } const cases[] = {
      {"", hello + ": Test-Hello FOUND", hello + ": Test-Hello FOUND"},
      {VX_TEST_SAMPLE_BASES, hello + ": OK", hello + ": OK"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.bases.empty() ? "without -b" : "with -b");
    pid_t const first = Start({"-c", config, "--no-summary", hello, endless, hello});
    ASSERT_GT(first, 0);
    ASSERT_TRUE(Eventually([&] { return vxtest::ReadBy(endless, vxtest::DescendantPids(first)); }))
        << vxtest::slurp(Err());
    std::string const socket = tmp_ + "/vxscan." + std::to_string(first) + ".sock";
    std::string const b = c.bases.empty() ? std::string() : " -b " + quote(c.bases);
    vxtest::Outcome second =
        vxtest::run(std::string(VXSCAN) + " -w 60 --no-summary -a " + quote(socket) + b + " " + quote(hello));
    EXPECT_EQ(second.out, c.second + "\n");
    // The endless scan ends with its scanner; the first run goes on.
    for (pid_t scanner : vxtest::DescendantPids(first))
      if (vxtest::ReadBy(endless, {scanner})) ::kill(scanner, SIGKILL);
    vxtest::Ended const ended = vxtest::WaitBounded(first, 60);
    EXPECT_EQ(vxtest::DescribeStatus(ended.status), "exit status 1");
    EXPECT_EQ(Lines(vxtest::slurp(Out())),
              (std::vector<std::string>{hello + ": Test-Hello FOUND", endless + ": ERROR scanner connection failed",
                                        c.later}));
    EXPECT_EQ(vxtest::slurp(Err()), "");
  }
}

// One run, one scanner, given the members of a set for each change of
// set_changes.h, a scripted pause (a wait for a file that the test makes)
// and the members again from the last.  While the scanner waits, each set
// changes as its case says; the second pass finds the test file of every
// set, wherever it reports it.
TEST_F(OwnServer, SetsChangedWhileTheRunGoesOnAreReadAgainWhereTheyChanged) {
  ASSERT_TRUE(vxtest::have("gcab") && vxtest::have("arj")) << "gcab and arj are installed by scripts/deps";
  namespace changes = vxtest::set_changes;
  std::vector<changes::Set> const sets = changes::make_sets(scratch_.file("made"));
  ASSERT_EQ(sets.size(), 2u) << "gcab or arj failed";
  struct Case {
    changes::Set const* set;
    changes::Change const* change;
    std::string dir;
  };
  std::vector<Case> cases;
  for (changes::Set const& set : sets)
    for (changes::Change const& change : changes::kChanges)
      cases.push_back({&set, &change, scratch_.file("case-" + std::to_string(cases.size() + 1))});
  std::vector<std::string> args = {"-w", "120", "--no-summary"};
  for (Case const& c : cases) {
    changes::write_set(*c.set, c.dir);
    for (std::string const& m : c.set->members) args.push_back(c.dir + "/" + m);
  }
  std::string const pause = scratch_.file("pause.bin", std::string(vxtest::kScriptLine) + "wait go\n");
  args.push_back(pause);
  for (Case const& c : cases)
    for (auto m = c.set->members.rbegin(); m != c.set->members.rend(); ++m) args.push_back(c.dir + "/" + *m);
  pid_t const tool = Start(args);
  ASSERT_GT(tool, 0);
  ASSERT_TRUE(Eventually([&] { return vxtest::ReadBy(pause, vxtest::DescendantPids(tool)); })) << vxtest::slurp(Err());
  std::filesystem::create_directories(scratch_.file("elsewhere"));
  for (Case const& c : cases) changes::apply(*c.set, *c.change, c.dir, scratch_.file("elsewhere"));
  scratch_.file("go", "");
  vxtest::Ended const ended = vxtest::WaitBounded(tool, 120);
  EXPECT_FALSE(ended.killed);
  EXPECT_EQ(vxtest::DescribeStatus(ended.status), "exit status 1");
  std::vector<std::string> const lines = Lines(vxtest::slurp(Out()));
  auto const paused =
      std::find_if(lines.begin(), lines.end(), [&](std::string const& l) { return StartsWith(l, pause); });
  ASSERT_NE(paused, lines.end()) << vxtest::slurp(Out());
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.set->format) + ": " + c.change->label);
    std::string second;
    bool found = false;
    for (auto l = paused; l != lines.end(); ++l) {
      if (!StartsWith(*l, c.dir + "/")) continue;
      second += *l + "\n";
      found = found || l->find(": EICAR-Test-File FOUND") != std::string::npos;
    }
    EXPECT_TRUE(found) << second;
  }
}

}  // namespace
