// A program started by a test in a child of its own, with standard input
// from /dev/null and its output in files, or with the test's descriptors
// (or none) as its standard ones, and, where asked, a file-size limit
// (RLIMIT_FSIZE, set in the child before the program runs); and a wait for
// it that gives up after a generous bound and kills it, so that a program
// that hangs fails its test rather than hold it up; and both in one, for a
// program run to its end.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vxtest/command.h"

namespace vxtest {

// The file-size limit of a program that has none.
inline constexpr rlim_t kNoFileSizeLimit = RLIM_INFINITY;

namespace detail {

// In the child, once its descriptors are set: the file-size limit, the
// program's own signal dispositions and mask (not the test's), the program.
[[noreturn]] inline void Exec(std::vector<std::string> args, rlim_t fileSizeLimit) {
  std::vector<char*> ptrs;
  for (std::string& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  if (fileSizeLimit != kNoFileSizeLimit) {
    const rlimit limit{fileSizeLimit, fileSizeLimit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) ::signal(sig, SIG_DFL);
  ::execv(ptrs[0], ptrs.data());
  ::_exit(127);
}

}  // namespace detail

// Starts `argv` (argv[0] the program's path) with standard output to
// `out` and standard error to `err` (made or truncated); `fileSizeLimit`
// bytes the most any file it writes may hold (0: not a byte, as the shell's
// ulimit -f 0).  The pid, or
// -1 when the fork fails; a child that cannot set up or run the program
// ends with status 126 or 127.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
                   rlim_t fileSizeLimit = kNoFileSizeLimit) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int in = ::open("/dev/null", O_RDONLY);
  const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
  detail::Exec(argv, fileSizeLimit);
}

// A standard descriptor that SpawnWith starts the program without.
constexpr int kClosed = -1;

// Starts `argv` as Spawn does, with the test's descriptors `in`, `out` and
// `err` as its standard input, output and error (a pipe's end, a file the
// test opened), each kClosed for a program started without it.  The test
// keeps its descriptors, and closes them.
inline pid_t SpawnWith(const std::vector<std::string>& argv, int in, int out, int err,
                       rlim_t fileSizeLimit = kNoFileSizeLimit) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Each above 2 first, so that setting one standard descriptor cannot
  // replace another's source.
  int from[3] = {in, out, err};
  for (int& fd : from) {
    if (fd != kClosed && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) ::_exit(126);
  }
  for (int target = 0; target < 3; ++target) {
    if (from[target] == kClosed ? ::close(target) != 0 && errno != EBADF : ::dup2(from[target], target) != target)
      ::_exit(126);
  }
  detail::Exec(argv, fileSizeLimit);
}

struct Ended {
  int status = 0;       // the wait status
  bool killed = false;  // it ran past the bound and was killed (status is then that of SIGKILL)
};

// The bound of a wait for a tool's end, when a test gives none: a run of a
// second or two under the sanitizers, or an end that follows at once (after
// a signal), does not reach it on a busy machine; only a run that hangs does.
constexpr int kToolBoundSeconds = 60;

// Waits for the child `pid`, polling every 10 ms; one that still runs
// after `boundSeconds` is killed with SIGKILL and reaped.
inline Ended WaitBounded(pid_t pid, int boundSeconds = kToolBoundSeconds) {
  Ended ended;
  for (int poll = 0; poll < boundSeconds * 100; ++poll) {
    const pid_t r = ::waitpid(pid, &ended.status, WNOHANG);
    if (r == pid) return ended;
    if (r < 0 && errno != EINTR) return ended;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &ended.status, 0) < 0 && errno == EINTR) {
  }
  ended.killed = true;
  return ended;
}

// A program that RunBounded ran to its end, or killed at the bound.
struct Run {
  bool started = false;  // the fork succeeded (nothing else holds without it)
  Ended ended;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Starts `argv` as Spawn does, standard output into the file `out` and
// standard error into `err`, waits for it as WaitBounded does, and reads
// what it wrote.
inline Run RunBounded(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
                      int boundSeconds = kToolBoundSeconds) {
  Run run;
  const pid_t pid = Spawn(argv, out, err);
  if (pid < 0) return run;
  run.started = true;
  run.ended = WaitBounded(pid, boundSeconds);
  run.out = slurp(out);
  run.err = slurp(err);
  return run;
}

// The wait status in words: "exit status N", "killed by Terminated".
inline std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + ::strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace vxtest
