#include "common_files/util/standard_descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace CommonFiles {
namespace Util {

bool HoldClosedStandardDescriptors(char const* tool) {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int const held = ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_NOCTTY);
    if (held < 0) {
      int const cause = errno;
      std::fprintf(stderr, "%s: /dev/null: %s\n", tool, std::strerror(cause));
      return false;
    }
    // The descriptors below `fd` are open, so open gives `fd`, the lowest
    // free one, unless another thread took it meanwhile.
    if (held != fd) ::close(held);
  }
  return true;
}

}  // namespace Util
}  // namespace CommonFiles
