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
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Setup {
  std::string dir, temp, config;
  std::string bases[3];
  bool ok = false;
  ~Setup() {
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
};

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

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
    std::istringstream in(Read(VX_SAMPLE_CONFIG));
    std::string text, line;
    while (std::getline(in, line)) {
      if (line.rfind("temppath", 0) == 0) line = "temppath = " + s.temp;
      if (line.rfind("qxpluginspath", 0) == 0) line = "qxpluginspath = " + std::string(VX_PLUGIN_DIR);
      text += line + "\n";
    }
    s.config = s.dir + "/defcheck.conf";
    std::ofstream(s.config) << text;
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

}  // namespace

BENCHMARK_MAIN();
