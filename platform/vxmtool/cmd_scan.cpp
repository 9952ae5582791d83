// vxmtool scan [-b BASES] [-p PASSWORD]... PATH...: scans files (and the
// files of directories, recursively) through the engine binding in this
// process (scanner factory, bases manager, scanner; the kernel loaded through
// loader.so of the plug-in directory) and prints one line per object:
//   path: OK
//   path/entry: DETECTION FOUND        (one line per detection)
//   path: ERROR reason
// then a summary.  Exit status 0 when all is clean, 1 when something was
// found, 2 on errors (errors win over findings).
#include <stdlib.h>

#include <clocale>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "avengine/errors.h"
#include "avs_qxava/avs_bases_manager.h"
#include "password_source.h"
#include "vxmtool.h"
#include "vxtools/printable.h"
#include "vxtools/scan_report.h"

namespace {

using namespace AvEngine;
using namespace AvEngine::Server;

std::string Printable(const char* name) { return vxtools::printable(name ? name : ""); }

using Totals = vxtools::ScanTotals;

// The sinks of one file's scan: every object's line as the events come, the
// top-level object's line from the result when no event gave it.
class Printer : public IScanEvents, public IResultScanCallback {
 public:
  explicit Printer(Totals* totals) : totals_(totals) {}

  uint64_t EventThreatDetected(const char* o, const char* t, ThreatType::Type, DangerLevel::Type,
                               DetectCertainty::Type) override {
    Line(o, (t && *t ? Printable(t) : std::string("threat")) + " FOUND");
    ++totals_->detections;
    return ScanActionSkip;  // vxmtool only reports; the object is left as it is
  }
  void EventPackedDetected(const char*, const char*, PackedType::Type) override {}
  uint64_t EventObjectProcessBegin(const char*, uint64_t) override { return 0; }
  void EventObjectProcessed(const char* o, ObjectProcessedReason::Type) override { Line(o, "OK"); }
  void EventObjectNotProcessed(const char* o, ObjectNotProcessedReason::Type r) override {
    Line(o, std::string("ERROR ") + vxtools::not_processed_text(r));
  }
  void EventObjectProcessingError(const char* o, ObjectProcessingErrorReason::Type r) override {
    Line(o, std::string("ERROR ") + vxtools::error_text(r));
  }
  void EventObjectDisinfected(const char* o, const char*, ThreatType::Type, DangerLevel::Type) override {
    Line(o, "disinfected");
  }
  void EventObjectDeleted(const char* o) override { Line(o, "deleted"); }
  void EventHeartbeat(const char*) override {}

  void ObjectProcessed(const char* o, ObjectProcessedReason::Type) override { Final(o, "OK", false); }
  void ObjectNotProcessed(const char* o, ObjectNotProcessedReason::Type r) override {
    Final(o, std::string("ERROR ") + vxtools::not_processed_text(r), true);
  }
  void ObjectNotProcessedInfected(const char* o, ObjectNotProcessedReason::Type r, ThreatType::Type, DangerLevel::Type,
                                  DetectCertainty::Type, const ActionsSummary&) override {
    ++totals_->infected;
    Final(o, std::string("ERROR ") + vxtools::not_processed_text(r), true);
  }
  void ObjectError(const char* o, ObjectProcessingErrorReason::Type r) override {
    Final(o, std::string("ERROR ") + vxtools::error_text(r), true);
  }
  void ObjectErrorBasesOutdated(const char* o) override { Final(o, "ERROR bases outdated", true); }
  void ObjectInfected(const char* o, ThreatType::Type, DangerLevel::Type, DetectCertainty::Type,
                      const ActionsSummary&) override {
    ++totals_->infected;
    if (!found_) Final(o, "threat FOUND", false);  // a result without its event
  }
  void ObjectDisinfected(const char* o) override {
    ++totals_->infected;
    Final(o, "disinfected", false);
  }
  void ObjectDeleted(const char* o) override {
    ++totals_->infected;
    Final(o, "deleted", false);
  }

 private:
  void Line(const char* o, const std::string& what) {
    const std::string line = Printable(o) + ": " + what;
    if (!printed_.insert(line).second) return;
    if (what.size() > 6 && what.compare(what.size() - 6, 6, " FOUND") == 0) found_ = true;
    std::printf("%s\n", line.c_str());
  }
  void Final(const char* o, const std::string& what, bool error) {
    if (error) ++totals_->errors;
    Line(o, what);
  }

  Totals* totals_;
  std::set<std::string> printed_;
  bool found_ = false;
};

struct LoadOutcome : IReloadBasesCallback {
  bool ok = false;
  int reason = -1;
  void LoadBasesSucceeded() override { ok = true; }
  void LoadBasesFailed(LoadBasesFailedReason::Type r) override { reason = r; }
};

int Usage() {
  vxmtool::print_error("usage: vxmtool scan [-b BASES] [-p PASSWORD]... PATH...");
  return 2;
}

int run_scan(vxmtool::Context& ctx, const std::vector<std::string>& args) {
  std::string bases = VXMTOOL_SAMPLE_BASES;
  std::vector<std::string> passwords;
  std::vector<std::string> paths;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-b" && i + 1 < args.size()) {
      bases = args[++i];
    } else if (args[i] == "-p" && i + 1 < args.size()) {
      passwords.push_back(args[++i]);
    } else if (args[i] == "--") {
      paths.insert(paths.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else if (!args[i].empty() && args[i][0] == '-') {
      return Usage();
    } else {
      paths.push_back(args[i]);
    }
  }
  if (paths.empty()) return Usage();

  // Names pass through wide text in the binding: the environment's character
  // set keeps them as they are.
  std::setlocale(LC_CTYPE, "");
  // The binding loads the kernel through loader.so of the plug-in directory.
  setenv("QX_PLUGINS_PATH", ctx.plugin_dir().c_str(), 1);
  const char* tmp = std::getenv("TMPDIR");
  Totals totals;
  try {
    AVSScannerFactory factory(tmp && *tmp ? tmp : "/tmp");
    std::shared_ptr<IBasesManager> bm = factory.CreateBasesManager();
    LoadOutcome load;
    bm->LoadBases(bases.c_str(), load);
    if (!load.ok) {
      vxmtool::print_error(bases + ": cannot load the bases (" +
                           (load.reason == LoadBasesFailedReason::CorruptedAvBases ? "corrupted" : "unknown error") +
                           ")");
      return 2;
    }
    std::shared_ptr<IScanner> scanner = factory.CreateScanner(bm);
    if (!scanner) {
      vxmtool::print_error("no scanner");
      return 2;
    }
    // Passwords answer the readers' requests while the kernel is loaded.
    vxengine::PasswordSource source(g_root, passwords);
    if (vx::failed(source.status())) vxmtool::print_error("passwords cannot be offered", source.status());
    for (const std::string& file : vxtools::scan_files(paths, true)) {
      ++totals.files;
      Printer printer(&totals);
      scanner->ScanObject(std::make_shared<FileScanObject>(file.c_str(), 0, 0, HeuristicLevel::Recommended, 8), printer,
                          printer);
    }
  } catch (const AvEngine::Error& e) {
    vxmtool::print_error(std::string("engine: ") + e.Description());
    return 2;
  } catch (const std::exception& e) {
    vxmtool::print_error(e.what());
    return 2;
  }
  vxtools::print_summary(totals);
  std::fflush(stdout);
  return totals.Status();
}

}  // namespace

VXMTOOL_COMMAND("scan", "[-b BASES] [-p PASSWORD]... PATH...",
                "scan files and directories through the engine binding, archives opened", &run_scan);
