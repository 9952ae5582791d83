#include "common_files/ipc/signal_cleanup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace CommonFiles {
namespace Ipc {
namespace SignalCleanup {

namespace {

// The signals that end the tool and after which its files must go.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A slot is free, being written or removed by its owner, published, or taken
// by the handler, which removes its path and leaves it so.  Only the owner
// of a slot in state kWriting touches its kind and path; the handler reads
// them only after taking the slot from kPublished.
enum SlotState : int { kFree, kWriting, kPublished, kTaken };

struct Slot {
  std::atomic<int> state{kFree};
  Kind kind{};
  char path[kMaxPath + 1]{};
};
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slots without a lock");
static_assert(kFree == 0, "a free slot is all zero bytes");

// All zero until a path is published, and set by no constructor: a page of
// the table is touched (and costs the process a page, and each fork a copy)
// only once a slot on it is taken.
constinit Slot g_slots[kSlots];
// One past the highest slot ever taken: the slots from here on are free and
// untouched, and neither the handler nor a forked child looks at them.
constinit std::atomic<std::size_t> g_used{0};
std::atomic<int> g_handling{0};  // a handler has begun; the first one ends the process
std::atomic<int> g_adopt{0};     // stop the processes below on a signal
ForkedChild g_child = ForkedChild::kIgnoresTerm;

void OnSignal(int sig);

// ---- processes -----------------------------------------------------------------------------

void Pause10Ms() {
  timespec pause{0, 10 * 1000 * 1000};
  ::nanosleep(&pause, nullptr);
}

// Above any process id the kernel gives (PID_MAX_LIMIT).
constexpr pid_t kMaxPid = 1 << 22;

// Writes "/proc/PID/" and `rest` into `out` (at least 64 bytes).
void ProcPath(pid_t pid, char const* rest, char* out) {
  char digits[16];
  std::size_t n = 0;
  for (unsigned long v = static_cast<unsigned long>(pid); n == 0 || v != 0; v /= 10) digits[n++] = '0' + v % 10;
  std::memcpy(out, "/proc/", 6);
  char* p = out + 6;
  while (n > 0) *p++ = digits[--n];
  *p++ = '/';
  std::size_t const len = std::strlen(rest);
  std::memcpy(p, rest, len + 1);
}

// The parent of process `pid` as /proc/PID/stat gives it ("pid (comm) state
// ppid ..."; the name may hold blanks and brackets), or -1.
pid_t ParentOf(pid_t pid) {
  char path[64];
  ProcPath(pid, "stat", path);
  int const fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char stat[512];
  ssize_t const got = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (got <= 0) return -1;
  char const* p = nullptr;
  for (ssize_t i = got - 1; i >= 0; --i) {
    if (stat[i] == ')') {
      p = stat + i + 1;
      break;
    }
  }
  char const* const end = stat + got;
  if (!p || end - p < 4 || p[0] != ' ' || p[2] != ' ') return -1;
  p += 3;
  pid_t parent = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    parent = parent * 10 + (*p - '0');
    if (parent > kMaxPid) return -1;
  }
  return p < end && *p == ' ' ? parent : -1;
}

// The children of `self`, at most `max` of them, from the process list.
std::size_t Children(pid_t self, pid_t* out, std::size_t max) {
  int const dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  std::size_t count = 0;
  alignas(dirent64) char buf[4096];
  for (ssize_t got; count < max && (got = ::getdents64(dir, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < got && count < max;) {
      auto const* e = reinterpret_cast<dirent64 const*>(buf + at);
      at += e->d_reclen;
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      pid_t pid = 0;
      char const* c = e->d_name;
      for (; *c >= '0' && *c <= '9' && pid <= kMaxPid; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid > kMaxPid || ParentOf(pid) != self) continue;
      out[count++] = pid;
    }
  }
  ::close(dir);
  return count;
}

void Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// ---- the sockets of a killed child -----------------------------------------------------------

// A child that is killed cannot remove the socket files it bound: the ones
// it holds are found before it is killed, from its descriptors
// ("socket:[INODE]") and the system's list of Unix-domain sockets, and
// removed once it has gone.
constexpr std::size_t kMaxSocketInodes = 256;
constexpr std::size_t kMaxSocketPaths = 64;
constexpr std::size_t kSunPath = 108;  // sun_path of a Unix-domain address

struct SocketPaths {
  std::size_t count = 0;
  char path[kMaxSocketPaths][kSunPath + 1];
};

// The inodes of the sockets that process `pid` holds open, at most `max`.
std::size_t SocketInodes(pid_t pid, unsigned long* out, std::size_t max) {
  char path[64];
  ProcPath(pid, "fd", path);
  int const dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  std::size_t count = 0;
  alignas(dirent64) char buf[2048];
  for (ssize_t got; count < max && (got = ::getdents64(dir, buf, sizeof buf)) > 0;) {
    for (ssize_t at = 0; at < got && count < max;) {
      auto const* e = reinterpret_cast<dirent64 const*>(buf + at);
      at += e->d_reclen;
      char target[64];
      ssize_t const n = ::readlinkat(dir, e->d_name, target, sizeof target - 1);
      if (n < 10 || std::memcmp(target, "socket:[", 8) != 0 || target[n - 1] != ']') continue;
      unsigned long inode = 0;
      ssize_t i = 8;
      for (; i < n - 1 && target[i] >= '0' && target[i] <= '9'; ++i) inode = inode * 10 + (target[i] - '0');
      if (i == n - 1) out[count++] = inode;
    }
  }
  ::close(dir);
  return count;
}

// One line of /proc/net/unix ("Num RefCount Protocol Flags Type St Inode
// Path"): the path, when it is absolute and its inode one of `inodes`.
void TakeBoundPath(char const* line, std::size_t len, unsigned long const* inodes, std::size_t n, SocketPaths& out) {
  std::size_t at = 0;
  for (int field = 0; field < 6; ++field) {
    while (at < len && line[at] != ' ') ++at;
    while (at < len && line[at] == ' ') ++at;
  }
  unsigned long inode = 0;
  std::size_t const start = at;
  for (; at < len && line[at] >= '0' && line[at] <= '9'; ++at) inode = inode * 10 + (line[at] - '0');
  if (at == start || at + 1 >= len || line[at] != ' ' || line[at + 1] != '/') return;
  std::size_t const pathLen = len - at - 1;
  if (pathLen > kSunPath || out.count >= kMaxSocketPaths) return;
  // A listening socket's accepted connections show its path again.
  for (std::size_t i = 0; i < out.count; ++i) {
    if (std::strncmp(out.path[i], line + at + 1, pathLen) == 0 && out.path[i][pathLen] == '\0') return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (inodes[i] != inode) continue;
    std::memcpy(out.path[out.count], line + at + 1, pathLen);
    out.path[out.count][pathLen] = '\0';
    ++out.count;
    return;
  }
}

// Adds the paths that the sockets of process `pid` are bound to, but for
// the sockets of `mine` (this process's, which the child inherited: they
// are not the child's to remove).  The process is stopped: it binds
// nothing meanwhile.
void CollectBoundPaths(pid_t pid, unsigned long const* mine, std::size_t nMine, SocketPaths& out) {
  unsigned long inodes[kMaxSocketInodes];
  std::size_t n = SocketInodes(pid, inodes, kMaxSocketInodes);
  for (std::size_t i = 0; i < n;) {
    bool inherited = false;
    for (std::size_t j = 0; j < nMine && !inherited; ++j) inherited = inodes[i] == mine[j];
    if (inherited) {
      inodes[i] = inodes[--n];
    } else {
      ++i;
    }
  }
  if (n == 0) return;
  int const fd = ::open("/proc/net/unix", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char line[256];  // a longer line holds no path that fits sun_path
  std::size_t len = 0;
  bool tooLong = false;
  char buf[4096];
  for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] == '\n') {
        if (!tooLong) TakeBoundPath(line, len, inodes, n, out);
        len = 0;
        tooLong = false;
      } else if (len < sizeof line) {
        line[len++] = buf[i];
      } else {
        tooLong = true;
      }
    }
  }
  ::close(fd);
}

// What StopChild found.
enum class ChildState { kStopped, kEnded, kUnknown };

// Stops child `pid` and waits until it has stopped or is found ended.  The
// child is not reaped here (WNOWAIT): until the caller reaps it, its pid
// names it and no other process, so that a signal sent to it meanwhile
// reaches it or nothing.  kUnknown when it could not be stopped (a child
// that is no longer this process's to signal or to wait for).
ChildState StopChild(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return ChildState::kUnknown;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return ChildState::kUnknown;
  }
  switch (info.si_code) {
    case CLD_EXITED:
    case CLD_KILLED:
    case CLD_DUMPED:
      return ChildState::kEnded;
    default:
      return ChildState::kStopped;
  }
}

// Removes the collected paths that are socket files still.
void RemoveSockets(SocketPaths const& paths) {
  for (std::size_t i = 0; i < paths.count; ++i) {
    struct stat st {};
    if (::lstat(paths.path[i], &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(paths.path[i]);
  }
}

// ---- paths ---------------------------------------------------------------------------------

// Removes what the directory `fd` holds, subdirectories up to this depth.
constexpr int kMaxDepth = 4;

void Empty(int fd, int depth) {
  alignas(dirent64) char buf[2048];
  // Entries are read while others go: another pass follows one that removed
  // anything, until a pass finds nothing left to remove.
  for (int pass = 0; pass < 64; ++pass) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return;
    bool removed = false;
    for (ssize_t got; (got = ::getdents64(fd, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        auto const* e = reinterpret_cast<dirent64 const*>(buf + at);
        at += e->d_reclen;
        char const* name = e->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        if (::unlinkat(fd, name, 0) == 0) {
          removed = true;
          continue;
        }
        if ((errno != EISDIR && errno != EPERM) || depth >= kMaxDepth) continue;
        int const sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
          Empty(sub, depth + 1);
          ::close(sub);
        }
        if (::unlinkat(fd, name, AT_REMOVEDIR) == 0) removed = true;
      }
    }
    if (!removed) return;
  }
}

void RemovePath(Kind kind, char const* path) {
  if (kind == Kind::kFile) {
    ::unlink(path);
    return;
  }
  int const fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    Empty(fd, 0);
    ::close(fd);
  }
  ::rmdir(path);
}

void RemovePublished() {
  std::size_t const used = g_used.load();
  for (std::size_t i = 0; i < used && i < kSlots; ++i) {
    Slot& s = g_slots[i];
    int published = kPublished;
    if (s.state.compare_exchange_strong(published, kTaken)) RemovePath(s.kind, s.path);
  }
}

// ---- the handler and the fork ----------------------------------------------------------------

void OnSignal(int sig) {
  // The first signal ends the process; one that comes meanwhile, in this
  // thread or another, leaves it to the first.
  if (g_handling.exchange(1) != 0) return;
  // Children that ignore SIGTERM get no time to end by it: they are killed.
  if (g_adopt.load()) EndDescendants(g_child == ForkedChild::kTakesTerm ? kStopGraceMs : 0);
  // Last, so that a file made by another thread meanwhile goes too.
  RemovePublished();
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Installed with SA_NODEFER: the signal is not held inside the handler,
  // so this ends the process here.
  ::raise(sig);
  // Not reached for the three signals; should the default action ever be
  // ignored, end anyway, the way a signal ends a program.
  ::_exit(128 + sig);
}

// In a process forked from the tool: the paths are the tool's to remove and
// its processes the tool's to stop; the child's own signals are its own.
void InForkedChild() {
  // Only the slots ever taken: the others are zero already, and writing
  // them would copy every page of the table into the child.
  std::size_t const used = g_used.load();
  for (std::size_t i = 0; i < used && i < kSlots; ++i) g_slots[i].state.store(kFree);
  g_used.store(0);
  g_handling.store(0);
  g_adopt.store(0);
  for (int sig : kSignals) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0) continue;
    bool const ours = now.sa_handler == &OnSignal;
    struct sigaction action {};
    action.sa_handler =
        sig == SIGTERM && g_child == ForkedChild::kTakesTerm ? (ours ? SIG_DFL : now.sa_handler) : SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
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

bool Install(ForkedChild child) {
  g_child = child;
  static bool const registered = ::pthread_atfork(nullptr, nullptr, &InForkedChild) == 0;
  bool ok = registered;
  for (int sig : kSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NODEFER | SA_RESTART;
    if (::sigaction(sig, &action, nullptr) != 0) ok = false;
  }
  return ok;
}

int Publish(char const* path, Kind kind) {
  if (!path) return -1;
  std::size_t const n = ::strnlen(path, kMaxPath + 1);
  if (n > kMaxPath || g_handling.load() != 0) return -1;
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot& s = g_slots[i];
    int free = kFree;
    if (!s.state.compare_exchange_strong(free, kWriting)) continue;
    // Before the slot is published: a handler that finds it published finds
    // it below the mark.
    for (std::size_t used = g_used.load(); used < i + 1 && !g_used.compare_exchange_weak(used, i + 1);) {
    }
    s.kind = kind;
    std::memcpy(s.path, path, n);
    s.path[n] = '\0';
    s.state.store(kPublished);
    // A handler that began meanwhile may have passed this slot while it was
    // being written: then nothing is published, and the caller makes nothing.
    if (g_handling.load() != 0) {
      int published = kPublished;
      if (s.state.compare_exchange_strong(published, kWriting)) s.state.store(kFree);
      return -1;
    }
    return static_cast<int>(i);
  }
  return -1;
}

bool Remove(int slot) {
  if (slot < 0 || static_cast<std::size_t>(slot) >= kSlots) return false;
  Slot& s = g_slots[slot];
  if (s.state.load() != kPublished) return false;
  // Removed while still published, so that a handler that comes now finds
  // it all the same; then the slot is freed, unless the handler took it.
  RemovePath(s.kind, s.path);
  int published = kPublished;
  s.state.compare_exchange_strong(published, kFree);
  return true;
}

void Withdraw(int slot) {
  if (slot < 0 || static_cast<std::size_t>(slot) >= kSlots) return;
  int published = kPublished;
  g_slots[slot].state.compare_exchange_strong(published, kFree);
}

bool Published(int slot) {
  return slot >= 0 && static_cast<std::size_t>(slot) < kSlots && g_slots[slot].state.load() == kPublished;
}

bool AdoptDescendants() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return false;
  g_adopt.store(1);
  return true;
}

void EndDescendants(int graceMs) {
  pid_t const self = ::getpid();
  constexpr std::size_t kMax = 256;
  pid_t children[kMax];
  bool ended[kMax] = {};
  std::size_t const n = Children(self, children, kMax);
  // What runs below the children goes first: its work ends with the tool,
  // and a child that stops the orderly way then waits for none of it.
  pid_t below[kMax];
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t const m = Children(children[i], below, kMax);
    for (std::size_t j = 0; j < m; ++j) ::kill(below[j], SIGKILL);
  }
  for (std::size_t i = 0; i < n; ++i) ::kill(children[i], SIGTERM);
  for (int waited = 0;; waited += 10) {
    bool all = true;
    for (std::size_t i = 0; i < n; ++i) {
      if (ended[i]) continue;
      int status = 0;
      pid_t const r = ::waitpid(children[i], &status, WNOHANG);
      if (r == children[i] || (r < 0 && errno == ECHILD)) {
        ended[i] = true;
      } else {
        all = false;
      }
    }
    if (all || waited >= graceMs) break;
    Pause10Ms();
  }
  // What is left: the children that did not end, and what the ended ones
  // left behind, adopted here; each round kills and reaps all there are, and
  // what they leave comes up in the next.
  // Each is stopped first, and the socket files it bound are removed once
  // it has gone.
  SocketPaths bound;
  unsigned long mine[kMaxSocketInodes];
  std::size_t nMine = 0;
  // A child found ended (a scanner that its server's end left here) gets
  // no signal: it is only reaped, and its pid is free from then on.
  for (int round = 0; round < 64; ++round) {
    std::size_t const left = Children(self, children, kMax);
    if (left == 0) break;
    if (round == 0) nMine = SocketInodes(self, mine, kMaxSocketInodes);
    for (std::size_t i = 0; i < left; ++i) {
      ChildState const state = StopChild(children[i]);
      ended[i] = state == ChildState::kEnded;
      if (state == ChildState::kStopped) CollectBoundPaths(children[i], mine, nMine, bound);
    }
    for (std::size_t i = 0; i < left; ++i) {
      if (!ended[i]) ::kill(children[i], SIGKILL);
    }
    for (std::size_t i = 0; i < left; ++i) Reap(children[i]);
  }
  RemoveSockets(bound);
}

bool Ending() { return g_handling.load() != 0; }

HeldSignals::HeldSignals() {
  sigset_t const set = CleanupSignals();
  held_ = ::pthread_sigmask(SIG_BLOCK, &set, &saved_) == 0;
}

HeldSignals::~HeldSignals() {
  if (held_) ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace SignalCleanup
}  // namespace Ipc
}  // namespace CommonFiles
