// The scanning commands ended by SIGINT, SIGTERM or SIGHUP while they scan:
// each removes what it made (vxscan's private directory, its named memory
// objects, the copy of standard input), stops the server it forked with the
// processes below it, and ends by the signal.  The object is an engine
// script whose scan ends only when something stops it.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vxtest/command.h"
#include "vxtest/processes.h"
#include "vxtest/scoped_env.h"
#include "vxtest/spawn.h"
#include "vxtest/temp_dir.h"

namespace {

// Progress that would take far longer than any wait of this test.
char const kEndless[] = "#!vxengine-script\ntick 100000 sleep=10\n";

enum class Input {
  kFile,      // the script as a file argument
  kMemory,    // the script as a file argument, scanned as a named memory object (-M)
  kStandard,  // "-", standard input from the script file
  kSpooling,  // "-", standard input a pipe that stays open: the copy is being made
};

struct Case {
  char const* name;
  bool vxscan;  // else vxmtool scan
  Input input;
};

std::vector<std::string> Names(std::string const& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string const n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

std::string Joined(std::vector<std::string> const& names) {
  std::string out;
  for (auto const& n : names) out += n + " ";
  return out;
}

// The named memory objects of vxscan's process `pid`.
std::vector<std::string> MemoryObjectsOf(pid_t pid) {
  std::vector<std::string> out;
  std::string const prefix = "vxscan." + std::to_string(pid) + ".";
  for (std::string const& n : Names("/dev/shm"))
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  return out;
}

// The copy of standard input in `tmp`, once it is there.
std::string Spool(std::string const& tmp) {
  for (std::string const& n : Names(tmp))
    if (n.rfind("vxscan-stdin-", 0) == 0) return tmp + "/" + n;
  return "";
}

uint64_t SizeOf(std::string const& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The processes below `pid`, and `pid` itself where `withItself`.
std::set<pid_t> Below(pid_t pid, bool withItself) {
  std::set<pid_t> out = vxtest::DescendantPids(pid);
  if (withItself) out.insert(pid);
  return out;
}

class ScanInterrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    // What the commands leave behind comes here, to be seen.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    script_ = files_.file("slow.bin", kEndless);
  }

  // Starts the command of `c` with TMPDIR `tmp`; its output goes to `log`.
  // For kSpooling, *feed receives the writing end of its standard input.
  pid_t Start(Case const& c, std::string const& tmp, std::string const& log, int* feed) {
    std::vector<std::string> args;
    if (c.vxscan) {
      args = {VXSCAN};
    } else {
      args = {VX_VXMTOOL, "-p", VX_PLUGIN_DIR, "scan"};
    }
    if (c.input == Input::kMemory) args.push_back("-M");
    args.push_back(c.input == Input::kFile || c.input == Input::kMemory ? script_ : "-");
    int pipefd[2] = {-1, -1};
    if (c.input == Input::kSpooling && ::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    int const in = c.input == Input::kSpooling
                       ? pipefd[0]
                       : ::open(c.input == Input::kStandard ? script_.c_str() : "/dev/null", O_RDONLY | O_CLOEXEC);
    int const out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = -1;
    if (in >= 0 && out >= 0) {
      vxtest::ScopedEnv const tmpdir("TMPDIR", tmp.c_str());
      pid = vxtest::SpawnWith(args, in, out, out);
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid < 0 && pipefd[1] >= 0) ::close(pipefd[1]);
    *feed = pid < 0 ? -1 : pipefd[1];
    return pid;
  }

  vxtest::TempDir files_;
  std::string script_;
};

TEST_F(ScanInterrupt, EachSignalLeavesNoFileAndNoProcess) {
  Case const cases[] = {
      {"vxscan FILE", true, Input::kFile},
      {"vxscan -M FILE", true, Input::kMemory},
      {"vxscan - < FILE", true, Input::kStandard},
      {"vxscan - (copying)", true, Input::kSpooling},
      {"vxmtool scan - < FILE", false, Input::kStandard},
      {"vxmtool scan - (copying)", false, Input::kSpooling},
  };
  int n = 0;
  for (Case const& c : cases) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(c.name) + ", " + ::strsignal(sig));
      std::string const tmp = files_.file("tmp" + std::to_string(n));
      std::string const log = files_.file("log" + std::to_string(n++));
      ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
      int feed = -1;
      pid_t const tool = Start(c, tmp, log, &feed);
      ASSERT_GT(tool, 0);
      std::string const written = "#!vxengine-script\n# ";
      if (feed >= 0) {
        ASSERT_EQ(::write(feed, written.data(), written.size()), static_cast<ssize_t>(written.size()));
      }
      // Under way: the copy of standard input holds what came so far, or a
      // scanner (vxmtool itself, or a process below vxscan) reads the object.
      bool const started = vxtest::Eventually([&] {
        switch (c.input) {
          case Input::kSpooling: {
            std::string const spool = Spool(tmp);
            return !spool.empty() && SizeOf(spool) == written.size();
          }
          case Input::kStandard: {
            std::string const spool = Spool(tmp);
            return !spool.empty() && vxtest::ReadBy(spool, Below(tool, !c.vxscan));
          }
          case Input::kMemory:
            return vxtest::ReadBy("/dev/shm/vxscan." + std::to_string(tool) + ".0", Below(tool, false));
          case Input::kFile:
            return vxtest::ReadBy(script_, Below(tool, false));
        }
        return false;
      });
      EXPECT_TRUE(started) << vxtest::slurp(log);
      ASSERT_EQ(::kill(tool, sig), 0);
      vxtest::Ended const ended = vxtest::WaitBounded(tool);
      if (feed >= 0) ::close(feed);
      EXPECT_FALSE(ended.killed) << "still running " << vxtest::kToolBoundSeconds << " s after the signal";
      EXPECT_TRUE(WIFSIGNALED(ended.status) && WTERMSIG(ended.status) == sig) << vxtest::DescribeStatus(ended.status);
      EXPECT_EQ(Joined(Names(tmp)), "") << "left in TMPDIR";
      EXPECT_EQ(Joined(MemoryObjectsOf(tool)), "") << "left in /dev/shm";
      std::map<pid_t, pid_t> const left = vxtest::Descendants();
      std::string pids;
      for (auto const& entry : left) pids += std::to_string(entry.first) + " ";
      EXPECT_EQ(pids, "") << "processes left below the test";
      // Whatever is left is ended here, so that the next case starts clean.
      vxtest::KillAndReapDescendants();
      for (std::string const& name : MemoryObjectsOf(tool)) ::unlink(("/dev/shm/" + name).c_str());
    }
  }
}

}  // namespace
