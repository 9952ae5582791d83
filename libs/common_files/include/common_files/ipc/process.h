#pragma once
// Fork with separate exits for the two sides.

#include "common_files/exception.h"

namespace CommonFiles {
namespace Ipc {

// Forks the process.  Returns normally in the child; in the parent it throws
// the child's process id as an int.  A failed fork raises Ipc::Exception.
void unix_fork();

}  // namespace Ipc
}  // namespace CommonFiles
