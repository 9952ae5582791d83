// The engine seen through the binding, for the engine's tests: the kernel
// loaded through loader.so with every plug-in of the build, bases loaded,
// and a scanner from the scanner factory; each scan records its events and
// its result as one log, and the nesting levels of the engine's statuses
// from the binding's trace.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "avs_qxava/avs_bases_manager.h"
#include "cctrace/trace.h"
#include "password_source.h"
#include "vxtest/temp_dir.h"

namespace enginetest {

using namespace AvEngine;
using namespace AvEngine::Server;
using Log = std::vector<std::string>;

// A null pointer is spelled out, since building a std::string from null is undefined behaviour; a
// callback that gets no name still leaves a comparable entry.
inline std::string S(const char* s) { return s ? s : "(null)"; }
// Enum arguments convert to long long here, so the logs hold numeric values and expected entries
// must use numbers, not enumerator names.
inline std::string N(long long v) { return std::to_string(v); }

// Events and the result in one log, in the order the binding called them.
class Recorder : public IScanEvents, public IResultScanCallback {
 public:
  // Holds events and results together; only results start with "=", so a test can check that a
  // result came after the events.
  Log log;
  Log results;
  // Counted but not logged, so an exact comparison of logs does not depend on how often the engine
  // ticks.
  int heartbeats = 0;
  // Returned for each detected threat, so it must be set before the scan starts.
  uint64_t threatAnswer = 0;
  uint64_t beginAnswer = 0;
  // Runs inside the scan. Scan() works on a copy of the recorder, so a callback that needs a
  // counter must capture one of its own: the caller's original recorder is not the one being
  // updated.
  std::function<void()> onHeartbeat;

  uint64_t EventThreatDetected(const char* o, const char* t, ThreatType::Type type, DangerLevel::Type level,
                               DetectCertainty::Type c) override {
    log.push_back("Threat(" + S(o) + "," + S(t) + "," + N(type) + "," + N(level) + "," + N(c) + ")");
    return threatAnswer;
  }
  void EventPackedDetected(const char* o, const char* p, PackedType::Type type) override {
    log.push_back("Packed(" + S(o) + "," + S(p) + "," + N(type) + ")");
  }
  uint64_t EventObjectProcessBegin(const char* o, uint64_t size) override {
    // N takes a signed value, hence the cast; the size is part of the entry, so an expected Begin
    // must know the object's exact length.
    log.push_back("Begin(" + S(o) + "," + N(static_cast<long long>(size)) + ")");
    return beginAnswer;
  }
  void EventObjectProcessed(const char* o, ObjectProcessedReason::Type r) override {
    log.push_back("Processed(" + S(o) + "," + N(r) + ")");
  }
  void EventObjectNotProcessed(const char* o, ObjectNotProcessedReason::Type r) override {
    log.push_back("NotProcessed(" + S(o) + "," + N(r) + ")");
  }
  void EventObjectProcessingError(const char* o, ObjectProcessingErrorReason::Type r) override {
    log.push_back("Error(" + S(o) + "," + N(r) + ")");
  }
  void EventObjectDisinfected(const char* o, const char* t, ThreatType::Type type, DangerLevel::Type level) override {
    log.push_back("Disinfected(" + S(o) + "," + S(t) + "," + N(type) + "," + N(level) + ")");
  }
  void EventObjectDeleted(const char* o) override { log.push_back("Deleted(" + S(o) + ")"); }
  void EventHeartbeat(const char*) override {
    ++heartbeats;
    // Calling an empty std::function throws, so the callback is optional only because of this
    // check.
    if (onHeartbeat) onHeartbeat();
  }

  // Threat comes first, then cured: threat 1 and cured 0 give "{1,0}".
  static std::string Sum(const ActionsSummary& s) { return "{" + N(s.threat) + "," + N(s.cured) + "}"; }
  // Every result callback ends here. ObjectProcessed with reason 3 on /t/a adds
  // "=ObjectProcessed(/t/a,3)" to the log and the same text without "=" to results, which keeps it
  // apart from the event "Processed(/t/a,3)".
  void Result(const std::string& r) {
    log.push_back("=" + r);
    results.push_back(r);
  }
  void ObjectProcessed(const char* o, ObjectProcessedReason::Type r) override {
    Result("ObjectProcessed(" + S(o) + "," + N(r) + ")");
  }
  void ObjectNotProcessed(const char* o, ObjectNotProcessedReason::Type r) override {
    Result("ObjectNotProcessed(" + S(o) + "," + N(r) + ")");
  }
  void ObjectNotProcessedInfected(const char* o, ObjectNotProcessedReason::Type r, ThreatType::Type t,
                                  DangerLevel::Type l, DetectCertainty::Type c, const ActionsSummary& s) override {
    Result("ObjectNotProcessedInfected(" + S(o) + "," + N(r) + "," + N(t) + "," + N(l) + "," + N(c) + "," + Sum(s) +
           ")");
  }
  void ObjectError(const char* o, ObjectProcessingErrorReason::Type r) override {
    Result("ObjectError(" + S(o) + "," + N(r) + ")");
  }
  void ObjectErrorBasesOutdated(const char* o) override { Result("ObjectErrorBasesOutdated(" + S(o) + ")"); }
  void ObjectInfected(const char* o, ThreatType::Type t, DangerLevel::Type l, DetectCertainty::Type c,
                      const ActionsSummary& s) override {
    Result("ObjectInfected(" + S(o) + "," + N(t) + "," + N(l) + "," + N(c) + "," + Sum(s) + ")");
  }
  void ObjectDisinfected(const char* o) override { Result("ObjectDisinfected(" + S(o) + ")"); }
  void ObjectDeleted(const char* o) override { Result("ObjectDeleted(" + S(o) + ")"); }

  // Compares whole entries, not parts of them; to look for a result, include its leading "=".
  bool Has(const std::string& entry) const {
    for (const std::string& l : log)
      if (l == entry) return true;
    return false;
  }
  std::string Dump() const {
    std::string out;
    for (const std::string& l : log) out += "  " + l + "\n";
    return out;
  }
};

// The binding's level-1 traces of the engine's statuses ("OBJSTATUS_..., level N").
class StatusTrace {
 public:
  // The flag and the trace manager are shared by the whole process, so two live instances would
  // disturb each other. The configurator keeps a pointer to texts_, so this object must stay where
  // it is while tracing is on.
  StatusTrace() {
    cctrace::TraceManager::m_isEnabled = true;
    cctrace::TraceManager::GetInstance().Init(std::make_shared<Configurator>(&texts_));
  }
  ~StatusTrace() {
    // Detaches the configurator while texts_ still exists, because the sinks write through a raw
    // pointer to it.
    cctrace::TraceManager::GetInstance().Init(nullptr);
    cctrace::TraceManager::m_isEnabled = false;
  }
  // The status texts after "object status - ", in order.
  Log Statuses() const {
    Log out;
    const std::string key = "scan event, object status - ";
    for (const std::string& t : texts_) {
      // Text before the key is dropped and traces without the key are skipped: "scan event, object
      // status - OBJSTATUS_OK, level 1" yields "OBJSTATUS_OK, level 1".
      size_t at = t.find(key);
      if (at != std::string::npos) out.push_back(t.substr(at + key.size()));
    }
    return out;
  }
  // Empties the vector in place, so sinks already handed out go on writing to it.
  void Clear() { texts_.clear(); }

 private:
  struct Sink : cctrace::ITraceSink {
    explicit Sink(Log* t) : texts(t) {}
    void Write(const cctrace::TraceRecord& r) override { texts->push_back(r.text); }
    int GetLevel() override { return 1; }
    // Not owned: it points at the texts_ of the enclosing StatusTrace.
    Log* texts;
  };
  struct Configurator : cctrace::ITraceConfigurator {
    explicit Configurator(Log* t) : texts(t) {}
    std::shared_ptr<cctrace::ITraceSink> CreateSubsystemTraceSink(const std::string& subsystem) override {
      // Only this subsystem gets a sink; the others get null, so their messages never reach
      // texts_.
      if (subsystem != "ave_server") return nullptr;
      return std::make_shared<Sink>(texts);
    }
    Log* texts;
  };
  Log texts_;
};

using vxtest::TempDir;

// Counting successes instead of keeping a flag lets a test notice a load that reports twice as
// well as one that never reports. Failure reasons are kept as ints, in the order they arrive.
struct LoadResult : IReloadBasesCallback {
  int succeeded = 0;
  std::vector<int> failed;
  void LoadBasesSucceeded() override { ++succeeded; }
  void LoadBasesFailed(LoadBasesFailedReason::Type r) override { failed.push_back(r); }
};

// A kernel with the build's plug-ins, the given bases and a scanner.
class EngineScan : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body but still run TearDown, which copes
    // because resetting empty pointers does nothing.
    ASSERT_FALSE(tmp_.path().empty());
    // Set before the factory is created; the last argument replaces a value inherited from the
    // environment.
    setenv("QX_PLUGINS_PATH", VX_TEST_PLUGIN_DIR, 1);
    factory_ = std::make_unique<AVSScannerFactory>(tmp_.path().c_str());
    bm_ = factory_->CreateBasesManager();
    LoadResult lr;
    bm_->LoadBases(VX_TEST_SAMPLE_BASES, lr);
    // Read straight after LoadBases returns, so the load has to report through the callback before
    // it returns.
    ASSERT_EQ(lr.succeeded, 1);
    scanner_ = factory_->CreateScanner(bm_);
    ASSERT_TRUE(scanner_);
  }
  void TearDown() override {
    // Released in the reverse order of creation: the scanner was made from the bases manager, and
    // both came from the factory.
    scanner_.reset();
    bm_.reset();
    factory_.reset();
  }

  // Scans a file with a maximum nesting level; passwords (if any) answer
  // the readers' requests.
  Recorder Scan(const std::string& path, const std::vector<std::string>& passwords = {}, unsigned maxNesting = 8,
                unsigned long long flags = 0, Recorder rec = Recorder()) {
    // Declared outside the if so that it lives through ScanObject; it goes away on return, and
    // without passwords none is made.
    std::unique_ptr<vxengine::PasswordSource> source;
    if (!passwords.empty()) {
      source = std::make_unique<vxengine::PasswordSource>(g_root, passwords);
      // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions
      // returning void.
      EXPECT_EQ(source->status(), 0);
    }
    // The same recorder is passed as event sink and as result callback, which is what puts both in
    // one log. It is a copy of the caller's, so the outcome must be read from the returned
    // recorder.
    scanner_->ScanObject(
        std::make_shared<FileScanObject>(path.c_str(), flags, 0, HeuristicLevel::Recommended, maxNesting), rec, rec);
    return rec;
  }

  // Declared first and so destroyed last, after the engine objects that were given its path.
  TempDir tmp_;
  std::unique_ptr<AVSScannerFactory> factory_;
  std::shared_ptr<IBasesManager> bm_;
  std::shared_ptr<IScanner> scanner_;
};

// The EICAR test string, assembled so that no source file holds it whole.
inline std::string TestString() {
  // The explicit std::string is needed because two character pointers cannot be added; "\\" is one
  // backslash, and the halves of 28 and 40 characters make the 68 of the standard string.
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

}  // namespace enginetest
