/*
 * Memory for plug-in code comes from the root object here, both for resizable buffers and for the
 * global new and delete operators. cMemChunk keeps its bytes in a heap block, while cBuff starts
 * in storage inside the object and moves to the heap once it outgrows it. After a failed growth
 * both are empty: data is null and both sizes are 0. clearEx is separate and rebuilds a
 * serializable object in place through the descriptor the root supplies.
 */
#include "vxm/classbind.h"

#include <cstring>

namespace vxm {

// One shared view serves all callers. The root is tested on every call, so callers must expect
// null whenever no root is set.
iObj* root_iobj() {
  static iObj view(iObj::kFollowsRoot);
  return module_root() ? &view : nullptr;
}

// ------------------------------------------------------------- cMemChunk
cMemChunk::cMemChunk(iObj* heap) : tag_MemChunk{nullptr, 0, 0, heap} {}

cMemChunk::~cMemChunk() { cMemChunk::clean(); }

void* cMemChunk::reserve(unsigned int n, bool keep) {
  // 0xFFFFFFFF asks for the current block and leaves used alone; in exact_size the same value
  // stands for the used size.
  if (n == 0xFFFFFFFFu) return data;
  if (n > allocated) {
    if (!heap) {
      data = nullptr;
      used = allocated = 0;
      return nullptr;
    }
    if (keep) {
      void* p = data;
      if (heap->ReallocMemory(&p, data, n) < 0) p = nullptr;
      if (p) {
        data = p;
      } else {
        // The old block stays valid after a failed reallocation; release it so
        // the chunk reports an empty state without leaking.
        if (data) heap->FreeMemory(data);
        data = nullptr;
      }
    } else {
      // Without keep, the old block goes before the new one is requested, so the two never exist
      // together, but the old contents are lost even if the allocation fails.
      if (data) heap->FreeMemory(data);
      data = nullptr;
      void* p = nullptr;
      if (heap->AllocMemory(&p, n) < 0) p = nullptr;
      data = p;
    }
    allocated = data ? n : 0;
    if (!data) n = 0;
  }
  used = n;
  return data;
}

void* cMemChunk::exact_size(unsigned int n, bool keep) {
  if (n == 0) {
    clean();
    return nullptr;
  }
  // This trims the block to the bytes in use: with 100 allocated and 40 used, the chunk ends with
  // 40 and 40.
  if (n == 0xFFFFFFFFu) n = used;
  if (n == allocated) return data;
  if (n > allocated) return reserve(n, keep);
  if (!heap) return nullptr;
  void* p = nullptr;
  if (keep && data) {
    p = data;
    if (heap->ReallocMemory(&p, data, n) < 0) {
      // A failed shrink also gives up the old block, so the caller gets null and an empty chunk,
      // not an oversized one.
      heap->FreeMemory(data);
      p = nullptr;
    }
  } else {
    if (data) heap->FreeMemory(data);
    if (heap->AllocMemory(&p, n) < 0) p = nullptr;
  }
  data = p;
  used = allocated = data ? n : 0;
  return data;
}

void cMemChunk::clean() {
  if (data && heap) heap->FreeMemory(data);
  data = nullptr;
  used = allocated = 0;
}

// ------------------------------------------------------------------ cBuff
cBuff::cBuff() : cMemChunk(root_iobj()) {
  std::memset(inline_, 0, sizeof inline_);
  data = inline_;
  used = 0;
  allocated = INLINE_SIZE;
}

cBuff::~cBuff() {
  free_heap();
  // The cMemChunk destructor runs next and frees any non-null data. Clearing the pointer keeps it
  // from freeing the inline storage or releasing the heap block twice.
  data = nullptr;
  used = allocated = 0;
}

// The pointer is left as it was, so a caller must replace data right after this call.
void cBuff::free_heap() {
  if (data && data != inline_ && heap) heap->FreeMemory(data);
}

void* cBuff::reserve(unsigned int n, bool keep) {
  if (n == 0xFFFFFFFFu) return data;
  if (n <= allocated) {
    // After a failed growth allocated is 0 and data is null, so even a request for 0 bytes gets
    // null. clean() brings the inline storage back.
    if (!data) return nullptr;
    used = n;
    return data;
  }
  if (data == inline_) {
    // Only the bytes in use are carried over to the heap block, and their count must be saved
    // before used takes the new size.
    uint32_t remembered = keep ? used : 0;
    data = nullptr;
    allocated = 0;
    void* p = nullptr;
    if (heap && heap->AllocMemory(&p, n) < 0) p = nullptr;
    if (p && remembered) std::memcpy(p, inline_, remembered);
    data = p;
  } else {
    void* p = data;
    if (!heap) {
      p = nullptr;
    } else if (keep) {
      if (heap->ReallocMemory(&p, data, n) < 0) {
        heap->FreeMemory(data);
        p = nullptr;
      }
    } else {
      if (data) heap->FreeMemory(data);
      p = nullptr;
      if (heap->AllocMemory(&p, n) < 0) p = nullptr;
    }
    data = p;
  }
  if (!data) {
    used = allocated = 0;
    return nullptr;
  }
  allocated = n;
  used = n;
  return data;
}

void* cBuff::exact_size(unsigned int n, bool keep) {
  // Growing works as reserve; shrinking keeps the memory (it never hands the
  // inline storage to the heap).
  if (n == 0) {
    clean();
    return nullptr;
  }
  if (n == 0xFFFFFFFFu) n = used;
  if (n > allocated) return reserve(n, keep);
  if (!data) return nullptr;
  used = n;
  return data;
}

void cBuff::clean() {
  free_heap();
  data = inline_;
  used = 0;
  // The capacity returns to the inline size, but the inline bytes are not zeroed again as they are
  // in the constructor.
  allocated = INLINE_SIZE;
}

// ---------------------------------------------------------- cSerializable
cSerializable::~cSerializable() = default;

void cSerializable::clearEx() {
  hOBJ root = module_root();
  if (!root) return;
  const vx::SerDescriptor* d = nullptr;
  auto fn = reinterpret_cast<vx::FindSerializableDescriptorFn>(root->methods[vx::ROOT_FIND_SERIALIZABLE_DESCRIPTOR]);
  // All checks come before destroy, so a failed lookup leaves the object untouched. The lookup
  // also needs getIID, which requires a live object.
  if (fn(root, &d, getIID()) < 0 || !d || !d->destroy || !d->construct) return;
  // The header word is held outside the object because destroy and construct reuse the same
  // memory.
  uint32_t kept = m_headerWord;
  d->destroy(this);
  d->construct(this, 0);
  m_headerWord = kept;
}

}  // namespace vxm

// ------------------------------------------------ operator new and delete
// Plug-in-wide allocation through the kernel: the root object's memory.  The
// symbols stay local to the .vxm (only DllMain is exported).
void* operator new(std::size_t size) {
  vxm::iObj* heap = vxm::root_iobj();
  void* p = nullptr;
  // The limit is tested before the cast to 32 bits; otherwise a request for 0x100000010 bytes
  // would be cut to 16.
  if (!heap || size > 0xFFFFFFFFu) return nullptr;
  if (heap->AllocMemory(&p, static_cast<uint32_t>(size)) < 0) p = nullptr;
  return p;
}
// The array and nothrow forms all end in the operator above, and the delete forms likewise share
// one body, so every block goes through the same heap.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return operator new(size); }
void operator delete(void* p) noexcept {
  vxm::iObj* heap = vxm::root_iobj();
  // Without a root nothing is released, so blocks have to be deleted while the root is still set.
  if (heap) heap->FreeMemory(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
