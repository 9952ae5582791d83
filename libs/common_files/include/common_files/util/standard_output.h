#pragma once
// The standard output of a command-line tool, checked.  A tool writes its
// output through these calls; each checks its result and keeps the cause of
// the first failure, its errno taken at once, before any other call can
// change errno.  The tool ends with Finish, which flushes and closes
// standard output and, when anything failed, writes the one line
// "TOOL: standard output: CAUSE" on standard error and fails the tool's
// status: a report lost on a full disk or to a reader that has gone never
// ends as a success.  A tool that ignores SIGPIPE while it works
// (IgnoreSigpipe) may instead end by SIGPIPE when its reader has gone, as a
// program whose SIGPIPE is at its default action does (ReaderGone::kSigpipe),
// where SIGPIPE was at its default action when the tool started.
//
// The output is held in a buffer and written with write(2), every byte of
// it: a standard output that is non-blocking (a pipe whose file description
// a parent shares and made so) and full is waited for (poll) until its
// reader takes more.  Only an error fails a write.  What is held is written
// once it fills the buffer, by Flush and Finish, and by the C library's
// flush of every stream (fflush(NULL), which a fork of the service makes
// first, and exit), as stdout's would be; after Finish, never.
//
// After a failure nothing more is written: what a tool prints later would
// be lost as well.  A tool whose work could go on for long asks Failed()
// and stops, since nobody will read what it finds.
//
// Safe from any thread: a print is held whole under the buffer's lock, and
// the cause is kept atomically.
#include <string_view>

namespace CommonFiles {
namespace Util {
namespace StandardOutput {

// printf to standard output.  False when this write or an earlier one failed.
bool Print(char const* format, ...) __attribute__((format(printf, 1, 2)));
// `text` to standard output as it stands; false as Print.
bool Put(std::string_view text);
// Writes what the C library holds for standard output; false as Print.
bool Flush();
// Whether a write or a flush of standard output failed.
bool Failed();
// The errno of the first failure; 0 when nothing failed, -1 when the
// stream's error flag was found set with no failing call seen here.
int Cause();
// Ignores SIGPIPE, so that a reader that has gone fails the write (EPIPE)
// rather than end the tool in the middle of its work, and keeps whether the
// tool was started with SIGPIPE at its default action, for Finish.  Call it
// before anything is written; a second call changes nothing.
void IgnoreSigpipe();
// What a tool makes of a reader that has gone (a write that failed with
// EPIPE): a failure like any other (the line and the failure status), or
// the end by SIGPIPE, without a word, that a shell pipeline expects of a
// program whose reader has gone (`tool | head`).
enum class ReaderGone { kFailure, kSigpipe };
// Flushes and closes standard output.  When that, or any write before it,
// failed: the line on standard error, and the larger of `status` and
// `failureStatus`; else `status`.  With ReaderGone::kSigpipe, a reader that
// has gone instead ends the process by SIGPIPE, its default action put
// back, where IgnoreSigpipe found SIGPIPE at its default action: call it
// once what the tool made is gone.  A tool started with SIGPIPE ignored (a
// parent's `trap '' PIPE`) gets the line and the failure status, as a
// program that SIGPIPE cannot end does.  Standard output is not written
// after it.  A standard output that was closed when the tool started, and to
// which nothing was written, is no failure.
int Finish(char const* tool, int status, int failureStatus, ReaderGone gone = ReaderGone::kFailure);

}  // namespace StandardOutput
}  // namespace Util
}  // namespace CommonFiles
