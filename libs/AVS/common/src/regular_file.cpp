/*
 * Opens a path only when it names a regular file, and reads such a file whole into memory under a
 * size limit. The checks run on the open descriptor rather than on the path, so they describe the
 * very file that is read.
 */
#include "vx/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vx {

int open_regular_file(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; it is cleared again below
  // once the file is known to be regular.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) error = errno;
  else if (S_ISDIR(st.st_mode)) error = EISDIR;
  else if (!S_ISREG(st.st_mode)) error = EINVAL;
  if (error == 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
  }
  if (error != 0) {
    ::close(fd);
    // close may change errno, so the saved reason is put back after it.
    errno = error;
    return -1;
  }
  return fd;
}

FileRead read_regular_file(const char* path, uint64_t limit, std::vector<uint8_t>& out) {
  out.clear();
  const int fd = open_regular_file(path);
  if (fd < 0) return FileRead::kCannotOpen;
  struct stat st {};
  FileRead result = FileRead::kRead;
  int error = 0;
  if (::fstat(fd, &st) != 0 || st.st_size < 0) {
    error = errno;
    result = FileRead::kReadFailed;
  } else if (static_cast<uint64_t>(st.st_size) > limit) {
    result = FileRead::kTooBig;
  } else {
    // A file that grows after the fstat is read only up to the size seen there.
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        result = FileRead::kReadFailed;
        break;
      }
      if (n == 0) break;  // shrunk since the fstat
      got += static_cast<size_t>(n);
    }
    out.resize(result == FileRead::kRead ? got : 0);
  }
  ::close(fd);
  if (result == FileRead::kReadFailed) errno = error;
  return result;
}

}  // namespace vx
