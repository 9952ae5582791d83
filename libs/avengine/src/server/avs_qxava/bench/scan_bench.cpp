// Scan throughput of the binding over the engine stand-in: a clean file of
// growing size through the scanner, and the copy of a settings record.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "avs_qxava/avs_bases_manager.h"
#include "vxbases/bases.h"

namespace {

using namespace AvEngine;
using namespace AvEngine::Server;

// Answers 0 to both questions a scan asks: no scan action for a threat, and not the exact 1 that
// would skip the object, so the file's content is really scanned. The empty bodies keep client
// work out of the measured time.
struct NullEvents : IScanEvents {
  uint64_t EventThreatDetected(const char*, const char*, ThreatType::Type, DangerLevel::Type,
                               DetectCertainty::Type) override {
    return 0;
  }
  void EventPackedDetected(const char*, const char*, PackedType::Type) override {}
  uint64_t EventObjectProcessBegin(const char*, uint64_t) override { return 0; }
  void EventObjectProcessed(const char*, ObjectProcessedReason::Type) override {}
  void EventObjectNotProcessed(const char*, ObjectNotProcessedReason::Type) override {}
  void EventObjectProcessingError(const char*, ObjectProcessingErrorReason::Type) override {}
  void EventObjectDisinfected(const char*, const char*, ThreatType::Type, DangerLevel::Type) override {}
  void EventObjectDeleted(const char*) override {}
  void EventHeartbeat(const char*) override {}
};

// Only ObjectProcessed moves the counter. An infected, failed or skipped scan leaves it behind the
// iteration count, which the check after the timing loop catches.
struct CountingResults : IResultScanCallback {
  int clean = 0;
  void ObjectProcessed(const char*, ObjectProcessedReason::Type) override { ++clean; }
  void ObjectNotProcessed(const char*, ObjectNotProcessedReason::Type) override {}
  void ObjectNotProcessedInfected(const char*, ObjectNotProcessedReason::Type, ThreatType::Type, DangerLevel::Type,
                                  DetectCertainty::Type, const ActionsSummary&) override {}
  void ObjectError(const char*, ObjectProcessingErrorReason::Type) override {}
  void ObjectErrorBasesOutdated(const char*) override {}
  void ObjectInfected(const char*, ThreatType::Type, DangerLevel::Type, DetectCertainty::Type,
                      const ActionsSummary&) override {}
  void ObjectDisinfected(const char*) override {}
  void ObjectDeleted(const char*) override {}
};

struct ReloadIgnored : IReloadBasesCallback {
  void LoadBasesSucceeded() override {}
  void LoadBasesFailed(LoadBasesFailedReason::Type) override {}
};

void BM_ScanCleanFile(benchmark::State& state) {
  // A writable array, because mkdtemp replaces the six X's in place.
  char tmpl[] = "/tmp/vx_bench_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  setenv("QX_PLUGINS_PATH", VX_BENCH_PLUGIN_DIR, 1);
  // None of the three hex strings contains 0x71, the letter q that fills the scanned file.
  vxbases::Description d = vxbases::ParseDescription(
      "base one.avc\ndate 2026-01-01\nrecords 10\n"
      "detect A 0102030405060708\ndetect B 1112131415161718191a\ndetect C 2122232425\n");
  vxbases::WriteBases(d, dir + "/bases");
  std::string file = dir + "/clean.bin";
  // The stream is a temporary, destroyed at the end of this statement, so the content is flushed
  // and the file closed before the scan opens it.
  std::ofstream(file, std::ios::binary) << std::string(static_cast<size_t>(state.range(0)), 'q');
  {
    // This inner scope destroys the scanner, manager and factory before the directory they were
    // given is removed.
    AVSScannerFactory factory(dir.c_str());
    auto bm = factory.CreateBasesManager();
    ReloadIgnored rr;
    bm->LoadBases((dir + "/bases").c_str(), rr);
    auto scanner = factory.CreateScanner(bm);
    auto object = std::make_shared<FileScanObject>(file.c_str(), 0, 0, HeuristicLevel::Recommended, 2);
    NullEvents ev;
    CountingResults res;
    // Only this loop is timed. Loading the bases and creating the scanner and object happen once,
    // outside it.
    for (auto _ : state) scanner->ScanObject(object, ev, res);
    if (res.clean != static_cast<int>(state.iterations())) state.SkipWithError("scan did not end clean");
    // Total bytes over all iterations, from which the library derives the rate: 100 iterations of
    // 1 MiB count as 104857600 bytes.
    state.SetBytesProcessed(state.iterations() * state.range(0));
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}
// File sizes of 4096, 1048576 and 16777216 bytes, which range(0) returns: the small one shows the
// fixed cost per scan, the large one the cost per byte.
BENCHMARK(BM_ScanCleanFile)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
