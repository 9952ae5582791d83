// Counts the openings of the files of one directory, and of the directory
// itself (a listing), by any process: inotify's IN_OPEN events.  A test of
// how often a scan opens the members of a set counts them so, without a
// hook in the programs it runs.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

namespace vxtest {

class FileOpens {
 public:
  explicit FileOpens(const std::filesystem::path& dir) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && inotify_add_watch(fd_, dir.c_str(), IN_OPEN) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileOpens() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileOpens(const FileOpens&) = delete;
  FileOpens& operator=(const FileOpens&) = delete;

  bool ok() const { return fd_ >= 0; }

  // The openings since the last call, by file name; the directory's own
  // under "".  The kernel keeps a bounded queue (16384 events by default):
  // `overflowed` tells that openings were lost, so that the counts are only
  // a floor.
  struct Counts {
    std::map<std::string, size_t> by_name;
    size_t files = 0;     // of the files, in all
    size_t listings = 0;  // of the directory itself
    bool overflowed = false;
  };
  Counts take() {
    Counts c;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;  // EAGAIN: nothing more queued
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event e;
        std::memcpy(&e, buf + at, sizeof e);
        const char* name = buf + at + sizeof(inotify_event);
        if (e.mask & IN_Q_OVERFLOW) c.overflowed = true;
        if (e.mask & IN_OPEN) {
          const std::string file = e.len ? std::string(name, strnlen(name, e.len)) : std::string();
          ++c.by_name[file];
          ++(file.empty() ? c.listings : c.files);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e.len);
      }
    }
    return c;
  }

 private:
  int fd_ = -1;
};

}  // namespace vxtest
