// Interfaces between the scanner process, the scan managers and the engine
// binding.
#pragma once

#include <cstdint>
#include <memory>

#include "avengine/bases_info.h"
#include "avengine/callbacks.h"
#include "avengine/enums.h"
#include "avengine/scan_object.h"

namespace AvEngine {
namespace Server {

// The per-event sink of one scan.  Names are borrowed for the call.
class IScanEvents {
 public:
  virtual ~IScanEvents() = default;
  // Returns the client's scan actions (0x1 skip, 0x2 disinfect, 0x4 delete).
  virtual uint64_t EventThreatDetected(const char* object, const char* threatName, ThreatType::Type type,
                                       DangerLevel::Type level, DetectCertainty::Type certainty) = 0;
  // Unlike a threat event this returns nothing, so the client cannot choose an action for a packed
  // object here.
  virtual void EventPackedDetected(const char* object, const char* packerName, PackedType::Type type) = 0;
  // Returns the process actions: exactly 1 skips the object.
  virtual uint64_t EventObjectProcessBegin(const char* object, uint64_t size) = 0;
  virtual void EventObjectProcessed(const char* object, ObjectProcessedReason::Type reason) = 0;
  virtual void EventObjectNotProcessed(const char* object, ObjectNotProcessedReason::Type reason) = 0;
  virtual void EventObjectProcessingError(const char* object, ObjectProcessingErrorReason::Type reason) = 0;
  virtual void EventObjectDisinfected(const char* object, const char* threatName, ThreatType::Type type,
                                      DangerLevel::Type level) = 0;
  virtual void EventObjectDeleted(const char* object) = 0;
  virtual void EventHeartbeat(const char* object) = 0;
};

// The one result of a scanned object.
class IResultScanCallback {
 public:
  virtual ~IResultScanCallback() = default;
  // Carries only the name and a reason. Threat details and an actions summary come with the two
  // infected results alone.
  virtual void ObjectProcessed(const char* object, ObjectProcessedReason::Type reason) = 0;
  virtual void ObjectNotProcessed(const char* object, ObjectNotProcessedReason::Type reason) = 0;
  // Both facts in one call: a threat was found, and the object was not processed for the given
  // reason. As the object gets a single result, the threat data has to travel here too.
  virtual void ObjectNotProcessedInfected(const char* object, ObjectNotProcessedReason::Type reason,
                                          ThreatType::Type type, DangerLevel::Type level,
                                          DetectCertainty::Type certainty, const ActionsSummary& summary) = 0;
  virtual void ObjectError(const char* object, ObjectProcessingErrorReason::Type reason) = 0;
  // A call of its own rather than a reason passed to ObjectError, so an implementation has to
  // handle outdated bases explicitly.
  virtual void ObjectErrorBasesOutdated(const char* object) = 0;
  // The summary is passed by reference; a receiver that needs it after the call should take a
  // copy.
  virtual void ObjectInfected(const char* object, ThreatType::Type type, DangerLevel::Type level,
                              DetectCertainty::Type certainty, const ActionsSummary& summary) = 0;
  virtual void ObjectDisinfected(const char* object) = 0;
  virtual void ObjectDeleted(const char* object) = 0;
};

class IBasesManager {
 public:
  virtual ~IBasesManager() = default;
  // Returns nothing: success, or the reason for a failure, is reported through the callback.
  virtual void LoadBases(const char* path, IReloadBasesCallback& callback) = 0;
  virtual BasesInfo GetBasesInfo() = 0;
};

class IScanner {
 public:
  virtual ~IScanner() = default;
  // The object is shared, but events and results are plain references, so the caller must keep
  // both alive while the scan uses them.
  virtual void ScanObject(std::shared_ptr<IScanObject> object, IScanEvents& events, IResultScanCallback& results) = 0;
  virtual void ScanObjectCancel(bool byTimeout) = 0;
};

class IScannerFactory {
 public:
  virtual ~IScannerFactory() = default;
  // Needs a manager first. The usual order is to create the manager, load bases through it, then
  // create the scanner from it.
  virtual std::shared_ptr<IScanner> CreateScanner(std::shared_ptr<IBasesManager> basesManager) = 0;
  virtual std::shared_ptr<IBasesManager> CreateBasesManager() = 0;
};

}  // namespace Server
}  // namespace AvEngine
