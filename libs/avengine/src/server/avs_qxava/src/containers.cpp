/*
 * Supplies the memory, string and record services that the record types build on, nearly all of
 * them reached through g_root. While g_root is null, the calls that return a result give
 * RC_NOT_READY, and the calls that free or destroy do nothing. Copying a string cannot return a
 * result, so its failure is noted per thread for a caller to collect afterwards. cMemChunk stands
 * apart, since it takes its memory from its own owner object instead of g_root.
 */
#include "framework/containers.h"

#include <climits>
#include <cwchar>

#include "avs_qxava/string_functions.h"
#include "framework/records.h"

extern "C" {
vx::hOBJ g_root = nullptr;
}

const wchar_t cStringObj::g_empty[1] = {0};

namespace vxrec {

namespace {
// Holds one result per thread, so copies running on different threads do not see each other's
// failures.
thread_local vx::rc_t g_copyFailure = vx::RC_OK;
}

// The first failure stays until it is taken. If one copy runs out of memory and a later one fails
// for another reason, the out-of-memory result is the one reported.
void NoteCopyFailure(vx::rc_t result) {
  if (vx::failed(result) && !vx::failed(g_copyFailure)) g_copyFailure = result;
}

// Taking the result also resets it. A caller that wants to know about its own copies only must
// take once before them, to drop what earlier copies left.
vx::rc_t TakeCopyFailure() {
  vx::rc_t r = g_copyFailure;
  g_copyFailure = vx::RC_OK;
  return r;
}

vx::rc_t RootAlloc(void** out, uint32_t size) {
  *out = nullptr;
  if (!g_root) return vx::RC_NOT_READY;
  vx::rc_t r = vx::AllocMemory(g_root, out, size);
  // Success with a null block becomes RC_NO_MEMORY, so callers need to test only the result.
  if (vx::succeeded(r) && !*out) return vx::RC_NO_MEMORY;
  return r;
}

// out is nulled before the call, so it must not be the variable that holds the only copy of old,
// or that block would be lost on failure. cStringObj::reserve passes a separate local for this
// reason.
vx::rc_t RootRealloc(void** out, void* old, uint32_t size) {
  *out = nullptr;
  if (!g_root) return vx::RC_NOT_READY;
  vx::rc_t r = vx::ReallocMemory(g_root, out, old, size);
  if (vx::succeeded(r) && !*out) return vx::RC_NO_MEMORY;
  return r;
}

void RootFree(void* p) {
  if (p && g_root) vx::FreeMemory(g_root, p);
}

vx::rc_t CreateRecord(uint32_t id, cSerializable** out) {
  *out = nullptr;
  if (!g_root) return vx::RC_NOT_READY;
  void* p = nullptr;
  vx::rc_t r = vx::detail::root_method<vx::CreateSerializableFn>(g_root, vx::ROOT_CREATE_SERIALIZABLE)(g_root, id, &p);
  if (vx::succeeded(r)) *out = static_cast<cSerializable*>(p);
  return r;
}

void DestroyRecord(cSerializable* record) {
  if (!record || !g_root) return;
  vx::detail::root_method<vx::DestroySerializableFn>(g_root, vx::ROOT_DESTROY_SERIALIZABLE)(g_root, record);
}

vx::rc_t CopyRecord(cSerializable** dst, const cSerializable* src) {
  if (!g_root) return vx::RC_NOT_READY;
  // The root call gets the address of a local and may replace the record. Whatever it leaves there
  // is stored back in *dst, on failure too.
  void* p = *dst;
  vx::rc_t r = vx::detail::root_method<vx::CopySerializableFn>(g_root, vx::ROOT_COPY_SERIALIZABLE)(g_root, &p, src);
  *dst = static_cast<cSerializable*>(p);
  return r;
}

}  // namespace vxrec

// ------------------------------------------------------------ cStringObj
vx::rc_t cStringObj::reserve(uint32_t count, bool grow_by_half) {
  // count excludes the terminator. The test of data makes a string without a buffer go on to
  // allocate even for a count of 0.
  if (count <= capacity && data) return vx::RC_OK;
  if (count > vxrec::kMaxChars) return vx::RC_NO_MEMORY;
  uint32_t cap = count;
  if (grow_by_half && capacity != 0) {
    // Only a string that already has a buffer grows by half: a count of 10 then gives room for 15,
    // while a first allocation is exact.
    uint32_t grown = count + count / 2;
    cap = grown > vxrec::kMaxChars ? vxrec::kMaxChars : grown;
  }
  void* p = nullptr;
  // One extra character holds the terminator, at four bytes each, so a capacity of 15 asks for 64
  // bytes. The terminator itself and length are left to the caller.
  vx::rc_t r = vxrec::RootRealloc(&p, data, (cap + 1) * 4);
  // data and capacity are still unchanged here, so a failed growth keeps the old text usable.
  if (vx::failed(r)) return vx::RC_NO_MEMORY;
  data = static_cast<wchar_t*>(p);
  capacity = cap;
  return vx::RC_OK;
}

cStringObj::cStringObj(const cStringObj& src) {
  if (src.length == 0) return;
  if (vx::rc_t r = reserve(src.length, false); vx::failed(r)) {
    vxrec::NoteCopyFailure(r);
    return;
  }
  std::wmemcpy(data, src.getData(), src.length);
  data[src.length] = 0;
  length = src.length;
}

cStringObj& cStringObj::operator=(const cStringObj& src) {
  if (this == &src) return *this;
  if (src.length == 0) {
    // Copying an empty string keeps the buffer for later use; only deallocate gives it back.
    if (length != 0) clean(0, vxrec::kWhole);
    return *this;
  }
  if (src.length > capacity || !data) {
    if (vx::rc_t r = reserve(src.length, true); vx::failed(r)) {
      vxrec::NoteCopyFailure(r);
      return *this;  // keeps the old text
    }
  }
  std::wmemmove(data, src.getData(), src.length);
  data[src.length] = 0;
  length = src.length;
  return *this;
}

// Removes count characters from pos and closes the gap, with kWhole meaning up to the end. With
// length 10, pos 3 and count 4, the three characters from index 7 move to index 3 and length
// becomes 6.
vx::rc_t cStringObj::clean(uint32_t pos, uint32_t count) {
  if (pos > length) return vx::RC_STRING_RANGE;
  if (count == vxrec::kWhole) count = length - pos;
  // The sum is taken in 64 bits, because a large count could wrap a 32-bit sum and pass the check.
  if (uint64_t(pos) + count > length) return vx::RC_STRING_RANGE;
  // An empty string may have no buffer at all, so this must return before data is written.
  if (length == 0) return vx::RC_OK;
  if (pos == 0 && count == length) {
    length = 0;
    data[0] = 0;
    return vx::RC_OK;
  }
  std::wmemmove(data + pos, data + pos + count, length - pos - count);
  length -= count;
  data[length] = 0;
  return vx::RC_OK;
}

// src may be this string itself. The part wanted is then never longer than the text already held,
// so no new buffer is needed and wmemmove copes with the overlap. Failures are returned here, not
// noted as operator= does.
vx::rc_t cStringObj::assign(const cStringObj& src, uint32_t pos, uint32_t count) {
  if (pos > src.length) return vx::RC_STRING_RANGE;
  if (count == vxrec::kWhole) count = src.length - pos;
  if (uint64_t(pos) + count > src.length) return vx::RC_STRING_RANGE;
  if (src.length == 0 || count == 0) {
    if (length != 0) {
      length = 0;
      data[0] = 0;
    }
    return vx::RC_OK;
  }
  if (count > capacity || !data) {
    if (vx::failed(reserve(count, true))) return vx::RC_NO_MEMORY;
  }
  std::wmemmove(data, src.getData() + pos, count);
  data[count] = 0;
  length = count;
  return vx::RC_OK;
}

void cStringObj::deallocate() {
  if (data) vxrec::RootFree(data);
  data = nullptr;
  length = 0;
  capacity = 0;
}

// text may point into this string's own buffer only while count fits the capacity, because growing
// can release that buffer before the copy.
vx::rc_t cStringObj::set(const wchar_t* text, size_t count) {
  // Checked at full width, before the cast to 32 bits could cut a huge count down to a small one.
  if (count > vxrec::kMaxChars) return vx::RC_NO_MEMORY;
  if (count == 0) {
    if (length != 0) {
      length = 0;
      data[0] = 0;
    }
    return vx::RC_OK;
  }
  uint32_t n = static_cast<uint32_t>(count);
  if (n > capacity || !data) {
    if (vx::failed(reserve(n, true))) return vx::RC_NO_MEMORY;
  }
  std::wmemmove(data, text, n);
  data[n] = 0;
  length = n;
  return vx::RC_OK;
}

std::string cStringObj::narrow() const { return vxrec::NarrowWide(getData(), length); }

// ------------------------------------------------------ owned records
void cSerObj::reset() {
  if (ptr) vxrec::DestroyRecord(ptr);
  ptr = nullptr;
}

cSerObj::cSerObj(const cSerObj& src) {
  if (src.ptr) vxrec::CopyRecord(&ptr, src.ptr);
}

cSerObj& cSerObj::operator=(const cSerObj& src) {
  if (this == &src) return *this;
  if (!src.ptr) {
    reset();
    return *this;
  }
  // A held record of another type is destroyed first, so the copy starts from null and not from a
  // record with the wrong id.
  if (ptr && ptr->getIID() != src.ptr->getIID()) reset();
  vxrec::CopyRecord(&ptr, src.ptr);
  return *this;
}

// The record held is created from Id, not from the id of the source, so copying a derived record
// does not change the type held here. A source not based on Id leaves this object as it was.
template <uint32_t Id>
cSerObjOf<Id>& cSerObjOf<Id>::operator=(const cSerObjOf& src) {
  if (this == &src) return *this;
  if (!src.ptr) {
    reset();
    return *this;
  }
  if (!src.ptr->isBasedOn(Id)) return *this;
  if (!ptr) {
    cSerializable* made = nullptr;
    if (vx::failed(vxrec::CreateRecord(Id, &made)) || !made) return *this;
    ptr = made;
  }
  ptr->assign(*src.ptr, false, false);
  return *this;
}
// The operator is defined in this source file, so each Id whose assignment is used elsewhere needs
// an instantiation here to link.
template class cSerObjOf<vx::ser::PROTECTION_RECORD>;

// ---------------------------------------------------------- cSerializable
vx::rc_t cSerializable::assign(const cSerializable&, bool, bool) { return vx::RC_RECORD_MISMATCH; }
// The base versions of assign and copy just refuse; a record type that supports them has to
// override them.
vx::rc_t cSerializable::copy(cSerializable&, bool) const { return vx::RC_RECORD_MISMATCH; }

// Brings a record back to its newly constructed state at the same address, using the destroy and
// construct functions of the descriptor found for its id.
vx::rc_t cSerializable::clearEx() {
  if (!g_root) return vx::RC_NOT_READY;
  const vx::SerDescriptor* d = nullptr;
  vx::rc_t r = vx::detail::root_method<vx::FindSerializableDescriptorFn>(g_root, vx::ROOT_FIND_SERIALIZABLE_DESCRIPTOR)(
      g_root, &d, getIID());
  if (!d) return vx::failed(r) ? r : vx::RC_NO_MATCH;
  if (!d->destroy || !d->construct) return vx::RC_NO_MATCH;
  // Saved because rebuilding the object would replace it; the record keeps its header word across
  // the reset.
  uint32_t header = m_headerWord;
  d->destroy(this);
  r = d->construct(this, 0);
  m_headerWord = header;
  return r;
}

// The entry is added by the constructor, so a record rebuilt through its descriptor gets it again.
cAVSSettings::cAVSSettings() {
  cAvsBaseSetting pdm;
  pdm.m_settingValue = 32;
  pdm.m_settingName.set(L"pdm");
  pdm.m_settingData.set(L"pdm");
  m_baseSettingList.push_back(pdm);
}

// ------------------------------------------------------------ cMemChunk
namespace {
// A buffer from the owner, or null; the owner's answer is checked as well as
// the pointer, so the chunk never counts more bytes than it holds.
void* OwnerRealloc(vx::hOBJ owner, void* old, uint32_t size, bool keep) {
  if (!owner) return nullptr;
  void* p = nullptr;
  if (keep) {
    if (vx::failed(vx::ReallocMemory(owner, &p, old, size))) return nullptr;
    return p;
  }
  // Without keep the old block is gone whether or not the new one is obtained, which is why the
  // callers free it after a failure only when keep is set.
  if (old) vx::FreeMemory(owner, old);
  if (vx::failed(vx::AllocMemory(owner, &p, size))) return nullptr;
  return p;
}
}  // namespace

// After a failed growth the chunk is empty, not left at its old size: data is null and both counts
// are 0.
void* cMemChunk::reserve(uint32_t size, bool keep) {
  // All ones is a request for the current buffer, not a size.
  if (size == 0xFFFFFFFFu) return data;
  if (size > allocated) {
    void* p = OwnerRealloc(owner, data, size, keep);
    if (!p && keep && data) {
      // a failed reallocation leaves the old block with its owner
      vx::FreeMemory(owner, data);
    }
    data = p;
    allocated = p ? size : 0;
    used = allocated;
    return data;
  }
  // A size that fits only moves the used count, down or up. With 100 bytes allocated and 20 used,
  // asking for 60 keeps the block and sets used to 60.
  used = size;
  return data;
}

void* cMemChunk::exact_size(uint32_t size, bool keep) {
  if (size == 0) {
    clean();
    return nullptr;
  }
  // All ones here means trimming to what is in use: 60 bytes used out of 100 gives a block of 60.
  if (size == 0xFFFFFFFFu) size = used;
  if (allocated == size) return data;
  if (size > allocated) return reserve(size, keep);
  void* p = OwnerRealloc(owner, data, size, keep);
  if (!p && keep && data) vx::FreeMemory(owner, data);
  data = p;
  used = allocated = p ? size : 0;
  return data;
}

void cMemChunk::clean() {
  if (data && owner) vx::FreeMemory(owner, data);
  data = nullptr;
  used = 0;
  allocated = 0;
}
