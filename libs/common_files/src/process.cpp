/*
 * Forks, trims the descriptor table and waits for a process to end with a time limit. Newer kernel
 * calls are tried first: close_range falls back to closing the descriptors listed in /proc one by
 * one, and pidfd polling falls back to checking every 10 ms. Waiting never reaps, so the exit
 * status of a child stays for the caller to collect.
 */
#include "common_files/ipc/process.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace CommonFiles {
namespace Ipc {

namespace {

const char kSource[] = "common_files/ipc/process";

[[noreturn]] void fail(const char* message, int err, const char* function, int line) {
  throw Exception(message, err, function, kSource, line, capture_backtrace());
}

// Closes [first, last]; false when the kernel has no close_range.
bool close_span(unsigned first, unsigned last) {
  if (first > last) return true;
  if (::close_range(first, last, 0) == 0) return true;
  if (errno == ENOSYS || errno == EINVAL) return false;
  fail("Can`t close descriptors", errno, "void CommonFiles::Ipc::keep_only_descriptors(std::vector<int>)",
        __LINE__);
}

int64_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A descriptor that becomes readable when `pid` ends; -1 with errno set when
// the kernel cannot give one.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Whether `pid` has ended, without reaping it; a pid that is no child of
// ours counts as ended.
bool has_ended(pid_t pid) {
  // With WNOHANG, waitid also returns 0 while the child still runs, leaving si_pid at 0; the
  // zeroed struct makes that comparison reliable.
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) return true;
  }
}

}  // namespace

// Returns only in the child. The parent leaves by a thrown int holding the child's pid, so its
// caller must catch int apart from Exception.
void unix_fork() {
  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, as capturing the backtrace may change errno.
    int err = errno;
    auto bt = capture_backtrace();
    throw Exception("Can`t fork", err, "void CommonFiles::Ipc::unix_fork()", "common_files/ipc/process", 30, bt);
  }
  if (pid == 0) return;
  throw static_cast<int>(pid);
}

std::vector<int> open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) fail("Can`t list descriptors", errno, "std::vector<int> CommonFiles::Ipc::open_descriptors()", __LINE__);
  const int own = ::dirfd(dir);
  std::vector<int> out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", and the listing's own descriptor, which closedir is about to close.
    if (end == e->d_name || *end != '\0' || fd < 0 || fd > INT_MAX || fd == own) continue;
    out.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

// Closes the gaps around the sorted, unique list: keeping {0, 2, 5} closes 1, then 3 to 4, then 6
// upwards. An empty list closes everything.
void keep_only_descriptors(std::vector<int> keep) {
  std::erase_if(keep, [](int fd) { return fd < 0; });
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  // The spans between the descriptors kept, and the one above the last.
  bool spans = true;
  unsigned first = 0;
  for (int fd : keep) {
    // For descriptor 0 the test fails, so fd - 1 cannot wrap around.
    if (static_cast<unsigned>(fd) > first) spans = spans && close_span(first, static_cast<unsigned>(fd) - 1);
    first = static_cast<unsigned>(fd) + 1;
  }
  spans = spans && close_span(first, UINT_MAX);
  if (spans) return;
  // Without close_range: one by one, from the list.
  for (int fd : open_descriptors()) {
    if (!std::binary_search(keep.begin(), keep.end(), fd)) ::close(fd);
  }
}

bool wait_for_exit(pid_t pid, int timeout_ms) {
  // A negative timeout counts as 0, which still gives one check.
  const int64_t until = monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0);
  const int pidfd = open_pidfd(pid);
  if (pidfd < 0 && errno == ESRCH) return true;
  if (pidfd < 0) {
    while (!has_ended(pid)) {
      if (monotonic_ms() >= until) return false;
      timespec pause{0, 10 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
    return true;
  }
  bool ended = false;
  for (;;) {
    // Recomputed on each turn, so interrupted polls do not lengthen the wait.
    const int64_t left = until - monotonic_ms();
    pollfd p{pidfd, POLLIN, 0};
    const int r = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (r > 0) {
      ended = true;
      break;
    }
    if (r == 0) break;
    if (errno != EINTR) {
      ended = has_ended(pid);
      break;
    }
  }
  ::close(pidfd);
  return ended;
}

}  // namespace Ipc
}  // namespace CommonFiles
