// Reading time of a configuration whose one key is given N times: the list
// grows line by line, so the time must grow linearly with N.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "vzqconfig/config_ini.h"

namespace {

class ListFile {
 public:
  explicit ListFile(int64_t lines) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vzqbench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    path_ = dir_ + "/list.conf";
    std::ofstream out(path_);
    // A few other sections around the list, as a real file has them.
    for (int s = 0; s < 20; ++s) out << "[icapserver.section" << s << "]\nkey = value\n";
    out << "[icapserver.groups:lan]\n";
    for (int64_t i = 0; i < lines; ++i)
      out << "clientip = 10." << (i >> 16 & 255) << "." << (i >> 8 & 255) << "." << (i & 255) << "\n";
  }
  ~ListFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

void BM_LoadListFile(benchmark::State& state) {
  ListFile file(state.range(0));
  for (auto _ : state) {
    VzqConfig::ConfigIni reader(file.path().c_str());
    reader.Load();
    benchmark::DoNotOptimize(reader.GetParams());
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadListFile)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(40000)
    ->Arg(80000)
    ->Arg(160000)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
