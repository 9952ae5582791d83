/*
 * Describes each record type to the kernel by id, size, base type and a set of in-place functions,
 * and registers these descriptions with the root object. The functions are generated per type by a
 * template, so the kernel can build, destroy and assign records knowing only their address. The
 * descriptors are constants with static lifetime, because only their addresses are handed over.
 * cSerializable::clearEx relies on the same construct and destroy functions when it resets a
 * record.
 */
#include "avs_qxava/record_descriptors.h"

#include <new>

#include "avs_qxava/profile_records.h"
#include "framework/records.h"

namespace vxrec {

namespace {

// In-place operations of one record type.  The kernel hands records around as
// the address of their cSerializable part, which for every type here is the
// start of the object; Construct checks it, so a type for which it is not
// can never be made.
template <class T>
struct Ops {
  // memory must be at least the size given in the descriptor and aligned for T. The second
  // argument is not used.
  static vx::rc_t Construct(void* memory, uint32_t) {
    T* made = nullptr;
    try {
      made = new (memory) T();
    } catch (...) {
      // Exceptions end here, because the caller reaches this through a plain function pointer and
      // expects a result code. Whatever was thrown is reported as RC_NO_MEMORY.
      return vx::RC_NO_MEMORY;
    }
    // The addresses differ when cSerializable is not the first base of T. Destroy and Assign cast
    // the raw address straight to cSerializable, so such a type would be used at the wrong place.
    if (static_cast<void*>(static_cast<cSerializable*>(made)) != memory) {
      // The object is complete at this point and must be destroyed before the memory is handed
      // back as unused.
      made->~T();
      return vx::RC_FAILURE;
    }
    return vx::RC_OK;
  }
  // Ends the object but does not release its memory, which stays with the caller; clearEx builds a
  // new object in the same place.
  static vx::rc_t Destroy(void* record) {
    static_cast<cSerializable*>(record)->~cSerializable();  // the complete record, whatever its type
    return vx::RC_OK;
  }
  // Both addresses must be those of live records. A type that does not override assign answers
  // RC_RECORD_MISMATCH.
  static vx::rc_t Assign(void* record, const void* source) {
    return static_cast<cSerializable*>(record)->assign(*static_cast<const cSerializable*>(source), false, false);
  }
};

// The id and size are taken from T itself, so they follow changes to the type. The base is passed
// by hand and is not compared with the C++ inheritance, so the two must be kept in step.
template <class T>
constexpr vx::SerDescriptor Describe(const vx::SerDescriptor* base) {
  return vx::SerDescriptor{T::kId,         static_cast<uint32_t>(sizeof(T)), base, &Ops<T>::Construct, &Ops<T>::Destroy,
                           &Ops<T>::Assign};
}

// Bases first, so each descriptor can name its base's.
const vx::SerDescriptor kPolicySettings = Describe<cPolicySettings>(nullptr);
const vx::SerDescriptor kTaskSettings = Describe<cTaskSettings>(&kPolicySettings);
const vx::SerDescriptor kScanSettings = Describe<cScanSettings>(&kTaskSettings);
// The base pointers form a chain that can be walked up: from here to kScanSettings, then
// kTaskSettings, then kPolicySettings, whose base is null.
const vx::SerDescriptor kProtectionSettings = Describe<cProtectionSettings>(&kScanSettings);
const vx::SerDescriptor kAVSSettings = Describe<cAVSSettings>(&kTaskSettings);
const vx::SerDescriptor kObjectPathMask = Describe<cObjectPathMask>(nullptr);
const vx::SerDescriptor kEnabledStrItem = Describe<cEnabledStrItem>(nullptr);
const vx::SerDescriptor kAvsBaseSetting = Describe<cAvsBaseSetting>(nullptr);
const vx::SerDescriptor kDetectExclude = Describe<cDetectExclude>(nullptr);
const vx::SerDescriptor kAVSUpdateInfo = Describe<cAVSUpdateInfo>(nullptr);
const vx::SerDescriptor kScanProcessInfo = Describe<cScanProcessInfo>(nullptr);
const vx::SerDescriptor kTaskHeader = Describe<cTaskHeader>(nullptr);
const vx::SerDescriptor kObjectInfo = Describe<cObjectInfo>(&kTaskHeader);
const vx::SerDescriptor kDetectObjectInfo = Describe<cDetectObjectInfo>(&kObjectInfo);
const vx::SerDescriptor kAskObjectDisinfect = Describe<cAskObjectDisinfect>(&kDetectObjectInfo);
const vx::SerDescriptor kAskQBAction = Describe<cAskQBAction>(&kDetectObjectInfo);
const vx::SerDescriptor kTaskStatistics = Describe<cTaskStatistics>(nullptr);
const vx::SerDescriptor kAVSPerformance = Describe<cAVSPerformance>(&kTaskStatistics);
const vx::SerDescriptor kAVSStatistics = Describe<cAVSStatistics>(&kAVSPerformance);
const vx::SerDescriptor kTaskSleepingAppItem = Describe<cTaskSleepingAppItem>(&kEnabledStrItem);
const vx::SerDescriptor kWnUnsupportedField = Describe<cWnUnsupportedField>(nullptr);
const vx::SerDescriptor kWnUnsupportedFields = Describe<cWnUnsupportedFields>(nullptr);
const vx::SerDescriptor kTaskRunAs = Describe<cTaskRunAs>(nullptr);
const vx::SerDescriptor kTaskReportDsc = Describe<cTaskReportDsc>(nullptr);
const vx::SerDescriptor kTaskSleepingMode = Describe<cTaskSleepingMode>(&kPolicySettings);
const vx::SerDescriptor kTaskSchedule = Describe<cTaskSchedule>(nullptr);
const vx::SerDescriptor kCfg = Describe<cCfg>(&kPolicySettings);
const vx::SerDescriptor kProfileBase = Describe<cProfileBase>(nullptr);
const vx::SerDescriptor kProfile = Describe<cProfile>(&kProfileBase);
const vx::SerDescriptor kProfileExList = Describe<cProfileExList>(nullptr);
const vx::SerDescriptor kProfileEx = Describe<cProfileEx>(&kProfile);

// A descriptor must be listed here to be found or registered; defining it above is not enough.
// Bases stand before the types derived from them, so registration offers a base first, and a new
// entry should keep that order.
const vx::SerDescriptor* const kAll[] = {
    &kPolicySettings,
    &kTaskSettings,
    &kScanSettings,
    &kProtectionSettings,
    &kAVSSettings,
    &kObjectPathMask,
    &kEnabledStrItem,
    &kAvsBaseSetting,
    &kDetectExclude,
    &kAVSUpdateInfo,
    &kScanProcessInfo,
    &kTaskHeader,
    &kObjectInfo,
    &kDetectObjectInfo,
    &kAskObjectDisinfect,
    &kAskQBAction,
    &kTaskStatistics,
    &kAVSPerformance,
    &kAVSStatistics,
    &kTaskSleepingAppItem,
    &kWnUnsupportedField,
    &kWnUnsupportedFields,
    &kTaskRunAs,
    &kTaskReportDsc,
    &kTaskSleepingMode,
    &kTaskSchedule,
    &kCfg,
    &kProfileBase,
    &kProfile,
    &kProfileExList,
    &kProfileEx,
};

}  // namespace

// Returns null for an unknown id. The first match wins, so ids have to be unique within the table.
const vx::SerDescriptor* FindDescriptor(uint32_t id) {
  for (const vx::SerDescriptor* d : kAll)
    if (d->id == id) return d;
  return nullptr;
}

// Tries the whole table even after a failure and returns the first one. If the second call fails,
// the third is refused and the fourth fails differently, the result is that of the second, and the
// remaining types are still offered.
vx::rc_t RegisterDescriptors(vx::hOBJ root) {
  if (!root) return vx::RC_NOT_READY;
  auto reg =
      vx::detail::root_method<vx::RegisterSerializableDescriptorFn>(root, vx::ROOT_REGISTER_SERIALIZABLE_DESCRIPTOR);
  vx::rc_t first = vx::RC_OK;
  for (const vx::SerDescriptor* d : kAll) {
    vx::rc_t r = reg(root, d);
    // A refused id does not count as a failure, so refusals alone still give RC_OK.
    if (r == vx::RC_REFUSED) continue;  // known by another descriptor
    if (vx::failed(r) && !vx::failed(first)) first = r;
  }
  return first;
}

}  // namespace vxrec
