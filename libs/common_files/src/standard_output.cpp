#include "common_files/util/standard_output.h"

#include <atomic>
#include <cerrno>
#include <stdio_ext.h>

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

}  // namespace

bool Failed() { return g_cause.load() != 0; }

int Cause() { return g_cause.load(); }

bool Print(char const* format, ...) {
  if (Failed()) return false;
  va_list args;
  va_start(args, format);
  int const written = std::vfprintf(stdout, format, args);
  if (written < 0) Fail(errno);
  va_end(args);
  return !Failed();
}

bool Put(std::string_view text) {
  if (Failed()) return false;
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) Fail(errno);
  return !Failed();
}

bool Flush() {
  if (Failed()) return false;
  if (std::fflush(stdout) != 0) Fail(errno);
  return !Failed();
}

int Finish(char const* tool, int status, int failureStatus) {
  Flush();
  // A write that no call here saw (one through stdio directly) set the flag.
  if (!Failed() && std::ferror(stdout)) Fail(kUnknownCause);
  // What failed once is not written again on the way out.
  if (Failed()) ::__fpurge(stdout);
  // Whatever was pending has been written (or has failed) by now: a close
  // that finds no descriptor concerns a standard output that was closed
  // from the start and never written.
  if (std::fclose(stdout) != 0 && errno != EBADF) Fail(errno);
  int const cause = Cause();
  if (cause == 0) return status;
  std::fprintf(stderr, "%s: standard output: %s\n", tool, cause > 0 ? std::strerror(cause) : "write error");
  return status > failureStatus ? status : failureStatus;
}

}  // namespace StandardOutput
}  // namespace Util
}  // namespace CommonFiles
