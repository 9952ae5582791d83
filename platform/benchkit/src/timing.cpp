/*
 * Runs commands as child processes, measures them and reduces the figures. run_once() forks, the
 * child sets up its streams and executes the program, and the parent collects exit status and
 * resource usage from a single wait4() call. interleave() repeats that over rounds and keeps the
 * results per command, in the shape that ratios() and the column helpers take; spread() then
 * summarises such a column.
 */
#include "vxbench/timing.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

namespace vxbench {

namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

void fresh_dir(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
}

// In the child: standard input and error from and to /dev/null, standard
// output to the file or /dev/null; then the program.  Never returns.
[[noreturn]] void exec_child(const Command& c) {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Opened to append and not truncated, so repeated runs with the same file add to it.
  int out = c.stdout_file.empty() ? null : ::open(c.stdout_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // _exit() skips the exit handlers and stdio buffers inherited from the parent, which would
  // otherwise run or be written twice.
  if (null < 0 || out < 0) ::_exit(127);
  ::dup2(null, 0);
  ::dup2(out, 1);
  ::dup2(null, 2);
  std::vector<char*> argv;
  if (!c.argv.empty()) {
    for (const std::string& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  } else {
    static char sh[] = "/bin/sh", dash_c[] = "-c";
    argv = {sh, dash_c, const_cast<char*>(c.shell.c_str())};
  }
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

}  // namespace

Command shell(std::string line) {
  Command c;
  c.shell = std::move(line);
  return c;
}

Command program(std::vector<std::string> argv) {
  Command c;
  c.argv = std::move(argv);
  return c;
}

Run run_once(const Command& c) {
  Run run;
  fresh_dir(c.out_dir);
  // The clock starts after the directory is cleared, so that work is not timed; fork and exec are.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) exec_child(c);
  int status = 0;
  rusage usage{};
  pid_t got;
  while ((got = ::wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {
  }
  run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (got != pid) return run;
  run.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  run.peak_kib = static_cast<uint64_t>(std::max(usage.ru_maxrss, 0L));
  run.minor_faults = static_cast<uint64_t>(std::max(usage.ru_minflt, 0L));
  // A child ended by a signal gets -1, so ratios() leaves it out like any nonzero exit.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::vector<std::vector<Run>> interleave(const std::vector<Command>& commands, int rounds,
                                         const std::function<void(size_t, const Run&)>& after) {
  std::vector<std::vector<Run>> runs(commands.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < commands.size(); ++i) {
      // Round r starts at command r: with three commands, round 1 runs 1, 2, 0, so no command
      // keeps the favoured place.
      const size_t k = (static_cast<size_t>(r) + i) % commands.size();
      Run run = run_once(commands[k]);
      if (after) after(k, run);
      runs[k].push_back(run);
    }
  }
  return runs;
}

Spread spread(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // Sorted 1, 3, 4, 10 has two middle values and gives 3.5.
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

std::vector<double> ratios(const std::vector<Run>& a, const std::vector<Run>& b) {
  std::vector<double> out;
  // Pairs runs by round. A round where either side failed is dropped, so positions in the result
  // need not match round numbers.
  for (size_t r = 0; r < std::min(a.size(), b.size()); ++r)
    if (a[r].status == 0 && b[r].status == 0 && b[r].wall > 0) out.push_back(a[r].wall / b[r].wall);
  return out;
}

// Failed runs stay in, unlike in ratios(), so value i belongs to run i.
std::vector<double> walls(const std::vector<Run>& runs) {
  std::vector<double> out;
  for (const Run& r : runs) out.push_back(r.wall);
  return out;
}

std::vector<double> cpus(const std::vector<Run>& runs) {
  std::vector<double> out;
  for (const Run& r : runs) out.push_back(r.cpu);
  return out;
}

std::vector<double> minor_faults(const std::vector<Run>& runs) {
  std::vector<double> out;
  for (const Run& r : runs) out.push_back(static_cast<double>(r.minor_faults));
  return out;
}

}  // namespace vxbench
