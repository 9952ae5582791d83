// vxmtool scan [OPTION]... PATH...: scans files (a directory with -r,
// standard input as "-") through the engine binding in this process (scanner
// factory, bases manager, scanner; the kernel loaded through loader.so of the
// plug-in directory) and prints a line per object and a summary.  The walk,
// the lines, the summary, the exit status and the options it shares with
// vxscan are the scanning commands' own (vxtools/scan_*.h); `--help` tells
// them, with the engine's limits.
#include <stdlib.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "avengine/errors.h"
#include "avs_qxava/avs_bases_manager.h"
#include "common_files/ipc/signal_cleanup.h"
#include "engine_limits.h"
#include "password_source.h"
#include "vxmtool.h"
#include "vxtools/path_checks.h"
#include "vxtools/printable.h"
#include "vxtools/scan_options.h"
#include "vxtools/scan_report.h"
#include "vxtools/scan_walk.h"

namespace {

using namespace AvEngine;
using namespace AvEngine::Server;

// The sinks of one file's scan: the engine's events for every object and its
// one result for the file, into the file's report.
class Printer : public IScanEvents, public IResultScanCallback {
 public:
  explicit Printer(vxtools::ObjectReport& report) : report_(report) {}

  uint64_t EventThreatDetected(const char* o, const char* t, ThreatType::Type, DangerLevel::Type,
                               DetectCertainty::Type) override {
    report_.Found(o, t);
    return ScanActionSkip;  // vxmtool only reports; the object is left as it is
  }
  void EventPackedDetected(const char*, const char*, PackedType::Type) override {}
  uint64_t EventObjectProcessBegin(const char*, uint64_t) override { return 0; }
  void EventObjectProcessed(const char* o, ObjectProcessedReason::Type) override { report_.Processed(o); }
  void EventObjectNotProcessed(const char* o, ObjectNotProcessedReason::Type r) override {
    report_.NotProcessed(o, r);
  }
  void EventObjectProcessingError(const char* o, ObjectProcessingErrorReason::Type r) override {
    report_.Failed(o, r);
  }
  void EventObjectDisinfected(const char* o, const char*, ThreatType::Type, DangerLevel::Type) override {
    report_.Disinfected(o);
  }
  void EventObjectDeleted(const char* o) override { report_.Deleted(o); }
  void EventHeartbeat(const char*) override {}

  void ObjectProcessed(const char*, ObjectProcessedReason::Type) override { report_.ResultClean(); }
  void ObjectNotProcessed(const char*, ObjectNotProcessedReason::Type r) override { report_.ResultNotProcessed(r); }
  void ObjectNotProcessedInfected(const char*, ObjectNotProcessedReason::Type r, ThreatType::Type, DangerLevel::Type,
                                  DetectCertainty::Type, const ActionsSummary&) override {
    report_.ResultNotProcessedInfected(r);
  }
  void ObjectError(const char*, ObjectProcessingErrorReason::Type r) override { report_.ResultError(r); }
  void ObjectErrorBasesOutdated(const char*) override { report_.ResultBasesOutdated(); }
  void ObjectInfected(const char*, ThreatType::Type, DangerLevel::Type, DetectCertainty::Type,
                      const ActionsSummary&) override {
    report_.ResultInfected();
  }
  void ObjectDisinfected(const char*) override { report_.ResultDisinfected(); }
  void ObjectDeleted(const char*) override { report_.ResultDeleted(); }

 private:
  vxtools::ObjectReport& report_;
};

struct LoadOutcome : IReloadBasesCallback {
  bool ok = false;
  int reason = -1;
  void LoadBasesSucceeded() override { ok = true; }
  void LoadBasesFailed(LoadBasesFailedReason::Type r) override { reason = r; }
};

const vxtools::ScanCommandLine& CommandLine() {
  static const vxtools::ScanCommandLine line("vxmtool scan", {}, "through the engine binding in this process");
  return line;
}

int run_scan(vxmtool::Context& ctx, const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  vxtools::ScanOptions o;
  std::string error;
  if (!CommandLine().Parse(args, o, nullptr, error)) {
    vxmtool::print_error(error);
    std::fprintf(stderr, "%sTry 'vxmtool scan --help'.\n", CommandLine().Synopsis().c_str());
    return 2;
  }
  if (o.help || o.version) {
    vxmtool::Out::Put(o.help ? CommandLine().Help() : CommandLine().Version());
    return 0;
  }
  const std::string bases = o.bases.empty() ? std::string(VXMTOOL_SAMPLE_BASES) : o.bases;
  const std::string basesCause = vxtools::BasesCause(bases);
  if (!basesCause.empty()) {
    vxmtool::print_error("cannot load the bases in " + vxtools::printable(bases) + ": " + basesCause);
    return 2;
  }
  // SIGINT, SIGTERM and SIGHUP end the scan the way they end a program,
  // after the copy of standard input has gone.
  namespace SignalCleanup = CommonFiles::Ipc::SignalCleanup;
  (void)SignalCleanup::Install(SignalCleanup::ForkedChild::kIgnoresTerm);
  // A reader of the report that has gone fails the write, as in vxscan: the
  // scan ends, the copy of standard input goes, and main() ends the tool by
  // SIGPIPE where that was its default action.  Every other failed write
  // main() says.
  vxmtool::Out::IgnoreSigpipe();

  // Names pass through wide text in the binding: the environment's character
  // set keeps them as they are.
  std::setlocale(LC_CTYPE, "");
  // The binding loads the kernel through loader.so of the plug-in directory.
  setenv("QX_PLUGINS_PATH", ctx.plugin_dir().c_str(), 1);
  std::vector<vxtools::ScanTarget> targets = vxtools::WalkPaths(o.paths, o.recursive);
  std::unique_ptr<vxtools::SpooledInput> input;
  for (vxtools::ScanTarget& t : targets) {
    if (!t.standardInput) continue;
    if (!input) input = std::make_unique<vxtools::SpooledInput>();
    t.size = input->size();
    if (!input->ok()) t.failure = input->error();
  }
  const vxtools::RunFiles run(targets);
  vxtools::ScanTotals totals;
  try {
    AVSScannerFactory factory(vxtools::TempDirectory().c_str());
    std::shared_ptr<IBasesManager> bm = factory.CreateBasesManager();
    LoadOutcome load;
    bm->LoadBases(bases.c_str(), load);
    if (!load.ok) {
      vxmtool::print_error("cannot load the bases in " + vxtools::printable(bases) + ": " +
                           vxtools::BasesLoadText(static_cast<LoadBasesFailedReason::Type>(load.reason)));
      return 2;
    }
    std::shared_ptr<IScanner> scanner = factory.CreateScanner(bm);
    if (!scanner) {
      vxmtool::print_error("no scanner");
      return 2;
    }
    // Passwords answer the readers' requests while the kernel is loaded.
    vxengine::PasswordSource source(g_root, o.passwords);
    if (vx::failed(source.status())) vxmtool::print_error("passwords cannot be offered", source.status());
    for (const vxtools::ScanTarget& t : targets) {
      const std::string handed = vxtools::HandedPath(t.standardInput ? input->path() : t.path);
      vxtools::ObjectReport report(t, vxtools::ReportedNames(handed), &run);
      if (!t.failure.empty()) {
        report.Failure(t.failure);
      } else {
        report.Handed(t.size);
        Printer printer(report);
        scanner->ScanObject(std::make_shared<FileScanObject>(handed.c_str(), 0, 0, HeuristicLevel::Recommended,
                                                             vxengine::kDefaultMaxNesting),
                            printer, printer);
        if (!report.HasResult()) report.Failure("no result");
      }
      totals.Add(report);
      // Nobody reads what a scan would find once the report cannot be
      // written.
      if (!report.Print(o.infectedOnly)) break;
    }
  } catch (const AvEngine::Error& e) {
    vxmtool::print_error(std::string("engine: ") + e.Description());
    return 2;
  } catch (const std::exception& e) {
    vxmtool::print_error(e.what());
    return 2;
  }
  if (o.summary) {
    vxtools::PrintSummary(totals, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return totals.Status();
}

}  // namespace

VXMTOOL_COMMAND("scan", "[OPTION]... PATH...",
                "scan files (directories with -r, - for standard input) through the engine binding", &run_scan,
                {.output_failure = 2, .reader_gone = vxmtool::Out::ReaderGone::kSigpipe});
