// The signals that the cleanup sends, seen from inside: this test binary is
// linked with -Wl,--wrap=kill, so every kill() of the cleanup comes through
// __wrap_kill below, which notes each signal sent to a pid that names no
// process any more (one reaped already) before it passes the call on.
#include "common_files/ipc/signal_cleanup.h"

#include "vxtest/processes.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

extern "C" int __real_kill(pid_t pid, int sig);

namespace {

// Signals sent, and those of them sent to a pid without a process.
std::atomic<int> g_sent{0};
std::atomic<int> g_sentToFreed{0};

bool ProcessExists(pid_t pid) {
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

}  // namespace

extern "C" int __wrap_kill(pid_t pid, int sig) {
  ++g_sent;
  // A zombie that is not reaped yet still has its /proc entry.
  if (pid > 0 && !ProcessExists(pid)) ++g_sentToFreed;
  return __real_kill(pid, sig);
}

namespace {

namespace SignalCleanup = CommonFiles::Ipc::SignalCleanup;

// The routine case of a tool that adopts its descendants: its child (a
// server that ignores SIGTERM) has a child of its own (a scanner) that has
// already ended and was never reaped.  The cleanup kills the server, the
// scanner's zombie comes to the tool, and the tool reaps it: no signal goes
// to its pid once it has been reaped, and nothing is left to reap.
TEST(SignalCleanupKill, AnAdoptedChildThatHasEndedGetsNoSignalAfterItsReap) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const int status = vxtest::InChild([&] {
    if (!SignalCleanup::AdoptDescendants()) return false;
    const pid_t server = ::fork();
    if (server == 0) {
      ::signal(SIGTERM, SIG_IGN);
      const pid_t scanner = ::fork();
      if (scanner == 0) ::_exit(0);
      // The scanner has ended; it stays a zombie, which nobody here reaps.
      siginfo_t info{};
      if (scanner < 0 || ::waitid(P_PID, static_cast<id_t>(scanner), &info, WEXITED | WNOWAIT) != 0) ::_exit(3);
      const char c = 'r';
      if (::write(ready[1], &c, 1) != 1) ::_exit(4);
      for (;;) ::pause();
    }
    char c = 0;
    if (server < 0 || ::read(ready[0], &c, 1) != 1) return false;
    g_sent = 0;
    g_sentToFreed = 0;
    SignalCleanup::EndDescendants(0);
    int st = 0;
    const bool nothingLeft = ::waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD;
    std::fprintf(stderr, "signals sent: %d, to a pid already reaped: %d; children left: %s\n", g_sent.load(),
                 g_sentToFreed.load(), nothingLeft ? "none" : "some");
    // SIGKILL to the scanner and SIGTERM, SIGSTOP and SIGKILL to the server
    // at the least: the cleanup did run.
    return g_sent >= 4 && nothingLeft && g_sentToFreed == 0;
  });
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a signal went to a pid already reaped, or a child was left";
}

}  // namespace
