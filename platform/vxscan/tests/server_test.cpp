// vxscan against a real scan-manager server (forked by the test, -a) and the
// engine stand-in: named memory objects, relative paths, a server that is
// not there, and a scanner process that dies during a scan.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "attached_server.h"
#include "run_in_child.h"
#include "vxtest/address_forms.h"
#include "vxtest/command.h"
#include "vxtest/processes.h"

namespace {

using attachedtest::AttachedEndToEnd;
using attachedtest::Eventually;
using attachedtest::kEndless;
using vxtest::quote;

// vxscan started in the background, standard error joined to its output.
class Running {
 public:
  // `wait` comes before the arguments; the default bounds every wait.
  explicit Running(std::string const& args, std::string const& wait = "-w 120") {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      std::string const cmd = "exec " + std::string(VXSCAN) + " " + wait + " " + args;
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  // vxscan::Run of `options` in a child of the test (run_in_child.h).
  explicit Running(vxscan::Options const& options) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_ = vxscantest::RunInChild(options, fds[1], fds[1]);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Running() {
    if (out_ >= 0) Finish();
  }
  pid_t pid() const { return pid_; }
  // Reads the output to its end and waits for the exit status.
  vxtest::Outcome Finish() {
    vxtest::Outcome r{-1, {}, {}};
    char buf[4096];
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
    ::close(out_);
    out_ = -1;
    if (::waitpid(pid_, &waitStatus_, 0) == pid_ && WIFEXITED(waitStatus_)) r.status = WEXITSTATUS(waitStatus_);
    return r;
  }
  // The status as waitpid gave it, after Finish.
  int waitStatus() const { return waitStatus_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int waitStatus_ = 0;
};

bool HasLine(std::string const& out, std::string const& line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

std::size_t Mentions(std::string const& out, std::string const& name) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = out.find("\n" + name, at)) != std::string::npos; ++at) ++n;
  return n + (out.rfind(name, 0) == 0);
}

// The processes among `pids` that hold `path` open.
std::vector<pid_t> Holding(std::set<pid_t> const& pids, std::string const& path) {
  std::vector<pid_t> out;
  for (pid_t pid : pids) {
    std::string const fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(fds.c_str())) {
      while (dirent* e = ::readdir(d)) {
        char target[4096];
        ssize_t const n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) {
          out.push_back(pid);
          break;
        }
      }
      ::closedir(d);
    }
  }
  return out;
}

// The named memory objects of the process `pid` that are left in /dev/shm.
std::size_t MemoryObjectsOf(pid_t pid) {
  std::size_t n = 0;
  std::string const prefix = "vxscan." + std::to_string(pid) + ".";
  if (DIR* d = ::opendir("/dev/shm")) {
    while (dirent* e = ::readdir(d)) n += std::string(e->d_name).rfind(prefix, 0) == 0;
    ::closedir(d);
  }
  return n;
}

class VxscanServer : public AttachedEndToEnd {
 protected:
  std::string Socket() const { return Path("sm.sock"); }
};

// -M: each file goes to the scanner as a named memory object, which the
// engine finds by its name; what it finds is named after the file.
TEST_F(VxscanServer, MemoryObjectsAreFoundByTheEngine) {
  Write("clean.txt", "nothing here");
  vxtest::Outcome zipped = vxtest::run("cd " + quote(dir_) + " && zip -q -9 e.zip eicar.com clean.txt");
  ASSERT_EQ(zipped.status, 0) << zipped.out;
  Running run("-a " + quote(Socket()) + " -M -m 0x8 " + quote(Path("eicar.com")) + " " + quote(Path("e.zip")) + " " +
              quote(Path("clean.txt")));
  pid_t const pid = run.pid();
  vxtest::Outcome r = run.Finish();
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(HasLine(r.out, Path("eicar.com") + ": EICAR-Test-File FOUND")) << r.out;
  EXPECT_TRUE(HasLine(r.out, Path("e.zip") + "/eicar.com: EICAR-Test-File FOUND")) << r.out;
  EXPECT_TRUE(HasLine(r.out, Path("e.zip") + "/clean.txt: OK")) << r.out;
  EXPECT_TRUE(HasLine(r.out, Path("clean.txt") + ": OK")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "Errors: 0")) << r.out;
  EXPECT_EQ(MemoryObjectsOf(pid), 0u) << "every memory object is removed again";
}

// The server works in another directory than vxscan: relative paths reach
// it as absolute ones, and are printed as given.
TEST_F(VxscanServer, RelativePathsAreScannedWhereverTheServerWorks) {
  std::filesystem::create_directories(Path("sub"));
  Write("sub/clean.txt", "clean");
  vxtest::Outcome r =
      vxtest::run("cd " + quote(dir_) + " && " + VXSCAN + " -w 120 -a " + quote(Socket()) + " eicar.com sub/clean.txt");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(HasLine(r.out, "eicar.com: EICAR-Test-File FOUND")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "sub/clean.txt: OK")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "Errors: 0")) << r.out;
}

// -a with the server's address in every spelling a user may type (a bare
// name, relative to other directories, with "..", through a linked
// directory): vxscan connects and scans, whatever the spelling, since the
// server announces its sockets in that same directory.
TEST_F(VxscanServer, EverySpellingOfTheAddressScansThroughTheServer) {
  std::vector<vxtest::AddressForm> const forms = vxtest::AddressForms(dir_, "s.sock");
  std::string const d = vxtest::FormsDir(dir_);
  auto server = factory_.CreateAttachedScanManager((d + "/s.sock").c_str(), d.c_str());
  ASSERT_TRUE(server);
  server->ReloadBases(VX_TEST_SAMPLE_BASES);
  for (vxtest::AddressForm const& form : forms) {
    SCOPED_TRACE(form.what);
    std::string const cd = form.cwd.empty() ? std::string() : "cd " + quote(form.cwd) + " && ";
    vxtest::Outcome r = vxtest::run(cd + VXSCAN + " -w 120 -a " + quote(form.typed) + " " + quote(Path("eicar.com")));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(HasLine(r.out, Path("eicar.com") + ": EICAR-Test-File FOUND")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "Errors: 0")) << r.out;
  }
}

// A server that is not there: the path, escaped as names are, and the
// cause.
TEST_F(VxscanServer, AMissingServerIsNamedWithTheCause) {
  struct Case {
    std::string socket, shown, cause;
  } const cases[] = {
      {Path("nobody.sock"), Path("nobody.sock"), "No such file or directory"},
      {Path("clean.txt"), Path("clean.txt"), "not a socket"},
      {Path("no\x1b[2Jbody\n.sock"), Path("no\\x1b[2Jbody\\n.sock"), "No such file or directory"},
  };
  Write("clean.txt", "clean");
  for (Case const& c : cases) {
    vxtest::Outcome r = vxtest::run(VXSCAN " -w 20 -a " + quote(c.socket) + " " + quote(Path("eicar.com")));
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(HasLine(r.out, "vxscan: cannot reach the server at " + c.shown + ": " + c.cause)) << r.out;
  }
}

// The scanner process dies while it scans the second of three files: that
// file is reported once, as the scanner's failure, and the third is scanned
// by a new scanner.
TEST_F(VxscanServer, AfterAScannerDiesTheNextFileIsScannedByANewOne) {
  std::string const first = Write("first.txt", "clean");
  std::string const slow = Script("slow.bin", kEndless);
  std::string const third = Path("eicar.com");
  Running run("-a " + quote(Socket()) + " " + quote(first) + " " + quote(slow) + " " + quote(third));
  std::vector<pid_t> scanning;
  ASSERT_TRUE(Eventually([&] {
    scanning = Holding(attachedtest::Scanners(), slow);
    return !scanning.empty();
  })) << "no scanner process ever opened the file";
  ASSERT_EQ(scanning.size(), 1u);
  ASSERT_EQ(::kill(scanning.front(), SIGKILL), 0);
  vxtest::Outcome r = run.Finish();
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(HasLine(r.out, first + ": OK")) << r.out;
  EXPECT_TRUE(HasLine(r.out, slow + ": ERROR scanner connection failed")) << r.out;
  EXPECT_EQ(Mentions(r.out, slow), 1u) << r.out;
  EXPECT_TRUE(HasLine(r.out, third + ": EICAR-Test-File FOUND")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "Scanned files: 3")) << r.out;
  EXPECT_TRUE(HasLine(r.out, "Errors: 1")) << r.out;
}

// A signal ends vxscan, never the server given with -a: the scan under way
// ends with vxscan's connection, and the server serves on.
TEST_F(VxscanServer, ASignalLeavesAServerGivenWithAddressRunning) {
  std::string const slow = Script("slow.bin", kEndless);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Running run("-a " + quote(Socket()) + " " + quote(slow));
    ASSERT_TRUE(Eventually([&] { return vxtest::ReadBy(slow, attachedtest::Scanners()); }))
        << "no scanner process ever opened the file";
    ASSERT_EQ(::kill(run.pid(), sig), 0);
    run.Finish();
    EXPECT_TRUE(WIFSIGNALED(run.waitStatus()) && WTERMSIG(run.waitStatus()) == sig) << run.waitStatus();
    EXPECT_EQ(ScanOnce(*NewScanner(), "clean.txt"), "processed " + Path("clean.txt") + " 3");
  }
}

// A scan of 8 seconds and the wait for the server: -w 4 cuts it off, its
// line says so and the summary does not count it; the server still answers,
// so the run goes on and the next file is scanned, by a new scanner.
// Without -w the scan is not cut off and reads its verdict.  Only the wait
// for a scan's result is under test: vxscan runs in a child of the test
// that bounds the other waits (a new scanner's start, the server's answer)
// generously, so that a busy machine cannot run them out.
TEST_F(VxscanServer, TheWaitCutsOffAScanOnlyWhenGiven) {
  // 8 seconds of progress, and some 60 KB that the summary counts once scanned.
  std::string script = "tick 800 sleep=10\n";
  while (script.size() < 60000) script += "# " + std::string(97, '-') + "\n";
  std::string const slow = Script("slow.bin", script);
  std::string const eicar = Path("eicar.com");
  struct Case {
    std::vector<std::string> wait, files;
    int status;
    std::vector<std::string> lines;
  } const cases[] = {
      {{"-w", "4"},
       {slow, Path("clean.txt")},
       2,
       {slow + ": ERROR no answer within 4 s (-w)", Path("clean.txt") + ": OK", "Scanned files: 1", "Errors: 1"}},
      {{},
       {slow, eicar},
       1,
       {slow + ": OK", eicar + ": EICAR-Test-File FOUND", "Scanned files: 2", "Data scanned: 0.06 MB"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.wait.empty() ? "without -w" : "-w 4");
    std::vector<std::string> args = {"-a", Socket()};
    args.insert(args.end(), c.wait.begin(), c.wait.end());
    args.insert(args.end(), c.files.begin(), c.files.end());
    vxscan::Options options = vxscantest::Parsed(args);
    options.tested = vxscan::Wait::kScans;
    options.earlier = vxscantest::kGenerousWait;
    vxtest::Outcome r = Running(options).Finish();
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(Mentions(r.out, slow), 1u) << r.out;
    for (std::string const& line : c.lines) EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
  }
}

// The server given with -a goes away during a scan: the run ends with one
// line that names the server and the files left (the one under way among
// them), and no file gets a line of its own.  (Before, every later file
// read its own "no server" line.)
TEST_F(VxscanServer, AServerThatIsGoneEndsTheRunWithOneLine) {
  std::string const slow = Script("slow.bin", kEndless);
  std::string const after = Path("clean.txt");
  Running run("-a " + quote(Socket()) + " " + quote(slow) + " " + quote(after) + " " + quote(after));
  ASSERT_TRUE(Eventually([&] { return vxtest::ReadBy(slow, attachedtest::Scanners()); }))
      << "no scanner process ever opened the file";
  manager_.reset();  // stops the server and its scanners
  vxtest::Outcome r = run.Finish();
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.out, "vxscan: the server at " + Socket() + " has gone; 3 files not scanned\n");
}

}  // namespace
