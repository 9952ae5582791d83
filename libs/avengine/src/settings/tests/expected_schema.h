/*
 * Serves as an independent reference for the tests: nothing here uses the macros that generate the
 * real code, so a change in those tables shows up as a failing test until it is repeated here.
 * Field arrays give the layouts, kRecords ties record names to them, and kRequests lists every
 * channel's requests. The links are plain strings: a request names its records, and a nested field
 * names its record, as they are spelled in kRecords.
 */
#pragma once
// The records and channel requests as the record and channel tables describe
// them, written out by hand.  Kinds are the value-tree kinds: 4 u16, 5 int,
// 6 u32, 7 long long, 8 u64, 9 string, 14 nested record.
#include <cstddef>
#include <cstdint>

// nested is set exactly where kind is 14 and is null otherwise. Field names are left out: only
// order and kind are described.
struct ExpectedField {
  int kind;
  const char* nested;
};
// fields is a bare pointer, so the length has to travel with it.
struct ExpectedRecord {
  const char* name;
  const ExpectedField* fields;
  size_t field_count;
};
// request and result are empty strings where there is no record, not null, because the tests read
// their first character directly. Events have an empty result throughout.
struct ExpectedRequest {
  const char* channel;
  bool command;
  uint64_t id;
  const char* name;
  const char* request;
  const char* result;
};

namespace test_schema {

// Short names for the kind numbers, so that the arrays below read like declarations.
constexpr int u16 = 4, i32 = 5, u32 = 6, i64 = 7, u64 = 8, str = 9, rec = 14;

// An array describes a layout, not one record: this one serves IPC_Void, IPC_Bool,
// IPC_ScanManagerStopped and IPC_ScanObjectCanceled. Changing it changes all four.
inline constexpr ExpectedField kVoid[] = {{u16, nullptr}};
// Layout of both IPC_BasesPath and IPC_ObjectName.
inline constexpr ExpectedField kString1[] = {{str, nullptr}};
inline constexpr ExpectedField kInt1[] = {{i32, nullptr}};
// Seven ints, one for each date member that ToIPC copies: year, day, month, hour, minute, second
// and reserved.
inline constexpr ExpectedField kLatestUpdate[] = {{i32, nullptr}, {i32, nullptr}, {i32, nullptr}, {i32, nullptr},
                                                  {i32, nullptr}, {i32, nullptr}, {i32, nullptr}};
inline constexpr ExpectedField kBasesInfo[] = {
    {str, nullptr}, {i32, nullptr}, {i32, nullptr}, {rec, "IPC_LatestUpdate"}};
// The deepest nesting here: this record holds an IPC_BasesInfo, which in turn holds an
// IPC_LatestUpdate.
inline constexpr ExpectedField kReload[] = {{u16, nullptr}, {i32, nullptr}, {rec, "IPC_BasesInfo"}};
inline constexpr ExpectedField kInitManager[] = {{str, nullptr}, {rec, "IPC_BasesInfo"}};
inline constexpr ExpectedField kSockAddr2[] = {{str, nullptr}, {str, nullptr}};
inline constexpr ExpectedField kFile[] = {{str, nullptr}, {u64, nullptr}, {i32, nullptr},
                                          {u64, nullptr}, {i32, nullptr}, {u32, nullptr}};
// The one layout with a signed 64-bit field; the kinds i64 and u64 are distinct, so they cannot be
// swapped.
inline constexpr ExpectedField kShm[] = {{str, nullptr}, {i32, nullptr}, {i64, nullptr}, {u64, nullptr},
                                         {i32, nullptr}, {u64, nullptr}, {i32, nullptr}, {u32, nullptr}};
inline constexpr ExpectedField kObject[] = {{str, nullptr}, {u64, nullptr}};
inline constexpr ExpectedField kThreat[] = {
    {str, nullptr}, {str, nullptr}, {i32, nullptr}, {i32, nullptr}, {i32, nullptr}};
inline constexpr ExpectedField kPacked[] = {{str, nullptr}, {str, nullptr}, {i32, nullptr}};
// Shared by the processed, not processed and processing error records.
inline constexpr ExpectedField kNameReason[] = {{str, nullptr}, {i32, nullptr}};
inline constexpr ExpectedField kDisinfected[] = {{str, nullptr}, {str, nullptr}, {i32, nullptr}, {i32, nullptr}};
// Used as the nested last field of the two infected layouts below.
inline constexpr ExpectedField kSummary[] = {{u16, nullptr}, {u16, nullptr}};
inline constexpr ExpectedField kInfected[] = {
    {str, nullptr}, {i32, nullptr}, {i32, nullptr}, {i32, nullptr}, {rec, "IPC_ActionsSummary"}};
// One int more than kInfected: four between the name and the nested summary instead of three.
inline constexpr ExpectedField kNotProcessedInfected[] = {{str, nullptr}, {i32, nullptr}, {i32, nullptr},
                                                          {i32, nullptr}, {i32, nullptr}, {rec, "IPC_ActionsSummary"}};
// Nested record first, then a u64. ThreatActionsReplyBytes spells out the same layout byte by
// byte.
inline constexpr ExpectedField kActions[] = {{rec, "IPC_ScanObjectCanceled"}, {u64, nullptr}};

// sizeof needs the array itself, not a pointer to it. For kBasesInfo the division gives 4.
#define EXPECTED_RECORD(name, fields) \
  { name, fields, sizeof(fields) / sizeof(fields[0]) }
// Every record named by a request or a nested field needs a row, because the tests dereference the
// lookup without checking it.
inline constexpr ExpectedRecord kRecords[] = {
    EXPECTED_RECORD("IPC_Void", kVoid),
    EXPECTED_RECORD("IPC_Bool", kVoid),
    EXPECTED_RECORD("IPC_ScanManagerStopped", kVoid),
    EXPECTED_RECORD("IPC_ScanObjectCanceled", kVoid),
    EXPECTED_RECORD("IPC_ScanSettings", kInt1),
    EXPECTED_RECORD("IPC_BasesPath", kString1),
    EXPECTED_RECORD("IPC_ObjectName", kString1),
    EXPECTED_RECORD("IPC_LatestUpdate", kLatestUpdate),
    EXPECTED_RECORD("IPC_BasesInfo", kBasesInfo),
    EXPECTED_RECORD("IPC_BasesReloadResult", kReload),
    EXPECTED_RECORD("IPC_InitManagerInfo", kInitManager),
    EXPECTED_RECORD("IPC_SockAddr2", kSockAddr2),
    EXPECTED_RECORD("IPC_FileScanObject", kFile),
    EXPECTED_RECORD("IPC_ShmScanObject", kShm),
    EXPECTED_RECORD("IPC_Object", kObject),
    EXPECTED_RECORD("IPC_ThreatDetected", kThreat),
    EXPECTED_RECORD("IPC_PackedDetected", kPacked),
    EXPECTED_RECORD("IPC_ObjectProcessed", kNameReason),
    EXPECTED_RECORD("IPC_ObjectNotProcessed", kNameReason),
    EXPECTED_RECORD("IPC_ObjectProcessingError", kNameReason),
    EXPECTED_RECORD("IPC_ObjectDisinfected", kDisinfected),
    EXPECTED_RECORD("IPC_ActionsSummary", kSummary),
    EXPECTED_RECORD("IPC_ObjectInfected", kInfected),
    EXPECTED_RECORD("IPC_ObjectNotProcessedInfected", kNotProcessedInfected),
    EXPECTED_RECORD("IPC_ThreatActions", kActions),
    EXPECTED_RECORD("IPC_ObjectProcessActions", kActions),
};
#undef EXPECTED_RECORD

// Keep the ids of each channel rising from 1: RefusalTable takes a channel's first row as its
// sample and the id of its last row as the highest one. A channel must also stay all commands or
// all events.
inline constexpr ExpectedRequest kRequests[] = {
    {"Server_Manager", true, 1, "ReloadBases", "IPC_BasesPath", "IPC_BasesReloadResult"},
    {"Server_Manager", true, 2, "GetBasesInfo", "IPC_Void", "IPC_BasesInfo"},
    {"Client_Manager", false, 1, "InitManager", "IPC_InitManagerInfo", ""},
    {"Client_Manager", false, 2, "UpdateBasesInfo", "IPC_BasesInfo", ""},
    {"Server_Scanner", false, 1, "ScanShm", "IPC_ShmScanObject", ""},
    {"Server_Scanner", false, 2, "ScanFile", "IPC_FileScanObject", ""},
    {"Client_Scanner", true, 1, "EventThreatDetected", "IPC_ThreatDetected", "IPC_ThreatActions"},
    {"Client_Scanner", true, 2, "EventPackedDetected", "IPC_PackedDetected", "IPC_ScanObjectCanceled"},
    {"Client_Scanner", true, 3, "EventObjectProcessBegin", "IPC_Object", "IPC_ObjectProcessActions"},
    {"Client_Scanner", true, 4, "EventObjectProcessed", "IPC_ObjectProcessed", "IPC_ScanObjectCanceled"},
    {"Client_Scanner", true, 5, "EventObjectNotProcessed", "IPC_ObjectNotProcessed", "IPC_ScanObjectCanceled"},
    {"Client_Scanner", true, 6, "EventObjectProcessingError", "IPC_ObjectProcessingError", "IPC_ScanObjectCanceled"},
    {"Client_Scanner", true, 7, "EventObjectDisinfected", "IPC_ObjectDisinfected", "IPC_ScanObjectCanceled"},
    {"Client_Scanner", true, 8, "EventObjectDeleted", "IPC_ObjectName", "IPC_ScanObjectCanceled"},
    {"Client_Scanner", true, 9, "ResultObjectProcessed", "IPC_ObjectProcessed", "IPC_Void"},
    {"Client_Scanner", true, 10, "ResultObjectNotProcessed", "IPC_ObjectNotProcessed", "IPC_Void"},
    {"Client_Scanner", true, 11, "ResultObjectNotProcessedInfected", "IPC_ObjectNotProcessedInfected", "IPC_Void"},
    {"Client_Scanner", true, 12, "ResultObjectError", "IPC_ObjectProcessingError", "IPC_Void"},
    {"Client_Scanner", true, 13, "ResultObjectInfected", "IPC_ObjectInfected", "IPC_Void"},
    {"Client_Scanner", true, 14, "ResultObjectDisinfected", "IPC_ObjectName", "IPC_Void"},
    {"Client_Scanner", true, 15, "ResultObjectDeleted", "IPC_ObjectName", "IPC_Void"},
    {"Client_Scanner", true, 16, "ResultBasesOutdated", "IPC_ObjectName", "IPC_Void"},
    {"Client_Scanner", true, 17, "ScanObjectCanceled", "IPC_Void", "IPC_ScanObjectCanceled"},
    {"Client_Scanner", true, 18, "GetScanSettings", "IPC_Void", "IPC_ScanSettings"},
    {"AttachedScanManager", true, 1, "StopManager", "", ""},
    {"AttachedScanManager", true, 2, "ManagerReady", "", ""},
    {"ScanManager_Scanner", false, 1, "StopScanner", "", ""},
    {"ScanManager_Scanner", false, 2, "BasesUpdated", "", ""},
    {"Scanner_ScanManager", true, 1, "Ping", "IPC_Void", "IPC_ScanManagerStopped"},
    {"DoubleTransport", true, 1, "Subscribe", "IPC_SockAddr2", "IPC_Bool"},
};

}  // namespace test_schema
