/*
 * Stands between the scanning engine in BaseEngine and the client's callbacks. A scan stores the
 * two sinks and clears the flags, runs the file or the shared memory through the engine, and
 * meanwhile the On... methods turn engine events into client events, collect flag bits in
 * m_eventFlags and keep the client's wishes in m_threatActions. When the scan finishes, the
 * process status and those bits are weighed into one result. An engine call that fails is reported
 * by ScanObject itself. The sinks are borrowed pointers, set only for the length of a scan.
 * Loading of bases and their date are handled here as well.
 */
#include "avs_qxava/avs_engine.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "avengine/errors.h"
#include "avs_qxava/string_functions.h"
#include "scope_exit.h"
#include "trace.h"

#define ENG_TRACE1(line, text) VX_TRACE(1, "[avs_engine:" << line << "] " << text)

namespace AvEngine {
namespace Server {

namespace {
constexpr const char* kSourceFile = "libs/avengine/src/server/avs_qxava/avs_engine";

// Names come back byte for byte, whatever the locale: a name that is no
// UTF-8 is still the name of the file the client asked for.
std::string Convert(const cStringObj& s) { return vxrec::NarrowOrEmpty(s); }
}  // namespace

// ------------------------------------------------------------- ZEDIdazov
ZEDIdazov::ZEDIdazov(const char* tempPath) : m_impl(std::make_shared<ZEDIdazovImpl>(tempPath)) {}
ZEDIdazov::~ZEDIdazov() = default;
bool ZEDIdazov::IsEngineBusy() const { return m_impl->IsEngineBusy(); }
void ZEDIdazov::ScanObjectCancel(bool byTimeout) { m_impl->ScanObjectCancel(byTimeout); }
BasesInfo ZEDIdazov::GetBasesInfo() { return m_impl->GetBasesInfo(); }
bool ZEDIdazov::LoadAVBases(const char* path, IReloadBasesCallback& callback) {
  return m_impl->LoadAVBases(path, callback);
}
void ZEDIdazov::ScanObject(std::shared_ptr<IScanObject> object, IScanEvents& events, IResultScanCallback& results) {
  m_impl->ScanObject(std::move(object), events, results);
}

// --------------------------------------------------------- ZEDIdazovImpl
ZEDIdazovImpl::ZEDIdazovImpl(const char* tempPath) {
  // A failed Initialize ends in an exception, so no object is left that has only half started.
  vx::rc_t r = Initialize(tempPath);
  if (vx::failed(r)) throw Error(Error::Reason::Undefined, "AvEngine::Server", kSourceFile, 95);
}

ZEDIdazovImpl::~ZEDIdazovImpl() { ENG_TRACE1(100, "ZEDIdazov: destructed"); }

void ZEDIdazovImpl::ScanObjectCancel(bool byTimeout) {
  // Stored before the cancel is requested, because OnScanFinished reads it to choose between
  // Canceled and CanceledByTimeout. BeginScanState sets it back to false, so a reason given before
  // a scan starts does not carry into it.
  m_canceledByTimeout = byTimeout;
  CancelScan();
}

// Calls exactly one of the two callbacks and returns the matching bool, which the bases manager
// keeps as its loaded flag. A null path is replaced only in the trace; the engine gets it as it
// came.
bool ZEDIdazovImpl::LoadAVBases(const char* path, IReloadBasesCallback& callback) {
  ENG_TRACE1(194, "ZEDIdazov: reload bases request, path: " << (path ? path : ""));
  // The class name is needed: the two-argument method of this class hides the one of the base.
  vx::rc_t r = BaseEngine::LoadAVBases(path);
  if (vx::succeeded(r)) {
    callback.LoadBasesSucceeded();
    return true;
  }
  callback.LoadBasesFailed(ConvertAvBasesError(r));
  return false;
}

namespace {

// The latest update of a broken-down universal time; false when its year
// does not fit the record's int.
bool SetLatestUpdate(const struct tm& t, LatestUpdate& out) {
  // Tested before the addition, which would overflow the int: the largest tm_year let through is
  // 2147483647 - 1900 = 2147481747. The C library counts years from 1900 and months from 0, so 124
  // and 0 become 2024 and 1. When false is returned, out has not been touched.
  if (t.tm_year > INT_MAX - 1900) return false;
  out.year = t.tm_year + 1900;
  out.day = t.tm_mday;
  out.month = t.tm_mon + 1;
  out.hour = t.tm_hour;
  out.minute = t.tm_min;
  out.second = t.tm_sec;
  out.reserved = 0;
  return true;
}

}  // namespace

// The stamp holds Moscow wall-clock time counted as if it were universal time. Its fields are
// taken apart with gmtime_r and read again by mktime as local time in Moscow, which gives the true
// moment. With 43200, that is 12:00, mktime gives 32400, and the record says 9:00. False means
// that the conversion failed, yet out may still hold the unconverted time.
bool ZEDIdazovImpl::ConvertBasesDate(int64_t seconds, LatestUpdate& out) {
  out = LatestUpdate();
  const time_t t = static_cast<time_t>(seconds);
  struct tm u {
  }, l{}, result{};
  bool ok = gmtime_r(&t, &u) && localtime_r(&t, &l);
  if (ok) {
    const char* tz = std::getenv("TZ");
    bool wasSet = tz != nullptr;
    // Copied because setenv may invalidate the text that getenv returned. wasSet keeps an unset
    // variable apart from one set to an empty value.
    std::string kept = wasSet ? std::string(tz) : std::string();
    // TZ belongs to the whole process, so nothing between here and the tzset that follows the
    // restore may return or throw; local time would otherwise stay on Moscow's zone.
    bool setOk = setenv("TZ", "Europe/Moscow", 1) == 0;
    time_t t2 = -1;
    if (setOk) {
      tzset();
      // Whether Moscow kept summer time on that day is for the zone database
      // to say: the process's own zone knows nothing of it.
      u.tm_isdst = -1;
      t2 = mktime(&u);
    }
    // A failed restore gets one more try. A variable that was not set is removed, not set to an
    // empty text, since the C library treats the two differently.
    for (int attempt = 0; attempt < 2; ++attempt) {
      int rr = wasSet ? setenv("TZ", kept.c_str(), 1) : unsetenv("TZ");
      if (rr == 0) break;
    }
    tzset();  // the process's local time is its own zone's again
    // Moscow has never kept universal time.  A zone database without the
    // zone makes the C library read its name as universal time, silently:
    // a conversion that moved nothing is that, and fails.
    ok = setOk && t2 != static_cast<time_t>(-1) && t2 != t && gmtime_r(&t2, &result);
  }
  if (ok) {
    ENG_TRACE1(232, "ZEDIdazov: GetBasesInfo: hour - " << result.tm_hour << ", min - " << result.tm_min);
  } else {
    VX_TRACE(3, "ZEDIdazov: GetBasesInfo, LocalTimeToUTC error");
    // Falls back to the stamp read as plain universal time. This has to be computed again, because
    // result may never have been filled.
    if (!gmtime_r(&t, &result)) return false;
  }
  if (!SetLatestUpdate(result, out)) {
    out = LatestUpdate();
    return false;
  }
  return ok;
}

// When the engine gives no statistics, the info is returned with the values of its constructor,
// and the caller gets no other sign of the failure.
BasesInfo ZEDIdazovImpl::GetBasesInfo() {
  BasesInfo info;
  EngineStat stat;
  if (vx::failed(GetStat(stat))) return info;
  info.SetName(stat.basesName.c_str());
  info.SetVirusCount(static_cast<int>(stat.statistics.virusCount()));
  info.SetRecordCount(static_cast<int>(stat.statistics.recordCount()));
  // All 64 bits, two's complement: dates before 1970 are negative.
  const int64_t seconds = static_cast<int64_t>(stat.statistics.basesDate());
  ENG_TRACE1(223, "ZEDIdazov: GetBasesInfo, avbases datetime - " << seconds);
  LatestUpdate update;
  // The returned bool is not needed: update holds the converted time, the unconverted one, or an
  // empty record if the date cannot be expressed, and whichever it is goes to the client.
  ConvertBasesDate(seconds, update);
  info.SetLatestUpdate(update);
  return info;
}

void ZEDIdazovImpl::ConvertHeuristicLevel(HeuristicLevel::Type level, ScanSettings& settings) {
  switch (level) {
    case HeuristicLevel::Recommended:
    case HeuristicLevel::Medium:
      settings.heuristicPrimary = 5;
      settings.heuristicSecondary = 3;
      break;
    case HeuristicLevel::Light:
      settings.heuristicPrimary = 1;
      settings.heuristicSecondary = 1;
      break;
    case HeuristicLevel::Deep:
      settings.heuristicPrimary = 10;
      settings.heuristicSecondary = 5;
      break;
    // A level not listed keeps the heuristic values that ScanSettings was built with.
    default:
      break;
  }
}

// Starts each scan from nothing: bits or wishes left from the last object would otherwise decide
// the result of this one. The sinks are kept as plain pointers, so the caller's objects must last
// until EndScanState. Bit 0x1 of the scan flags asks to stop at a threat.
void ZEDIdazovImpl::BeginScanState(IScanEvents* events, IResultScanCallback* results, uint32_t scanFlags) {
  m_eventFlags = 0;
  m_events = events;
  m_busy = true;
  m_canceledByTimeout = false;
  m_threatActions = 0;
  m_results = results;
  m_actionsCollector.Reset();
  m_stopOnThreat = (scanFlags & 0x1) != 0;
}

// With m_events null, OnEvent, OnAvsObjectBegin and OnProcessingYield do nothing more for a
// client. The flag bits and the collected actions stay until the next BeginScanState.
void ZEDIdazovImpl::EndScanState() {
  m_busy = false;
  m_events = nullptr;
  m_results = nullptr;
}

// Runs one scan from start to end on the calling thread's stack. Results of a completed scan come
// from OnScanFinished; only a failed engine call is reported here, through ObjectError. The kind
// of the object is found by casting, and one that is neither a file nor shared memory takes the
// error path with RC_OPEN_FAILED.
void ZEDIdazovImpl::ScanObject(std::shared_ptr<IScanObject> object, IScanEvents& events, IResultScanCallback& results) {
  BeginScanState(&events, &results, object->GetScanFlags());
  // An exception out of a sink leaves no result, but an idle engine: not
  // busy, no sinks, no object name.
  ScopeExit idle([this] {
    m_objectName.clear();
    EndScanState();
  });
  ScanSettings settings;
  ConvertHeuristicLevel(object->GetHeuristicLevel(), settings);
  settings.maxNestingLevel = object->GetMaxNestingLevel();
  settings.objectSize = static_cast<unsigned long long>(object->GetSize());

  vx::rc_t r;
  if (auto file = std::dynamic_pointer_cast<FileScanObject>(object)) {
    std::string path = file->GetName();
    CurrentDirStorage saved;
    // PATH_MAX counts the closing zero, so 4095 characters is the longest path the system takes.
    // One of 4096 goes this way: the process changes into the file's directory and scans it by its
    // short name. If the current directory cannot be saved there would be no way back, so the path
    // is then left whole.
    if (path.size() > 4095) {
      VX_TRACE(3, "ZEDIdazov: file path length more then PATH_MAX (" << 4096 << ")");
      if (!saved.SaveCurrentDir()) {
        VX_TRACE(3, "ZEDIdazov: can't save current dir");
      } else {
        std::string dir, name;
        PathUtils::SplitFileName(path, dir, name);
        ENG_TRACE1(135, "ZEDIdazov: dir name: " << dir);
        ENG_TRACE1(136, "ZEDIdazov: file name: " << name);
        if (dir.empty()) {
          path = name;
        } else if (PathUtils::ChangeDir(dir)) {
          path = name;
        } else {
          VX_TRACE(3, "ZEDIdazov: can't cd to file dir");
          if (!PathUtils::ChangeDir(saved())) VX_TRACE(4, "ZEDIdazov: can't cd to current dir");
          // An empty saved name means that there is nothing to go back to, so the guard below does
          // not change the directory a second time. The path stays whole and the engine is still
          // asked to scan it.
          saved().clear();
        }
      }
    }
    {
      // Back to the saved directory however the engine call ends.
      ScopeExit back([&] {
        // The guard's block ends before the error is reported, so the client's ObjectError already
        // runs in the original directory. A failed return is only traced: a scope guard is no
        // place to throw.
        if (!saved().empty()) {
          if (!PathUtils::ChangeDir(saved())) VX_TRACE(4, "ZEDIdazov: can't cd to current dir");
          saved().clear();
        }
        m_objectName.clear();
      });
      // Holds the name as the engine gets it, cut to the file name if the directory was changed.
      // OnEvent compares against it when a deletion fails. Scans of shared memory leave it empty.
      m_objectName = path;
      r = ProcessFile(path.c_str(), file->GetScanFlags(), settings);
    }
  } else if (auto mem = std::dynamic_pointer_cast<ShmScanObject>(object)) {
    r = ProcessMem(mem->GetName(), mem->GetScanFlags(), settings);
  } else {
    r = vx::RC_OPEN_FAILED;
  }
  // Cleared ahead of the scope guard, so the flag is already down when the error sink runs.
  m_busy = false;
  if (vx::failed(r)) {
    // Asks the object for its name again, since path may have been shortened; the client sees the
    // name that it gave.
    results.ObjectError(object->GetName(), ConvertError(r));
    VX_TRACE(4, "ZEDIdazov: scan finished with error: " << IntToHexString(static_cast<uint32_t>(r)));
  } else {
    ENG_TRACE1(180, "ZEDIdazov: scan completed");
  }
}

// ----------------------------------------------------- event translation
ZEDIdazovImpl::VirusClass ZEDIdazovImpl::GetVirusClass(const cDetectObjectInfo& info) const {
  VirusClass vc;
  // Types 1 to 6 keep their number, while 20 and 21 move to 7 and 8, which closes the gap. Any
  // other value leaves the type as VirusClass sets it.
  uint32_t t = info.m_detectType;
  if (t >= 1 && t <= 6) vc.type = static_cast<ThreatType::Type>(t);
  else if (t == 20) vc.type = static_cast<ThreatType::Type>(7);
  else if (t == 21) vc.type = static_cast<ThreatType::Type>(8);
  // The engine's values are single bits and the client's run on from 1: 1, 2, 4 and 8 become 1, 2,
  // 3 and 4. The value 15, with all four bits set, is treated like 1.
  switch (info.m_detectDanger) {
    case 1:
    case 15:
      vc.danger = static_cast<DangerLevel::Type>(1);
      break;
    case 2:
      vc.danger = static_cast<DangerLevel::Type>(2);
      break;
    case 4:
      vc.danger = static_cast<DangerLevel::Type>(3);
      break;
    case 8:
      vc.danger = static_cast<DangerLevel::Type>(4);
      break;
    default:
      break;
  }
  // The object's own status decides first. If it says nothing about a threat, as may be the case
  // at the end of a scan, the bits gathered from earlier events do, in the order Sure, Heuristic,
  // Suspicion: with 0xC, that is 0x4 and 0x8, the answer is Heuristic.
  if (info.m_objectStatus == vx::OBJSTATUS_INFECTED) {
    vc.certainty = DetectCertainty::Sure;
  } else if (info.m_objectStatus == vx::OBJSTATUS_SUSPICION) {
    vc.certainty = info.m_detectCertainty == 2 ? DetectCertainty::Suspicion : DetectCertainty::Heuristic;
  } else if (m_eventFlags & 0x2) {
    vc.certainty = DetectCertainty::Sure;
  } else if (m_eventFlags & 0x4) {
    vc.certainty = DetectCertainty::Heuristic;
  } else if (m_eventFlags & 0x8) {
    vc.certainty = DetectCertainty::Suspicion;
  }
  return vc;
}

// Bit 0x10 remembers that the scan met a packed object; OnAskObjectAction needs it before it
// agrees to delete an archive. For these statuses the detect name is passed on as the name of the
// packer.
void ZEDIdazovImpl::PackedDetected(const cDetectObjectInfo& info, PackedType::Type type) {
  m_eventFlags |= 0x10;
  std::string object = Convert(info.m_objectName);
  std::string packer = Convert(info.m_detectName);
  m_events->EventPackedDetected(object.c_str(), packer.c_str(), type);
}

// Translates one engine event into a client event. RC_STOP asks the engine to end the scan, RC_OK
// to go on. The names passed to the sinks are local strings, so a sink that wants to keep one has
// to copy it.
vx::rc_t ZEDIdazovImpl::OnEvent(const EventInfo& ev) {
  if (!m_events) return vx::RC_OK;
  const cDetectObjectInfo& info = ev.info;
  std::string object = Convert(info.m_objectName);
  uint32_t status = info.m_objectStatus;
  // Runs ahead of the switch, so the collector also sees the statuses for which the client gets no
  // event.
  m_actionsCollector.Event(status, ev.nestingLevel);
  const char* prefix = "ZEDIdazov: scan event, object status - ";

  auto threatEvent = [&](DetectCertainty::Type certainty) {
    VirusClass vc = GetVirusClass(info);
    std::string threat = Convert(info.m_detectName);
    // The client's answer is kept until the next threat replaces it, and OnAskObjectAction and the
    // failed-cure and failed-delete cases below act on it. With stop-on-threat set, an answer of
    // 0x1 stops the scan here, while one with 0x2 (disinfect) or 0x4 (delete) lets it go on so
    // that the action can be carried out.
    m_threatActions = m_events->EventThreatDetected(object.c_str(), threat.c_str(), vc.type, vc.danger, certainty);
    if (m_stopOnThreat && !(m_threatActions & 0x2) && !(m_threatActions & 0x4)) return vx::RC_STOP;
    return vx::RC_OK;
  };
  // A status that marks `flag` and reports the object as not processed, or
  // as failed.
  auto notProcessed = [&](uint32_t flag, ObjectNotProcessedReason::Type reason) {
    m_eventFlags |= flag;
    m_events->EventObjectNotProcessed(object.c_str(), reason);
    return vx::RC_OK;
  };
  auto failed = [&](uint32_t flag, ObjectProcessingErrorReason::Type reason) {
    m_eventFlags |= flag;
    m_events->EventObjectProcessingError(object.c_str(), reason);
    return vx::RC_OK;
  };

  // Bits set here are never cleared during the scan: objects nested in the scanned one add theirs,
  // and OnScanFinished judges the union.
  switch (status) {
    case vx::OBJSTATUS_OK:
      ENG_TRACE1(__LINE__, prefix << "OBJSTATUS_OK");
      m_events->EventObjectProcessed(object.c_str(), ObjectProcessedReason::Clean);
      return vx::RC_OK;
    case vx::OBJSTATUS_INFECTED:
      ENG_TRACE1(__LINE__, prefix << "OBJSTATUS_INFECTED, level " << ev.nestingLevel);
      m_eventFlags |= 0x2;
      return threatEvent(DetectCertainty::Sure);
    case vx::OBJSTATUS_SUSPICION:
      ENG_TRACE1(__LINE__, prefix << "OBJSTATUS_SUSPICION");
      // GetVirusClass makes the same test for the same status; the two have to agree, or the event
      // and the result would name different certainties.
      if (info.m_detectCertainty == 2) {
        m_eventFlags |= 0x8;
        return threatEvent(DetectCertainty::Suspicion);
      }
      m_eventFlags |= 0x4;
      return threatEvent(DetectCertainty::Heuristic);
    case vx::OBJSTATUS_ARCHIVE:
      ENG_TRACE1(__LINE__, prefix << "OBJSTATUS_ARCHIVE, level " << ev.nestingLevel);
      PackedDetected(info, PackedType::Archive);
      return vx::RC_OK;
    case vx::OBJSTATUS_PACKED:
      ENG_TRACE1(__LINE__, prefix << "OBJSTATUS_PACKED, level " << ev.nestingLevel);
      PackedDetected(info, PackedType::Packed);
      return vx::RC_OK;
    case vx::OBJSTATUS_ENCRYPTED:
      ENG_TRACE1(__LINE__, prefix << "OBJSTATUS_ENCRYPTED");
      return notProcessed(0x40, ObjectNotProcessedReason::Encrypted);
    case vx::OBJSTATUS_CORRUPTED:
      ENG_TRACE1(__LINE__, prefix << "OBJSTATUS_CORRUPTED");
      return failed(0x80, ObjectProcessingErrorReason::Corrupted);
    // Only traced: the client hears of a cure through OBJSTATUS_CURED, which also carries the
    // threat's name.
    case vx::OBJSTATUS_DISINFECTED:
      ENG_TRACE1(__LINE__, prefix << "OBJSTATUS_DISINFECTED, " << object);
      return vx::RC_OK;
    case vx::OBJSTATUS_NOTDISINFECTED:
      ENG_TRACE1(__LINE__, prefix << "OBJSTATUS_NOTDISINFECTED, " << object);
      // The scan was allowed past the threat only because a cure was wanted. Now that it has
      // failed, stop-on-threat applies after all; a failed deletion is treated alike for bit 0x4.
      return (m_stopOnThreat && (m_threatActions & 0x2)) ? vx::RC_STOP : vx::RC_OK;
    case vx::OBJSTATUS_DELETED:
      ENG_TRACE1(__LINE__, prefix << "OBJSTATUS_DELETED, " << object << ", level " << ev.nestingLevel);
      m_events->EventObjectDeleted(object.c_str());
      return vx::RC_OK;
    case vx::OBJSTATUS_CANTBEDELETED: {
      ENG_TRACE1(__LINE__, prefix << "OBJSTATUS_CANTBEDELETED, object name: " << object);
      size_t at = object.find(m_objectName);
      // Marks the failure only if it is the scanned object itself, which shows in the event's name
      // ending with m_objectName. For a.zip, the event /tmp/a.zip matches at 5, and 5 + 5 is its
      // length of 10, so the bit is set; a.zip/b matches at 0, and 0 + 5 is not 7, so it is not.
      if (at != std::string::npos && at + m_objectName.size() == object.size()) m_eventFlags |= 0x400;
      m_events->EventObjectProcessingError(object.c_str(), ObjectProcessingErrorReason::CannotDelete);
      return (m_stopOnThreat && (m_threatActions & 0x4)) ? vx::RC_STOP : vx::RC_OK;
    }
    case vx::OBJSTATUS_NOTPROCESSED: {
      ENG_TRACE1(__LINE__, prefix << "OBJSTATUS_NOTPROCESSED");
      uint32_t reason = info.m_statusReason;
      // Reason 7 is told to the client as NestingLimit only when the depth bears it out: level 5
      // with a limit of 5 does, level 4 does not. Reasons outside 1 to 9 send no event. No flag
      // bit is set in either case, so this status does not change the final result.
      if ((reason >= 1 && reason <= 6) || reason == 8 || reason == 9) {
        m_events->EventObjectNotProcessed(object.c_str(), ObjectNotProcessedReason::NotProcessed);
      } else if (reason == 7) {
        m_events->EventObjectNotProcessed(object.c_str(), ev.nestingLevel >= ev.maxNestingLevel
                                                              ? ObjectNotProcessedReason::NestingLimit
                                                              : ObjectNotProcessedReason::NotProcessed);
      }
      return vx::RC_OK;
    }
    case vx::OBJSTATUS_PROCESSING_ERROR:
      ENG_TRACE1(__LINE__, prefix << "OBJSTATUS_PROCESSING_ERROR");
      return failed(0x200, ObjectProcessingErrorReason::Unknown);
    case vx::OBJSTATUS_PASSWORD_PROTECTED:
      ENG_TRACE1(__LINE__, prefix << "OBJSTATUS_PASSWORD_PROTECTED");
      return notProcessed(0x20, ObjectNotProcessedReason::PasswordProtected);
    case vx::OBJSTATUS_CURED: {
      ENG_TRACE1(__LINE__, prefix << "OBJSTATUS_CURED, " << object);
      VirusClass vc = GetVirusClass(info);
      std::string threat = Convert(info.m_detectName);
      m_events->EventObjectDisinfected(object.c_str(), threat.c_str(), vc.type, vc.danger);
      return vx::RC_OK;
    }
    case vx::OBJSTATUS_DENIED:
      ENG_TRACE1(__LINE__, prefix << "OBJSTATUS_DENIED");
      return failed(0x100, ObjectProcessingErrorReason::AccessDenied);
    default:
      // A status not listed leaves a trace and lets the scan go on.
      ENG_TRACE1(__LINE__, prefix << static_cast<int32_t>(status));
      return vx::RC_OK;
  }
}

vx::rc_t ZEDIdazovImpl::OnAvsObjectBegin(const ObjectInfoExt* info) {
  std::string object = info && info->info ? Convert(info->info->m_objectName) : std::string();
  uint32_t size = info ? info->size : 0;
  ENG_TRACE1(__LINE__, "ZEDIdazov: OnAvsObjectBegin " << object << ", size " << size);
  if (!m_events) return vx::RC_OK;
  uint64_t actions = m_events->EventObjectProcessBegin(object.c_str(), static_cast<uint64_t>(size));
  // The answer is compared as a whole, not by its bit: 1 skips the object, whereas 3 lets it be
  // scanned.
  return actions == 1 ? vx::RC_SKIP_OBJECT : vx::RC_OK;
}

// Gives the client a sign of life while an object is worked on. The sink's answer is not used, so
// a scan cannot be stopped from here; ScanObjectCancel is the way.
vx::rc_t ZEDIdazovImpl::OnProcessingYield(const cObjectInfo* info) {
  if (!m_events) return vx::RC_OK;
  std::string object = info ? Convert(info->m_objectName) : std::string();
  m_events->EventHeartbeat(object.c_str());
  return vx::RC_OK;
}

vx::rc_t ZEDIdazovImpl::OnAskObjectAction(uint32_t request, cSerializable* record,
                                          const cProtectionSettings* settings) {
  if (!record) return vx::RC_OK;
  // Both tests are needed before the cast: the request number alone does not prove the type of the
  // record. A return of 1 means that m_resultAction has been filled in, RC_OK that the question is
  // left unanswered.
  if (record->isBasedOn(vx::ser::ASK_QB_ACTION_REQUEST) &&
      (request == vx::ASK_QB_ACTION || request == vx::ASK_QB_ACTION_ALT)) {
    ENG_TRACE1(__LINE__, "ZEDIdazov: OnAskObjectAction QBAction " << request);
    auto* ask = static_cast<cAskQBAction*>(record);
    ask->m_resultAction = request == vx::ASK_QB_ACTION_ALT ? vx::ACTION_QB_1 : vx::ACTION_SKIP;
    return 1;
  }
  if (record->isBasedOn(vx::ser::ASK_DISINFECT_REQUEST) && request == vx::ASK_DISINFECT) {
    auto* ask = static_cast<cAskObjectDisinfect*>(record);
    const uint64_t a = m_threatActions;
    const uint32_t m = ask->m_actionsMask;
    ENG_TRACE1(__LINE__, "ZEDIdazov: OnAskObjectAction DISINFECT ActionsMask: "
                             << static_cast<int32_t>(m) << ", ActionAll: " << static_cast<int32_t>(ask->m_actionAll)
                             << ", DefaultAction: " << static_cast<int32_t>(ask->m_defaultAction)
                             << ", scan actions: " << a);
    m_actionsCollector.Action(a);
    // m holds what the engine offers, a what the client wants, and the first match wins, so a cure
    // goes before a deletion. With a = 0x6, an offer of 0x5 gives disinfect and an offer of 0x4
    // gives delete.
    if ((m & 0x1) && (a & 0x2)) {
      ask->m_resultAction = vx::ACTION_DISINFECT;
      return 1;
    }
    if ((m & 0x4) && (a & 0x4)) {
      ask->m_resultAction = vx::ACTION_DELETE;
      return 1;
    }
    // Deleting a whole archive takes more than the offer and the client's wish to delete: a packed
    // object must have been met in this scan, and the protection settings must be present with
    // their option on.
    if ((m & 0x800) && (m_eventFlags & 0x10) && (a & 0x4) && settings && settings->m_protectionOption11 != 0) {
      ask->m_resultAction = vx::ACTION_DELETE_ARCHIVE;
      return 1;
    }
    // Reached when no cure or deletion matched. Besides the skip action, the return value itself
    // tells the engine to leave the object.
    if (a & 0x1) {
      ask->m_resultAction = vx::ACTION_SKIP;
      return vx::RC_SKIP_OBJECT;
    }
    // The client's wish is not on offer, but skipping is: a = 0x4 with m = 0x400 ends here.
    // Without that bit, m_resultAction stays as the engine set it.
    if (m & 0x400) {
      ask->m_resultAction = vx::ACTION_SKIP;
      return 1;
    }
    return vx::RC_OK;
  }
  return vx::RC_OK;
}

// ----------------------------------------------------- result decision
vx::rc_t ZEDIdazovImpl::OnScanFinished(const char* name, const cScanProcessInfo& process,
                                       const cDetectObjectInfo& detect) {
  // Sends the client one result per call, chosen by the first rule that fits, so the order of the
  // tests is the order of importance. It uses both sinks without testing them and must therefore
  // run between BeginScanState and EndScanState.
  const uint32_t m = process.m_processStatus;
  const uint32_t f = m_eventFlags;
  const ObjectNotProcessedReason::Type cancelReason =
      m_canceledByTimeout ? ObjectNotProcessedReason::CanceledByTimeout : ObjectNotProcessedReason::Canceled;
  const char* cancelText = m_canceledByTimeout ? "ZEDIdazov: scan canceled by timeout" : "ZEDIdazov: scan canceled";
  ENG_TRACE1(__LINE__, "ZEDIdazov: scan finished, process status mask - " << static_cast<int32_t>(m));

  if (m & vx::PROCESS_DETECTED) {
    ENG_TRACE1(__LINE__, "ZEDIdazov: scan result - object infected");
    VirusClass vc = GetVirusClass(detect);
    // Cancellation comes first within a detection: the client learns of the threat and also that
    // the scan did not run to its end.
    if (m & vx::PROCESS_CANCELED) {
      ENG_TRACE1(__LINE__, cancelText);
      m_results->ObjectNotProcessedInfected(name, cancelReason, vc.type, vc.danger, vc.certainty, m_actionsCollector);
    } else if (f & 0x400) {
      // Tested ahead of the deleted mark, so a failure to delete the scanned object itself
      // outweighs that mark in the status.
      ENG_TRACE1(__LINE__, "ZEDIdazov: scan finished, object can't be deleted");
      m_results->ObjectError(name, ObjectProcessingErrorReason::CannotDelete);
    } else if (m & vx::PROCESS_DELETED) {
      ENG_TRACE1(__LINE__, "ZEDIdazov: scan finished, object deleted");
      m_results->ObjectDeleted(name);
    } else if (m & vx::PROCESS_DISINFECTED) {
      ENG_TRACE1(__LINE__, "ZEDIdazov: scan finished, object disinfected");
      m_results->ObjectDisinfected(name);
    } else {
      ENG_TRACE1(__LINE__, "ZEDIdazov: scan finished, object infected");
      m_results->ObjectInfected(name, vc.type, vc.danger, vc.certainty, m_actionsCollector);
    }
    return vx::RC_OK;
  }
  // A status that is neither checked nor canceled is an error whatever the flag bits say. A status
  // of 0 is not caught here and is judged by the bits below.
  if (m != 0 && !(m & vx::PROCESS_CHECKED) && !(m & vx::PROCESS_CANCELED)) {
    ENG_TRACE1(__LINE__, "ZEDIdazov: scan finished, object error - unknown");
    m_events->EventObjectProcessingError(name, ObjectProcessingErrorReason::Unknown);
    m_results->ObjectError(name, ObjectProcessingErrorReason::Unknown);
  } else if (f & 0x40) {
    // The cases on flag bits send only a result, because OnEvent sent the event when it set the
    // bit; a canceled scan with 0x200 is the exception. The first bit tested wins: with 0xC0, both
    // encrypted and corrupted, the client is told Encrypted.
    ENG_TRACE1(__LINE__, "ZEDIdazov: scan finished, object not processed - encrypted");
    m_results->ObjectNotProcessed(name, ObjectNotProcessedReason::Encrypted);
  } else if (f & 0x20) {
    ENG_TRACE1(__LINE__, "ZEDIdazov: scan finished, object not processed - password protected");
    m_results->ObjectNotProcessed(name, ObjectNotProcessedReason::PasswordProtected);
  } else if (f & 0x100) {
    ENG_TRACE1(__LINE__, "ZEDIdazov: scan finished, object error - access denied");
    m_results->ObjectError(name, ObjectProcessingErrorReason::AccessDenied);
  } else if (f & 0x80) {
    ENG_TRACE1(__LINE__, "ZEDIdazov: scan finished, object error - corrupted");
    m_results->ObjectError(name, ObjectProcessingErrorReason::Corrupted);
  } else if (f & 0x200) {
    ENG_TRACE1(__LINE__, "ZEDIdazov: scan finished, object error - unknown");
    if (m & vx::PROCESS_CANCELED) m_events->EventObjectProcessingError(name, ObjectProcessingErrorReason::Unknown);
    m_results->ObjectError(name, ObjectProcessingErrorReason::Unknown);
  } else if (m & vx::PROCESS_CANCELED) {
    // Reached only if none of the bits above was set: a canceled scan that met an encrypted object
    // is reported as encrypted, not as canceled.
    ENG_TRACE1(__LINE__, cancelText);
    m_events->EventObjectNotProcessed(name, cancelReason);
    m_results->ObjectNotProcessed(name, cancelReason);
  } else {
    ENG_TRACE1(__LINE__, "ZEDIdazov: scan finished, object clean");
    m_results->ObjectProcessed(name, ObjectProcessedReason::Clean);
  }
  return vx::RC_OK;
}

}  // namespace Server
}  // namespace AvEngine
