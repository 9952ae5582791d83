/*
 * Finds unused path names by creating a file under a candidate name and removing it again, and
 * deletes socket files by identity rather than by name alone. The public create_unique_file hands
 * the system's random source to the detail version, which draws, formats and tries until a name is
 * free or an error ends the search.
 */
#include "common_files/util/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "common_files/exception.h"

namespace CommonFiles {
namespace Util {

namespace {
constexpr size_t kNameBuffer = 4096;
const char kFunction[] = "std::string CommonFiles::Util::create_unique_file(const char*, const char*)";
const char kSource[] = "common_files/util/file";
constexpr int kLine = 27;

[[noreturn]] void raise(const char* dir, const char* prefix, int err) {
  auto bt = capture_backtrace();
  std::string msg = "Cannot create a file prefix:";
  msg += prefix;
  msg += " path:";
  msg += dir;
  throw SystemException(msg, err, kFunction, kSource, kLine, bt);
}
}  // namespace

// lstat does not follow a symbolic link, so a link put at the path fails the socket test. Device
// and inode are compared together because an inode number is unique only within its device.
bool remove_socket_file(const char* path, dev_t dev, ino_t ino) {
  struct stat st {};
  if (!path || ::lstat(path, &st) != 0) return false;
  if (!S_ISSOCK(st.st_mode) || st.st_dev != dev || st.st_ino != ino) return false;
  return ::unlink(path) == 0;
}

namespace detail {

// With "/tmp", "s", pid 4660 and random 171 the name is "/tmp/s123400ab".
std::string format_unique_name(const char* dir, const char* prefix, unsigned long pid, uint32_t random) {
  char buf[kNameBuffer];
  int n = std::snprintf(buf, sizeof buf, "%s/%s%lx%04x", dir, prefix, pid, static_cast<unsigned>(random));
  if (n < 0) return std::string();
  return std::string(buf);  // a longer name is cut at 4095 characters
}

uint32_t system_random() {
  uint32_t value = 0;
  for (;;) {
    ssize_t n = ::getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) break;
    if (n < 0 && errno == EINTR) continue;
    // No getrandom: fall back on the library's device source.
    std::random_device rd;
    value = rd();
    break;
  }
  // Clears the top bit: 0xffffffff becomes 0x7fffffff.
  return value & 0x7fffffffu;  // the range of rand()
}

std::string create_unique_file(const char* dir, const char* prefix, const std::function<uint32_t()>& random) {
  // An empty directory still gets the slash of the format, so the name then lies in the root
  // directory.
  if (!dir) dir = "";
  if (!prefix) prefix = "";
  const unsigned long pid = static_cast<unsigned long>(::getpid());
  for (;;) {
    std::string name = format_unique_name(dir, prefix, pid, random());
    // A name cut at the buffer's end could name the directory itself or
    // another file, and would never become free: refuse it.
    if (name.size() >= kNameBuffer - 1) raise(dir, prefix, ENAMETOOLONG);
    // O_EXCL makes the existence check and the creation one step; an existing name, even a
    // dangling link, gives EEXIST.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(name.c_str());
      return name;
    }
    int err = errno;
    // These go round again with a newly drawn value, without a limit on attempts, so `random` has
    // to vary.
    if (err == EEXIST || err == EAGAIN || err == ETXTBSY) continue;
    raise(dir, prefix, err);
  }
}

}  // namespace detail

std::string create_unique_file(const char* dir, const char* prefix) {
  return detail::create_unique_file(dir, prefix, &detail::system_random);
}

}  // namespace Util
}  // namespace CommonFiles
