// Timing whole programs against one another, the one harness of the
// benchmarks that set our tools beside other programs (vxpeers and the
// scripts through `vxpeers time`).
//
// A command is a process: its wall time, the CPU time of it and of the
// children it waited for, and its largest resident set.  Commands that are
// compared run in rounds, every command once per round and the order
// rotated from round to round, so that on a machine whose load drifts no
// command always runs in the same spot; a comparison is the median of the
// per-round ratios (interleaved pairs), shown with the smallest and the
// largest.  A process is compared with a process, never an in-memory
// decoder with a whole program.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vxbench {

struct Command {
  std::string label;
  // Run as it is (the first word is the program, looked up on the PATH)
  // when not empty; else `shell` through /bin/sh -c.
  std::vector<std::string> argv;
  std::string shell;
  // Emptied and made afresh before every run, outside the timing; none
  // when empty.
  std::string out_dir;
  // Where standard output goes (appended to); /dev/null when empty.
  // Standard error always goes to /dev/null.
  std::string stdout_file;
};

struct Run {
  double wall = 0;       // seconds
  double cpu = 0;        // user + system seconds of the command and the children it waited for
  uint64_t peak_kib = 0;  // largest resident set of the command or of a child it waited for
  uint64_t minor_faults = 0;  // page faults without a read of the disk, of the command and the children it waited for
  int status = -1;       // exit status; -1 when it could not start or did not exit
};

// A shell line, and a program with its arguments.
Command shell(std::string line);
Command program(std::vector<std::string> argv);

// Runs the command once.
Run run_once(const Command& c);

// `rounds` rounds over every command; runs[k][r] is command k in round r.
// In round r the commands run in the order r, r + 1, ... (modulo their
// count).  `after` (when given) is called after every run, outside the
// timing.
std::vector<std::vector<Run>> interleave(const std::vector<Command>& commands, int rounds,
                                         const std::function<void(size_t command, const Run&)>& after = {});

// The median of a set of numbers with its smallest and largest; all 0 for
// an empty set.  An even count takes the mean of the middle two.
struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};
Spread spread(std::vector<double> values);

// Per-round ratios a[r] / b[r] of the wall times (rounds where either
// failed or took no time are left out).
std::vector<double> ratios(const std::vector<Run>& a, const std::vector<Run>& b);

// Wall seconds, CPU seconds, minor page faults of a series of runs.
std::vector<double> walls(const std::vector<Run>& runs);
std::vector<double> cpus(const std::vector<Run>& runs);
std::vector<double> minor_faults(const std::vector<Run>& runs);

}  // namespace vxbench
