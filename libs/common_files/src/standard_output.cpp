#include "common_files/util/standard_output.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace CommonFiles {
namespace Util {
namespace StandardOutput {

namespace {

// The errno of the first failure; 0 while nothing failed.
std::atomic<int> g_cause{0};

// The cause of a failure whose call set no errno.
constexpr int kUnknownCause = -1;

// Keeps `error` as the cause, unless a cause is kept already.
void Fail(int error) {
  int none = 0;
  g_cause.compare_exchange_strong(none, error > 0 ? error : kUnknownCause);
}

// What was printed and is not written yet.  It is written once it holds
// kHeldLimit bytes, at every Flush, and after every print when standard
// output is a terminal, whose reader looks at each line as it comes.
constinit std::mutex g_lock;
std::string g_held;
constexpr std::size_t kHeldLimit = 16 * 1024;

bool Terminal() {
  static bool const terminal = ::isatty(STDOUT_FILENO) == 1;
  return terminal;
}

// Waits until standard output takes more; false, with the cause kept, when
// the wait itself fails.  A descriptor that has an error or whose reader
// has gone counts as ready: the write that follows tells the cause.
bool WaitWritable() {
  pollfd ready{STDOUT_FILENO, POLLOUT, 0};
  while (::poll(&ready, 1, -1) < 0) {
    if (errno != EINTR) {
      Fail(errno);
      return false;
    }
  }
  return true;
}

// Writes `size` bytes of `data` to standard output, all of them unless a
// write fails.  A non-blocking descriptor (a pipe whose file description a
// parent shares) that takes nothing now is waited for until it takes more:
// only an error ends the writing, its errno kept as the cause.
void WriteAll(char const* data, std::size_t size) {
  while (size > 0) {
    ssize_t const n = ::write(STDOUT_FILENO, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitWritable()) return;
    } else {
      // A write that takes nothing and says no cause would be tried for ever.
      Fail(n < 0 ? errno : kUnknownCause);
      return;
    }
  }
}

// Writes what is held; under g_lock.
void WriteHeld() {
  if (!Failed()) WriteAll(g_held.data(), g_held.size());
  g_held.clear();
}

// Ends the process by SIGPIPE, as the signal's default action would have
// when the write failed.  Returns only where the signal does not end it.
void EndBySigpipe() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGPIPE);
}

}  // namespace

bool Failed() { return g_cause.load() != 0; }

int Cause() { return g_cause.load(); }

bool Print(char const* format, ...) {
  if (Failed()) return false;
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int const n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string large;
  if (n >= static_cast<int>(sizeof small)) {
    large.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(large.data(), large.size(), format, again);
    large.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  if (n < 0) {
    Fail(errno);
    return false;
  }
  return Put(large.empty() ? std::string_view(small, static_cast<std::size_t>(n)) : std::string_view(large));
}

bool Put(std::string_view text) {
  std::lock_guard<std::mutex> const lock(g_lock);
  if (Failed()) return false;
  g_held.append(text);
  if (g_held.size() >= kHeldLimit || Terminal()) WriteHeld();
  return !Failed();
}

bool Flush() {
  std::lock_guard<std::mutex> const lock(g_lock);
  if (Failed()) return false;
  WriteHeld();
  return !Failed();
}

int Finish(char const* tool, int status, int failureStatus, ReaderGone gone) {
  Flush();
  // What was written through the C library's stream directly, not here.
  if (!Failed() && std::fflush(stdout) != 0) Fail(errno);
  if (!Failed() && std::ferror(stdout)) Fail(kUnknownCause);
  // What failed once is not written again on the way out.
  if (Failed()) ::__fpurge(stdout);
  // Whatever was pending has been written (or has failed) by now: a close
  // that finds no descriptor concerns a standard output that was closed
  // from the start and never written.
  if (std::fclose(stdout) != 0 && errno != EBADF) Fail(errno);
  int const cause = Cause();
  if (cause == 0) return status;
  if (cause == EPIPE && gone == ReaderGone::kSigpipe) EndBySigpipe();
  std::fprintf(stderr, "%s: standard output: %s\n", tool, cause > 0 ? std::strerror(cause) : "write error");
  return status > failureStatus ? status : failureStatus;
}

}  // namespace StandardOutput
}  // namespace Util
}  // namespace CommonFiles
