// Containers of the framework's records: a wide string, a growable array and
// a record owned through a pointer.  Their buffers come from the kernel's
// root object (g_root): AllocMemory, ReallocMemory and FreeMemory; owned
// records are made and released by the root's record services.  So the
// engine and the binding can grow and free each other's buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "framework/avs.h"
#include "framework/kernel.h"

// The kernel's root object while the kernel is loaded, else null.
extern "C" vx::hOBJ g_root;

class cSerializable;

namespace vxrec {
// A count of 0xFFFF in string operations means "to the end".
constexpr uint32_t kWhole = 0xFFFF;
// Longest string a container accepts (characters): keeps every byte size
// within 32 bits.
constexpr uint32_t kMaxChars = 0x3FFFFFF0u / 4;

vx::rc_t RootAlloc(void** out, uint32_t size);
vx::rc_t RootRealloc(void** out, void* old, uint32_t size);
void RootFree(void* p);
vx::rc_t CreateRecord(uint32_t id, cSerializable** out);
void DestroyRecord(cSerializable* record);
vx::rc_t CopyRecord(cSerializable** dst, const cSerializable* src);

// A field copy that cannot grow its buffer (a string, an array) keeps the old
// contents, as copy assignment has no result to report it by.  It notes the
// failure here instead, and the record operations around it (assign, copy)
// answer it.  Only the first failure since the last take is kept.
void NoteCopyFailure(vx::rc_t result);
vx::rc_t TakeCopyFailure();

// The failures noted while it lives; those of an enclosing scope are kept and
// its own are passed on to it, so a failure deep inside a record reaches
// every operation around it.
class CopyFailureScope {
 public:
  CopyFailureScope() : m_outer(TakeCopyFailure()) {}
  ~CopyFailureScope() {
    vx::rc_t mine = TakeCopyFailure();
    NoteCopyFailure(vx::failed(m_outer) ? m_outer : (vx::failed(mine) ? mine : m_mine));
  }
  CopyFailureScope(const CopyFailureScope&) = delete;
  CopyFailureScope& operator=(const CopyFailureScope&) = delete;
  // The first failure noted so far in this scope, or 0.
  vx::rc_t result() {
    vx::rc_t r = TakeCopyFailure();
    if (vx::failed(r) && !vx::failed(m_mine)) m_mine = r;
    return m_mine;
  }

 private:
  vx::rc_t m_outer;
  vx::rc_t m_mine = vx::RC_OK;
};
}  // namespace vxrec

// ------------------------------------------------------------ cStringObj
// A string of 32-bit characters, zero-terminated in its buffer.
class cStringObj {
 public:
  wchar_t* data = nullptr;  // null while the string never held text
  uint32_t length = 0;      // characters, terminator excluded
  uint32_t capacity = 0;    // characters besides the terminator

  cStringObj() = default;
  cStringObj(const cStringObj& src);
  cStringObj& operator=(const cStringObj& src);
  ~cStringObj() { deallocate(); }

  // Never null: a string without a buffer answers a static zero character.
  const wchar_t* getData() const { return data ? data : g_empty; }
  vx::rc_t clean(uint32_t pos, uint32_t count);
  vx::rc_t assign(const cStringObj& src, uint32_t pos, uint32_t count);
  void deallocate();

  // Replaces the text (used by the string functions and the tests).
  vx::rc_t set(const wchar_t* text, size_t count);
  vx::rc_t set(const std::wstring& text) { return set(text.data(), text.size()); }
  std::wstring str() const { return std::wstring(getData(), length); }
  // The text in 8-bit form, whatever the locale: UTF-8, and the bytes that
  // 8-bit text which was no UTF-8 stood for given back as they were (the
  // binding's NarrowWide); a string without data gives "".
  std::string narrow() const;

  static const wchar_t g_empty[1];

 private:
  vx::rc_t reserve(uint32_t count, bool grow_by_half);
};

// ---------------------------------------------------------------- cVector
// Elements stored inline, built in place by copy construction and destroyed
// through their destructors (the element policy of the framework's
// cCtrFactory).  Sizes count bytes.
template <class T>
class cVector {
 public:
  T* data = nullptr;
  uint32_t used = 0;
  uint32_t allocated = 0;

  cVector() = default;
  cVector(const cVector& src) { vxrec::NoteCopyFailure(assign(src)); }
  cVector& operator=(const cVector& src) {
    if (this != &src) vxrec::NoteCopyFailure(assign(src));
    return *this;
  }
  ~cVector() { clear(); }

  uint32_t count() const { return used / sizeof(T); }
  uint32_t capacity() const { return allocated / sizeof(T); }
  T& operator[](uint32_t i) { return data[i]; }
  const T& operator[](uint32_t i) const { return data[i]; }

  vx::rc_t alloc(uint32_t n) {
    if (n <= capacity()) return vx::RC_OK;
    if (n > 0x7FFFFFFFu / sizeof(T)) return vx::RC_NO_MEMORY;
    void* fresh = nullptr;
    vx::rc_t r = vxrec::RootAlloc(&fresh, static_cast<uint32_t>(n * sizeof(T)));
    if (vx::failed(r) || !fresh) return vx::failed(r) ? r : vx::RC_NO_MEMORY;
    T* nb = static_cast<T*>(fresh);
    uint32_t c = count();
    for (uint32_t i = 0; i < c; ++i) {
      new (&nb[i]) T(data[i]);
      data[i].~T();
    }
    if (data) vxrec::RootFree(data);
    data = nb;
    allocated = static_cast<uint32_t>(n * sizeof(T));
    return vx::RC_OK;
  }

  vx::rc_t assign(const cVector& src) {
    uint32_t sc = src.count();
    vx::rc_t r = alloc(sc);
    if (vx::failed(r)) return r;
    uint32_t c = count();
    uint32_t both = c < sc ? c : sc;
    for (uint32_t i = 0; i < both; ++i) data[i] = src.data[i];
    for (uint32_t i = c; i < sc; ++i) new (&data[i]) T(src.data[i]);
    for (uint32_t i = sc; i < c; ++i) data[i].~T();
    used = static_cast<uint32_t>(sc * sizeof(T));
    return vx::RC_OK;
  }

  // Appends a copy of value; the array grows to twice the count plus two.
  vx::rc_t push_back(const T& value) {
    uint32_t c = count();
    if (c == capacity()) {
      if (c > 0x3FFFFFFFu) return vx::RC_NO_MEMORY;
      vx::rc_t r = alloc(c * 2 + 2);
      if (vx::failed(r)) return r;
    }
    new (&data[c]) T(value);
    used += sizeof(T);
    return vx::RC_OK;
  }

  void clear() {
    uint32_t c = count();
    for (uint32_t i = 0; i < c; ++i) data[i].~T();
    if (data) vxrec::RootFree(data);
    data = nullptr;
    used = 0;
    allocated = 0;
  }
};

// ------------------------------------------------------ owned record pointer
// A record made by the kernel and released through it.  Copying follows the
// owned-record rule: a null source releases the target's record; a record of
// another id is released first; then the kernel copies the source.
class cSerObj {
 public:
  cSerializable* ptr = nullptr;

  cSerObj() = default;
  cSerObj(const cSerObj& src);
  cSerObj& operator=(const cSerObj& src);
  ~cSerObj() { reset(); }
  void reset();
};

// An owned record of one fixed id: a source record based on that id is
// assigned into the target's record (made first when missing); a source of
// another kind leaves the target alone.
template <uint32_t Id>
class cSerObjOf {
 public:
  cSerializable* ptr = nullptr;

  cSerObjOf() = default;
  cSerObjOf(const cSerObjOf& src) { *this = src; }
  cSerObjOf& operator=(const cSerObjOf& src);
  ~cSerObjOf() { reset(); }
  void reset() {
    if (ptr) vxrec::DestroyRecord(ptr);
    ptr = nullptr;
  }
};

// ------------------------------------------------------------ cMemChunk
struct tag_MemChunk {
  void* data = nullptr;
  uint32_t used = 0;       // bytes
  uint32_t allocated = 0;  // bytes
  vx::hOBJ owner = nullptr;
};

// A memory block served by the heap services of its owner object.  The chunk
// itself lives on the ordinary heap; only its buffer comes from the owner.
class cMemChunk : public tag_MemChunk {
 public:
  explicit cMemChunk(vx::hOBJ ownerObject) { owner = ownerObject; }
  cMemChunk(const cMemChunk&) = delete;
  cMemChunk& operator=(const cMemChunk&) = delete;
  virtual ~cMemChunk() { cMemChunk::clean(); }
  // Makes room for size bytes (0xFFFFFFFF: no change); returns the data.
  virtual void* reserve(uint32_t size, bool keep);
  // Makes the buffer exactly size bytes (0: empty, 0xFFFFFFFF: the used
  // size); returns the data.
  virtual void* exact_size(uint32_t size, bool keep);
  virtual void clean();
};
