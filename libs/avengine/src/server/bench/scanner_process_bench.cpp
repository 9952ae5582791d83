// The scanner process over the real engine binding, measured from its
// client's side: a forked scanner child (engine scanner from the factory,
// kernel with the build's plug-ins and the sample bases loaded before the
// fork, as the scan manager does) serves the benchmark process, which plays
// client and scan manager over four socket pairs.
//
//   BM_SmallFileScans/mask: scans per second of 1 KiB clean files, one
//     request at a time, with the event mask 0 (only the result goes to the
//     client) or 0xff (also the events of the object).
//   BM_EventExchange: the cost of one event exchange (scanner -> client ->
//     answer): a script that reports 200 processed entries is scanned with
//     the processed-event bit set and clear; the difference per event is the
//     counter event_exchange_us.
//   BM_IdleCpu: CPU time (user + system, /proc/<pid>/stat) that one idle
//     scanner spends over VX_IDLE_SECONDS seconds (default 60) while its
//     ticks, pings and priority queries go on.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "avs_qxava/avs_bases_manager.h"
#include "scanner_harness.h"

namespace {

using namespace AvEngine;
using namespace scannerharness;
using std::chrono::milliseconds;

struct ReloadIgnored : IReloadBasesCallback {
  bool loaded = false;
  void LoadBasesSucceeded() override { loaded = true; }
  void LoadBasesFailed(LoadBasesFailedReason::Type) override {}
};

// The scan manager's part, made once for the whole program.
struct Engine {
  std::string dir;
  std::unique_ptr<Server::AVSScannerFactory> factory;
  std::shared_ptr<Server::IBasesManager> bases;
  bool loaded = false;

  Engine() {
    setenv("QX_PLUGINS_PATH", VX_BENCH_PLUGIN_DIR, 1);
    char tmpl[] = "/tmp/vx_scanner_bench_XXXXXX";
    if (char* p = mkdtemp(tmpl)) dir = p;
    factory = std::make_unique<Server::AVSScannerFactory>(dir.c_str());
    bases = factory->CreateBasesManager();
    ReloadIgnored rr;
    bases->LoadBases(VX_BENCH_SAMPLE_BASES, rr);
    loaded = rr.loaded;
  }
  ~Engine() {
    bases.reset();
    factory.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  ScannerChild::MakeScanner Maker() {
    return [this] {
      return factory->CreateScanner(bases);
    };
  }
  std::string File(const std::string& name, const std::string& content) const {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

Engine& TheEngine() {
  static Engine engine;
  return engine;
}

// Scans `path` once and waits for the request's status; false on a failure.
bool ScanOnce(ScannerChild& child, const std::string& path, uint64_t mask) {
  const size_t results = child.Results();
  const size_t r = child.ScanFile(path, mask);
  return child.RunUntil([&] { return child.Status(r) != -1; }, milliseconds(30000)) && child.Status(r) == 0 &&
         child.Results() == results + 1;
}

void StopChild(benchmark::State& state, ScannerChild& child) {
  child.SendStop();
  const ChildEnd end = child.Finish(milliseconds(15000));
  if (!end.Clean()) state.SkipWithError(("scanner child did not end cleanly: " + end.Dump()).c_str());
}

void BM_SmallFileScans(benchmark::State& state) {
  Engine& engine = TheEngine();
  if (!engine.loaded) return state.SkipWithError("bases not loaded");
  const uint64_t mask = static_cast<uint64_t>(state.range(0));
  std::string content(1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  const std::string path = engine.File("small.bin", content);
  ScannerChild child(engine.Maker());
  // The first scan pays for the priority query and warms the caches.
  if (!ScanOnce(child, path, mask)) return state.SkipWithError("first scan failed");
  for (auto _ : state) {
    if (!ScanOnce(child, path, mask)) {
      state.SkipWithError("scan failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["commands_per_scan"] =
      benchmark::Counter(static_cast<double>(child.Ids().size()) / static_cast<double>(state.iterations() + 1));
  StopChild(state, child);
}
BENCHMARK(BM_SmallFileScans)->Arg(0)->Arg(0xff)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EventExchange(benchmark::State& state) {
  Engine& engine = TheEngine();
  if (!engine.loaded) return state.SkipWithError("bases not loaded");
  constexpr int kEvents = 200;
  std::string script = "#!vxengine-script\n";
  for (int i = 0; i < kEvents; ++i) script += "status OK entry=e" + std::to_string(i) + " level=1\n";
  const std::string path = engine.File("events.txt", script);
  ScannerChild child(engine.Maker());
  if (!ScanOnce(child, path, 0)) return state.SkipWithError("first scan failed");
  using Clock = std::chrono::steady_clock;
  double with = 0, without = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const bool a = ScanOnce(child, path, Events::Flags::ObjectProcessed);
    auto t1 = Clock::now();
    const bool b = ScanOnce(child, path, 0);
    auto t2 = Clock::now();
    if (!a || !b) {
      state.SkipWithError("scan failed");
      break;
    }
    with += std::chrono::duration<double, std::micro>(t1 - t0).count();
    without += std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  // Every event of the masked scan must have reached the client.
  size_t events = 0;
  for (auto const& c : child.commands) events += c.id == Cmd::ObjectProcessed;
  if (events < static_cast<size_t>(kEvents) * state.iterations()) state.SkipWithError("events missing");
  state.counters["scan_with_events_us"] = with / n;
  state.counters["scan_without_events_us"] = without / n;
  state.counters["event_exchange_us"] = (with - without) / (n * kEvents);
  StopChild(state, child);
}
BENCHMARK(BM_EventExchange)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleCpu(benchmark::State& state) {
  Engine& engine = TheEngine();
  if (!engine.loaded) return state.SkipWithError("bases not loaded");
  int seconds = 60;
  if (const char* s = std::getenv("VX_IDLE_SECONDS")) seconds = std::max(1, std::atoi(s));
  for (auto _ : state) {
    ScannerChild child(engine.Maker());
    // Let start-up (and its first priority query) pass before measuring.
    child.RunUntil([] { return false; }, milliseconds(2500));
    const long long before = CpuTicks(child.pid());
    const int pingsBefore = child.pings;
    child.RunUntil([] { return false; }, milliseconds(1000LL * seconds));
    const long long after = CpuTicks(child.pid());
    if (before < 0 || after < 0) {
      state.SkipWithError("no CPU time of the child");
      break;
    }
    const double ms = static_cast<double>(after - before) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    state.counters["idle_seconds"] = seconds;
    state.counters["cpu_ms"] = ms;
    state.counters["cpu_percent"] = ms / (10.0 * seconds);
    state.counters["pings"] = child.pings - pingsBefore;
    StopChild(state, child);
  }
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
