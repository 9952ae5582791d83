#pragma once
// The processes below a process, read from /proc.  A test that adopts
// orphans (PR_SET_CHILD_SUBREAPER) keeps in sight every process that the
// processes it started leave behind, and counts with this which of them
// still run.  A process is marked by its pid and its start time, so that a
// pid taken by another process meanwhile is not mistaken for it.

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vxtest {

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
// included.
inline std::vector<ProcessMark> DescendantsOf(pid_t root) {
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
  std::vector<ProcessMark> out;
  std::vector<pid_t> parents{root};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    auto [first, last] = byParent.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      out.push_back(it->second);
      parents.push_back(it->second.pid);
    }
  }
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

}  // namespace vxtest
