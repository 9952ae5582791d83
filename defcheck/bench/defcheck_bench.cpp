// Wall time of whole defcheck runs, as a user sees them: fork and exec of
// the tool, the configuration, the forked server with the kernel and every
// plug-in loaded, the bases load, the stop of the server and the exit.
//
//   BM_Defcheck/0  the build's sample bases (3213 records)
//   BM_Defcheck/1  bases of 10^6 records (the census count of one base)
//   BM_Defcheck/2  bases of 10^6 detection records, each read and kept by
//                  the engine
//
// Every run must print the success line; a failed run stops the benchmark.
//
// Start-up weighs most in short runs, so two rows time them against each
// other run by run, interleaved, and report the median and the quartiles of
// N runs (the machine may be loaded by other work: the quartiles say how
// much):
//
//   BM_DefcheckRuns       defcheck on the sample bases
//   BM_SmallZipVsUnzip    `vxmtool extract` of a ZIP of 100 entries of 8 KiB
//                         (zip -6) against `unzip` with the entries hashed
//                         (extract hashes every entry), and their ratio
//   BM_StartFloor         defcheck on the sample bases beside what no start
//                         of it can go below: `/bin/true` (a fork, an exec
//                         and an exit) and `start_floor` (an exec, a fork and
//                         a dlopen of as many empty modules as the plug-in
//                         directory holds modules), rounds interleaved; wall
//                         and CPU milliseconds (user and system, with the
//                         children waited for) and minor page faults, which
//                         other work on the machine does not change
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "vxbench/timing.h"
#include "vxtest/test_config.h"

namespace {

struct Setup {
  std::string dir, temp, config;
  std::string bases[3];
  bool ok = false;
  ~Setup() {
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
};

bool MakeBases(const std::string& description, const std::string& dir) {
  const std::string spec = dir + ".txt";
  {
    std::ofstream out(spec, std::ios::binary);
    out << description;
  }
  const std::string cmd =
      std::string(VX_VXMTOOL) + " -p '" + VX_PLUGIN_DIR + "' mkbases '" + spec + "' '" + dir + "' >/dev/null";
  return std::system(cmd.c_str()) == 0;
}

const Setup& Prepared() {
  static Setup s = [] {
    Setup s;
    char tmpl[] = "/tmp/defcheck_bench.XXXXXX";
    if (!::mkdtemp(tmpl)) return s;
    s.dir = tmpl;
    s.temp = s.dir + "/tmp";
    ::mkdir(s.temp.c_str(), 0700);
    s.config = s.dir + "/defcheck.conf";
    std::ofstream(s.config) << vxtest::TestConfig({.temppath = s.temp, .qxpluginspath = VX_PLUGIN_DIR});
    s.bases[0] = VX_SAMPLE_BASES;
    s.bases[1] = s.dir + "/counted";
    s.bases[2] = s.dir + "/detections";
    std::string detections = "base big.avc\ndate 2026-12-10 06:30\n";
    char record[64];
    for (unsigned i = 0; i < 1000000; ++i) {
      std::snprintf(record, sizeof record, "detect Bench.%u %08x%08x\n", i, i, ~i);
      detections += record;
    }
    s.ok = MakeBases("base big.avc\ndate 2026-12-10 06:30\nrecords 1000000\n", s.bases[1]) &&
           MakeBases(detections, s.bases[2]);
    return s;
  }();
  return s;
}

// One run; true when it printed the success line and exited with 0.
bool RunOnce(const Setup& s, const std::string& bases) {
  int out[2];
  if (::pipe(out) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(VX_DEFCHECK, VX_DEFCHECK, "-b", bases.c_str(), "-c", s.config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[1024];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && text.find("AV bases are OK") != std::string::npos;
}

void BM_Defcheck(benchmark::State& state) {
  const Setup& s = Prepared();
  if (!s.ok) {
    state.SkipWithError("cannot write the bases");
    return;
  }
  const std::string& bases = s.bases[state.range(0)];
  for (auto _ : state) {
    if (!RunOnce(s, bases)) {
      state.SkipWithError("defcheck did not print the success line");
      return;
    }
  }
}
BENCHMARK(BM_Defcheck)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Wall milliseconds of one shell command with its output discarded; negative
// when it failed.
double TimedCommand(const std::string& cmd) {
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system((cmd + " >/dev/null 2>&1").c_str());
  const auto end = std::chrono::steady_clock::now();
  if (status != 0) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

struct Spread {
  double median, q1, q3;
};

Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return {v[n / 2], v[n / 4], v[(3 * n) / 4]};
}

void Report(benchmark::State& state, const char* name, const std::vector<double>& runs) {
  const Spread s = SpreadOf(runs);
  state.counters[std::string(name) + "_median_ms"] = s.median;
  state.counters[std::string(name) + "_q1_ms"] = s.q1;
  state.counters[std::string(name) + "_q3_ms"] = s.q3;
}

constexpr int kRuns = 21;

void BM_DefcheckRuns(benchmark::State& state) {
  const Setup& s = Prepared();
  if (!s.ok) {
    state.SkipWithError("cannot write the bases");
    return;
  }
  std::vector<double> runs;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!RunOnce(s, s.bases[0])) {
        state.SkipWithError("defcheck did not print the success line");
        return;
      }
      runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  Report(state, "defcheck", runs);
}
BENCHMARK(BM_DefcheckRuns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// 100 entries of 8 KiB of text-like data in a ZIP made by zip -6, in the
// benchmark's directory; empty when zip is missing.
std::string SmallZip(const Setup& s) {
  const std::string dir = s.dir + "/small";
  const std::string zip = s.dir + "/small.zip";
  if (::mkdir(dir.c_str(), 0700) != 0) return "";
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "<tag>", "</tag>", "0123 "};
  std::mt19937 rng(7);
  for (int i = 0; i < 100; ++i) {
    std::string text;
    while (text.size() < 8192) text += rng() % 5 ? words[rng() % 7] : std::to_string(rng());
    text.resize(8192);
    char name[32];
    std::snprintf(name, sizeof name, "/f%03d.txt", i);
    std::ofstream(dir + name, std::ios::binary) << text;
  }
  if (std::system(("cd '" + dir + "' && zip -q -6 '" + zip + "' *.txt >/dev/null 2>&1").c_str()) != 0) return "";
  return zip;
}

void BM_SmallZipVsUnzip(benchmark::State& state) {
  const Setup& s = Prepared();
  const std::string zip = s.ok ? SmallZip(s) : "";
  if (zip.empty()) {
    state.SkipWithError("cannot make the archive (zip missing?)");
    return;
  }
  const std::string out = s.dir + "/out";
  const std::string fresh = "rm -rf '" + out + "' && mkdir '" + out + "'";
  const std::string vxmtool =
      std::string(VX_VXMTOOL) + " -p '" + VX_PLUGIN_DIR + "' extract '" + zip + "' '" + out + "'";
  const std::string unzip =
      "unzip -q '" + zip + "' -d '" + out + "' && find '" + out + "' -type f -exec md5sum {} +";
  std::vector<double> ours, theirs, ratios;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      double t[2];
      for (int which = 0; which < 2; ++which) {
        std::system(fresh.c_str());
        t[which] = TimedCommand(which == 0 ? vxmtool : unzip);
        if (t[which] < 0) {
          state.SkipWithError(which == 0 ? "vxmtool extract failed" : "unzip failed");
          return;
        }
      }
      ours.push_back(t[0]);
      theirs.push_back(t[1]);
      ratios.push_back(t[0] / t[1]);
    }
  }
  Report(state, "vxmtool", ours);
  Report(state, "unzip", theirs);
  state.counters["ratio_median"] = SpreadOf(ratios).median;
}
BENCHMARK(BM_SmallZipVsUnzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// As many copies of the empty module as the plug-in directory holds modules
// (the .vxm files and loader.so), each a file of its own (a module loaded
// twice under two names of one file is loaded once), in DIR; their count, 0
// when they cannot be written.
size_t CopyEmptyModules(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  size_t count = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(VX_PLUGIN_DIR, ec)) {
    const std::string ext = e.path().extension().string();
    if (ext == ".vxm" || ext == ".so") ++count;
  }
  if (ec || !fs::create_directories(dir, ec)) return 0;
  for (size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/m%03zu.so", i);
    if (!fs::copy_file(VX_EMPTY_MODULE, dir + name, ec)) return 0;
  }
  return count;
}

void BM_StartFloor(benchmark::State& state) {
  const Setup& s = Prepared();
  const std::string modules = s.dir + "/floor";
  const size_t count = s.ok ? CopyEmptyModules(modules) : 0;
  if (count == 0) {
    state.SkipWithError("cannot write the bases or the empty modules");
    return;
  }
  const std::vector<vxbench::Command> commands = {
      vxbench::program({"/bin/true"}),
      vxbench::program({VX_START_FLOOR, modules}),
      vxbench::program({VX_DEFCHECK, "-b", s.bases[0], "-c", s.config}),
  };
  const char* names[] = {"true", "modules", "defcheck"};
  std::vector<std::vector<vxbench::Run>> runs;
  for (auto _ : state) runs = vxbench::interleave(commands, kRuns);
  for (size_t k = 0; k < commands.size(); ++k) {
    for (const vxbench::Run& r : runs[k]) {
      if (r.status != 0) {
        state.SkipWithError((std::string(names[k]) + " failed").c_str());
        return;
      }
    }
    const std::string name = names[k];
    std::vector<double> wall = vxbench::walls(runs[k]), cpu = vxbench::cpus(runs[k]);
    for (double& t : wall) t *= 1000;
    for (double& t : cpu) t *= 1000;
    state.counters[name + "_wall_median_ms"] = vxbench::spread(wall).median;
    state.counters[name + "_cpu_median_ms"] = vxbench::spread(cpu).median;
    state.counters[name + "_faults_median"] = vxbench::spread(vxbench::minor_faults(runs[k])).median;
  }
  state.counters["modules"] = static_cast<double>(count);
}
BENCHMARK(BM_StartFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
