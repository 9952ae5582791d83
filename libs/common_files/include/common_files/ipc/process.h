#pragma once
// Fork with separate exits for the two sides, and what a forked child keeps.

#include <sys/types.h>

#include <vector>

#include "common_files/exception.h"

namespace CommonFiles {
namespace Ipc {

// Forks the process.  Returns normally in the child; in the parent it throws
// the child's process id as an int.  A failed fork raises Ipc::Exception.
void unix_fork();

// The descriptors that the process has open, in ascending order, as
// /proc/self/fd lists them.  Raises Ipc::Exception when the list cannot be
// read.
std::vector<int> open_descriptors();

// Closes every descriptor of the process except those in `keep` (negative
// numbers and numbers that are not open are ignored).  For a freshly forked
// child, which owns only what it was handed: every other descriptor is a copy
// of one that belongs to the process it was forked from, and must neither
// keep that process's peers waiting for an end of file nor be written to.
// Objects copied with the fork that still hold such a number must then
// neither use nor close it.  Raises Ipc::Exception when a descriptor cannot
// be closed.
void keep_only_descriptors(std::vector<int> keep);

// Waits until the child `pid` has ended, at most `timeout_ms` milliseconds,
// without reaping it: the caller's waitpid then returns at once.  True when
// the child has ended (or there is no such process left to wait for), false
// when the time ran out first.  The wait sleeps until the child ends (on a
// pidfd); only a kernel without pidfds (before Linux 5.3) makes it look
// every 10 ms.
bool wait_for_exit(pid_t pid, int timeout_ms);

}  // namespace Ipc
}  // namespace CommonFiles
