// Files that are no plain files, put where a plain file is expected, and a
// look from outside at whether something waits to open a FIFO.  A FIFO in a
// plain file's place must never hold up its reader: a test that finds one
// waiting says so and lets it go on at once, rather than waiting for
// whatever limit the reader's caller has.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

namespace vxtest {

// kSocket, the file that a bound Unix socket leaves, is not among
// kNonRegularFiles: the tests that take them all do not take it.
enum class NonRegularFile { kFifo, kDirectory, kDevice, kSocket };

inline constexpr NonRegularFile kNonRegularFiles[] = {NonRegularFile::kFifo, NonRegularFile::kDirectory, NonRegularFile::kDevice};

inline const char* NameOf(NonRegularFile kind) {
  switch (kind) {
    case NonRegularFile::kFifo:
      return "fifo";
    case NonRegularFile::kDirectory:
      return "directory";
    case NonRegularFile::kDevice:
      return "device";
    case NonRegularFile::kSocket:
      return "socket";
  }
  return "?";
}

// Makes `path` a file of that kind; false when it cannot.  The device is a
// link to one that never ends: read to its end, it would never return.  The
// socket is bound and closed again: its file stays, and nothing listens on
// it (its path must fit a socket address, under 108 bytes).
inline bool MakeNonRegularFile(NonRegularFile kind, const std::string& path) {
  switch (kind) {
    case NonRegularFile::kFifo:
      return ::mkfifo(path.c_str(), 0600) == 0;
    case NonRegularFile::kDirectory:
      return ::mkdir(path.c_str(), 0700) == 0;
    case NonRegularFile::kDevice:
      return ::symlink("/dev/zero", path.c_str()) == 0;
    case NonRegularFile::kSocket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (path.size() >= sizeof address.sun_path) return false;
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      return bound;
    }
  }
  return false;
}

// Whether the process or thread `id` sleeps in the open of a FIFO until its
// other end is opened (the kernel's wait channel names the place).
inline bool WaitsOpeningFifo(pid_t id) {
  std::ifstream in("/proc/" + std::to_string(id) + "/wchan");
  std::string where;
  std::getline(in, where);
  return where == "wait_for_partner";
}

// Lets every reader that waits to open the FIFO `path` go on: opens the
// writing end without waiting and closes it again, so that the reader reads
// the end of the data.  Does nothing when no reader is there.
inline void ReleaseFifoReaders(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace vxtest
