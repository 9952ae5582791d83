// A program started by a test in a child of its own, with standard input
// from /dev/null, its output in files or pipes and, where asked, a
// file-size limit (RLIMIT_FSIZE, set in the child before the program runs);
// and a wait for it that gives up after a generous bound and kills it, so
// that a program that hangs fails its test rather than hold it up.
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
#include <utility>
#include <vector>

namespace vxtest {

// Where a standard stream of the program goes: a file, made or truncated,
// or a descriptor of the test (the writing end of a pipe, say), of which the
// program gets a copy.
struct Into {
  Into(std::string p) : path(std::move(p)) {}
  Into(const char* p) : path(p) {}
  static Into Descriptor(int fd) {
    Into into("");
    into.fd = fd;
    return into;
  }
  std::string path;
  int fd = -1;
};

// The file-size limit of a program that has none.
inline constexpr rlim_t kNoFileSizeLimit = RLIM_INFINITY;

// Starts `argv` (argv[0] the program's path) with standard output to `out`
// and standard error to `err`; `fileSizeLimit` bytes the most any file it
// writes may hold (0: not a byte, as the shell's ulimit -f 0).  The pid, or
// -1 when the fork fails; a child that cannot set up or run the program
// ends with status 126 or 127.
inline pid_t Spawn(const std::vector<std::string>& argv, const Into& out, const Into& err,
                   rlim_t fileSizeLimit = kNoFileSizeLimit) {
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  for (std::string& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const auto opened = [](const Into& into) {
    return into.fd >= 0 ? into.fd : ::open(into.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  };
  const int in = ::open("/dev/null", O_RDONLY);
  const int o = opened(out);
  const int e = opened(err);
  if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
  if (fileSizeLimit != kNoFileSizeLimit) {
    const rlimit limit{fileSizeLimit, fileSizeLimit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
  }
  // The test's own signal dispositions and mask are not the program's.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) ::signal(sig, SIG_DFL);
  ::execv(ptrs[0], ptrs.data());
  ::_exit(127);
}

struct Ended {
  int status = 0;       // the wait status
  bool killed = false;  // it ran past the bound and was killed (status is then that of SIGKILL)
};

// Waits for the child `pid`, polling every 10 ms; one that still runs
// after `boundSeconds` is killed with SIGKILL and reaped.
inline Ended WaitBounded(pid_t pid, int boundSeconds = 20) {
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

// The wait status in words: "exit status N", "killed by Terminated".
inline std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + ::strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace vxtest
