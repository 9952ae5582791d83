#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "avengine/server/start_steps.h"
#include "common_files/util/standard_output.h"
#include "scripted_peer.h"
#include "vxscan.h"
#include "vxtest/command.h"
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

// Where the test holds the server that vxscan forks, and for how long (0:
// until it is killed); set before the fork, so that the server has them.
StartStep g_holdAt = StartStep::kListening;
int g_holdSeconds = 0;

void HoldTheServer(StartStep step) {
  if (step != g_holdAt) return;
  if (g_holdSeconds == 0) {
    for (;;) ::pause();
  }
  std::this_thread::sleep_for(std::chrono::seconds(g_holdSeconds));
}

// vxscan -w 2 with its server held at a step of its start, and -w 5 with it
// held in its bases load (a start that takes longer than 2 s, on a busy
// machine, would end the case early).  It gives up after the wait with a line
// that says so, exits
// 2, and leaves nothing: no process (counted by the test as the subreaper of
// everything below it), nothing in its temporary directory (no vxscan.sock,
// no private directory).  vxscan runs in a child of the test that the alarm
// ends after a bound generous for these runs and shorter than the 30 s of
// the server's own bound, so that a wait that does not honour -w fails the
// case.
TEST(VxscanStart, AServerThatDoesNotAnswerWithinTheWaitIsGivenUpAndNothingIsLeft) {
  ASSERT_TRUE(vxtest::BecomeSubreaper());
  vxtest::TempDir scratch;
  std::string const file = scratch.file("clean.txt", "nothing here");
  std::string const start = ": no answer within 2 s (-w)";
  struct Case {
    char const* name;
    StartStep step;
    int seconds;
    char const* wait;  // -w
    bool configured;  // temppath in a configuration, else a private directory in TMPDIR
    std::string line;  // the end of the line; a start's line names the socket before it
  } const cases[] = {
      {"before it listens", StartStep::kBeforeListen, 0, "2", false, start},
      {"listening", StartStep::kListening, 0, "2", false, start},
      {"listening, temppath configured", StartStep::kListening, 0, "2", true, start},
      {"in the bases load", StartStep::kLoadingBases, 10, "5", false,
       "vxscan: no answer to the bases load within 5 s (-w)"},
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
    g_holdAt = c.step;
    g_holdSeconds = c.seconds;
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
    vxtest::Ended const ended = vxtest::WaitBounded(pid, 25);
    int const status = ended.status;
    std::string const said = vxtest::slurp(err);
    EXPECT_FALSE(ended.killed) << "still running after 25 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << vxtest::DescribeStatus(status) << "\n" << said;
    if (c.step == StartStep::kLoadingBases) {
      EXPECT_EQ(said, c.line + "\n");
    } else {
      // The socket is in the configured directory, or in the private one.
      std::string const head = "vxscan: cannot start a server at " + temp + (c.configured ? "/" : "/vxscan");
      std::string const tail = "vxscan.sock" + c.line + "\n";
      EXPECT_TRUE(said.size() >= head.size() + tail.size() && said.compare(0, head.size(), head) == 0 &&
                  said.compare(said.size() - tail.size(), tail.size(), tail) == 0)
          << said << "\n" << head << "...\n" << tail;
    }
    std::map<pid_t, pid_t> const left = vxtest::LeftAfterReaping(100);
    EXPECT_TRUE(left.empty()) << vxtest::Describe(left);
    if (!left.empty()) vxtest::KillAndReapDescendants();
    EXPECT_TRUE(std::filesystem::is_empty(temp)) << temp;
  }
}

}  // namespace
