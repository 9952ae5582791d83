#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "avengine/server/attached_scan_manager.h"
#include "avengine/server/start_steps.h"
#include "common_files/ipc/signal_cleanup.h"
#include "common_files/util/standard_output.h"
#include "run_in_child.h"
#include "scripted_peer.h"
#include "vxscan.h"
#include "vxtest/command.h"
#include "vxtest/engine_script.h"
#include "vxtest/processes.h"
#include "vxtest/spawn.h"
#include "vxtest/temp_dir.h"
#include "vxtest/test_config.h"

namespace {

using namespace clienttest;

bool Parse(std::vector<std::string> args, vxscan::Options& o, std::string& error) {
  args.insert(args.begin(), "vxscan");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return vxscan::ParseOptions(static_cast<int>(argv.size()), argv.data(), o, error);
}

TEST(VxscanOptions, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  } const cases[] = {
      {{"file"}, true},
      {{"-a", "/run/s", "-r", "-m", "0x84", "-t", "30", "-M", "-j", "4", "-n", "3", "-B", "-w", "0", "a", "b"}, true},
      {{"-p", "one", "-p", "two", "--", "-file"}, true},
      {{}, false},                // nothing to scan
      {{"-j", "0", "f"}, false},  // at least one scanner
      {{"-j", "65", "f"}, false},
      {{"-m", "0x100", "f"}, false},  // only the eight event bits
      {{"-t", "ten", "f"}, false},
      {{"-n", "-1", "f"}, false},
      {{"-x", "f"}, false},
      {{"f", "-a"}, false},  // value missing
      {{"-a", "/s", "-c", "/c", "f"}, false},
      {{"-rj2", "-m0x84", "f"}, true},  // bundled, attached values
      {{"--jobs=2", "--recursive", "--mask", "0x84", "f"}, true},
      {{"--jobs=0", "f"}, false},
      {{"--help"}, true},  // nothing to scan is asked for
      {{"--version"}, true},
      {{"--no-such", "f"}, false},
  };
  for (auto const& c : cases) {
    std::string joined;
    for (auto const& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    vxscan::Options o;
    std::string error;
    EXPECT_EQ(Parse(c.args, o, error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
    }
  }
  vxscan::Options o;
  std::string error;
  ASSERT_TRUE(
      Parse({"-a", "/run/s", "-m", "0x84", "-j", "4", "-n", "3", "-p", "pw", "-w", "5", "--", "-x", "y"}, o, error));
  EXPECT_EQ(o.address, "/run/s");
  EXPECT_EQ(o.mask, 0x84u);
  EXPECT_EQ(o.parallel, 4);
  EXPECT_EQ(o.repeat, 3);
  EXPECT_EQ(o.waitLimit, 5);
  EXPECT_EQ(o.passwords, std::vector<std::string>{"pw"});
  EXPECT_EQ(o.paths, (std::vector<std::string>{"-x", "y"}));
  vxscan::Options bundled;
  ASSERT_TRUE(Parse({"f", "-rij2", "--no-summary", "-m0x10", "-", "--wait=7"}, bundled, error)) << error;
  EXPECT_TRUE(bundled.recursive);
  EXPECT_TRUE(bundled.infectedOnly);
  EXPECT_FALSE(bundled.summary);
  EXPECT_EQ(bundled.parallel, 2);
  EXPECT_EQ(bundled.mask, 0x10u);
  EXPECT_EQ(bundled.waitLimit, 7);
  EXPECT_EQ(bundled.paths, (std::vector<std::string>{"f", "-"}));
}

TEST(VxscanOptions, ConfigurationFillsWhatTheCommandLineLeft) {
  TempDir dir;
  std::ofstream(dir / "c.conf") << "[options]\nbasespath = wrong\n[path]\n temppath = /var/tmp/x \n"
                                   "basespath=/b\n# qxpluginspath = commented\nqxpluginspath = /p\n";
  vxscan::Options o;
  o.bases = "/given";
  std::string error;
  ASSERT_TRUE(vxscan::ApplyConfig(dir / "c.conf", o, error));
  EXPECT_EQ(o.tempDir, "/var/tmp/x");
  EXPECT_EQ(o.bases, "/given");
  EXPECT_EQ(o.pluginDir, "/p");
  EXPECT_FALSE(vxscan::ApplyConfig(dir / "missing.conf", o, error));
}

// ---- the tool against a scripted server ------------------------------------------------------

std::string const kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// What the scripted scanner finds: the file's bytes (or the named memory
// object's, a POSIX shared memory object) decide.
std::string Content(ScanSeen const& s) {
  std::ifstream in(s.event == 2 ? s.name : "/dev/shm/" + s.name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<Step> Verdict(ScanSeen const& s) {
  std::string const bytes = Content(s);
  if (bytes.find("EICAR-STANDARD") != std::string::npos) return {Step{1, 0}, Step{13, 0}};
  if (bytes.find("hostile") != std::string::npos) return {Step{12, 2}};
  if (bytes.find("locked") != std::string::npos) return {Step{10, 2}};
  return {Step{3, 0}, Step{9, 0}};
}

struct Served {
  TempDir dir;
  std::string socket;
  std::unique_ptr<PeerThread> peer;
  Served() {
    peer = std::make_unique<PeerThread>([this](std::shared_ptr<Net::Manager> const& loop) {
      struct Peers {
        std::shared_ptr<ScriptedManager> manager;
        std::shared_ptr<ScriptedScanner> scanner;
      };
      auto p = std::make_shared<Peers>();
      p->manager = std::make_shared<ScriptedManager>(loop, dir.path(), ManagerConfig());
      p->scanner = std::make_shared<ScriptedScanner>(loop, p->manager->scannerAddress(), Verdict);
      socket = p->manager->path();
      return std::shared_ptr<void>(p);
    });
  }
};

class VxscanTool : public ::testing::Test {
 protected:
  Served server;
  TempDir files;
  void SetUp() override {
    std::filesystem::create_directories(files / "sub");
    std::ofstream(files / "clean.txt") << "nothing here";
    std::ofstream(files / "sub/eicar.com") << kEicar;
    std::ofstream(files / "sub/bad.zip") << "hostile bytes";
  }
  vxtest::Outcome Run(std::string const& args) {
    return vxtest::run(std::string(VXSCAN) + " -w 20 -a " + vxtest::quote(server.socket) + " " + args);
  }
};

// Exit status: 1 when anything was found (also beside an error), else 2 when
// anything failed, else 0.
TEST_F(VxscanTool, PrintsOneLinePerObjectAndExitsOneWhenFoundElseTwoWhenFailed) {
  auto r = Run("-r " + vxtest::quote(files.path()));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(files / "clean.txt" + ": OK\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(files / "sub/eicar.com" + ": EICAR-Test-File FOUND\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(files / "sub/bad.zip" + ": ERROR corrupted\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Scanned files: 3\nInfected files: 1\nDetections: 1\nErrors: 1\n"), std::string::npos) << r.out;
  auto found = Run(vxtest::quote(files / "sub/eicar.com") + " " + vxtest::quote(files / "clean.txt"));
  EXPECT_EQ(found.status, 1) << found.out;
  auto failed = Run(vxtest::quote(files / "sub/bad.zip") + " " + vxtest::quote(files / "clean.txt"));
  EXPECT_EQ(failed.status, 2) << failed.out;
  auto clean = Run(vxtest::quote(files / "clean.txt"));
  EXPECT_EQ(clean.status, 0) << clean.out;
  // A directory without -r is not sent to the scanner.
  auto dir = Run(vxtest::quote(files / "sub"));
  EXPECT_EQ(dir.status, 2) << dir.out;
  EXPECT_NE(dir.out.find(files / "sub" + ": ERROR is a directory (use -r)\n"), std::string::npos) << dir.out;
  EXPECT_NE(dir.out.find("Scanned files: 0\n"), std::string::npos) << dir.out;
}

TEST_F(VxscanTool, MemoryObjectsParallelScannersRepetitionAndBenchmark) {
  auto mem = Run("-M " + vxtest::quote(files / "sub/eicar.com"));
  EXPECT_EQ(mem.status, 1) << mem.out;
  EXPECT_NE(mem.out.find(": EICAR-Test-File FOUND"), std::string::npos) << mem.out;
  auto many =
      Run("-j 4 -n 5 -m 0x4 " + vxtest::quote(files / "clean.txt") + " " + vxtest::quote(files / "sub/eicar.com"));
  EXPECT_EQ(many.status, 1) << many.out;
  EXPECT_NE(many.out.find("Scanned files: 10\nInfected files: 5\nDetections: 5\nErrors: 0\nEvents: 5\n"),
            std::string::npos)
      << many.out;
  auto bench = Run("-B -n 20 " + vxtest::quote(files / "clean.txt"));
  EXPECT_EQ(bench.status, 0) << bench.out;
  EXPECT_NE(bench.out.find("scans: 20  scanners: 1"), std::string::npos) << bench.out;
  EXPECT_NE(bench.out.find("round trip ms: p50 "), std::string::npos) << bench.out;
  EXPECT_EQ(bench.out.find(": OK"), std::string::npos) << bench.out;  // no per-object lines
}

TEST_F(VxscanTool, UnreachableServerAndBadCommandLinesExitTwo) {
  auto gone = vxtest::run(std::string(VXSCAN) + " -w 5 -a " + vxtest::quote(files / "nobody") + " " +
                          vxtest::quote(files / "clean.txt"));
  EXPECT_EQ(gone.status, 2);
  EXPECT_NE(gone.out.find("vxscan: cannot reach the server at " + files / "nobody" + ": No such file or directory"),
            std::string::npos)
      << gone.out;
  auto bad = vxtest::run(std::string(VXSCAN) + " -j 0 x");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.out.find("usage: vxscan"), std::string::npos) << bad.out;
}

// ---- its own server held at a step of its start -------------------------------------------------

using AvEngine::Server::StartStep;

// What the test does to the server that vxscan forks at a step of its start.
enum class Act {
  kHold,    // holds it there for g_holdSeconds (0: until it is killed)
  kStop,    // stops it (SIGSTOP)
  kKill,    // kills it (SIGKILL)
  kListen,  // has a process of its own listen on the server's socket path first
};

// Set before the fork, so that the server has them.
StartStep g_holdAt = StartStep::kListening;
Act g_act = Act::kHold;
int g_holdSeconds = 0;
std::string g_temp;  // the configured temporary directory
int g_slowStart = 0;  // seconds that the server takes before it listens, as on a busy machine

// In the server, as it is about to bind: a child of its own binds and
// listens on the path that vxscan reserved for it in the configured
// temporary directory, "vxscan.PID.sock" with the pid of vxscan (the
// server's parent), and then waits to be killed.
void ListenAtTheServersPath() {
  std::string const path = g_temp + "/vxscan." + std::to_string(::getppid()) + ".sock";
  int ready[2];
  if (::pipe(ready) != 0) return;
  if (::fork() == 0) {
    // Only its socket and the pipe: the server's end of its control channel
    // must close when the server ends.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != ready[1]) ::close(fd);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0) {
      (void)!::write(ready[1], "1", 1);
    }
    for (;;) ::pause();
  }
  char byte;
  (void)!::read(ready[0], &byte, 1);
}

void HoldTheServer(StartStep step) {
  if (step == StartStep::kBeforeListen && g_slowStart > 0) std::this_thread::sleep_for(std::chrono::seconds(g_slowStart));
  if (step != g_holdAt) return;
  switch (g_act) {
    case Act::kStop:
      ::raise(SIGSTOP);
      return;
    case Act::kKill:
      ::raise(SIGKILL);
      return;
    case Act::kListen:
      ListenAtTheServersPath();
      return;
    case Act::kHold:
      break;
  }
  if (g_holdSeconds == 0) {
    for (;;) ::pause();
  }
  std::this_thread::sleep_for(std::chrono::seconds(g_holdSeconds));
}

using vxscantest::kGenerousWait;
int const kServersBound = AvEngine::Server::AttachedScanManagerImpl::kStopWaitSeconds;

// vxscan with its server held, stopped or killed at a step of its start, or
// with its socket path taken as the server binds it.  A wait that runs out
// (-w 2 for the start; -w 5 for the bases load) and a server that has gone
// end the run with one line that says so and how many files are left; a
// server that cannot listen says why.  A server held in its bases load
// answers after 20 s, long after -w 5 has cut it off however busy the
// machine.  Each exits 2 and leaves nothing: no process (counted by the test
// as the subreaper of everything below it), nothing in its temporary
// directory (no socket, no private directory).
// Where the start is not the wait under test (the bases load, a path taken
// as the server binds it) it has a generous bound of its own, up to the
// server's own 30 s, so that a busy machine cannot end the case before the
// step under test.  vxscan runs in a child of the test that the test kills
// 25 s after the bounds of the waits up to the one under test: for a start
// under test, before the 30 s of the server's own bound, so that a wait
// that does not honour -w fails the case (a stopped server that vxscan
// waited for would hold it that long).  SOCKET stands for the server's
// socket, "*" for the private directory.
TEST(VxscanStart, AServerThatDoesNotAnswerWithinTheWaitIsGivenUpAndNothingIsLeft) {
  ASSERT_TRUE(vxtest::BecomeSubreaper());
  vxtest::TempDir scratch;
  std::string const file = scratch.file("clean.txt", "nothing here");
  std::string const start = "vxscan: cannot start a server at SOCKET: no answer within 2 s (-w); 1 file not scanned";
  struct Case {
    char const* name;
    StartStep step;
    Act act;
    int seconds;
    char const* wait;  // -w
    bool configured;   // temppath in a configuration, else a private directory in TMPDIR
    bool startTested;  // else the start has a generous bound
    std::string line;
  } const cases[] = {
      {"before it listens", StartStep::kBeforeListen, Act::kHold, 0, "2", false, true, start},
      {"listening", StartStep::kListening, Act::kHold, 0, "2", false, true, start},
      {"listening, temppath configured", StartStep::kListening, Act::kHold, 0, "2", true, true, start},
      {"in the bases load", StartStep::kLoadingBases, Act::kHold, 20, "5", false, false,
       "vxscan: no answer to the bases load within 5 s (-w); 1 file not scanned"},
      {"stopped in the bases load", StartStep::kLoadingBases, Act::kStop, 0, "5", false, false,
       "vxscan: no answer to the bases load within 5 s (-w); 1 file not scanned"},
      {"killed in the bases load", StartStep::kLoadingBases, Act::kKill, 0, "5", false, false,
       "vxscan: the server at SOCKET has gone; 1 file not scanned"},
      {"its path taken as it binds", StartStep::kBeforeListen, Act::kListen, 0, "2", true, false,
       "vxscan: cannot start a server at SOCKET: a running server listens on SOCKET"},
  };
  int n = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const temp = scratch.file("temp" + std::to_string(n));
    std::string const err = scratch.file("err" + std::to_string(n++));
    ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
    std::vector<std::string> args = {"-w", c.wait, "--no-summary", file};
    if (c.configured) {
      std::string const config =
          scratch.file("vxscan" + std::to_string(n) + ".conf",
                       vxtest::TestConfig(
                           {.temppath = temp, .basespath = VX_TEST_SAMPLE_BASES, .qxpluginspath = VX_TEST_PLUGIN_DIR}));
      args.insert(args.begin(), {"-c", config});
    }
    vxscan::Options options;
    std::string error;
    ASSERT_TRUE(Parse(args, options, error)) << error;
    if (!c.startTested) {
      options.tested = vxscan::Wait::kBasesLoad;
      options.earlier = kGenerousWait;
    }
    g_holdAt = c.step;
    g_act = c.act;
    g_holdSeconds = c.seconds;
    g_temp = temp;
    std::fflush(nullptr);
    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("TMPDIR", temp.c_str(), 1);
      if (!std::freopen(err.c_str(), "w", stderr)) ::_exit(98);
      AvEngine::Server::SetStartStepHook(&HoldTheServer);
      int const ran = vxscan::Run(options);
      // What vxscan printed is held until a flush, which its main makes.
      CommonFiles::Util::StandardOutput::Flush();
      std::fflush(nullptr);
      ::_exit(ran);
    }
    int const bound = (c.startTested ? 0 : kServersBound + std::atoi(c.wait)) + 25;
    vxtest::Ended const ended = vxtest::WaitBounded(pid, bound);
    int const status = ended.status;
    std::string const said = vxtest::slurp(err);
    EXPECT_FALSE(ended.killed) << "still running after " << bound << " s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << vxtest::DescribeStatus(status) << "\n" << said;
    // The line, with the socket's path for SOCKET and the private
    // directory's name for "*".
    std::string const socket = (c.configured ? temp : temp + "/*") + "/vxscan." + std::to_string(pid) + ".sock";
    std::string line = c.line;
    for (std::size_t at; (at = line.find("SOCKET")) != std::string::npos;) line.replace(at, 6, socket);
    std::size_t const star = line.find('*');
    std::string const head = line.substr(0, star), tail = star == std::string::npos ? "" : line.substr(star + 1);
    EXPECT_TRUE(said.size() >= head.size() + tail.size() + 1 && said.compare(0, head.size(), head) == 0 &&
                said.compare(said.size() - tail.size() - 1, tail.size() + 1, tail + "\n") == 0 &&
                (star != std::string::npos || said == line + "\n"))
        << said << "\n"
        << line;
    std::map<pid_t, pid_t> left = vxtest::LeftAfterReaping(100);
    if (c.act == Act::kListen) {
      // The test's own listener is all that is left, and its socket.
      EXPECT_EQ(left.size(), 1u) << vxtest::Describe(left);
      vxtest::KillAndReapDescendants();
      ::unlink((temp + "/vxscan." + std::to_string(pid) + ".sock").c_str());
      left.clear();
    }
    EXPECT_TRUE(left.empty()) << vxtest::Describe(left);
    if (!left.empty()) vxtest::KillAndReapDescendants();
    EXPECT_TRUE(std::filesystem::is_empty(temp)) << temp;
  }
}

// Two runs with one configuration at once, while a program of the test
// listens on the socket path that every run had before
// (temppath/vxscan.sock) and another on the second run's own name
// (vxscan.PID.sock, taken before that run reserves it): each run gets a
// socket of its own, both end with status 0 and their own results, and
// nothing of theirs is left in temppath.  The first run is in a slow scan
// when the second starts, so that their servers run side by side.
TEST(VxscanStart, RunsWithOneConfigurationEachHaveTheirOwnServerAndLeaveNothing) {
  ASSERT_TRUE(vxtest::BecomeSubreaper());
  vxtest::TempDir scratch;
  std::string const temp = scratch.file("temp");
  ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
  std::string const config = scratch.file(
      "vxscan.conf",
      vxtest::TestConfig({.temppath = temp, .basespath = VX_TEST_SAMPLE_BASES, .qxpluginspath = VX_TEST_PLUGIN_DIR}));
  std::string const slow = scratch.file("slow.bin", std::string(vxtest::kScriptLine) + "tick 300 sleep=10\n");
  std::string const first = scratch.file("first.txt", "clean");
  std::string const second = scratch.file("second.txt", "clean too");
  AvEngine::Server::SetStartStepHook(nullptr);
  // vxscan -c CONFIG FILES..., run in a child that waits for the test's go.
  struct Run {
    pid_t pid = -1;
    int go = -1;
    std::string out;
  };
  auto begin = [&](std::vector<std::string> files, std::string const& out) {
    std::vector<std::string> args = {"-c", config, "-w", "60", "--no-summary"};
    args.insert(args.end(), files.begin(), files.end());
    vxscan::Options options;
    std::string error;
    EXPECT_TRUE(Parse(args, options, error)) << error;
    int go[2];
    EXPECT_EQ(::pipe(go), 0);
    std::fflush(nullptr);
    Run run;
    run.out = out;
    run.pid = ::fork();
    if (run.pid == 0) {
      ::close(go[1]);
      char byte;
      if (::read(go[0], &byte, 1) != 1) ::_exit(97);
      int const fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(98);
      int const ran = vxscan::Run(options);
      std::fflush(nullptr);
      ::_exit(ran);
    }
    ::close(go[0]);
    run.go = go[1];
    return run;
  };
  auto listen = [](std::string const& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  };
  Run a = begin({slow, first}, scratch.file("a.out"));
  Run b = begin({second}, scratch.file("b.out"));
  std::string const fixed = temp + "/vxscan.sock";
  std::string const taken = temp + "/vxscan." + std::to_string(b.pid) + ".sock";
  int const listeners[] = {listen(fixed), listen(taken)};
  ASSERT_EQ(::write(a.go, "1", 1), 1);
  ASSERT_TRUE(vxtest::Eventually([&] { return vxtest::ReadBy(slow, vxtest::DescendantPids()); }))
      << vxtest::slurp(a.out);
  ASSERT_EQ(::write(b.go, "1", 1), 1);
  for (Run* run : {&b, &a}) {
    vxtest::Ended const ended = vxtest::WaitBounded(run->pid, 60);
    EXPECT_FALSE(ended.killed) << "still running after 60 s";
    EXPECT_EQ(vxtest::DescribeStatus(ended.status), "exit status 0") << vxtest::slurp(run->out);
    ::close(run->go);
  }
  EXPECT_EQ(vxtest::slurp(a.out), slow + ": OK\n" + first + ": OK\n");
  EXPECT_EQ(vxtest::slurp(b.out), second + ": OK\n");
  std::map<pid_t, pid_t> const left = vxtest::LeftAfterReaping(100);
  EXPECT_TRUE(left.empty()) << vxtest::Describe(left);
  std::set<std::string> names;
  for (auto const& e : std::filesystem::directory_iterator(temp)) names.insert(e.path().string());
  EXPECT_EQ(names, (std::set<std::string>{fixed, taken})) << "only the test's listeners are left";
  for (int fd : listeners) ::close(fd);
}

// ---- its own server stopped at its stop -----------------------------------------------------

// After how many seconds a run whose server never stopped is given up.
constexpr int kNeverEnds = 240;

// The processes below the test that are stopped (SIGSTOP).
std::set<pid_t> StoppedProcesses() {
  std::set<pid_t> out;
  for (pid_t pid : vxtest::DescendantPids()) {
    char state = 0;
    pid_t parent = 0;
    unsigned long long start = 0;
    if (vxtest::ReadStat(pid, state, parent, start) && state == 'T') out.insert(pid);
  }
  return out;
}

// Whether the server of the run `run`, a child of it, is among `stopped`.
bool ServerOf(pid_t run, std::set<pid_t> const& stopped) {
  for (pid_t pid : stopped) {
    char state = 0;
    pid_t parent = 0;
    unsigned long long start = 0;
    if (vxtest::ReadStat(pid, state, parent, start) && parent == run) return true;
  }
  return false;
}

// Runs of two files whose server is stopped (SIGSTOP) just before it answers
// its stop, or just after, once it has answered and stopped and before it
// ends; with -w 2, and without -w and with -w 0, whose bound of the end is
// the server's own 30 s.  Each run prints every line and the summary, kills the server that
// does not end within the bound with one line that says so, and ends with
// the status that its results give (0 for clean files, 1 with a
// detection).  Nothing is left: no process (the test is the subreaper of
// everything below it), nothing in its TMPDIR (no socket, no private
// directory), nor in a configured temppath.  The runs go side by side, each
// vxscan in a child of the test (as main runs it: the subreaper of what is
// below it), which the test kills 25 s past the run's bound after its
// server stopped, so that a run that waits longer than its bound fails its
// case.  Only the end is under test: the waits before it (the server's
// start, the bases load, the scans) have a generous bound of their own,
// so that twelve servers that start at once on a busy machine under the
// sanitizers reach their end whatever -w says; each server takes 3 s to
// start, longer than -w 2, as on such a machine.  (Before, a run waited 30 s
// for a server that had answered, also with -w 2, and the kill said
// nothing.)
TEST(VxscanEnd, AServerThatDoesNotEndWithinTheBoundIsKilledWithOneLineAndTheResultsStand) {
  ASSERT_TRUE(vxtest::BecomeSubreaper());
  vxtest::TempDir scratch;
  std::string const clean = scratch.file("clean.txt", "nothing here");
  std::string const other = scratch.file("other.txt", "nothing here either");
  std::string const eicar = scratch.file("eicar.com", kEicar);
  struct Case {
    char const* name;
    StartStep step;
    char const* wait;  // -w; null: none
    bool found;        // eicar.com is the second file, else other.txt
    bool configured;   // temppath in a configuration, else a private directory in TMPDIR
    int bound;         // the seconds in the line
  } const cases[] = {
      {"before its answer, -w 2", StartStep::kStopAsked, "2", false, false, 2},
      {"before its answer, -w 2, a detection", StartStep::kStopAsked, "2", true, false, 2},
      {"before its answer, -w 2, temppath configured", StartStep::kStopAsked, "2", false, true, 2},
      {"before its answer", StartStep::kStopAsked, nullptr, false, false, 30},
      {"before its answer, a detection", StartStep::kStopAsked, nullptr, true, false, 30},
      {"after its answer, -w 2", StartStep::kStopped, "2", false, false, 2},
      {"after its answer, -w 2, a detection", StartStep::kStopped, "2", true, false, 2},
      {"after its answer, -w 2, temppath configured", StartStep::kStopped, "2", true, true, 2},
      {"after its answer", StartStep::kStopped, nullptr, false, false, 30},
      {"after its answer, a detection", StartStep::kStopped, nullptr, true, false, 30},
      {"before its answer, -w 0", StartStep::kStopAsked, "0", false, false, 30},
      {"after its answer, -w 0, a detection", StartStep::kStopped, "0", true, false, 30},
  };
  using Clock = std::chrono::steady_clock;
  struct Started {
    pid_t pid = -1;
    std::string temp, out, err;
    std::chrono::seconds bound{0};  // after its server stopped
    std::optional<Clock::time_point> stopped;  // when its server was first seen stopped
    vxtest::Ended ended;
  };
  std::vector<Started> runs;
  int n = 0;
  for (Case const& c : cases) {
    Started run;
    run.temp = scratch.file("temp" + std::to_string(n));
    run.out = scratch.file("out" + std::to_string(n));
    run.err = scratch.file("err" + std::to_string(n++));
    run.bound = std::chrono::seconds(c.bound + 25);
    EXPECT_EQ(::mkdir(run.temp.c_str(), 0700), 0);
    std::vector<std::string> args = {clean, c.found ? eicar : other};
    if (c.wait) args.insert(args.begin(), {"-w", c.wait});
    if (c.configured) {
      std::string const config = scratch.file(
          "end" + std::to_string(n) + ".conf",
          vxtest::TestConfig(
              {.temppath = run.temp, .basespath = VX_TEST_SAMPLE_BASES, .qxpluginspath = VX_TEST_PLUGIN_DIR}));
      args.insert(args.begin(), {"-c", config});
    }
    vxscan::Options options;
    std::string error;
    EXPECT_TRUE(Parse(args, options, error)) << error;
    options.tested = vxscan::Wait::kEnd;
    options.earlier = kGenerousWait;
    g_holdAt = c.step;
    g_act = Act::kStop;
    g_slowStart = 3;
    int const out = ::open(run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int const err = ::open(run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_TRUE(out >= 0 && err >= 0);
    std::string const temp = run.temp;
    run.pid = vxscantest::RunInChild(options, out, err, [temp] {
      ::setenv("TMPDIR", temp.c_str(), 1);
      AvEngine::Server::SetStartStepHook(&HoldTheServer);
    });
    ::close(out);
    ::close(err);
    ASSERT_GE(run.pid, 0);
    runs.push_back(run);
  }
  g_slowStart = 0;
  // Every run is waited for at once; one past its bound after its server
  // stopped is killed, and so is one whose server never stops.
  auto const forked = Clock::now();
  for (;;) {
    bool running = false;
    std::set<pid_t> const stopped = StoppedProcesses();
    for (Started& run : runs) {
      if (run.pid < 0) continue;
      pid_t const r = ::waitpid(run.pid, &run.ended.status, WNOHANG);
      if (!run.stopped && ServerOf(run.pid, stopped)) run.stopped = Clock::now();
      if (r == run.pid || (r < 0 && errno != EINTR)) {
        run.pid = -1;
      } else if (run.stopped ? Clock::now() - *run.stopped > run.bound
                             : Clock::now() - forked > std::chrono::seconds(kNeverEnds)) {
        ::kill(run.pid, SIGKILL);
        while (::waitpid(run.pid, &run.ended.status, 0) < 0 && errno == EINTR) {
        }
        run.ended.killed = true;
        run.pid = -1;
      } else {
        running = true;
      }
    }
    if (!running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Case const& c = cases[i];
    Started const& run = runs[i];
    SCOPED_TRACE(c.name);
    std::string const said = vxtest::slurp(run.err);
    EXPECT_FALSE(run.ended.killed) << (run.stopped ? "still running " + std::to_string(c.bound + 25) +
                                                         " s after its server stopped\n"
                                                   : std::string("its server never stopped\n"))
                                   << said;
    EXPECT_EQ(vxtest::DescribeStatus(run.ended.status), c.found ? "exit status 1" : "exit status 0") << said;
    EXPECT_EQ(said,
              "vxscan: the server did not end within " + std::to_string(c.bound) + " s of its stop and was killed\n");
    std::string const report = vxtest::slurp(run.out);
    std::string const lines = clean + ": OK\n" + (c.found ? eicar + ": EICAR-Test-File FOUND\n" : other + ": OK\n") +
                              "\n----------- SCAN SUMMARY -----------\nScanned files: 2\nInfected files: " +
                              (c.found ? "1\nDetections: 1\n" : "0\nDetections: 0\n") + "Errors: 0\n";
    EXPECT_EQ(report.compare(0, lines.size(), lines), 0) << report;
    EXPECT_NE(report.find("\nTime: "), std::string::npos) << report;
    std::string names;
    for (auto const& e : std::filesystem::directory_iterator(run.temp)) names += " " + e.path().filename().string();
    EXPECT_EQ(names, "") << "left in " << run.temp;
  }
  std::map<pid_t, pid_t> const left = vxtest::LeftAfterReaping(100);
  EXPECT_TRUE(left.empty()) << vxtest::Describe(left);
  if (!left.empty()) vxtest::KillAndReapDescendants();
}

}  // namespace
