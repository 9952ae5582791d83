// The socket-path cleanup of defcheck, each case in a forked child so that
// its handlers and signals stay out of the test process.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "socket_cleanup.h"
#include "vxtest/processes.h"

namespace {

class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/defcheck_cleanup.XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made) dir_ = made;
  }
  ~Scratch() {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  const std::string& dir() const { return dir_; }
  std::string File(const char* name) const {
    std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd >= 0) ::close(fd);
    return path;
  }

 private:
  std::string dir_;
};

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

using vxtest::InChild;

TEST(SocketCleanup, EachSignalRemovesThePublishedPathAndEndsTheProcessByThatSignal) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    Scratch s;
    ASSERT_FALSE(s.dir().empty());
    const std::string path = s.File("defcheck_sm1234abcd");
    const std::string other = s.File("defcheck_sm1234abce");
    int status = InChild([&] {
      if (!defcheck::InstallSocketCleanup()) return false;
      if (!defcheck::PublishSocketPath(path.c_str())) return false;
      ::raise(sig);
      return false;
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << sig << ", status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(Exists(path)) << "signal " << sig;
    EXPECT_TRUE(Exists(other)) << "only the published path goes";
  }
}

TEST(SocketCleanup, WithoutAPublishedPathASignalRemovesNothing) {
  Scratch s;
  ASSERT_FALSE(s.dir().empty());
  const std::string path = s.File("defcheck_sm1234abcd");
  int status = InChild([&] {
    if (!defcheck::InstallSocketCleanup()) return false;
    if (!defcheck::PublishSocketPath(path.c_str())) return false;
    defcheck::RemoveSocketPath();
    if (defcheck::SocketPathPublished()) return false;
    // A file of the same name made afterwards is someone else's.
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::raise(SIGTERM);
    return false;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_TRUE(Exists(path));
}

TEST(SocketCleanup, RemoveUnlinksThePublishedPathOnce) {
  Scratch s;
  ASSERT_FALSE(s.dir().empty());
  const std::string path = s.File("defcheck_sm1");
  int status = InChild([&] {
    if (!defcheck::PublishSocketPath(path.c_str()) || !defcheck::SocketPathPublished()) return false;
    defcheck::RemoveSocketPath();
    if (Exists(path) || defcheck::SocketPathPublished()) return false;
    return true;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(Exists(path));
}

TEST(SocketCleanup, APathLongerThanTheBufferIsRefused) {
  int status = InChild([] {
    const std::string fits(4095, 'a');
    const std::string tooLong(4096, 'a');
    if (defcheck::PublishSocketPath(tooLong.c_str())) return false;
    if (defcheck::SocketPathPublished()) return false;
    if (!defcheck::PublishSocketPath(fits.c_str())) return false;
    return defcheck::SocketPathPublished() && !defcheck::PublishSocketPath(nullptr);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A signal that arrives while the path is being reserved waits until the
// path is published, and then removes it.
TEST(SocketCleanup, ASignalHeldDuringTheReservationStillRemovesThePath) {
  Scratch s;
  ASSERT_FALSE(s.dir().empty());
  const std::string path = s.File("defcheck_sm77");
  int status = InChild([&] {
    if (!defcheck::InstallSocketCleanup()) return false;
    {
      defcheck::HeldSignals held;
      ::raise(SIGTERM);
      // Still here: the signal waits.
      if (!Exists(path)) return false;
      if (!defcheck::PublishSocketPath(path.c_str())) return false;
    }
    return false;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(Exists(path));
}

// A process forked from the tool (the scan-manager server) ignores the three
// signals and never removes the tool's path: a signal to the whole group
// ends only the tool.
TEST(SocketCleanup, AForkedServerIgnoresTheSignalsAndLeavesThePathToTheTool) {
  Scratch s;
  ASSERT_FALSE(s.dir().empty());
  const std::string path = s.File("defcheck_sm9");
  int status = InChild([&] {
    if (!defcheck::InstallSocketCleanup()) return false;
    if (!defcheck::PublishSocketPath(path.c_str())) return false;
    pid_t server;
    {
      // The tool may fork while it holds the signals: the server does not.
      defcheck::HeldSignals held;
      server = ::fork();
    }
    if (server == 0) {
      if (defcheck::SocketPathPublished()) ::_exit(3);
      sigset_t mask;
      if (::sigprocmask(SIG_SETMASK, nullptr, &mask) != 0 || sigismember(&mask, SIGTERM)) ::_exit(4);
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::raise(sig);
      ::_exit(Exists(path) ? 0 : 5);
    }
    int st = 0;
    if (server < 0 || ::waitpid(server, &st, 0) != server) return false;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 && defcheck::SocketPathPublished();
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Exists(path));
}

// A tool started with SIGINT ignored (nohup, a background job) keeps it
// ignored: the handler is not put in its place.
TEST(SocketCleanup, ASignalIgnoredAtStartStaysIgnored) {
  Scratch s;
  ASSERT_FALSE(s.dir().empty());
  const std::string path = s.File("defcheck_sm5");
  int status = InChild([&] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGINT, &ignore, nullptr) != 0) return false;
    if (!defcheck::InstallSocketCleanup()) return false;
    if (!defcheck::PublishSocketPath(path.c_str())) return false;
    ::raise(SIGINT);
    return Exists(path);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Exists(path));
}

}  // namespace
