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

// Whether SIGPIPE was at its default action when IgnoreSigpipe set it
// aside.  Only ever set: a second call finds the first one's SIG_IGN.
std::atomic<bool> g_sigpipeWasDefault{false};

// Set by Finish: what is printed later is not written, also not by the C
// library's flush at exit, when descriptor 1 may be another file's.
std::atomic<bool> g_finished{false};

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

// The write function of the held stream: what the stream's buffer passes
// on.  It tells the stream that every byte was taken, so that the stream
// keeps no error state and holds nothing back; what failed is kept as the
// cause, and nothing is written after it, nor after Finish.
ssize_t WriteHeld(void*, char const* data, std::size_t size) {
  if (!Failed() && !g_finished.load()) WriteAll(data, size);
  return static_cast<ssize_t>(size);
}

// What is printed and not written yet is held in the buffer of a stream of
// the C library's own (fopencookie), so that a print is formatted straight
// into it, under the stream's lock, which the C library takes only once the
// process has a second thread.  It is written once it holds kHeldLimit
// bytes, at every Flush, and at each line's end when standard output is a
// terminal, whose reader looks at each line as it comes.  Made at the first
// use; null, with the cause kept, when it cannot be made.
constexpr std::size_t kHeldLimit = 16 * 1024;

FILE* MakeHeld() {
  cookie_io_functions_t const io{nullptr, &WriteHeld, nullptr, nullptr};
  FILE* held = ::fopencookie(nullptr, "w", io);
  int const mode = ::isatty(STDOUT_FILENO) == 1 ? _IOLBF : _IOFBF;
  if (held && std::setvbuf(held, nullptr, mode, kHeldLimit) != 0) {
    std::fclose(held);
    held = nullptr;
  }
  if (!held) Fail(ENOMEM);
  return held;
}

FILE* Held() {
  static FILE* const held = MakeHeld();
  return held;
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
  FILE* const held = Held();
  if (!held) return false;
  va_list args;
  va_start(args, format);
  int const n = std::vfprintf(held, format, args);
  va_end(args);
  if (n < 0) Fail(errno);
  return !Failed();
}

bool Put(std::string_view text) {
  if (Failed()) return false;
  FILE* const held = Held();
  if (!held) return false;
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), held) != text.size()) Fail(errno);
  return !Failed();
}

bool Flush() {
  if (Failed()) return false;
  FILE* const held = Held();
  if (held && std::fflush(held) != 0) Fail(errno);
  return !Failed();
}

void IgnoreSigpipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before {};
  if (::sigaction(SIGPIPE, &ignore, &before) != 0) return;
  if (!(before.sa_flags & SA_SIGINFO) && before.sa_handler == SIG_DFL) g_sigpipeWasDefault.store(true);
}

int Finish(char const* tool, int status, int failureStatus, ReaderGone gone) {
  Flush();
  g_finished.store(true);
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
  // Only a tool that SIGPIPE would have ended at the write ends by it: one
  // started with SIGPIPE ignored (a parent's `trap '' PIPE`) says so, as the
  // other commands do.
  if (cause == EPIPE && gone == ReaderGone::kSigpipe && g_sigpipeWasDefault.load()) EndBySigpipe();
  std::fprintf(stderr, "%s: standard output: %s\n", tool, cause > 0 ? std::strerror(cause) : "write error");
  return status > failureStatus ? status : failureStatus;
}

}  // namespace StandardOutput
}  // namespace Util
}  // namespace CommonFiles
