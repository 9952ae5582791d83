/*
 * Turns the client library's callbacks into lines of text that a test can compare with an expected
 * list. Each recorder implements callback interfaces, formats the arguments it gets and appends
 * one line per call. Several also offer hooks: a function to run inside the callback, an exception
 * to throw, or action values to return to the caller. The recorders hold no lock, so a test reads
 * the lines once the loop or the blocking call that fills them has handed control back.
 */
#pragma once
// Recording callbacks and handlers for the client library's tests.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "avengine/callbacks.h"
#include "avengine/client/scan_manager.h"

namespace clienttest {

// Every result as one line: "<kind> <object name> <values>".
struct ResultLog : AvEngine::IScanCallback {
  std::vector<std::string> lines;
  std::function<void()> during;  // runs inside every result
  // Makes a result throw once it is recorded, so a test can still see which call failed.
  bool throws = false;

  void Add(std::string const& line) {
    // The line goes in first: the hook already sees the result it runs in, and a throw cannot lose
    // it.
    lines.push_back(line);
    if (during) during();
    if (throws) throw std::runtime_error("result callback failed");
  }
  static std::string Name(std::shared_ptr<AvEngine::IScanObject> const& o) { return o ? o->GetName() : "(null)"; }
  void ObjectProcessed(std::shared_ptr<AvEngine::IScanObject> o, AvEngine::ObjectProcessedReason::Type r) override {
    Add("processed " + Name(o) + " " + std::to_string(r));
  }
  void ObjectNotProcessed(std::shared_ptr<AvEngine::IScanObject> o,
                          AvEngine::ObjectNotProcessedReason::Type r) override {
    Add("notprocessed " + Name(o) + " " + std::to_string(r));
  }
  void ObjectError(std::shared_ptr<AvEngine::IScanObject> o, AvEngine::ObjectProcessingErrorReason::Type r) override {
    Add("error " + Name(o) + " " + std::to_string(r));
  }
  void ObjectInfected(std::shared_ptr<AvEngine::IScanObject> o, AvEngine::ThreatType::Type t,
                      AvEngine::DangerLevel::Type l, AvEngine::DetectCertainty::Type c,
                      AvEngine::ActionsSummary s) override {
    // The two action values stand together without a space, so a threat of 0 and a cured of 1 end
    // the line with "01".
    Add("infected " + Name(o) + " " + std::to_string(t) + " " + std::to_string(l) + " " + std::to_string(c) + " " +
        std::to_string(s.threat) + std::to_string(s.cured));
  }
  void ObjectDisinfected(std::shared_ptr<AvEngine::IScanObject> o) override { Add("disinfected " + Name(o)); }
  void ObjectDeleted(std::shared_ptr<AvEngine::IScanObject> o) override { Add("deleted " + Name(o)); }
};

struct Priority : AvEngine::IPriorityCallback {
  int value = 2;
  AvEngine::ScanPriority::Type GetPriority() override { return AvEngine::ScanPriority::Type(value); }
};

// Every event handler in one object; calls are logged as "<event id> <object>",
// or with `fields` set as "<event id> <object> <every other argument>".
struct EventLog : AvEngine::Events::IThreatDetected,
                  AvEngine::Events::IPackedDetected,
                  AvEngine::Events::IObjectProcessBegin,
                  AvEngine::Events::IObjectProcessed,
                  AvEngine::Events::IObjectNotProcessed,
                  AvEngine::Events::IObjectProcessingError,
                  AvEngine::Events::IObjectDisinfected,
                  AvEngine::Events::IObjectDeleted {
  std::vector<std::string> lines;
  // Returned by the threat handler, and beginActions by the begin handler. Both are read after
  // Add, so a change made by the hook counts for the same call.
  uint64_t threatActions = 0;
  uint64_t beginActions = 0;
  std::function<void()> during;
  bool throws = false;
  bool fields = false;

  void Add(int id, char const* object, std::string const& rest = std::string()) {
    // The object is always logged; the text of the other arguments is always built by the caller
    // but kept only with `fields` set.
    lines.push_back(std::to_string(id) + " " + object + (fields ? rest : std::string()));
    if (during) during();
    if (throws) throw std::runtime_error("event handler failed");
  }
  template <class... T>
  static std::string Rest(T const&... values) {
    // The fold puts a space before every value, in argument order: a threat "x" with 1, 2 and 3
    // gives " x 1 2 3", ready to follow the object name.
    std::string out;
    ((out += " " + Text(values)), ...);
    return out;
  }
  // Being no template, this overload wins for C strings, which could not go through the cast to a
  // number below. A null threat or packer name is logged as "(null)".
  static std::string Text(char const* s) { return s ? s : "(null)"; }
  template <class T>
  static std::string Text(T v) {
    return std::to_string(static_cast<long long>(v));
  }

  uint64_t Handle(const char* o, const char* threat, AvEngine::ThreatType::Type t, AvEngine::DangerLevel::Type l,
                  AvEngine::DetectCertainty::Type c) override {
    Add(1, o, Rest(threat, t, l, c));
    return threatActions;
  }
  void Handle(const char* o, const char* packer, AvEngine::PackedType::Type t) override { Add(2, o, Rest(packer, t)); }
  uint64_t Handle(const char* o, uint64_t size) override {
    Add(3, o, Rest(size));
    return beginActions;
  }
  void Handle(const char* o, AvEngine::ObjectProcessedReason::Type r) override { Add(4, o, Rest(r)); }
  void Handle(const char* o, AvEngine::ObjectNotProcessedReason::Type r) override { Add(5, o, Rest(r)); }
  void Handle(const char* o, AvEngine::ObjectProcessingErrorReason::Type r) override { Add(6, o, Rest(r)); }
  void Handle(const char* o, const char* threat, AvEngine::ThreatType::Type t, AvEngine::DangerLevel::Type l) override {
    Add(7, o, Rest(threat, t, l));
  }
  void Handle(const char* o) override { Add(8, o); }
};

struct ReloadLog : AvEngine::IReloadBasesCallback {
  std::vector<std::string> lines;
  std::function<void()> during;
  void LoadBasesSucceeded() override {
    lines.push_back("ok");
    // Only a successful reload runs the hook, so a test can look at the state the manager shows at
    // that moment.
    if (during) during();
  }
  void LoadBasesFailed(AvEngine::LoadBasesFailedReason::Type r) override {
    lines.push_back("failed " + std::to_string(r));
  }
};

struct InfoLog : AvEngine::Client::IGetBasesInfoCallback {
  std::vector<std::string> lines;
  AvEngine::BasesInfo last;
  void GetBasesInfoSucceeded(AvEngine::BasesInfo const& info) override {
    // A copy, so it can be compared after the callback's reference has ended. A failed request
    // leaves it as it was.
    last = info;
    lines.push_back(std::string("ok ") + info.Name());
  }
  void GetBasesInfoFailed() override { lines.push_back("failed"); }
};

}  // namespace clienttest
