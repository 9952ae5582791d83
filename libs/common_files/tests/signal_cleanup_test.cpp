// The signal cleanup, each case in a forked child (the "tool") so that its
// handlers and signals stay out of the test process.  The cases of a single
// published socket path are defcheck's (defcheck/tests/socket_cleanup_test).
#include "common_files/ipc/signal_cleanup.h"

#include "vxtest/processes.h"
#include "vxtest/temp_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

namespace SignalCleanup = CommonFiles::Ipc::SignalCleanup;

// A scratch directory of the test, in which a name is made a file or a
// directory.
class Scratch : public vxtest::TempDir {
 public:
  std::string File(const std::string& name) const { return file(name, ""); }
  std::string Dir(const std::string& name) const {
    const std::string made = file(name);
    ::mkdir(made.c_str(), 0700);
    return made;
  }
};

bool Exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

using vxtest::InChild;

// The processes left below the test, then ended and reaped.
std::size_t EndLeftovers() {
  const std::map<pid_t, pid_t> left = vxtest::Descendants();
  for (const auto& entry : left) ::kill(entry.first, SIGKILL);
  int status = 0;
  while (::waitpid(-1, &status, 0) > 0 || errno == EINTR) {
  }
  return left.size();
}

// A directory published for removal goes with what it holds, a few levels
// deep; a file beside it stays.
TEST(SignalCleanup, APublishedDirectoryGoesWithWhatItHolds) {
  Scratch s;
  const std::string top = s.Dir("private");
  s.File("private/a.sock");
  s.Dir("private/sub");
  s.File("private/sub/b");
  s.Dir("private/sub/deeper");
  s.File("private/sub/deeper/c");
  const std::string beside = s.File("beside");
  const int status = InChild([&] {
    if (!SignalCleanup::Install(SignalCleanup::ForkedChild::kIgnoresTerm)) return false;
    if (SignalCleanup::Publish(top.c_str(), SignalCleanup::Kind::kDirectory) < 0) return false;
    ::raise(SIGHUP);
    return false;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
  EXPECT_FALSE(Exists(top));
  EXPECT_TRUE(Exists(beside));
}

// The slots: a path that does not fit is refused, a full table refuses, a
// removed or withdrawn path frees its slot, and only Remove removes.
TEST(SignalCleanup, SlotsAreRefusedWhenFullAndFreedByRemoveAndWithdraw) {
  Scratch s;
  const std::string kept = s.File("kept");
  const std::string removed = s.File("removed");
  const int status = InChild([&] {
    if (SignalCleanup::Publish(std::string(SignalCleanup::kMaxPath + 1, 'a').c_str(), SignalCleanup::Kind::kFile) >= 0)
      return false;
    if (SignalCleanup::Publish(nullptr, SignalCleanup::Kind::kFile) >= 0) return false;
    std::vector<int> slots;
    for (std::size_t i = 0; i < SignalCleanup::kSlots; ++i) {
      const int slot =
          SignalCleanup::Publish(std::string(SignalCleanup::kMaxPath, 'a').c_str(), SignalCleanup::Kind::kFile);
      if (slot < 0) return false;
      slots.push_back(slot);
    }
    if (SignalCleanup::Publish(kept.c_str(), SignalCleanup::Kind::kFile) >= 0) return false;
    SignalCleanup::Withdraw(slots[0]);
    if (SignalCleanup::Published(slots[0])) return false;
    const int keptSlot = SignalCleanup::Publish(kept.c_str(), SignalCleanup::Kind::kFile);
    if (keptSlot < 0) return false;
    SignalCleanup::Withdraw(keptSlot);
    if (!SignalCleanup::Remove(slots[1]) || SignalCleanup::Published(slots[1])) return false;
    const int removedSlot = SignalCleanup::Publish(removed.c_str(), SignalCleanup::Kind::kFile);
    if (removedSlot < 0 || !SignalCleanup::Remove(removedSlot)) return false;
    // Once removed, the slot holds nothing to remove again.
    return !SignalCleanup::Remove(removedSlot) && !SignalCleanup::Published(removedSlot);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Exists(kept));
  EXPECT_FALSE(Exists(removed));
}

// A tool that adopts its descendants: on a signal its child (a server that
// takes SIGTERM) gets SIGTERM and ends its own way; the child's child, which
// ignores SIGTERM and outlives it, is killed and reaped by the tool; the tool
// ends by the signal and nothing is left below the test.  In the child
// SIGINT and SIGHUP are ignored, SIGTERM is the child's, nothing is
// published and no signal is held.
TEST(SignalCleanup, ASignalStopsTheChildrenAndReapsWhatTheyLeave) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  EndLeftovers();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Scratch s;
    const std::string file = s.File("published");
    const std::string stopped = s.file("server-stopped");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const int status = InChild([&] {
      if (!SignalCleanup::Install(SignalCleanup::ForkedChild::kTakesTerm)) return false;
      if (!SignalCleanup::AdoptDescendants()) return false;
      const int slot = SignalCleanup::Publish(file.c_str(), SignalCleanup::Kind::kFile);
      if (slot < 0) return false;
      pid_t server;
      {
        SignalCleanup::HeldSignals held;
        server = ::fork();
      }
      if (server == 0) {
        if (SignalCleanup::Published(slot)) ::_exit(3);
        sigset_t mask;
        if (::sigprocmask(SIG_SETMASK, nullptr, &mask) != 0 || sigismember(&mask, SIGTERM)) ::_exit(4);
        struct sigaction now {};
        for (int ignored : {SIGINT, SIGHUP}) {
          if (::sigaction(ignored, nullptr, &now) != 0 || now.sa_handler != SIG_IGN) ::_exit(5);
        }
        if (::sigaction(SIGTERM, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) ::_exit(6);
        // The server's own way of stopping: it marks that it stopped.
        static std::string mark;
        mark = stopped;
        struct sigaction term {};
        term.sa_handler = [](int) {
          const int fd = ::open(mark.c_str(), O_CREAT | O_WRONLY, 0600);
          if (fd >= 0) ::close(fd);
          ::_exit(0);
        };
        sigemptyset(&term.sa_mask);
        ::sigaction(SIGTERM, &term, nullptr);
        const pid_t scanner = ::fork();
        if (scanner == 0) {
          ::signal(SIGTERM, SIG_IGN);
          const char c = 'r';
          if (::write(ready[1], &c, 1) != 1) ::_exit(7);
          for (;;) ::pause();
        }
        for (;;) ::pause();
      }
      char c = 0;
      if (server < 0 || ::read(ready[0], &c, 1) != 1) return false;
      ::raise(sig);
      return false;
    });
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_TRUE(WIFSIGNALED(status)) << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(Exists(stopped)) << "the server was stopped its own way";
    EXPECT_FALSE(Exists(file));
    EXPECT_EQ(EndLeftovers(), 0u) << "processes were left to the test";
  }
}

// A Unix-domain socket bound to `path`, listening when `listen` is set; its
// descriptor, or -1.
int BoundSocket(const std::string& path, bool listen) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (listen && ::listen(fd, 4) != 0) return -1;
  return fd;
}

// A tool whose child ignores SIGTERM (a server that ends with the tool):
// on a signal the child is killed, and the socket files it had bound, one
// listening and one only bound, go with it; a socket of another process
// stays.
TEST(SignalCleanup, TheSocketsThatAKilledChildBoundGo) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  EndLeftovers();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Scratch s;
    const std::string listening = s.file("listening.sock");
    const std::string bound = s.file("bound.sock");
    const int other = BoundSocket(s.file("other.sock"), true);
    ASSERT_GE(other, 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const int status = InChild([&] {
      if (!SignalCleanup::Install(SignalCleanup::ForkedChild::kIgnoresTerm)) return false;
      if (!SignalCleanup::AdoptDescendants()) return false;
      pid_t server;
      {
        SignalCleanup::HeldSignals held;
        server = ::fork();
      }
      if (server == 0) {
        if (BoundSocket(listening, true) < 0 || BoundSocket(bound, false) < 0) ::_exit(3);
        const char c = 'r';
        if (::write(ready[1], &c, 1) != 1) ::_exit(4);
        for (;;) ::pause();
      }
      char c = 0;
      if (server < 0 || ::read(ready[0], &c, 1) != 1) return false;
      ::raise(sig);
      return false;
    });
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_TRUE(WIFSIGNALED(status)) << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(Exists(listening));
    EXPECT_FALSE(Exists(bound));
    EXPECT_TRUE(Exists(s.file("other.sock")));
    ::close(other);
    EXPECT_EQ(EndLeftovers(), 0u) << "processes were left to the test";
  }
}

// On the ordinary way out, a tool that adopted its descendants ends and
// reaps what its children left behind.
TEST(SignalCleanup, EndDescendantsReapsWhatAChildLeft) {
  const int status = InChild([] {
    if (!SignalCleanup::AdoptDescendants()) return false;
    const pid_t child = ::fork();
    if (child == 0) {
      if (::fork() == 0) {
        for (;;) ::pause();
      }
      ::_exit(0);
    }
    int st = 0;
    if (child < 0 || ::waitpid(child, &st, 0) != child) return false;
    SignalCleanup::EndDescendants(0);
    // No child is left, not even one to reap.
    return ::waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
