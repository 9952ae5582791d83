#include "socket_cleanup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace defcheck {

namespace {

// The signals that end the tool and after which the socket path must go.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The published path.  The handler reads it only while `g_published` is set;
// the buffer is written only while the signals are held and `g_published` is
// clear, so the handler never reads a buffer that is being written.
char g_path[4096];
volatile sig_atomic_t g_published = 0;

void OnSignal(int sig) {
  if (g_published) ::unlink(g_path);
  // Installed with SA_RESETHAND: the default action is back, and with
  // SA_NODEFER the signal is not held inside the handler, so this ends the
  // process here.
  ::raise(sig);
  // Not reached for the three signals; should the default action ever be
  // ignored, end anyway, the way a signal ends a program.
  ::_exit(128 + sig);
}

// In a process forked from the tool (the scan-manager server): the path is
// the tool's to remove, and the three signals are ignored, as the server
// already ignores SIGINT.  A signal sent to the whole process group then
// ends only the tool; the server sees the tool's connection close and stops
// by itself, removing its own sockets, which a server killed by the signal
// would leave behind.  The signal mask of the tool (held signals) is not the
// server's either.
void InForkedChild() {
  g_published = 0;
  for (int sig : kSignals) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(sig, &ignore, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

sigset_t CleanupSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

}  // namespace

bool InstallSocketCleanup() {
  bool ok = ::pthread_atfork(nullptr, nullptr, &InForkedChild) == 0;
  for (int sig : kSignals) {
    // A signal that the tool was started with ignored (nohup, a background
    // job of a shell without job control) stays ignored.
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    if (::sigaction(sig, &action, nullptr) != 0) ok = false;
  }
  return ok;
}

bool PublishSocketPath(const char* path) {
  if (!path) return false;
  const size_t n = std::strlen(path);
  if (n >= sizeof g_path) return false;
  HeldSignals held;
  g_published = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(g_path, path, n + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_published = 1;
  return true;
}

void RemoveSocketPath() {
  HeldSignals held;
  if (!g_published) return;
  ::unlink(g_path);
  g_published = 0;
}

bool SocketPathPublished() { return g_published != 0; }

HeldSignals::HeldSignals() {
  const sigset_t set = CleanupSignals();
  held_ = ::sigprocmask(SIG_BLOCK, &set, &saved_) == 0;
}

HeldSignals::~HeldSignals() {
  if (held_) ::sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace defcheck
