// The processes below a test and the files they hold, from /proc, and a
// case run in a forked child.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace vxtest {

// Every process below `root`, with its parent.  Zombies count: a child that
// nobody reaps is left over too.
inline std::map<pid_t, pid_t> Descendants(pid_t root = ::getpid()) {
  std::map<pid_t, pid_t> parentOf;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long const pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string stat;
      std::getline(in, stat);
      // "pid (comm) state ppid ...": the name may hold blanks and brackets.
      std::size_t const close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      char state = 0;
      long ppid = 0;
      if (rest >> state >> ppid) parentOf[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
    }
    ::closedir(d);
  }
  std::map<pid_t, pid_t> out;
  std::set<pid_t> frontier{root};
  while (!frontier.empty()) {
    std::set<pid_t> next;
    for (auto const& [pid, ppid] : parentOf) {
      if (frontier.count(ppid) && !out.count(pid)) {
        out[pid] = ppid;
        next.insert(pid);
      }
    }
    frontier = std::move(next);
  }
  return out;
}

// Whether one of `pids` holds `path` open for reading only (as a scanner
// holds the object it scans, not as the writer of a copy holds it).
inline bool ReadBy(std::string const& path, std::set<pid_t> const& pids) {
  for (pid_t pid : pids) {
    std::string const fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (!d) continue;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
      char target[4096];
      ssize_t const n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
      if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != path) continue;
      std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
      std::string key;
      unsigned long value = 0;
      while (info >> key && key != "flags:") info.ignore(4096, '\n');
      if (key == "flags:" && (info >> std::oct >> value) && (value & O_ACCMODE) == O_RDONLY) found = true;
      if (found) break;
    }
    ::closedir(d);
    if (found) return true;
  }
  return false;
}

// Runs `body` in a forked child and returns the child's wait status: the
// child ends with status 0 when the body returns true, 99 when it returns
// false (a body that expects a signal to end it says so).
inline int InChild(std::function<bool()> const& body) {
  std::fflush(nullptr);
  pid_t const pid = ::fork();
  if (pid == 0) ::_exit(body() ? 0 : 99);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace vxtest
