// Recording sinks for the binding's tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "avs_qxava/interfaces.h"
#include "cctrace/trace.h"

namespace testing_sinks {

inline std::string S(const char* s) { return s ? s : "(null)"; }

class RecordingEvents : public AvEngine::Server::IScanEvents {
 public:
  uint64_t threatAnswer = 0;
  uint64_t beginAnswer = 0;
  std::function<void()> onThreat;     // runs inside EventThreatDetected
  std::function<void()> onHeartbeat;  // runs inside EventHeartbeat
  std::vector<std::string> calls;
  int heartbeats = 0;

  uint64_t EventThreatDetected(const char* o, const char* t, AvEngine::ThreatType::Type type,
                               AvEngine::DangerLevel::Type level, AvEngine::DetectCertainty::Type c) override {
    calls.push_back("ThreatDetected(" + S(o) + "," + S(t) + "," + std::to_string(type) + "," + std::to_string(level) +
                    "," + std::to_string(c) + ")");
    if (onThreat) onThreat();
    return threatAnswer;
  }
  void EventPackedDetected(const char* o, const char* p, AvEngine::PackedType::Type type) override {
    calls.push_back("PackedDetected(" + S(o) + "," + S(p) + "," + std::to_string(type) + ")");
  }
  uint64_t EventObjectProcessBegin(const char* o, uint64_t size) override {
    calls.push_back("ProcessBegin(" + S(o) + "," + std::to_string(size) + ")");
    return beginAnswer;
  }
  void EventObjectProcessed(const char* o, AvEngine::ObjectProcessedReason::Type r) override {
    calls.push_back("Processed(" + S(o) + "," + std::to_string(r) + ")");
  }
  void EventObjectNotProcessed(const char* o, AvEngine::ObjectNotProcessedReason::Type r) override {
    calls.push_back("NotProcessed(" + S(o) + "," + std::to_string(r) + ")");
  }
  void EventObjectProcessingError(const char* o, AvEngine::ObjectProcessingErrorReason::Type r) override {
    calls.push_back("ProcessingError(" + S(o) + "," + std::to_string(r) + ")");
  }
  void EventObjectDisinfected(const char* o, const char* t, AvEngine::ThreatType::Type type,
                              AvEngine::DangerLevel::Type level) override {
    calls.push_back("Disinfected(" + S(o) + "," + S(t) + "," + std::to_string(type) + "," + std::to_string(level) +
                    ")");
  }
  void EventObjectDeleted(const char* o) override { calls.push_back("Deleted(" + S(o) + ")"); }
  void EventHeartbeat(const char*) override {
    ++heartbeats;
    if (onHeartbeat) onHeartbeat();
  }
};

class RecordingResults : public AvEngine::Server::IResultScanCallback {
 public:
  std::vector<std::string> calls;
  static std::string Sum(const AvEngine::ActionsSummary& s) {
    return "{" + std::to_string(s.threat) + "," + std::to_string(s.cured) + "}";
  }
  void ObjectProcessed(const char* o, AvEngine::ObjectProcessedReason::Type r) override {
    calls.push_back("ObjectProcessed(" + S(o) + "," + std::to_string(r) + ")");
  }
  void ObjectNotProcessed(const char* o, AvEngine::ObjectNotProcessedReason::Type r) override {
    calls.push_back("ObjectNotProcessed(" + S(o) + "," + std::to_string(r) + ")");
  }
  void ObjectNotProcessedInfected(const char* o, AvEngine::ObjectNotProcessedReason::Type r,
                                  AvEngine::ThreatType::Type t, AvEngine::DangerLevel::Type l,
                                  AvEngine::DetectCertainty::Type c, const AvEngine::ActionsSummary& s) override {
    calls.push_back("ObjectNotProcessedInfected(" + S(o) + "," + std::to_string(r) + "," + std::to_string(t) + "," +
                    std::to_string(l) + "," + std::to_string(c) + "," + Sum(s) + ")");
  }
  void ObjectError(const char* o, AvEngine::ObjectProcessingErrorReason::Type r) override {
    calls.push_back("ObjectError(" + S(o) + "," + std::to_string(r) + ")");
  }
  void ObjectErrorBasesOutdated(const char* o) override { calls.push_back("ObjectErrorBasesOutdated(" + S(o) + ")"); }
  void ObjectInfected(const char* o, AvEngine::ThreatType::Type t, AvEngine::DangerLevel::Type l,
                      AvEngine::DetectCertainty::Type c, const AvEngine::ActionsSummary& s) override {
    calls.push_back("ObjectInfected(" + S(o) + "," + std::to_string(t) + "," + std::to_string(l) + "," +
                    std::to_string(c) + "," + Sum(s) + ")");
  }
  void ObjectDisinfected(const char* o) override { calls.push_back("ObjectDisinfected(" + S(o) + ")"); }
  void ObjectDeleted(const char* o) override { calls.push_back("ObjectDeleted(" + S(o) + ")"); }
};

// The test string of the sample bases, assembled so that no test file
// carries a complete copy of it.
inline std::string TestString() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

// The directory name DeepTestFile nests under DIR.
inline const std::string kDeepComponent(200, 'd');

// Directories nested under DIR until a path passes 4 096 characters, made
// from inside (the whole path is too long for one system call), and the test
// string in FILE at the bottom; the working directory ends at DIR.  The path
// of the file, or "" after a test failure where a step failed.
inline std::string DeepTestFile(const std::string& dir, const char* file) {
  if (chdir(dir.c_str()) != 0) {
    ADD_FAILURE() << "cannot enter " << dir;
    return "";
  }
  std::string deep = dir;
  while (deep.size() < 4200) {
    if (mkdir(kDeepComponent.c_str(), 0700) != 0 || chdir(kDeepComponent.c_str()) != 0) {
      ADD_FAILURE() << "cannot nest below " << deep.size() << " characters";
      return "";
    }
    deep += "/" + kDeepComponent;
  }
  std::ofstream(file, std::ios::binary) << TestString();
  if (chdir(dir.c_str()) != 0) {
    ADD_FAILURE() << "cannot go back to " << dir;
    return "";
  }
  return deep + "/" + file;
}

// Counts the successful loads and keeps the reasons of the failed ones.
struct ReloadResult : AvEngine::IReloadBasesCallback {
  int succeeded = 0;
  std::vector<int> failed;
  void LoadBasesSucceeded() override { ++succeeded; }
  void LoadBasesFailed(AvEngine::LoadBasesFailedReason::Type r) override { failed.push_back(r); }
};

// What a trace site wrote: its subsystem, text and level.
struct TraceMessage {
  std::string subsystem, text;
  int level;
};

// A trace configurator whose sinks keep every message of every subsystem,
// from level 1 on, in `out`.
class CaptureConfigurator : public cctrace::ITraceConfigurator {
 public:
  explicit CaptureConfigurator(std::vector<TraceMessage>* out) : out_(out) {}
  std::shared_ptr<cctrace::ITraceSink> CreateSubsystemTraceSink(const std::string&) override {
    return std::make_shared<Sink>(out_);
  }

 private:
  class Sink : public cctrace::ITraceSink {
   public:
    explicit Sink(std::vector<TraceMessage>* out) : out_(out) {}
    void Write(const cctrace::TraceRecord& r) override { out_->push_back({r.subsystem, r.text, r.level}); }
    int GetLevel() override { return 1; }

   private:
    std::vector<TraceMessage>* out_;
  };

  std::vector<TraceMessage>* out_;
};

}  // namespace testing_sinks
