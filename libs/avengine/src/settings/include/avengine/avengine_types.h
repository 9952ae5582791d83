#pragma once
// avengine_types: the one description of the engine service's IPC records and
// channels.  Everything else (record structures, their encoders and decoders,
// the handler interfaces, dispatchers, command senders and sending ends of
// every channel) is generated from these tables by the X-macros in
// ipc_records.h and ipc_channels.h.
//
// ---- Records ----------------------------------------------------------------
// AVE_RECORDS(X): X(record, number of arguments of its extra constructor),
// in an order where every nested record comes before its first user.  A
// record with an extra constructor takes all its fields, in id order.
// AVE_RECORD_<record>(F, N): its fields in id order;
//   F(id, name, kind, default)   a scalar or string field; kinds U16 I32 U32 I64 U64 STR
//   N(id, name, record)          a nested record, encoded as a nested container.
// The generated structures call each field by its name; the id is what the
// field is tagged with on the wire, and what the reflection tables report.

#define AVE_RECORDS(X)                 \
  X(IPC_Void, 0)                       \
  X(IPC_Bool, 0)                       \
  X(IPC_ScanManagerStopped, 1)         \
  X(IPC_ScanObjectCanceled, 0)         \
  X(IPC_ScanSettings, 0)               \
  X(IPC_BasesPath, 0)                  \
  X(IPC_ObjectName, 0)                 \
  X(IPC_LatestUpdate, 0)               \
  X(IPC_BasesInfo, 0)                  \
  X(IPC_BasesReloadResult, 0)          \
  X(IPC_InitManagerInfo, 0)            \
  X(IPC_SockAddr2, 0)                  \
  X(IPC_FileScanObject, 0)             \
  X(IPC_ShmScanObject, 0)              \
  X(IPC_Object, 0)                     \
  X(IPC_ThreatDetected, 0)             \
  X(IPC_PackedDetected, 0)             \
  X(IPC_ObjectProcessed, 0)            \
  X(IPC_ObjectNotProcessed, 0)         \
  X(IPC_ObjectProcessingError, 0)      \
  X(IPC_ObjectDisinfected, 0)          \
  X(IPC_ActionsSummary, 2)             \
  X(IPC_ObjectInfected, 0)             \
  X(IPC_ObjectNotProcessedInfected, 0) \
  X(IPC_ThreatActions, 2)              \
  X(IPC_ObjectProcessActions, 2)

// Carries nothing; senders leave it 0.
#define AVE_RECORD_IPC_Void(F, N) F(1, reserved, U16, 0)
// Truth value.
#define AVE_RECORD_IPC_Bool(F, N) F(1, value, U16, 0)
// True when the scan manager has stopped.
#define AVE_RECORD_IPC_ScanManagerStopped(F, N) F(1, stopped, U16, 0)
// True when the client has canceled the scan.
#define AVE_RECORD_IPC_ScanObjectCanceled(F, N) F(1, canceled, U16, 0)
// Scan priority (ScanPriority::Type).
#define AVE_RECORD_IPC_ScanSettings(F, N) F(1, priority, I32, 0)
// Directory of the bases to load.
#define AVE_RECORD_IPC_BasesPath(F, N) F(1, path, STR, )
// Name of the scanned object.
#define AVE_RECORD_IPC_ObjectName(F, N) F(1, object_name, STR, )
// year, day, month, hour, minute, second, reserved.
#define AVE_RECORD_IPC_LatestUpdate(F, N)                                                            \
  F(1, year, I32, 0)                                                                                 \
  F(2, day, I32, 0) F(3, month, I32, 0) F(4, hour, I32, 0) F(5, minute, I32, 0) F(6, second, I32, 0) \
      F(7, reserved, I32, 0)
// name, virus count, record count, latest update.
#define AVE_RECORD_IPC_BasesInfo(F, N) \
  F(1, name, STR, ) F(2, virus_count, I32, 0) F(3, record_count, I32, 0) N(4, latest_update, IPC_LatestUpdate)
// loaded flag, failure reason (LoadBasesFailedReason::Type), bases after the load.
#define AVE_RECORD_IPC_BasesReloadResult(F, N) F(1, loaded, U16, 0) F(2, reason, I32, 0) N(3, bases_info, IPC_BasesInfo)
// scanner socket path, current bases information.
#define AVE_RECORD_IPC_InitManagerInfo(F, N) F(1, scanner_path, STR, ) N(2, bases_info, IPC_BasesInfo)
// first and second helper socket paths.
#define AVE_RECORD_IPC_SockAddr2(F, N) F(1, first_path, STR, ) F(2, second_path, STR, )
// path, scan flags, time-out, event mask, heuristic level, maximum nesting level.
#define AVE_RECORD_IPC_FileScanObject(F, N)                                                             \
  F(1, path, STR, )                                                                                     \
  F(2, scan_flags, U64, 0) F(3, timeout, I32, 0) F(4, event_mask, U64, 0) F(5, heuristic_level, I32, 0) \
      F(6, max_nesting_level, U32, 0)
// name, key, size, scan flags, time-out, event mask, heuristic level, maximum nesting level.
#define AVE_RECORD_IPC_ShmScanObject(F, N)                                                                     \
  F(1, name, STR, )                                                                                            \
  F(2, key, I32, 0) F(3, size, I64, 0) F(4, scan_flags, U64, 0) F(5, timeout, I32, 0) F(6, event_mask, U64, 0) \
      F(7, heuristic_level, I32, 0) F(8, max_nesting_level, U32, 0)
// object name, object size.
#define AVE_RECORD_IPC_Object(F, N) F(1, object_name, STR, ) F(2, size, U64, 0)
// object name, threat name, threat type, danger level, detection certainty.
#define AVE_RECORD_IPC_ThreatDetected(F, N) \
  F(1, object_name, STR, )                  \
  F(2, threat_name, STR, ) F(3, threat_type, I32, 0) F(4, danger_level, I32, 0) F(5, certainty, I32, 0)
// object name, packer name, kind (PackedType::Type).
#define AVE_RECORD_IPC_PackedDetected(F, N) F(1, object_name, STR, ) F(2, packer_name, STR, ) F(3, packed_type, I32, 0)
// object name, reason.
#define AVE_RECORD_IPC_ObjectProcessed(F, N) F(1, object_name, STR, ) F(2, reason, I32, 0)
#define AVE_RECORD_IPC_ObjectNotProcessed(F, N) F(1, object_name, STR, ) F(2, reason, I32, 0)
#define AVE_RECORD_IPC_ObjectProcessingError(F, N) F(1, object_name, STR, ) F(2, reason, I32, 0)
// object name, threat name, threat type, danger level.
#define AVE_RECORD_IPC_ObjectDisinfected(F, N) \
  F(1, object_name, STR, ) F(2, threat_name, STR, ) F(3, threat_type, I32, 0) F(4, danger_level, I32, 0)
// threat flag, cured flag.
#define AVE_RECORD_IPC_ActionsSummary(F, N) F(1, threat, U16, 0) F(2, cured, U16, 1)
// object name, threat type, danger level, detection certainty, summary.
#define AVE_RECORD_IPC_ObjectInfected(F, N) \
  F(1, object_name, STR, )                  \
  F(2, threat_type, I32, 0) F(3, danger_level, I32, 0) F(4, certainty, I32, 0) N(5, summary, IPC_ActionsSummary)
// object name, reason, threat type, danger level, detection certainty, summary.
#define AVE_RECORD_IPC_ObjectNotProcessedInfected(F, N)                                             \
  F(1, object_name, STR, )                                                                          \
  F(2, reason, I32, 0) F(3, threat_type, I32, 0) F(4, danger_level, I32, 0) F(5, certainty, I32, 0) \
      N(6, summary, IPC_ActionsSummary)
// canceled, scan actions.
#define AVE_RECORD_IPC_ThreatActions(F, N) N(1, canceled, IPC_ScanObjectCanceled) F(2, actions, U64, 0)
// canceled, process actions.
#define AVE_RECORD_IPC_ObjectProcessActions(F, N) N(1, canceled, IPC_ScanObjectCanceled) F(2, actions, U64, 0)

// ---- Channels ---------------------------------------------------------------
// AVE_CHANNELS(X): X(channel, sending end, command sender)
//   sending end: ASYNC (over QXUF::protocol::AsyncClient), SYNC (over
//   QXUF::protocol::SyncClient) or NONE; command sender: YES or NO.
// AVE_CHANNEL_<channel>(CMD, CMD0, EVT, EVT0): its requests in id order;
//   CMD(id, name, request record, result record)   an IPC command
//   CMD0(id, name)                                  an IPC command whose bodies are never read
//   EVT(id, name, record)                           an IPC event
//   EVT0(id, name)                                  an IPC event whose body is never read

#define AVE_CHANNELS(X)             \
  X(Server_Manager, ASYNC, YES)     \
  X(Client_Manager, ASYNC, NO)      \
  X(Server_Scanner, ASYNC, NO)      \
  X(Client_Scanner, ASYNC, YES)     \
  X(AttachedScanManager, SYNC, NO)  \
  X(ScanManager_Scanner, ASYNC, NO) \
  X(Scanner_ScanManager, SYNC, NO)  \
  X(DoubleTransport, NONE, YES)

#define AVE_CHANNEL_Server_Manager(CMD, CMD0, EVT, EVT0)    \
  CMD(1, ReloadBases, IPC_BasesPath, IPC_BasesReloadResult) \
  CMD(2, GetBasesInfo, IPC_Void, IPC_BasesInfo)

#define AVE_CHANNEL_Client_Manager(CMD, CMD0, EVT, EVT0) \
  EVT(1, InitManager, IPC_InitManagerInfo)               \
  EVT(2, UpdateBasesInfo, IPC_BasesInfo)

#define AVE_CHANNEL_Server_Scanner(CMD, CMD0, EVT, EVT0) \
  EVT(1, ScanShm, IPC_ShmScanObject)                     \
  EVT(2, ScanFile, IPC_FileScanObject)

#define AVE_CHANNEL_Client_Scanner(CMD, CMD0, EVT, EVT0)                                \
  CMD(1, EventThreatDetected, IPC_ThreatDetected, IPC_ThreatActions)                    \
  CMD(2, EventPackedDetected, IPC_PackedDetected, IPC_ScanObjectCanceled)               \
  CMD(3, EventObjectProcessBegin, IPC_Object, IPC_ObjectProcessActions)                 \
  CMD(4, EventObjectProcessed, IPC_ObjectProcessed, IPC_ScanObjectCanceled)             \
  CMD(5, EventObjectNotProcessed, IPC_ObjectNotProcessed, IPC_ScanObjectCanceled)       \
  CMD(6, EventObjectProcessingError, IPC_ObjectProcessingError, IPC_ScanObjectCanceled) \
  CMD(7, EventObjectDisinfected, IPC_ObjectDisinfected, IPC_ScanObjectCanceled)         \
  CMD(8, EventObjectDeleted, IPC_ObjectName, IPC_ScanObjectCanceled)                    \
  CMD(9, ResultObjectProcessed, IPC_ObjectProcessed, IPC_Void)                          \
  CMD(10, ResultObjectNotProcessed, IPC_ObjectNotProcessed, IPC_Void)                   \
  CMD(11, ResultObjectNotProcessedInfected, IPC_ObjectNotProcessedInfected, IPC_Void)   \
  CMD(12, ResultObjectError, IPC_ObjectProcessingError, IPC_Void)                       \
  CMD(13, ResultObjectInfected, IPC_ObjectInfected, IPC_Void)                           \
  CMD(14, ResultObjectDisinfected, IPC_ObjectName, IPC_Void)                            \
  CMD(15, ResultObjectDeleted, IPC_ObjectName, IPC_Void)                                \
  CMD(16, ResultBasesOutdated, IPC_ObjectName, IPC_Void)                                \
  CMD(17, ScanObjectCanceled, IPC_Void, IPC_ScanObjectCanceled)                         \
  CMD(18, GetScanSettings, IPC_Void, IPC_ScanSettings)

#define AVE_CHANNEL_AttachedScanManager(CMD, CMD0, EVT, EVT0) \
  CMD0(1, StopManager)                                        \
  CMD0(2, ManagerReady)

#define AVE_CHANNEL_ScanManager_Scanner(CMD, CMD0, EVT, EVT0) \
  EVT0(1, StopScanner)                                        \
  EVT0(2, BasesUpdated)

#define AVE_CHANNEL_Scanner_ScanManager(CMD, CMD0, EVT, EVT0) CMD(1, Ping, IPC_Void, IPC_ScanManagerStopped)

#define AVE_CHANNEL_DoubleTransport(CMD, CMD0, EVT, EVT0) CMD(1, Subscribe, IPC_SockAddr2, IPC_Bool)
