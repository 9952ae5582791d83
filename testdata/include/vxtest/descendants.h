// The processes below a test.  A test that starts programs which fork (a
// tool and its server, a server and its scanners) makes itself the
// subreaper of its descendants: a process whose parent has ended is then
// adopted by the test rather than by init, so it is still counted here, and
// reaped here.  Processes are counted by pid from /proc, whatever process
// group or session they moved to.
#pragma once

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace vxtest {

// Makes this process the reaper of its orphaned descendants; false when the
// kernel refuses.
inline bool BecomeSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

// Every process below `root` (this process by default), by pid, with its
// parent.  Zombies count: a child that nobody reaps is left over too.
inline std::map<pid_t, pid_t> Descendants(pid_t root = ::getpid()) {
  std::map<pid_t, pid_t> parentOf;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string stat;
      std::getline(in, stat);
      // "pid (comm) state ppid ...": the name may hold blanks and brackets.
      const std::size_t close = stat.rfind(')');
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
    for (const auto& [pid, ppid] : parentOf) {
      if (frontier.count(ppid) && !out.count(pid)) {
        out[pid] = ppid;
        next.insert(pid);
      }
    }
    frontier = std::move(next);
  }
  return out;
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
