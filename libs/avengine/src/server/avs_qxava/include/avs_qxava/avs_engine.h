// The engine front: loads bases, reports their information and scans one
// file or named memory object at a time, translating the engine's statuses
// into the service's events and one result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "avengine/bases_info.h"
#include "avengine/callbacks.h"
#include "avs_qxava/actions_collector.h"
#include "avs_qxava/base_engine.h"
#include "avs_qxava/interfaces.h"

namespace AvEngine {
namespace Server {

class ZEDIdazovImpl;

class ZEDIdazov {
 public:
  explicit ZEDIdazov(const char* tempPath);
  virtual ~ZEDIdazov();

  bool IsEngineBusy() const;
  void ScanObjectCancel(bool byTimeout);
  BasesInfo GetBasesInfo();
  bool LoadAVBases(const char* path, IReloadBasesCallback& callback);
  void ScanObject(std::shared_ptr<IScanObject> object, IScanEvents& events, IResultScanCallback& results);

 private:
  std::shared_ptr<ZEDIdazovImpl> m_impl;
};

class ZEDIdazovImpl : private BaseEngine {
 public:
  struct VirusClass {
    ThreatType::Type type = ThreatType::Unknown;
    DangerLevel::Type danger = DangerLevel::Unknown;
    DetectCertainty::Type certainty = DetectCertainty::None;
  };

  explicit ZEDIdazovImpl(const char* tempPath);
  ~ZEDIdazovImpl() override;

  bool IsEngineBusy() const { return m_busy; }
  void ScanObjectCancel(bool byTimeout);
  BasesInfo GetBasesInfo();
  bool LoadAVBases(const char* path, IReloadBasesCallback& callback);
  void ScanObject(std::shared_ptr<IScanObject> object, IScanEvents& events, IResultScanCallback& results);
  static void ConvertHeuristicLevel(HeuristicLevel::Type level, ScanSettings& settings);
  VirusClass GetVirusClass(const cDetectObjectInfo& info) const;

  // Converts a bases date (seconds since 1970, all 64 bits of the engine's
  // field, counting a Moscow wall-clock time) to the latest update in
  // universal time; false when the zone conversion failed, the zone database
  // lacking the zone among the causes (the update then holds the unconverted
  // date, or all zeros when the year does not fit it either).
  static bool ConvertBasesDate(int64_t seconds, LatestUpdate& out);

  // The five engine callbacks, public so the translation can be driven
  // directly by the tests.
  vx::rc_t OnScanFinished(const char* name, const cScanProcessInfo& process, const cDetectObjectInfo& verdict) override;
  vx::rc_t OnEvent(const EventInfo& info) override;
  vx::rc_t OnAvsObjectBegin(const ObjectInfoExt* info) override;
  vx::rc_t OnProcessingYield(const cObjectInfo* info) override;
  vx::rc_t OnAskObjectAction(uint32_t messageId, cSerializable* request, const cProtectionSettings* settings) override;
  void PackedDetected(const cDetectObjectInfo& info, PackedType::Type type);

  // Per-scan state; the tests set it up the way ScanObject does.
  void BeginScanState(IScanEvents* events, IResultScanCallback* results, uint32_t scanFlags);
  void EndScanState();
  uint32_t EventFlags() const { return m_eventFlags; }
  uint64_t ThreatActions() const { return m_threatActions; }
  void SetObjectName(const std::string& name) { m_objectName = name; }
  ActionsCollector& Collector() { return m_actionsCollector; }
  const std::string& ObjectName() const { return m_objectName; }
  const cProtectionSettings* CurrentProtection() const { return m_currentProtection; }
  using BaseEngine::CancelScan;
  using BaseEngine::MsgReceive;
  using BaseEngine::ProcessNTFSStream;

 private:
  IScanEvents* m_events = nullptr;
  IResultScanCallback* m_results = nullptr;
  uint32_t m_eventFlags = 0;
  bool m_stopOnThreat = false;
  bool m_canceledByTimeout = false;
  bool m_busy = false;
  uint64_t m_threatActions = 0;
  std::string m_objectName;
  ActionsCollector m_actionsCollector;
};

}  // namespace Server
}  // namespace AvEngine
