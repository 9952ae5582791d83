// Class-based plug-in binding: an interface implemented as a class with
// virtual methods.  The object memory the kernel allocates is the object
// itself: word 0 the class's primary table (the interface methods in
// interface order), word 1 the table of the iObj base (replaced by the
// kernel's common object services after construction), word 2 the kernel's,
// then the class's own members.
//
// Plug-ins that compile this in are built with -fcheck-new (operator new may
// return null) and without the vptr sanitizer (the kernel owns word 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "framework/kernel.h"
#include "vxm/glue.h"

namespace vxm {

using vx::hOBJ;
using vx::rc_t;

#define VXM_IOBJ_RESERVED(n) \
  virtual rc_t Service##n() { return vx::RC_NOT_READY; }
#define VXM_IOBJ_RESERVED0(n) \
  virtual rc_t Service##n() { return 0; }

// The kernel's common object services as virtual methods, entries 0 to 81 in
// kernel order.  The default bodies never reach the kernel; they keep the
// class complete until the kernel puts its own table into word 1.
class iObj {
 public:
  virtual rc_t GetProperty(uint32_t* out_size, uint32_t id, void* buf, uint32_t size) { return vx::RC_NOT_READY; }  // 0
  virtual uint32_t GetBoolProperty(uint32_t id) { return 0; }                  // 1
  virtual uint8_t GetByteProperty(uint32_t id) { return 0; }                   // 2
  virtual uint16_t GetWordProperty(uint32_t id) { return 0; }                  // 3
  virtual uint32_t GetDwordProperty(uint32_t id) { return 0; }                 // 4
  virtual uint64_t GetQwordProperty(uint32_t id) { return 0; }                 // 5
  virtual rc_t SetProperty(uint32_t* out_size, uint32_t id, const void* buf, uint32_t size) { return vx::RC_NOT_READY; }  // 6
  virtual rc_t SetBoolProperty(uint32_t id, uint32_t v) { return vx::RC_NOT_READY; }    // 7
  virtual rc_t SetByteProperty(uint32_t id, uint8_t v) { return vx::RC_NOT_READY; }     // 8
  virtual rc_t SetWordProperty(uint32_t id, uint16_t v) { return vx::RC_NOT_READY; }    // 9
  virtual rc_t SetDwordProperty(uint32_t id, uint32_t v) { return vx::RC_NOT_READY; }   // 10
  virtual rc_t SetQwordProperty(uint32_t id, uint64_t v) { return vx::RC_NOT_READY; }   // 11
  VXM_IOBJ_RESERVED(12)
  virtual uint32_t GetObjectIid() { return 0; }                                // 13
  virtual uint32_t GetObjectPid() { return 0; }                                // 14
  virtual hOBJ FindAncestor(uint32_t iid) { return nullptr; }                  // 15
  VXM_IOBJ_RESERVED(16)
  VXM_IOBJ_RESERVED(17)
  VXM_IOBJ_RESERVED(18)
  virtual rc_t CreateChild(hOBJ* out, uint32_t iid, uint32_t pid, uint32_t subtype) { return vx::RC_NOT_READY; }  // 19
  virtual rc_t CompleteChild() { return vx::RC_NOT_READY; }                    // 20 (on the child)
  virtual rc_t CheckObject(hOBJ other, uint32_t iid, uint32_t pid, uint32_t subtype, uint32_t flag) {
    return vx::RC_NOT_READY;
  }                                                                            // 21
  VXM_IOBJ_RESERVED(22)
  virtual rc_t CloseObject() { return vx::RC_NOT_READY; }                      // 23
  virtual rc_t NextPropertyId(uint32_t* id) { return vx::RC_NOT_READY; }       // 24
  virtual rc_t NextExtraPropertyId(uint32_t* id) { return vx::RC_NOT_READY; }  // 25
  VXM_IOBJ_RESERVED(26)
  VXM_IOBJ_RESERVED0(27)
  virtual rc_t SendMessage(uint32_t cls, uint32_t id, hOBJ ctx, void* buf, uint32_t* size) { return vx::RC_NOT_READY; }  // 28
  virtual rc_t RegisterMsgHandler(uint32_t cls, uint32_t flags, hOBJ watched, uint32_t iid, uint32_t pid, uint32_t r1,
                                  uint32_t r2) {
    return vx::RC_NOT_READY;
  }                                                                            // 29
  virtual rc_t UnregisterMsgHandler(uint32_t cls, hOBJ watched) { return vx::RC_NOT_READY; }  // 30
  VXM_IOBJ_RESERVED(31)
  virtual rc_t SetTraceLevels(uint32_t mask, uint32_t level, uint32_t min) { return vx::RC_NOT_READY; }  // 32
  VXM_IOBJ_RESERVED(33) VXM_IOBJ_RESERVED(34) VXM_IOBJ_RESERVED(35) VXM_IOBJ_RESERVED(36)
  VXM_IOBJ_RESERVED(37) VXM_IOBJ_RESERVED(38) VXM_IOBJ_RESERVED(39) VXM_IOBJ_RESERVED(40)
  VXM_IOBJ_RESERVED(41) VXM_IOBJ_RESERVED(42) VXM_IOBJ_RESERVED(43) VXM_IOBJ_RESERVED(44)
  virtual rc_t CreateReadyChild(hOBJ* out, uint32_t iid, uint32_t pid, uint32_t subtype) { return vx::RC_NOT_READY; }  // 45
  VXM_IOBJ_RESERVED(46) VXM_IOBJ_RESERVED(47) VXM_IOBJ_RESERVED(48) VXM_IOBJ_RESERVED(49)
  VXM_IOBJ_RESERVED(50) VXM_IOBJ_RESERVED(51)
  virtual rc_t AllocMemory(void** out, uint32_t size) { return vx::RC_NOT_READY; }                 // 52
  virtual rc_t ReallocMemory(void** out, void* old, uint32_t size) { return vx::RC_NOT_READY; }    // 53
  virtual rc_t FreeMemory(void* p) { return vx::RC_NOT_READY; }                                    // 54
  VXM_IOBJ_RESERVED(55) VXM_IOBJ_RESERVED(56)
  virtual rc_t GetStringProperty(uint32_t* out_size, uint32_t id, void* buf, uint32_t size, int32_t cp) {
    return vx::RC_NOT_READY;
  }  // 57
  virtual rc_t SetStringProperty(uint32_t* out_size, uint32_t id, const void* buf, uint32_t size, int32_t cp) {
    return vx::RC_NOT_READY;
  }  // 58
  virtual int32_t GetStringCodepage(uint32_t id) { return vx::RC_NOT_READY; }  // 59
  VXM_IOBJ_RESERVED(60) VXM_IOBJ_RESERVED(61)
  virtual void* GetPointerProperty(uint32_t id) { return nullptr; }            // 62
  virtual hOBJ GetObjectProperty(uint32_t id) { return nullptr; }              // 63
  virtual rc_t SetPointerProperty(uint32_t id, void* p) { return vx::RC_NOT_READY; }   // 64
  virtual rc_t SetObjectProperty(uint32_t id, hOBJ v) { return vx::RC_NOT_READY; }     // 65
  VXM_IOBJ_RESERVED(66) VXM_IOBJ_RESERVED(67) VXM_IOBJ_RESERVED0(68) VXM_IOBJ_RESERVED(69)
  virtual rc_t SubscribeMessageList(const vx::MsgSubscription* rows, uint32_t count) { return vx::RC_NOT_READY; }  // 70
  VXM_IOBJ_RESERVED(71) VXM_IOBJ_RESERVED(72) VXM_IOBJ_RESERVED(73) VXM_IOBJ_RESERVED(74)
  VXM_IOBJ_RESERVED(75) VXM_IOBJ_RESERVED(76) VXM_IOBJ_RESERVED(77) VXM_IOBJ_RESERVED(78)
  VXM_IOBJ_RESERVED(79) VXM_IOBJ_RESERVED0(80) VXM_IOBJ_RESERVED0(81)

  // The handle of the object this iObj belongs to (the iObj starts at word 1).
  hOBJ handle() { return reinterpret_cast<hOBJ>(reinterpret_cast<char*>(this) - sizeof(void*)); }
  // Services beyond entry 81 are reached through the table directly.
  rc_t AnnouncePropertyChange(uint32_t id) {
    auto fn = reinterpret_cast<rc_t (*)(void*, uint32_t)>(
        (*reinterpret_cast<const vx::AnyFn* const*>(this))[vx::SVC_ANNOUNCE_PROPERTY_CHANGE]);
    return fn(this, id);
  }

 protected:
  void* kernel_word_;  // handle word 2: the kernel's, never touched by the class
};

#undef VXM_IOBJ_RESERVED
#undef VXM_IOBJ_RESERVED0

// The root object's iObj view (word 1 of the root), or null without a root.
iObj* root_iobj();

// ------------------------------------------------------------ memory chunks
struct tag_MemChunk {
  void* data;
  uint32_t used;
  uint32_t allocated;
  iObj* heap;
};

class cMemChunk : public tag_MemChunk {
 public:
  explicit cMemChunk(iObj* heap = root_iobj());
  virtual ~cMemChunk();
  virtual void* reserve(unsigned int n, bool keep);
  virtual void* exact_size(unsigned int n, bool keep);
  virtual void clean();
  cMemChunk(const cMemChunk&) = delete;
  cMemChunk& operator=(const cMemChunk&) = delete;
};

class cBuff : public cMemChunk {
 public:
  static constexpr uint32_t INLINE_SIZE = 2048;
  cBuff();
  ~cBuff() override;
  void* reserve(unsigned int n, bool keep) override;
  void* exact_size(unsigned int n, bool keep) override;
  void clean() override;
  bool is_inline() const { return data == inline_; }

 private:
  void free_heap();
  char inline_[INLINE_SIZE];
};

// -------------------------------------------------------- serializable base
struct tag_cSerDescriptor;
class cSerializable {
 public:
  cSerializable() = default;
  virtual ~cSerializable();
  virtual uint32_t getIID() const { return 0xFFFFFFFFu; }
  virtual bool isBasedOn(uint32_t id) const { return id == 0xFFFFFFFFu; }
  virtual rc_t assign(const cSerializable& src, bool strict, bool check_only) { return vx::RC_RECORD_MISMATCH; }
  virtual rc_t copy(cSerializable& dst, bool strict) const { return vx::RC_RECORD_MISMATCH; }
  virtual uint32_t sizeOfStr() const { return 8; }
  virtual rc_t validate() { return 0; }
  virtual void clear() {}
  virtual void clearEx();
  virtual void finalizeStreamDeser(long, unsigned int, const tag_cSerDescriptor*) {}
  virtual void finalizeRegDeser(long, unsigned int, const tag_cSerDescriptor*) {}

  uint32_t m_headerWord = 1;
};

// ------------------------------------------------------------- registration
// Word 0 .. word 2 of a class-based object.  T derives from an interface
// class (primary base, pure virtual methods in interface order) and iObj.
template <class T>
constexpr uint32_t class_data_size() {
  return static_cast<uint32_t>(sizeof(T) - sizeof(vx::Object));
}

// Construction hook: construct != 0 builds T in the kernel's object memory,
// keeping word 2; construct == 0 destroys it.
template <class T>
rc_t construct_hook(void* memory, uint32_t construct) {
  void** words = static_cast<void**>(memory);
  if (construct) {
    void* kernel_word = words[2];
    new (memory) T();
    words[2] = kernel_word;
  } else {
    static_cast<T*>(memory)->~T();
  }
  return 0;
}

// Method table of member-function-pointer values (1 + k * pointer size),
// filled once under a guarded static initialisation.
template <unsigned N>
const uintptr_t* class_method_table() {
  static const struct Table {
    uintptr_t entry[N];
    Table() {
      for (unsigned k = 0; k < N; ++k) entry[k] = 1 + k * sizeof(void*);
    }
  } table;
  return table.entry;
}

// Offset of a data member from the start of the per-object data (word 3 on),
// for the property table of a class-based plug-in.
// (-Winvalid-offsetof is off for the users of the binding.)
#define VXM_DATA_OFFSET(T, member) (offsetof(T, member) - sizeof(vx::Object))

// The iObj of a class-based object must start one word into it; checked at
// construction by the tests of each plug-in.
template <class T>
bool layout_ok(T* obj) {
  return reinterpret_cast<char*>(static_cast<iObj*>(obj)) == reinterpret_cast<char*>(obj) + sizeof(void*);
}

}  // namespace vxm
