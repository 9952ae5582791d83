// The task and profile records of the framework: a profile's names and
// flags, its configuration (schedule, run-as account, sleeping mode,
// unsupported fields) and child profiles with report descriptions.  Nothing
// in the system builds them; the kernel may hand them over, and then they are
// copied, assigned and released by these operations.
#pragma once

#include "framework/records.h"

class cTaskSleepingAppItem : public cEnabledStrItem {
  VX_RECORD(cTaskSleepingAppItem, 0x161A00, cEnabledStrItem, 28)
  uint32_t m_appValue = 0;
};

class cWnUnsupportedField : public cSerializable {
  VX_RECORD(cWnUnsupportedField, 0x161800, cSerializable, 24)
  uint32_t m_fieldValue = 0;
  cStringObj m_fieldName;
};

class cWnUnsupportedFields : public cSerializable {
  VX_RECORD(cWnUnsupportedFields, 0x161900, cSerializable, 20)
  cVector<cWnUnsupportedField> m_fields;
};

class cTaskRunAs : public cSerializable {
  VX_RECORD(cTaskRunAs, 0x161400, cSerializable, 36)
  uint32_t m_runAsValue = 0;
  cStringObj m_runAsText1, m_runAsText2;
};

class cTaskReportDsc : public cSerializable {
  VX_RECORD(cTaskReportDsc, 0x160600, cSerializable, 60)
  cStringObj m_reportText1, m_reportText2, m_reportText3;
  uint32_t m_reportValue = 0;
  cVector<uint32_t> m_reportIds;
  void clear() override;
};

class cTaskSleepingMode : public cPolicySettings {
  VX_RECORD(cTaskSleepingMode, 0x161700, cPolicySettings, 68)
  uint32_t m_sleepValue1 = 0, m_sleepValue2 = 0, m_sleepValue3 = 0, m_sleepValue4 = 0;
  cVector<cTaskSleepingAppItem> m_appList;
};

class cTaskSchedule : public cSerializable {
  VX_RECORD(cTaskSchedule, 0xE2B80200, cSerializable, 100)
  uint32_t m_scheduleValue[3] = {0, 0, 0};
  // The two 16-bit fields fill one 32-bit word, so the tail follows without padding: 12 + 4 + 76 =
  // 92 bytes of fields.
  uint16_t m_scheduleHalf1 = 0, m_scheduleHalf2 = 0;
  uint32_t m_scheduleTail[19] = {};
};

class cCfg : public cPolicySettings {
  VX_RECORD(cCfg, 0x160A00, cPolicySettings, 288)
  cCfg() = default;
  // Copying stays memberwise, so a new field is carried along without changes here; the definition
  // of clear() has to be checked by hand.
  cCfg(const cCfg&) = default;
  cCfg& operator=(const cCfg&) = default;
  ~cCfg() override { cCfg::clear(); }
  void clear() override;
  uint32_t m_cfgFlags = 0, m_cfgValue2 = 0, m_cfgValue3 = 0, m_cfgValue4 = 0, m_cfgValue5 = 0;
  cSerObj m_cfgRecord;
  cTaskSchedule m_schedule;
  cTaskRunAs m_runAs;
  cTaskSleepingMode m_sleepingMode;
  cWnUnsupportedFields m_unsupportedFields;
};

class cProfileBase : public cSerializable {
  VX_RECORD(cProfileBase, 0x160C00, cSerializable, 76)
  cProfileBase() = default;
  cProfileBase(const cProfileBase&) = default;
  cProfileBase& operator=(const cProfileBase&) = default;
  // The qualified call names this class's own version, the one a virtual call would reach here
  // anyway, since the derived parts are already destroyed.
  ~cProfileBase() override { cProfileBase::clear(); }
  void clear() override;
  uint32_t m_profileValue1 = 0;
  cStringObj m_profileText1, m_profileText2, m_profileText3;
  uint32_t m_profileValue2 = 0, m_profileValue3 = 0, m_profileValue4 = 0, m_profileValue5 = 0, m_profileValue6 = 0,
           m_profileValue7 = 0, m_profileValue8 = 0;
};

class cProfile : public cProfileBase {
  VX_RECORD(cProfile, 0x160D00, cProfileBase, 412)
  cProfile() = default;
  cProfile(const cProfile&) = default;
  cProfile& operator=(const cProfile&) = default;
  ~cProfile() override { cProfile::clear(); }
  void clear() override;
  virtual bool isSettingsDirty() const { return false; }
  uint32_t m_profileFlags = 0;
  cCfg m_cfg;
  cSerObj m_profileRecord;
  cStringObj m_profileText4;
  uint32_t m_profileValue9 = 0, m_profileValue10 = 0, m_profileValue11 = 0, m_profileValue12 = 0, m_profileValue13 = 0,
           m_profileValue14 = 0, m_profileValue15 = 0;
};

// Declared ahead because the type is recursive: a cProfileEx contains a list of cProfileEx. The
// vector stores only pointers, so the incomplete type is enough.
class cProfileEx;

// Owned child profiles: pointers to kernel-made records, moved as plain
// words when the buffer is replaced.
class cProfileExVector {
 public:
  cProfileEx** data = nullptr;
  // Both sizes are in bytes, not elements; count() and capacity() divide by the pointer size. With
  // 8-byte pointers, used = 24 means three children.
  uint32_t used = 0;       // bytes
  uint32_t allocated = 0;  // bytes

  cProfileExVector() = default;
  // The member initializers have already set an empty vector when assign runs. A constructor
  // cannot return the result code, so it goes to NoteCopyFailure; call assign directly where the
  // result matters.
  cProfileExVector(const cProfileExVector& src) { vxrec::NoteCopyFailure(assign(src)); }
  cProfileExVector& operator=(const cProfileExVector& src) {
    // The test keeps self-assignment from reaching assign with the same vector as source and
    // target.
    if (this != &src) vxrec::NoteCopyFailure(assign(src));
    return *this;
  }
  ~cProfileExVector() { clear(); }

  uint32_t count() const { return used / sizeof(void*); }
  uint32_t capacity() const { return allocated / sizeof(void*); }
  vx::rc_t alloc(uint32_t n);
  vx::rc_t assign(const cProfileExVector& src);
  cProfileExVector& clear();
};

class cProfileExList : public cSerializable {
  VX_RECORD(cProfileExList, 0x161000, cSerializable, 20)
  void clear() override { m_list.clear(); }
  cProfileExVector m_list;
};

class cProfileEx : public cProfile {
  VX_RECORD(cProfileEx, 0x160E00, cProfile, 444)
  cProfileEx() = default;
  // m_children is left out of the initializer list, so it starts empty and CopyChildren fills it
  // from the source. This constructor is written by hand: a member added to the class must be
  // added here as well, or copies will hold its default value.
  cProfileEx(const cProfileEx& src) : cProfile(src), m_reports(src.m_reports) { CopyChildren(src); }
  cProfileEx& operator=(const cProfileEx& src);
  // Destruction runs clear() once per level: this class's, then cProfile's, then cProfileBase's.
  // If a derived clear() also calls its base's, the base version runs again on an emptied record,
  // so each must tolerate repetition.
  ~cProfileEx() override { cProfileEx::clear(); }
  void clear() override;
  virtual bool isSomeSettingsDirty() const;
  cProfileExList m_children;
  cVector<cTaskReportDsc> m_reports;

 private:
  void CopyChildren(const cProfileEx& src);
};
