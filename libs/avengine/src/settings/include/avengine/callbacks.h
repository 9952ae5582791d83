/*
 * Defines the abstract interfaces through which a client hears how a scan or a bases reload went
 * and gives its answers. The scan callback passes the scan object itself, while the event handlers
 * get plain C strings and enum values. Of the handlers, only those for a detected threat and for
 * the start of an object return a value, a 64-bit action word; the others just inform.
 */
#pragma once
// Client-facing callback interfaces: scan results, bases reloads, scan
// priority, the eight event handlers and the outcome summary.
#include <cstdint>
#include <memory>

#include "avengine/enums.h"
#include "avengine/scan_object.h"

namespace AvEngine {

// Both flags start at 0 here, whereas the IPC record of the same purpose starts cured at 1.
struct ActionsSummary {
  uint8_t threat = 0;
  uint8_t cured = 0;

  // threat when either has it; cured only when both have it.
  static ActionsSummary Combine(ActionsSummary const& a, ActionsSummary const& b) {
    // For example, {1, 1} with {1, 0} gives {1, 0}: one uncured part spoils the whole. Combining
    // with a default summary also clears cured, so a running total has to start from a real
    // summary or from cured = 1.
    ActionsSummary r;
    r.threat = (a.threat || b.threat) ? 1 : 0;
    r.cured = (a.cured && b.cured) ? 1 : 0;
    return r;
  }
  bool operator==(ActionsSummary const&) const = default;
};

class IScanCallback {
 public:
  virtual ~IScanCallback() = default;
  // The object comes as a shared pointer by value, so an implementation can keep it beyond the
  // call.
  virtual void ObjectProcessed(std::shared_ptr<IScanObject> obj, ObjectProcessedReason::Type reason) = 0;
  virtual void ObjectNotProcessed(std::shared_ptr<IScanObject> obj, ObjectNotProcessedReason::Type reason) = 0;
  virtual void ObjectError(std::shared_ptr<IScanObject> obj, ObjectProcessingErrorReason::Type reason) = 0;
  virtual void ObjectInfected(std::shared_ptr<IScanObject> obj, ThreatType::Type type, DangerLevel::Type level,
                              DetectCertainty::Type certainty, ActionsSummary summary) = 0;
  virtual void ObjectDisinfected(std::shared_ptr<IScanObject> obj) = 0;
  virtual void ObjectDeleted(std::shared_ptr<IScanObject> obj) = 0;
};

class IReloadBasesCallback {
 public:
  virtual ~IReloadBasesCallback() = default;
  virtual void LoadBasesSucceeded() = 0;
  virtual void LoadBasesFailed(LoadBasesFailedReason::Type reason) = 0;
};

class IPriorityCallback {
 public:
  virtual ~IPriorityCallback() = default;
  virtual ScanPriority::Type GetPriority() = 0;
};

namespace Events {

// Each handler is destroyed through its interface, so each has a virtual
// destructor.
class IThreatDetected {
 public:
  // Returns ScanAction bits, which may be combined: disinfect with delete is 0x2 | 0x4 = 0x6.
  virtual uint64_t Handle(const char* object, const char* threat, ThreatType::Type type, DangerLevel::Type level,
                          DetectCertainty::Type certainty) = 0;
  virtual ~IThreatDetected() = default;
};
class IPackedDetected {
 public:
  virtual void Handle(const char* object, const char* packer, PackedType::Type type) = 0;
  virtual ~IPackedDetected() = default;
};
class IObjectProcessBegin {
 public:
  // Returns a process action, compared as a whole and not bit by bit: 1 skips the object, but 3
  // does not, although its lowest bit is set.
  virtual uint64_t Handle(const char* object, uint64_t size) = 0;
  virtual ~IObjectProcessBegin() = default;
};
class IObjectProcessed {
 public:
  virtual void Handle(const char* object, ObjectProcessedReason::Type reason) = 0;
  virtual ~IObjectProcessed() = default;
};
class IObjectNotProcessed {
 public:
  virtual void Handle(const char* object, ObjectNotProcessedReason::Type reason) = 0;
  virtual ~IObjectNotProcessed() = default;
};
class IObjectProcessingError {
 public:
  virtual void Handle(const char* object, ObjectProcessingErrorReason::Type reason) = 0;
  virtual ~IObjectProcessingError() = default;
};
class IObjectDisinfected {
 public:
  virtual void Handle(const char* object, const char* threat, ThreatType::Type type, DangerLevel::Type level) = 0;
  virtual ~IObjectDisinfected() = default;
};
class IObjectDeleted {
 public:
  virtual void Handle(const char* object) = 0;
  virtual ~IObjectDeleted() = default;
};

}  // namespace Events
}  // namespace AvEngine
