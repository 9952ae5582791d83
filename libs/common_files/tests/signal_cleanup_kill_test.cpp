// The signals that the cleanup sends, seen from inside: this test binary is
// linked with -Wl,--wrap for kill, pidfd_open and pidfd_send_signal, so
// every such call of the cleanup comes through the wraps below, which note
// each signal sent and each sent by pid to a pid that names no process any
// more (one reaped already) before they pass the call on.  A wrap can also
// have a server reap its scanner just before the cleanup's first call about
// that scanner, as a server may at any moment, or answer for a kernel
// without pidfds.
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
#include <fstream>
#include <string>

extern "C" int __real_kill(pid_t pid, int sig);
extern "C" int __real_pidfd_open(pid_t pid, unsigned int flags);
extern "C" int __real_pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned int flags);

namespace {

// Signals sent, and those of them sent to a pid without a process.
std::atomic<int> g_sent{0};
std::atomic<int> g_sentToFreed{0};

// The scanner that its server is to reap before the first call about it,
// the pipes that ask the server for that and bring its answer, and how many
// such reaps were done.
std::atomic<pid_t> g_reapFirst{0};
int g_askServer = -1;
int g_serverDone = -1;
std::atomic<int> g_reaps{0};
// pidfd_open fails with ENOSYS, as on a kernel without pidfds.
std::atomic<bool> g_noPidfds{false};
// The signals sent, in order: to whom (for one sent through a pidfd, the
// process it names) and which.
struct Sent {
  pid_t to;
  int sig;
};
constexpr int kLogged = 64;
Sent g_log[kLogged];
std::atomic<int> g_logged{0};

void Note(pid_t to, int sig) {
  const int at = g_logged++;
  if (at < kLogged) g_log[at] = {to, sig};
}

// The process that `pidfd` names, from its "Pid:" line in fdinfo.
pid_t PidOf(int pidfd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
  std::string key;
  pid_t pid = -1;
  while (info >> key && key != "Pid:") info.ignore(4096, '\n');
  if (key == "Pid:") info >> pid;
  return pid;
}

// Where in the log the first signal `sig` to `pid` is; -1 when there is none.
int FirstSent(pid_t pid, int sig) {
  for (int i = 0; i < g_logged && i < kLogged; ++i) {
    if (g_log[i].to == pid && g_log[i].sig == sig) return i;
  }
  return -1;
}

bool ProcessExists(pid_t pid) {
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

void ReapFirstIfAsked(pid_t pid) {
  pid_t asked = pid;
  if (pid <= 0 || !g_reapFirst.compare_exchange_strong(asked, 0)) return;
  char c = 'r';
  if (::write(g_askServer, &c, 1) == 1 && ::read(g_serverDone, &c, 1) == 1) ++g_reaps;
}

}  // namespace

extern "C" int __wrap_kill(pid_t pid, int sig) {
  ReapFirstIfAsked(pid);
  ++g_sent;
  Note(pid, sig);
  // A zombie that is not reaped yet still has its /proc entry.
  if (pid > 0 && !ProcessExists(pid)) ++g_sentToFreed;
  return __real_kill(pid, sig);
}

extern "C" int __wrap_pidfd_open(pid_t pid, unsigned int flags) {
  ReapFirstIfAsked(pid);
  if (g_noPidfds) {
    errno = ENOSYS;
    return -1;
  }
  return __real_pidfd_open(pid, flags);
}

// A pidfd names one process: a signal through it reaches that one or none.
extern "C" int __wrap_pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned int flags) {
  ++g_sent;
  Note(PidOf(pidfd), sig);
  return __real_pidfd_send_signal(pidfd, sig, info, flags);
}

namespace {

namespace SignalCleanup = CommonFiles::Ipc::SignalCleanup;

// A tool's child: a server that ignores SIGTERM, as the tools' servers do,
// with a scanner of its own.
struct Server {
  pid_t pid = -1;
  pid_t scanner = -1;
  int ask = -1;   // a byte written here asks the server to end its scanner and reap it
  int done = -1;  // where the server answers when it has
};

// Forks the server from the tool, with a scanner that has ended already and
// stays a zombie, which nobody reaps (`scannerEnded`), or one that runs; true
// once the server has said its scanner's pid.
bool StartServer(bool scannerEnded, Server& server) {
  int ready[2], ask[2], done[2];
  if (::pipe(ready) != 0 || ::pipe(ask) != 0 || ::pipe(done) != 0) return false;
  server.pid = ::fork();
  if (server.pid == 0) {
    ::signal(SIGTERM, SIG_IGN);
    const pid_t scanner = ::fork();
    if (scanner == 0) {
      if (scannerEnded) ::_exit(0);
      for (;;) ::pause();
    }
    siginfo_t info{};
    if (scanner < 0 || (scannerEnded && ::waitid(P_PID, static_cast<id_t>(scanner), &info, WEXITED | WNOWAIT) != 0))
      ::_exit(3);
    if (::write(ready[1], &scanner, sizeof scanner) != sizeof scanner) ::_exit(4);
    for (char c = 0; ::read(ask[0], &c, 1) == 1;) {
      int st = 0;
      if (::kill(scanner, SIGKILL) != 0 || ::waitpid(scanner, &st, 0) != scanner || ::write(done[1], &c, 1) != 1)
        ::_exit(5);
    }
    ::_exit(6);
  }
  server.ask = ask[1];
  server.done = done[0];
  return server.pid > 0 && ::read(ready[0], &server.scanner, sizeof server.scanner) == sizeof server.scanner;
}

// The routine case of a tool that adopts its descendants: its child (a
// server that ignores SIGTERM) has a child of its own (a scanner) that has
// already ended and was never reaped.  The cleanup kills the server, the
// scanner's zombie comes to the tool, and the tool reaps it: no signal goes
// to its pid once it has been reaped, and nothing is left to reap.
TEST(SignalCleanupKill, AnAdoptedChildThatHasEndedGetsNoSignalAfterItsReap) {
  const int status = vxtest::InChild([&] {
    Server server;
    if (!SignalCleanup::AdoptDescendants() || !StartServer(true, server)) return false;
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
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a signal went to a pid already reaped, or a child was left";
}

// A tool's server with a scanner of its own that runs: the cleanup of the
// tool kills the scanner first, before its server gets SIGTERM, while the
// scanner is its server's child; by its pid where the kernel has no pidfds.
// A scanner that its server ends and reaps after the cleanup has listed it
// (here just before the cleanup's first call about it, as a server may at
// any moment) gets no signal: its pid may name another process by then.
TEST(SignalCleanupKill, AScannerIsKilledOnlyWhileItIsItsServersChild) {
  struct Row {
    const char* name;
    bool reapedFirst;  // its server reaps it between the listing and the signal
    bool pidfds;       // pidfd_open is there
  } const rows[] = {
      {"its server's", false, true},
      {"reaped by its server after the listing", true, true},
      {"its server's, no pidfds", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int status = vxtest::InChild([&] {
      Server server;
      if (!SignalCleanup::AdoptDescendants() || !StartServer(false, server)) return false;
      g_askServer = server.ask;
      g_serverDone = server.done;
      if (row.reapedFirst) g_reapFirst = server.scanner;
      g_noPidfds = !row.pidfds;
      g_sent = 0;
      g_sentToFreed = 0;
      g_logged = 0;
      SignalCleanup::EndDescendants(0);
      int st = 0;
      const bool nothingLeft = ::waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD;
      const int scannerKilled = FirstSent(server.scanner, SIGKILL);
      const int serverTermed = FirstSent(server.pid, SIGTERM);
      std::fprintf(stderr,
                   "signals sent: %d, to a pid already reaped: %d; reaps by the server: %d; the scanner's SIGKILL "
                   "at %d, the server's SIGTERM at %d; children left: %s\n",
                   g_sent.load(), g_sentToFreed.load(), g_reaps.load(), scannerKilled, serverTermed,
                   nothingLeft ? "none" : "some");
      if (!nothingLeft || g_sentToFreed != 0 || serverTermed < 0) return false;
      if (row.reapedFirst) return g_reaps == 1 && scannerKilled < 0;
      return scannerKilled >= 0 && scannerKilled < serverTermed;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "a signal went to a pid already reaped, the scanner was not killed first, or a child was left";
  }
}

}  // namespace
