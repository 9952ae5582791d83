// The framework's serializable records that pass between the engine binding,
// the kernel and the scanning engine.  In memory every record is a C++ object
// with named fields; Image() writes the fixed 32-bit layout of a record field
// by field (see avs_qxava/record_image.h).
#pragma once

#include <cstdint>
#include <type_traits>

#include "framework/containers.h"

// Defines the serializable records for settings, scanned objects and statistics, and the generic
// code that copies between them. VX_RECORD gives each record class its id, its size and its
// overrides, so a call of assign or copy through cSerializable reaches the vxrec templates for the
// concrete type. These test the record's own type first and then follow the Base aliases upward
// until isBasedOn of the other record matches, and only the fields down to that type are assigned.
// The sizes belong to the 32-bit layout and are not sizeof of the C++ objects, so a changed field
// list needs a changed size.
struct tag_cSerDescriptor;

// --------------------------------------------------------------- the base
class cSerializable {
 public:
  static constexpr uint32_t kId = vx::ser::SERIALIZABLE;
  static constexpr uint32_t kSize = 8;

  cSerializable() = default;
  // A new copy starts with a header word of 1, whatever src holds. The copy constructors of the
  // derived records run this for their root part.
  cSerializable(const cSerializable&) : m_headerWord(1) {}
  // The empty body protects the header word in the memberwise assignment of every derived record:
  // a target with m_headerWord 5 that is assigned from a record with 1 still holds 5, while its
  // other fields change.
  cSerializable& operator=(const cSerializable&) { return *this; }  // the header is never copied
  virtual ~cSerializable() = default;

  virtual uint32_t getIID() const { return kId; }
  // The end of the id chain. The overrides from VX_RECORD compare their own id and then ask Base,
  // so a cScanSettings answers true for SCAN_SETTINGS, TASK_SETTINGS, POLICY_SETTINGS and
  // SERIALIZABLE.
  virtual bool isBasedOn(uint32_t id) const { return id == kId; }
  // Copies into this record from src.  The third flag: check only / add up
  // (only the statistics record has fields that add up).
  virtual vx::rc_t assign(const cSerializable& src, bool strict, bool checkOnly);
  // The mirror of assign: this record is the source, and the type of dst decides how much is
  // written. It has no third flag, so statistics are replaced here and not added up.
  virtual vx::rc_t copy(cSerializable& dst, bool strict) const;
  virtual uint32_t sizeOfStr() const { return kSize; }
  virtual vx::rc_t validate() { return vx::RC_OK; }
  virtual void clear() {}
  virtual vx::rc_t clearEx();
  virtual void finalizeStreamDeser(long, unsigned int, const tag_cSerDescriptor*) {}
  virtual void finalizeRegDeser(long, unsigned int, const tag_cSerDescriptor*) {}

  uint32_t m_headerWord = 1;
};

namespace vxrec {
// The walk of assign and copy: the record's own type first, then its bases
// nearest first; a base matches when the other record is based on its id.
template <class R, class Self>
vx::rc_t AssignBases(Self& self, const cSerializable& src, bool checkOnly) {
  // Two records that share only the root have no fields in common, so reaching it is a mismatch: a
  // cEnabledStrItem assigned from a cObjectPathMask ends here. The test has to be made at compile
  // time because cSerializable has no Base to go on with.
  if constexpr (std::is_same_v<R, cSerializable>) {
    return vx::RC_RECORD_MISMATCH;
  } else {
    // For a cScanSettings assigned from a cAVSSettings, the first R is cTaskSettings; the source
    // is based on it, so the task and policy fields are taken and the scan options keep their
    // values.
    if (src.isBasedOn(R::kId)) {
      // Casting both sides to R selects R's own assignment, which leaves the fields that Self adds
      // untouched. The downcast of src is unchecked and valid only because isBasedOn matched, so
      // two classes must not share an id.
      if (!checkOnly) static_cast<R&>(self) = static_cast<const R&>(src);
      return vx::RC_OK;
    }
    return AssignBases<typename R::Base>(self, src, checkOnly);
  }
}
template <class R>
vx::rc_t AssignMatch(R& self, const cSerializable& src, bool strict, bool checkOnly);
template <class R>
vx::rc_t AssignWalk(R& self, const cSerializable& src, bool strict, bool checkOnly) {
  // Assignment operators return no rc_t, so the scope has to be open before the match runs. Its
  // result is asked only after a successful match; by then the fields have been assigned, so a
  // failure from it does not mean that the target is unchanged.
  CopyFailureScope failures;
  vx::rc_t r = AssignMatch(self, src, strict, checkOnly);
  if (vx::failed(r)) return r;
  return failures.result();
}
template <class R>
vx::rc_t AssignMatch(R& self, const cSerializable& src, bool strict, bool checkOnly) {
  // True also for a source derived from R, whose additional fields are then left out. Strict
  // therefore does not demand equal types: a cTaskSettings takes a cAVSSettings even with strict
  // set.
  if (src.isBasedOn(R::kId)) {
    // Chosen at compile time by whether R has an accumulate method; among these records
    // cAVSStatistics has one.
    if constexpr (requires(R & r, const R& s) { r.accumulate(s); }) {
      // Here the third flag changes the target instead of only checking. It does so only on a
      // match of the full type: a cAVSPerformance source goes through AssignBases, where the same
      // flag leaves all fields alone.
      if (checkOnly) self.accumulate(static_cast<const R&>(src));
      else self = static_cast<const R&>(src);
    } else {
      if (!checkOnly) self = static_cast<const R&>(src);
    }
    return vx::RC_OK;
  }
  // Strict refuses before a base is tried, so the caller never gets a partly filled record
  // reported as success.
  if (strict) return vx::RC_STRICT_MISMATCH;
  return AssignBases<typename R::Base>(self, src, checkOnly);
}
template <class R, class Self>
vx::rc_t CopyBases(const Self& self, cSerializable& dst) {
  if constexpr (std::is_same_v<R, cSerializable>) {
    return vx::RC_RECORD_MISMATCH;
  } else {
    // The test is on dst, not on the source: a cScanSettings copied to a cAVSSettings meets at
    // cTaskSettings, and the fields that cAVSSettings adds stay as they were.
    if (dst.isBasedOn(R::kId)) {
      static_cast<R&>(dst) = static_cast<const R&>(self);
      return vx::RC_OK;
    }
    return CopyBases<typename R::Base>(self, dst);
  }
}
template <class R>
vx::rc_t CopyMatch(const R& self, cSerializable& dst, bool strict);
template <class R>
vx::rc_t CopyWalk(const R& self, cSerializable& dst, bool strict) {
  CopyFailureScope failures;
  vx::rc_t r = CopyMatch(self, dst, strict);
  if (vx::failed(r)) return r;
  return failures.result();
}
template <class R>
vx::rc_t CopyMatch(const R& self, cSerializable& dst, bool strict) {
  // A dst derived from R matches too, with strict or without; only its R part is overwritten.
  if (dst.isBasedOn(R::kId)) {
    static_cast<R&>(dst) = self;
    return vx::RC_OK;
  }
  if (strict) return vx::RC_STRICT_MISMATCH;
  return CopyBases<typename R::Base>(self, dst);
}
}  // namespace vxrec

// Declares the generated operations of a record type.
#define VX_RECORD(Type, Id, BaseType, Size)                                                                           \
 public:                                                                                                              \
  static constexpr uint32_t kId = Id;                                                                                 \
  static constexpr uint32_t kSize = Size;                                                                             \
  using Base = BaseType;                                                                                              \
  uint32_t getIID() const override { return kId; }                                                                    \
  bool isBasedOn(uint32_t id) const override { return id == kId || Base::isBasedOn(id); }                             \
  vx::rc_t assign(const cSerializable& src, bool strict, bool checkOnly) override {                                   \
    return vxrec::AssignWalk<Type>(*this, src, strict, checkOnly);                                                    \
  }                                                                                                                   \
  vx::rc_t copy(cSerializable& dst, bool strict) const override { return vxrec::CopyWalk<Type>(*this, dst, strict); } \
  uint32_t sizeOfStr() const override { return kSize; }

// ------------------------------------------------------------ policy family
class cPolicySettings : public cSerializable {
  // The size includes the base: 8 bytes of cSerializable and eight 4-byte words make 40. The macro
  // opens with "public:", so the fields declared after it are public.
  VX_RECORD(cPolicySettings, vx::ser::POLICY_SETTINGS, cSerializable, 40)
  uint32_t m_policyField[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

class cTaskSettings : public cPolicySettings {
  VX_RECORD(cTaskSettings, vx::ser::TASK_SETTINGS, cPolicySettings, 48)
  cSerObj m_taskRecord;
  uint32_t m_taskField = 1;
};

// Plain second base of cScanSettings (no id, no operations).
struct cScanSettingsBase {
  uint32_t m_scanOption1 = 1, m_scanOption2 = 1, m_scanOption3 = 1, m_scanOption4 = 1, m_scanOption5 = 1,
           m_scanOption6 = 1, m_scanOption7 = 1, m_scanOption8 = 1, m_scanOption9 = 0;
};

class cScanSettings : public cTaskSettings, public cScanSettingsBase {
  // cScanSettingsBase is not on the Base chain, so the walk never matches on it; its options
  // travel only with a whole cScanSettings. They do count in the size: 48 + 9 * 4 = 84.
  VX_RECORD(cScanSettings, vx::ser::SCAN_SETTINGS, cTaskSettings, 84)
};

class cObjectPathMask : public cSerializable {
  VX_RECORD(cObjectPathMask, vx::ser::OBJECT_PATH_MASK, cSerializable, 24)
  cStringObj m_pathMask;
  uint32_t m_maskFlags = 0;
};

class cEnabledStrItem : public cSerializable {
  VX_RECORD(cEnabledStrItem, vx::ser::ENABLED_STR_ITEM, cSerializable, 24)
  uint32_t m_enabled = 0;
  cStringObj m_text;
};

class cProtectionSettings : public cScanSettings {
  // The same size as cAVSSettings, 276, so a size does not tell record types apart; the id does.
  VX_RECORD(cProtectionSettings, vx::ser::PROTECTION_SETTINGS, cScanSettings, 276)
  uint32_t m_protectionOption1 = 4, m_protectionOption2 = 15, m_protectionOption3 = 0xFFFF, m_protectionOption4 = 1,
           m_protectionOption5 = 1, m_protectionOption6 = 0, m_protectionOption7 = 1, m_protectionOption8 = 0,
           m_protectionOption9 = 1, m_protectionOption10 = 1, m_protectionOption11 = 0, m_protectionOption12 = 0,
           m_protectionOption13 = 1, m_protectionOption14 = 0, m_protectionOption15 = 1, m_protectionOption16 = 0,
           m_protectionOption17 = 100, m_protectionOption18 = 0, m_protectionOption19 = 1, m_protectionOption20 = 0;
  cVector<cObjectPathMask> m_pathMaskList1;
  uint32_t m_protectionOption21 = 0;
  cVector<cObjectPathMask> m_pathMaskList2;
  uint32_t m_protectionOption22 = 0;
  cVector<cEnabledStrItem> m_enabledItemList;
  uint32_t m_protectionOption23 = 0, m_protectionOption24 = 0, m_protectionOption25 = 1;
  cSerObjOf<vx::ser::PROTECTION_RECORD> m_protectionRecord;
  uint32_t m_protectionOption26 = 0xFFFFFFFF;
  uint32_t m_heuristicPrimaryOn = 0, m_heuristicPrimaryLevel = 0, m_heuristicMask = 0, m_heuristicSecondaryOn = 0,
           m_heuristicSecondaryLevel = 0, m_protectionOption27 = 0, m_maxNestingLevel = 0, m_protectionOption28 = 0,
           m_protectionOption29 = 0;
  cStringObj m_protectionText;
};

// ---------------------------------------------------------- engine settings
class cAvsBaseSetting : public cSerializable {
  VX_RECORD(cAvsBaseSetting, vx::ser::AVS_BASE_SETTING, cSerializable, 36)
  uint32_t m_settingValue = 0;
  cStringObj m_settingName;
  cStringObj m_settingData;
};

class cDetectExclude : public cSerializable {
  // An embedded record counts with its own 8-byte head: 8 + 2 * 4 + 12 + 24 + 12 + 24 + 12 = 100,
  // with 12 for each string object and for the vector.
  VX_RECORD(cDetectExclude, vx::ser::DETECT_EXCLUDE, cSerializable, 100)
  uint32_t m_excludeValue1 = 0, m_excludeValue2 = 0;
  cStringObj m_excludeText1;
  cObjectPathMask m_objectMask;
  cStringObj m_excludeText2;
  cObjectPathMask m_secondMask;
  cVector<cStringObj> m_textList;
};

class cAVSSettings : public cTaskSettings {
  VX_RECORD(cAVSSettings, vx::ser::AVS_SETTINGS, cTaskSettings, 276)
  cAVSSettings();
  cAVSSettings(const cAVSSettings&) = default;
  // Memberwise, as assign and copy expect; the root part still goes through cSerializable's
  // operator, so the header word stays.
  cAVSSettings& operator=(const cAVSSettings&) = default;
  cStringObj m_basesFolder, m_tempFolder1, m_tempFolder2, m_tempFolder3, m_avsText5, m_avsText6, m_basesName,
      m_avsText8, m_avsText9;
  uint32_t m_avsOption1 = 1, m_avsOption2 = 0, m_avsOption3 = 1, m_avsOption4 = 1, m_avsOption5 = 1, m_avsOption6 = 1,
           m_avsOption7 = 0, m_avsOption8 = 1, m_avsOption9 = 0, m_avsOption10 = 15, m_avsOption11 = 0xFFFFFFFF,
           m_avsOption12 = 0xFFFFFFFF, m_avsOption13 = 0xFFFFFFFF, m_avsOption14 = 0xFFFFFFFF,
           m_avsOption15 = 0xFFFFFFFF, m_avsOption16 = 0xFFFFFFFF, m_avsOption17 = 15, m_avsOption18 = 0,
           m_avsOption19 = 0, m_avsOption20 = 0;
  cVector<cDetectExclude> m_excludeList;
  cVector<cAvsBaseSetting> m_baseSettingList;
  uint32_t m_avsOption21 = 1, m_avsOption22 = 1, m_avsOption23 = 0, m_avsOption24 = 0;
};

class cAVSUpdateInfo : public cSerializable {
  VX_RECORD(cAVSUpdateInfo, vx::ser::AVS_UPDATE_INFO, cSerializable, 36)
  uint32_t m_updateType = 0;
  cStringObj m_updateText;
  cVector<cStringObj> m_updateList;
};

// ------------------------------------------------------- per-object records
class cScanProcessInfo : public cSerializable {
  VX_RECORD(cScanProcessInfo, vx::ser::SCAN_PROCESS_INFO, cSerializable, 72)
  uint32_t m_processStatus = 0;
  // Elements 0, 1, 3 and 5 start as all ones and the others as zero, so filling the array with
  // zeros does not restore the defaults.
  uint32_t m_processValue[15] = {0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0, 0, 0, 0};
};

class cTaskHeader : public cSerializable {
  VX_RECORD(cTaskHeader, vx::ser::TASK_HEADER, cSerializable, 52)
  uint32_t m_headerValue[5] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  cStringObj m_headerText1, m_headerText2;
};

class cObjectInfo : public cTaskHeader {
  VX_RECORD(cObjectInfo, vx::ser::OBJECT_INFO, cTaskHeader, 84)
  uint32_t m_objectValue1 = 2, m_objectValue2 = 0, m_objectStatus = 1, m_objectValue4 = 0xFFFFFFFF;
  cStringObj m_objectName;
  uint32_t m_objectValue5 = 0;
};

class cDetectObjectInfo : public cObjectInfo {
  VX_RECORD(cDetectObjectInfo, vx::ser::DETECT_OBJECT_INFO, cObjectInfo, 192)
  cStringObj m_detectName;
  uint32_t m_detectType = 0, m_detectCertainty = 0, m_detectDanger = 0, m_detectValue4 = 0, m_statusReason = 0;
  cStringObj m_detectText2, m_detectText3;
  uint32_t m_detectValue[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  cStringObj m_detectText4;
};

// Action requests that the engine hands to the binding (message class
// ASK_ACTION); only the fields the binding reads are named.
template <uint32_t Id>
class cAskAction : public cDetectObjectInfo {
  // The id is the only difference between the instantiations, yet neither is based on the other. A
  // non-strict assign between the two requests therefore copies just the cDetectObjectInfo part
  // and leaves the action fields; a strict one is refused.
  VX_RECORD(cAskAction, Id, cDetectObjectInfo, 0x128)
  uint32_t m_askValue[20] = {};
  uint32_t m_defaultAction = 0;  // byte 0x114 of the layout
  uint32_t m_askValue2 = 0;
  uint32_t m_actionAll = 0;     // 0x11c
  uint32_t m_actionsMask = 0;   // 0x120: the actions the engine offers
  uint32_t m_resultAction = 0;  // 0x124: the answer
};
using cAskObjectDisinfect = cAskAction<vx::ser::ASK_DISINFECT_REQUEST>;
using cAskQBAction = cAskAction<vx::ser::ASK_QB_ACTION_REQUEST>;

// ------------------------------------------------------------- statistics
class cTaskStatistics : public cSerializable {
  VX_RECORD(cTaskStatistics, vx::ser::TASK_STATISTICS, cSerializable, 24)
  uint32_t m_taskStat[4] = {0, 0, 0xFFFFFFFF, 0xFFFFFFFF};
};

class cAVSPerformance : public cTaskStatistics {
  VX_RECORD(cAVSPerformance, vx::ser::AVS_PERFORMANCE, cTaskStatistics, 40)
  uint32_t m_performance[4] = {0, 2, 0, 0};
};

// Bytes 48..55 of the record: the bases' release time (seconds since 1970,
// a Moscow wall-clock time); byte 56 the record count, byte 72 the virus
// count.  The last eight words add up under assign with the third flag.
class cAVSStatistics : public cAVSPerformance {
  // The base takes 40 bytes, so m_stat[i] lies at byte 40 + 4 * i: element 2 at 48, element 5 at
  // 60, and the end at 40 + 13 * 4 = 92.
  VX_RECORD(cAVSStatistics, vx::ser::AVS_STATISTICS, cAVSPerformance, 92)
  uint32_t m_stat[13] = {0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The summing words (bytes 60..91 of the layout), modulo 2^32.
  void accumulate(const cAVSStatistics& s) {
    // The virus count, element 8, is in this range and adds up. The record count, element 4, the
    // release time and the inherited words keep the target's values.
    for (int i = 5; i < 13; ++i) m_stat[i] += s.m_stat[i];
  }
  // Named views of the words the binding reads.
  uint64_t basesDate() const { return uint64_t(m_stat[2]) | (uint64_t(m_stat[3]) << 32); }
  void setBasesDate(uint64_t v) {
    // The low half goes first, as basesDate reads it: 0x100000002 is stored as 2 in element 2 and
    // 1 in element 3. Until a date is set both hold 0xFFFFFFFF, and basesDate gives the largest
    // 64-bit value.
    m_stat[2] = static_cast<uint32_t>(v);
    m_stat[3] = static_cast<uint32_t>(v >> 32);
  }
  uint32_t& recordCount() { return m_stat[4]; }
  uint32_t& virusCount() { return m_stat[8]; }
  uint32_t recordCount() const { return m_stat[4]; }
  uint32_t virusCount() const { return m_stat[8]; }
};

// The engine's per-object message context: a detection record followed by
// the object's nesting level.
struct CObjectContext {
  // Held by value in a plain struct, so assigning to this record through its own operations leaves
  // nestingLevel as it was.
  cDetectObjectInfo info;
  uint32_t nestingLevel = 0;
};
