/*
 * Resets, compares and copies profile records, which form a tree through a vector of child
 * pointers. The vector owns the records it points to, allows null slots, and keeps its sizes in
 * bytes while its methods take and return element counts. Copying a profile copies its children as
 * new records, so the two trees share none. Growth failures met while copying children are noted
 * for the thread, since assignment has no result to return.
 */
#include "avs_qxava/profile_records.h"

#include <cstring>

void cTaskReportDsc::clear() {
  m_reportText1.clean(0, vxrec::kWhole);
  m_reportText2.clean(0, vxrec::kWhole);
  m_reportValue = 0xFFFFFFFF;
  m_reportIds.clear();
}

// m_cfgFlags is not reset here; CopyChildren reads it when it passes flags on to children.
void cCfg::clear() {
  m_cfgValue2 = 0;
  m_cfgValue3 = 0;
  m_cfgRecord.reset();
}

void cProfileBase::clear() {
  m_profileText1.clean(0, vxrec::kWhole);
  m_profileText2.clean(0, vxrec::kWhole);
  m_profileText3.clean(0, vxrec::kWhole);
  m_profileValue7 = 0;
}

void cProfile::clear() {
  // Each level clears its base first and then only its own fields, so a new field belongs in the
  // clear of the class that declares it.
  cProfileBase::clear();
  m_profileValue4 = 0;
  m_profileValue5 = 0;
  m_cfg.clear();
  m_profileRecord.reset();
  m_profileValue9 = 0;
  m_profileValue10 = 0;
  // This value goes back to 1, unlike its neighbours, which go back to 0.
  m_profileValue11 = 1;
  m_profileValue13 = 0;
  m_profileValue14 = 0;
  m_profileValue15 = 0;
}

void cProfileEx::clear() {
  cProfile::clear();
  m_children.m_list.clear();
  m_reports.clear();
}

// Looks at this record and its direct children only. It asks the children isSettingsDirty, so
// changes further down the tree are not reported.
bool cProfileEx::isSomeSettingsDirty() const {
  if (isSettingsDirty()) return true;
  const cProfileExVector& v = m_children.m_list;
  for (uint32_t i = 0; i < v.count(); ++i)
    if (v.data[i] && v.data[i]->isSettingsDirty()) return true;
  return false;
}

// ------------------------------------------------------------ child vector
vx::rc_t cProfileExVector::alloc(uint32_t n) {
  // n counts pointers, and the vector never shrinks here.
  if (n <= capacity()) return vx::RC_OK;
  // Keeps the byte size within 32 bits; with 8-byte pointers the largest n is 268435455.
  if (n > 0x7FFFFFFFu / sizeof(void*)) return vx::RC_NO_MEMORY;
  void* fresh = nullptr;
  vx::rc_t r = vxrec::RootAlloc(&fresh, static_cast<uint32_t>(n * sizeof(void*)));
  if (vx::failed(r) || !fresh) return vx::failed(r) ? r : vx::RC_NO_MEMORY;
  // The old block is freed only after its pointers are copied, and a failed allocation above
  // leaves the list untouched. Slots beyond used are not initialised.
  if (data && used) std::memcpy(fresh, data, used);
  if (data) vxrec::RootFree(data);
  data = static_cast<cProfileEx**>(fresh);
  allocated = static_cast<uint32_t>(n * sizeof(void*));
  return vx::RC_OK;
}

namespace {
cProfileEx* MakeProfile() {
  cSerializable* made = nullptr;
  if (vx::failed(vxrec::CreateRecord(cProfileEx::kId, &made)) || !made) return nullptr;
  // CreateRecord returns only the base type, so the id is checked before the downcast.
  if (!made->isBasedOn(cProfileEx::kId)) {
    vxrec::DestroyRecord(made);
    return nullptr;
  }
  return static_cast<cProfileEx*>(made);
}
}  // namespace

// Reuses the child records already here. With three own children and two in the source, slots 0
// and 1 are assigned in place, the third record is destroyed, and used ends at two pointers.
vx::rc_t cProfileExVector::assign(const cProfileExVector& src) {
  uint32_t sc = src.count();
  vx::rc_t r = alloc(sc);
  if (vx::failed(r)) return r;
  uint32_t c = count();
  for (uint32_t i = 0; i < sc; ++i) {
    // Slots past the old count hold whatever the allocation left there and must be nulled before
    // they are tested.
    if (i >= c) data[i] = nullptr;
    cProfileEx* s = src.data[i];
    if (!s) {
      if (data[i]) vxrec::DestroyRecord(data[i]);
      data[i] = nullptr;
    } else if (s->isBasedOn(cProfileEx::kId)) {
      if (!data[i]) data[i] = MakeProfile();
      if (data[i]) data[i]->assign(*s, false, false);
    }
  }
  for (uint32_t i = sc; i < c; ++i) {
    if (data[i]) vxrec::DestroyRecord(data[i]);
    data[i] = nullptr;
  }
  used = static_cast<uint32_t>(sc * sizeof(void*));
  return vx::RC_OK;
}

cProfileExVector& cProfileExVector::clear() {
  for (uint32_t i = 0; i < count(); ++i) {
    if (data[i]) vxrec::DestroyRecord(data[i]);
    data[i] = nullptr;
  }
  if (data) vxrec::RootFree(data);
  data = nullptr;
  used = 0;
  allocated = 0;
  return *this;
}

// ---------------------------------------------------------- child profiles
cProfileEx& cProfileEx::operator=(const cProfileEx& src) {
  // CopyChildren empties the list before reading the source, so assigning a profile to itself
  // would lose its children.
  if (this == &src) return *this;
  cProfile::operator=(src);
  m_reports = src.m_reports;
  CopyChildren(src);
  return *this;
}

void cProfileEx::CopyChildren(const cProfileEx& src) {
  cProfileExVector& list = m_children.m_list;
  list.clear();
  // The flags come from this record, not from src, so they reflect what the assignment above has
  // left here.
  const uint32_t flags = m_profileFlags | m_cfg.m_cfgFlags;
  const cProfileExVector& from = src.m_children.m_list;
  for (uint32_t i = 0; i < from.count(); ++i) {
    uint32_t n = list.count();
    if (n == list.capacity()) {
      // Starting from an empty list, the capacity goes 0, 2, 6, 14.
      vx::rc_t r = list.alloc(n * 2 + 2);
      if (vx::failed(r)) {  // cannot grow: the copy ends here
        vxrec::NoteCopyFailure(r);
        return;
      }
    }
    // Nulled before used counts it, so a list that ends early holds no wild pointer for clear to
    // destroy.
    list.data[n] = nullptr;
    list.used += sizeof(void*);
    cProfileEx*& child = list.data[n];
    // With a usable id the child is made before the source slot is looked at, so a null source
    // slot yields a fresh child, not a null one.
    if (getIID() != 0xFFFFFFFF) child = MakeProfile();
    if (child) {
      // The child's own flags keep only bits 0x300, while its configuration gets them all: 0x305
      // is passed on as 0x300 and 0x305.
      child->m_profileFlags = flags & 0x300;
      child->m_cfg.m_cfgFlags = flags;
    }
    const cProfileEx* s = from.data[i];
    if (s && s->isBasedOn(cProfileEx::kId)) {
      if (!child) child = MakeProfile();
      if (child) child->assign(*s, false, false);
    }
  }
}
