#include "common_files/ipc/process.h"

#include <errno.h>
#include <unistd.h>

namespace CommonFiles {
namespace Ipc {

void unix_fork() {
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    auto bt = capture_backtrace();
    throw Exception("Can`t fork", err, "void CommonFiles::Ipc::unix_fork()", "common_files/ipc/process", 30, bt);
  }
  if (pid == 0) return;
  throw static_cast<int>(pid);
}

}  // namespace Ipc
}  // namespace CommonFiles
