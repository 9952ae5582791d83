// The processes below a test and the files they hold, from /proc, and a
// case run in a forked child.  A test that starts programs which fork (a
// tool and its server, a server and its scanners) makes itself the
// subreaper of its descendants: a process whose parent has ended is then
// adopted by the test rather than by init, so it is still counted here, and
// reaped here.  Processes are counted by pid, whatever process group or
// session they moved to; a process is marked by its pid and its start time,
// so that a pid taken by another process meanwhile is not mistaken for it.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vxtest {

// Makes this process the reaper of its orphaned descendants; false when the
// kernel refuses.
inline bool BecomeSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

struct ProcessMark {
  pid_t pid = 0;
  unsigned long long start = 0;  // clock ticks after boot
};

// The state letter, parent and start time of `pid`; false when there is no
// such process.
inline bool ReadStat(pid_t pid, char& state, pid_t& parent, unsigned long long& start) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // The command name may hold blanks and parentheses: the fields follow the
  // last ')'.
  const size_t p = stat.rfind(')');
  if (p == std::string::npos) return false;
  std::istringstream fields(stat.substr(p + 1));
  fields >> state >> parent;
  std::string skip;
  for (int field = 5; field < 22; ++field) fields >> skip;  // ppid is field 4, starttime field 22
  fields >> start;
  return static_cast<bool>(fields);
}

// Every process below `root` (children, their children, ...), zombies
// included, each with its parent.
inline std::vector<std::pair<ProcessMark, pid_t>> DescendantsWithParents(pid_t root) {
  std::multimap<pid_t, ProcessMark> byParent;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (!end || *end || pid <= 0) continue;
      char state = 0;
      pid_t parent = 0;
      unsigned long long start = 0;
      if (ReadStat(static_cast<pid_t>(pid), state, parent, start))
        byParent.emplace(parent, ProcessMark{static_cast<pid_t>(pid), start});
    }
    ::closedir(d);
  }
  std::vector<std::pair<ProcessMark, pid_t>> out;
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    auto [first, last] = byParent.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      out.emplace_back(it->second, parent);
      parents.push_back(it->second.pid);
    }
  }
  return out;
}

// Every process below `root` (this process by default), by pid, with its
// parent.  Zombies count: a child that nobody reaps is left over too.
inline std::map<pid_t, pid_t> Descendants(pid_t root = ::getpid()) {
  std::map<pid_t, pid_t> out;
  for (const auto& [mark, parent] : DescendantsWithParents(root)) out[mark.pid] = parent;
  return out;
}

// The pids of every process below `root` (this process by default).
inline std::set<pid_t> DescendantPids(pid_t root = ::getpid()) {
  std::set<pid_t> out;
  for (const auto& [mark, parent] : DescendantsWithParents(root)) out.insert(mark.pid);
  return out;
}

// The marks of every process below `root`.
inline std::vector<ProcessMark> DescendantsOf(pid_t root) {
  std::vector<ProcessMark> out;
  for (const auto& [mark, parent] : DescendantsWithParents(root)) out.push_back(mark);
  return out;
}

// Whether the marked process still exists and is no zombie.
inline bool Running(const ProcessMark& p) {
  char state = 0;
  pid_t parent = 0;
  unsigned long long start = 0;
  return ReadStat(p.pid, state, parent, start) && start == p.start && state != 'Z' && state != 'X';
}

// How many of `marks` still run.
inline int RunningCount(const std::vector<ProcessMark>& marks) {
  int n = 0;
  for (const ProcessMark& p : marks) n += Running(p);
  return n;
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

// Polls `holds` every 20 ms for at most a minute.  Processes end and are
// reaped by their parents on their own time; this waits for that and nothing
// else, and says false when it never happened.
inline bool Eventually(std::function<bool()> const& holds) {
  for (int i = 0; i < 3000; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return holds();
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

// "pid<-parent ..." for a failure message.
inline std::string Describe(const std::map<pid_t, pid_t>& tree) {
  std::string out;
  for (const auto& [pid, ppid] : tree) out += std::to_string(pid) + "<-" + std::to_string(ppid) + " ";
  return out;
}

// Reaps the children of this process that have ended, without waiting.
inline void ReapEnded() {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(-1, &status, WNOHANG);
    if (r > 0 || (r < 0 && errno == EINTR)) continue;
    return;
  }
}

// Reaps, polling every 20 ms, until no process is left below this one or
// `polls` polls have passed; what is left then.  Descendants end on their
// own time (a server notices that its client has gone); this waits for that
// and nothing else.
inline std::map<pid_t, pid_t> LeftAfterReaping(int polls = 3000) {
  std::map<pid_t, pid_t> left = Descendants();
  for (int i = 0; i < polls && !left.empty(); ++i) {
    ReapEnded();
    left = Descendants();
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return left;
}

// Kills every process below this one and reaps them: the clean-up after a
// test that found some left.
inline void KillAndReapDescendants() {
  for (const auto& [pid, ppid] : Descendants()) ::kill(pid, SIGKILL);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(-1, &status, 0);
    if (r > 0 || (r < 0 && errno == EINTR)) continue;
    return;
  }
}

}  // namespace vxtest
