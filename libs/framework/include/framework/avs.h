// The scanning engine as the engine binding and the engine stand-in see it:
// the AVS component and its session (method slots), the engine's message
// classes, object statuses, action requests, serializable record ids, the
// result codes of the engine and the system-library functions that the
// binding has the kernel resolve at start.
#pragma once

#include <cstdint>

#include "framework/ids.h"

namespace vx {

// ------------------------------------------------------------ results
constexpr rc_t RC_BASES_DAMAGED = rc(0x80000069);
constexpr rc_t RC_SKIP_OBJECT = rc(0x8F235004);
constexpr rc_t RC_STRING_RANGE = rc(0x80064001);
constexpr rc_t RC_STRICT_MISMATCH = RC_PARTLY_COPIED;  // 0x800000C0: strict copy between different record types

// ------------------------------------------------- AVS component (IID_AVS, PID_AVS)
constexpr uint32_t IID_AVS_SESSION = 35;  // the engine's scan session object (made by AVS::CreateSession)

namespace avs {
enum : unsigned {
  SET_SETTINGS = 0,  // (const cAVSSettings*) -> rc
  METHOD1 = 1,
  METHOD2 = 2,
  METHOD3 = 3,
  GET_STATISTICS = 4,  // (cAVSStatistics* out) -> rc
  UPDATE = 5,          // (const cAVSUpdateInfo*) -> rc
  CREATE_SESSION = 6,  // (hOBJ* out, hOBJ receiver, u32 flags, u32 kind) -> rc
  METHOD_COUNT = 7
};
// Update request kinds (cAVSUpdateInfo::m_updateType).
constexpr uint32_t UPDATE_SIGNATURES = 4;
constexpr uint32_t UPDATE_EMULATOR = 8;
}  // namespace avs

namespace avs_session {
enum : unsigned {
  METHOD0 = 0,
  PROCESS_OBJECT = 1,  // (hOBJ io, cScanProcessInfo*, cProtectionSettings*, cDetectObjectInfo* or 0) -> rc
  METHOD2 = 2,
  SET_STATE = 3,  // (u32 request) -> rc
  METHOD_COUNT = 4
};
constexpr uint32_t TASK_REQUEST_RUN = 1;
constexpr uint32_t TASK_REQUEST_STOP = 4;
}  // namespace avs_session

// --------------------------------------------------------- message classes
constexpr uint32_t MSG_CLASS_TRACED = 0xE7491CD3;
constexpr uint32_t MSG_CLASS_OBJECT_BEGIN = 0x51121368;
constexpr uint32_t MSG_CLASS_ASK_ACTION = 0x57701BA6;
constexpr uint32_t MSG_CLASS_STATUS_A = 0xE532519D;
constexpr uint32_t MSG_CLASS_STATUS_B = 0x10F87D4C;
constexpr uint32_t MSG_CLASS_STATUS_C = 0xBFCA8487;

// Action requests (message ids of MSG_CLASS_ASK_ACTION, equal to the request
// record's serializable id).
constexpr uint32_t ASK_DISINFECT = 0xF0800;
constexpr uint32_t ASK_QB_ACTION = 0xF0C00;
constexpr uint32_t ASK_QB_ACTION_ALT = 0xF0C01;
// Answers written into the request's ResultAction.
constexpr uint32_t ACTION_DISINFECT = 0x1;
constexpr uint32_t ACTION_DELETE = 0x4;
constexpr uint32_t ACTION_QB_1 = 0x100;
constexpr uint32_t ACTION_SKIP = 0x400;
constexpr uint32_t ACTION_DELETE_ARCHIVE = 0x800;

// ---------------------------------------------------------- object statuses
enum ObjStatus : uint32_t {
  OBJSTATUS_OK = 1,
  OBJSTATUS_INFECTED = 2,
  OBJSTATUS_SUSPICION = 4,
  OBJSTATUS_ARCHIVE = 5,
  OBJSTATUS_PACKED = 6,
  OBJSTATUS_ENCRYPTED = 7,
  OBJSTATUS_CORRUPTED = 8,
  OBJSTATUS_DISINFECTED = 9,
  OBJSTATUS_NOTDISINFECTED = 10,
  OBJSTATUS_DELETED = 11,
  OBJSTATUS_CANTBEDELETED = 12,
  OBJSTATUS_NOTPROCESSED = 17,
  OBJSTATUS_PROCESSING_ERROR = 18,
  OBJSTATUS_PASSWORD_PROTECTED = 19,
  OBJSTATUS_CURED = 28,
  OBJSTATUS_DENIED = 33,
};

// Bits of cScanProcessInfo::m_processStatus.
constexpr uint32_t PROCESS_DETECTED = 0x1;
constexpr uint32_t PROCESS_DELETED = 0x4;
constexpr uint32_t PROCESS_DISINFECTED = 0x8;
constexpr uint32_t PROCESS_CHECKED = 0x10;
constexpr uint32_t PROCESS_CANCELED = 0x200;

// ------------------------------------------------------- serializable ids
namespace ser {
constexpr uint32_t SERIALIZABLE = 0xFFFFFFFF;
constexpr uint32_t ENABLED_STR_ITEM = 0x300;
constexpr uint32_t TASK_SETTINGS = 0x200;
constexpr uint32_t POLICY_SETTINGS = 0x600;
constexpr uint32_t SCAN_PROCESS_INFO = 0xF0100;
constexpr uint32_t OBJECT_INFO = 0xF0400;
constexpr uint32_t DETECT_OBJECT_INFO = 0xF0600;
constexpr uint32_t OBJECT_PATH_MASK = 0xF0700;
constexpr uint32_t ASK_DISINFECT_REQUEST = 0xF0800;
constexpr uint32_t ASK_QB_ACTION_REQUEST = 0xF0C00;
constexpr uint32_t DETECT_EXCLUDE = 0xF0F00;
constexpr uint32_t AVS_UPDATE_INFO = 0xF1500;
constexpr uint32_t PROTECTION_RECORD = 0xF1A00;
constexpr uint32_t AVS_BASE_SETTING = 0xF1D00;
constexpr uint32_t AVS_SETTINGS = 0xF5000;
constexpr uint32_t PROTECTION_SETTINGS = 0xF5100;
constexpr uint32_t SCAN_SETTINGS = 0xF5200;
constexpr uint32_t AVS_STATISTICS = 0xF6000;
constexpr uint32_t AVS_PERFORMANCE = 0xF6100;
constexpr uint32_t TASK_STATISTICS = 0x160200;
constexpr uint32_t TASK_HEADER = 0x161600;
}  // namespace ser

// ------------------------------------- system-library functions (PID_SYSLIB)
// The function ids under which the kernel's system library exports the
// functions of the binding's import table, in the table's order.  Now is the
// shared FID_NOW; the others are this system's own numbering.
constexpr uint32_t SYSLIB_FUNCTION_COUNT = 54;
constexpr uint32_t syslib_fid(uint32_t row) { return row == 2 ? FID_NOW : 0x5E510000u + row; }

}  // namespace vx
