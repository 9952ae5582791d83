#pragma once
// Figures of a process from /proc/PID/status.

#include <sys/types.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace vxtest {

// The address space of a process (VmSize) in bytes; of this process for pid
// 0; 0 when it cannot be read.
inline size_t VmSizeOf(pid_t pid = 0) {
  std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/status" : std::string("/proc/self/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmSize:", 0) == 0) return static_cast<size_t>(std::stoull(line.substr(7))) * 1024;  // kB
  return 0;
}

}  // namespace vxtest
