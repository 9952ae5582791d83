// The engine session: creates the scanning engine object in the framework
// kernel with its settings and message receiver, opens the engine's scan
// session with the first bases load and updates the engine with every later
// one, reports the engine's statistics, scans files and named memory objects
// and turns the engine's messages into calls of its owner.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "avengine/enums.h"
#include "framework/records.h"

namespace vxengine {
class PasswordSource;
}

namespace AvEngine {
namespace Server {

struct ScanSettings {
  int heuristicPrimary = 0;
  int heuristicSecondary = 0;
  unsigned maxNestingLevel = 0;
  unsigned long long objectSize = 0;
};

struct ObjectInfoExt {
  const cObjectInfo* info = nullptr;
  uint32_t size = 0;
};

struct EventInfo {
  cDetectObjectInfo info;
  uint32_t nestingLevel = 0;
  uint32_t maxNestingLevel = 0;
};

struct EngineStat {
  cAVSStatistics statistics;
  std::string basesName;
};

// "0x%08X" of a result code.
std::string IntToHexString(uint32_t value);

class BaseEngine {
 public:
  BaseEngine();
  virtual ~BaseEngine();
  BaseEngine(const BaseEngine&) = delete;
  BaseEngine& operator=(const BaseEngine&) = delete;

  vx::rc_t Initialize(const char* tempPath);
  vx::rc_t LoadAVBases(const char* basesPath);
  vx::rc_t GetStat(EngineStat& stat);
  vx::rc_t ProcessFile(const char* name, unsigned long flags, const ScanSettings& settings);
  vx::rc_t ProcessMem(const char* name, unsigned long flags, const ScanSettings& settings);
  // Scans the named streams of a file's object, one by one, with the given
  // process info and settings, until one fails or the scan is canceled; the
  // stream named VZQICHS is flagged (PROP_FLAG_1000) and skipped.  Returns
  // the last result: the enumerator's end code when every stream was seen.
  vx::rc_t ProcessNTFSStream(vx::hOBJ object, cScanProcessInfo& process, cProtectionSettings& protection);
  void CancelScan() { m_canceled = true; }
  void CleanupObject();

  static ObjectProcessingErrorReason::Type ConvertError(long result);
  static LoadBasesFailedReason::Type ConvertAvBasesError(long result);
  void ConvertScanFlags(uint32_t flags, cProtectionSettings& ps);

  // The receive procedure stored in the receiver's PROP_RECEIVE_PROC.
  static vx::rc_t MsgReceiveFn(vx::hOBJ receiver, uint32_t msgClass, uint32_t msgId, vx::hOBJ sender, vx::hOBJ ctx,
                               vx::hOBJ receivePoint, void* buffer, uint32_t* size);
  vx::rc_t MsgReceive(uint32_t msgClass, uint32_t msgId, vx::hOBJ sender, vx::hOBJ ctx, vx::hOBJ receivePoint,
                      void* buffer, uint32_t* size);

 protected:
  virtual vx::rc_t OnScanFinished(const char* name, const cScanProcessInfo& process,
                                  const cDetectObjectInfo& verdict) = 0;
  virtual vx::rc_t OnEvent(const EventInfo& info) = 0;
  virtual vx::rc_t OnAvsObjectBegin(const ObjectInfoExt* info) = 0;
  virtual vx::rc_t OnProcessingYield(const cObjectInfo* info) = 0;
  virtual vx::rc_t OnAskObjectAction(uint32_t messageId, cSerializable* request,
                                     const cProtectionSettings* settings) = 0;

  // Fills info from an object-status message of size bytes; false, and
  // nothing read, when the message is too short for a context.
  bool Fill(EventInfo& info, const CObjectContext* context, uint32_t size);
  const cDetectObjectInfo& ResolveDetectVerdict(const cDetectObjectInfo& filled) const;
  void KeepDetection(const cDetectObjectInfo& record);
  vx::rc_t IOCreate(vx::hOBJ enumerator, vx::hOBJ* out, const char* dir, const char* name, uint32_t access,
                    uint32_t openMode);

  cAVSSettings m_settings;
  vx::hOBJ m_engine = nullptr;
  vx::hOBJ m_session = nullptr;
  vx::hOBJ m_receiver = nullptr;
  // Answers the readers' password requests below m_engine with the passwords
  // the host set (archive_passwords.h), when it set any.
  std::unique_ptr<vxengine::PasswordSource> m_passwords;
  const cProtectionSettings* m_currentProtection = nullptr;
  cDetectObjectInfo m_worstDetect;
  bool m_worstDetectValid = false;
  cDetectObjectInfo m_previousDetect;
  bool m_previousDetectValid = false;
  uint32_t m_sessionFlags = 0;
  bool m_canceled = false;
  bool m_firstLoad = true;
  // An exception out of a callback, kept while the engine call winds down.
  std::exception_ptr m_pendingError;

 private:
  class ObjectScope;
  void BeginObject();
  void RethrowPending();
  vx::rc_t Dispatch(uint32_t msgClass, uint32_t msgId, vx::hOBJ ctx, void* buffer, uint32_t* size);
  static vx::rc_t StreamName(vx::hOBJ io, std::vector<wchar_t>& buffer, cStringObj& out);
  vx::rc_t LoadAVBasesErrorHandle(const char* text, vx::rc_t result);
  vx::rc_t ScanMemIO(vx::hOBJ io, const char* name, uint32_t flags, const ScanSettings& settings);
};

// Working-directory helpers of a file scan.
class CurrentDirStorage {
 public:
  bool SaveCurrentDir();
  std::string& GetCurrentDir() { return m_dir; }
  std::string& operator()() { return m_dir; }

 private:
  std::string m_dir;
};

namespace PathUtils {
void SplitFileName(const std::string& path, std::string& dir, std::string& name);
bool ChangeDir(const std::string& dir);
}  // namespace PathUtils

// The kernel's string functions, resolved through the root on first use.
namespace StringFunctions {
vx::rc_t Store(cStringObj& s, const char* text);  // whole string from 8-bit system text
vx::rc_t Clear(cStringObj& s);
vx::rc_t Equals(const cStringObj& s, const char* text);  // 0 when equal
void Forget();                                           // drops the resolved functions (after the kernel went away)
}  // namespace StringFunctions

}  // namespace Server
}  // namespace AvEngine
