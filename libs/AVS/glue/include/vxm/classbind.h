// Class-based plug-in binding: an interface implemented as a class with
// virtual methods.
//
// The handle keeps the layout of every other object and belongs to the
// kernel alone: word 0 the registered method table, word 1 the kernel's
// common object services, word 2 the pointer to the per-object data.  The
// class object T is built by the construction hook in that per-object data
// (so the registered data size is sizeof(T), and property offsets are member
// offsets within T).  Nothing of the class overlays the handle words.
//
// - The method table is a table of plain functions, one per interface method
//   in interface order (class_methods): each calls the virtual method on the
//   object that the handle's data word points to.
// - iObj, a base of every such class, has no virtual functions.  It keeps
//   the handle of its object (bound by the construction hook, so from the
//   InitHook on, not yet in the class's constructor) and calls the kernel's
//   services as entries of the table in handle word 1, with the handle first.
// - The plug-in's hooks get the handle like every hook; object_of<T>(handle)
//   is the class object.
//
// Plug-ins that compile this in are built with -fcheck-new: the binding's
// operator new returns null instead of throwing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "framework/kernel.h"
#include "vxm/describe.h"
#include "vxm/glue.h"

namespace vxm {

using vx::hOBJ;
using vx::rc_t;

// The kernel's common object services (kernel.h) as methods of the object.
// An iObj that is not bound to a handle yet (inside the class's constructor)
// reaches no kernel: its calls answer RC_NOT_READY, or 0 where the service
// answers a value.
class iObj {
 public:
  rc_t GetProperty(uint32_t* out_size, uint32_t id, void* buf, uint32_t size) {
    return call<rc_t (*)(hOBJ, uint32_t*, uint32_t, void*, uint32_t)>(vx::SVC_GET_PROPERTY, out_size, id, buf, size);
  }
  uint32_t GetBoolProperty(uint32_t id) { return call<uint32_t (*)(hOBJ, uint32_t)>(vx::SVC_GET_BOOL_PROPERTY, id); }
  uint8_t GetByteProperty(uint32_t id) { return call<uint8_t (*)(hOBJ, uint32_t)>(vx::SVC_GET_BYTE_PROPERTY, id); }
  uint16_t GetWordProperty(uint32_t id) { return call<uint16_t (*)(hOBJ, uint32_t)>(vx::SVC_GET_WORD_PROPERTY, id); }
  uint32_t GetDwordProperty(uint32_t id) { return call<uint32_t (*)(hOBJ, uint32_t)>(vx::SVC_GET_DWORD_PROPERTY, id); }
  uint64_t GetQwordProperty(uint32_t id) { return call<uint64_t (*)(hOBJ, uint32_t)>(vx::SVC_GET_QWORD_PROPERTY, id); }
  rc_t SetProperty(uint32_t* out_size, uint32_t id, const void* buf, uint32_t size) {
    return call<rc_t (*)(hOBJ, uint32_t*, uint32_t, const void*, uint32_t)>(vx::SVC_SET_PROPERTY, out_size, id, buf,
                                                                            size);
  }
  rc_t SetBoolProperty(uint32_t id, uint32_t v) {
    return call<rc_t (*)(hOBJ, uint32_t, uint32_t)>(vx::SVC_SET_BOOL_PROPERTY, id, v);
  }
  rc_t SetByteProperty(uint32_t id, uint8_t v) {
    return call<rc_t (*)(hOBJ, uint32_t, uint8_t)>(vx::SVC_SET_BYTE_PROPERTY, id, v);
  }
  rc_t SetWordProperty(uint32_t id, uint16_t v) {
    return call<rc_t (*)(hOBJ, uint32_t, uint16_t)>(vx::SVC_SET_WORD_PROPERTY, id, v);
  }
  rc_t SetDwordProperty(uint32_t id, uint32_t v) {
    return call<rc_t (*)(hOBJ, uint32_t, uint32_t)>(vx::SVC_SET_DWORD_PROPERTY, id, v);
  }
  rc_t SetQwordProperty(uint32_t id, uint64_t v) {
    return call<rc_t (*)(hOBJ, uint32_t, uint64_t)>(vx::SVC_SET_QWORD_PROPERTY, id, v);
  }
  uint32_t GetObjectIid() { return call<uint32_t (*)(hOBJ)>(vx::SVC_GET_OBJECT_IID); }
  uint32_t GetObjectPid() { return call<uint32_t (*)(hOBJ)>(vx::SVC_GET_OBJECT_PID); }
  hOBJ FindAncestor(uint32_t iid) { return call<hOBJ (*)(hOBJ, uint32_t)>(vx::SVC_FIND_ANCESTOR, iid); }
  rc_t CreateChild(hOBJ* out, uint32_t iid, uint32_t pid, uint32_t subtype) {
    return call<rc_t (*)(hOBJ, hOBJ*, uint32_t, uint32_t, uint32_t)>(vx::SVC_CREATE_CHILD, out, iid, pid, subtype);
  }
  rc_t CompleteChild() { return call<rc_t (*)(hOBJ)>(vx::SVC_COMPLETE_CHILD); }  // on the child
  rc_t CheckObject(hOBJ other, uint32_t iid, uint32_t pid, uint32_t subtype, uint32_t flag) {
    return call<rc_t (*)(hOBJ, hOBJ, uint32_t, uint32_t, uint32_t, uint32_t)>(vx::SVC_CHECK_OBJECT, other, iid, pid,
                                                                              subtype, flag);
  }
  rc_t CloseObject() { return call<rc_t (*)(hOBJ)>(vx::SVC_CLOSE_OBJECT); }
  rc_t NextPropertyId(uint32_t* id) { return call<rc_t (*)(hOBJ, uint32_t*)>(vx::SVC_NEXT_PROPERTY_ID, id); }
  rc_t NextExtraPropertyId(uint32_t* id) { return call<rc_t (*)(hOBJ, uint32_t*)>(vx::SVC_NEXT_EXTRA_PROPERTY_ID, id); }
  rc_t SendMessage(uint32_t cls, uint32_t id, hOBJ ctx, void* buf, uint32_t* size) {
    return call<rc_t (*)(hOBJ, uint32_t, uint32_t, hOBJ, void*, uint32_t*)>(vx::SVC_SEND_MESSAGE, cls, id, ctx, buf,
                                                                            size);
  }
  rc_t RegisterMsgHandler(uint32_t cls, uint32_t flags, hOBJ watched, uint32_t iid, uint32_t pid, uint32_t r1,
                          uint32_t r2) {
    return call<rc_t (*)(hOBJ, uint32_t, uint32_t, hOBJ, uint32_t, uint32_t, uint32_t, uint32_t)>(
        vx::SVC_REGISTER_MSG_HANDLER, cls, flags, watched, iid, pid, r1, r2);
  }
  rc_t UnregisterMsgHandler(uint32_t cls, hOBJ watched) {
    return call<rc_t (*)(hOBJ, uint32_t, hOBJ)>(vx::SVC_UNREGISTER_MSG_HANDLER, cls, watched);
  }
  rc_t SetTraceLevels(uint32_t mask, uint32_t level, uint32_t min) {
    return call<rc_t (*)(hOBJ, uint32_t, uint32_t, uint32_t)>(vx::SVC_SET_TRACE_LEVELS, mask, level, min);
  }
  rc_t CreateReadyChild(hOBJ* out, uint32_t iid, uint32_t pid, uint32_t subtype) {
    return call<rc_t (*)(hOBJ, hOBJ*, uint32_t, uint32_t, uint32_t)>(vx::SVC_CREATE_READY_CHILD, out, iid, pid,
                                                                     subtype);
  }
  rc_t AllocMemory(void** out, uint32_t size) {
    return call<rc_t (*)(hOBJ, void**, uint32_t)>(vx::SVC_ALLOC_MEMORY, out, size);
  }
  rc_t ReallocMemory(void** out, void* old, uint32_t size) {
    return call<rc_t (*)(hOBJ, void**, void*, uint32_t)>(vx::SVC_REALLOC_MEMORY, out, old, size);
  }
  rc_t FreeMemory(void* p) { return call<rc_t (*)(hOBJ, void*)>(vx::SVC_FREE_MEMORY, p); }
  rc_t GetStringProperty(uint32_t* out_size, uint32_t id, void* buf, uint32_t size, int32_t cp) {
    return call<rc_t (*)(hOBJ, uint32_t*, uint32_t, void*, uint32_t, int32_t)>(vx::SVC_GET_STRING_PROPERTY, out_size,
                                                                               id, buf, size, cp);
  }
  rc_t SetStringProperty(uint32_t* out_size, uint32_t id, const void* buf, uint32_t size, int32_t cp) {
    return call<rc_t (*)(hOBJ, uint32_t*, uint32_t, const void*, uint32_t, int32_t)>(vx::SVC_SET_STRING_PROPERTY,
                                                                                     out_size, id, buf, size, cp);
  }
  int32_t GetStringCodepage(uint32_t id) { return call<int32_t (*)(hOBJ, uint32_t)>(vx::SVC_GET_STRING_CODEPAGE, id); }
  void* GetPointerProperty(uint32_t id) { return call<void* (*)(hOBJ, uint32_t)>(vx::SVC_GET_POINTER_PROPERTY, id); }
  hOBJ GetObjectProperty(uint32_t id) { return call<hOBJ (*)(hOBJ, uint32_t)>(vx::SVC_GET_OBJECT_PROPERTY, id); }
  rc_t SetPointerProperty(uint32_t id, void* p) {
    return call<rc_t (*)(hOBJ, uint32_t, void*)>(vx::SVC_SET_POINTER_PROPERTY, id, p);
  }
  rc_t SetObjectProperty(uint32_t id, hOBJ v) {
    return call<rc_t (*)(hOBJ, uint32_t, hOBJ)>(vx::SVC_SET_OBJECT_PROPERTY, id, v);
  }
  rc_t SubscribeMessageList(const vx::MsgSubscription* rows, uint32_t count) {
    return call<rc_t (*)(hOBJ, const vx::MsgSubscription*, uint32_t)>(vx::SVC_SUBSCRIBE_MESSAGE_LIST, rows, count);
  }
  rc_t AnnouncePropertyChange(uint32_t id) {
    return call<rc_t (*)(hOBJ, uint32_t)>(vx::SVC_ANNOUNCE_PROPERTY_CHANGE, id);
  }

  iObj() = default;

  // The handle of the object (null until the construction hook has bound it).
  hOBJ handle() const { return follows_root_ ? module_root() : self_; }

 private:
  template <class T>
  friend rc_t construct_hook(void* memory, uint32_t construct);
  friend iObj* root_iobj();

  // The root's view reads the module's root on every call, so it needs no
  // rebinding when DllMain hands the module another root.
  enum FollowsRoot { kFollowsRoot };
  constexpr explicit iObj(FollowsRoot) : follows_root_(true) {}

  // Entry `slot` of the services table in handle word 1, called with the
  // handle first.
  template <class Fn, class... A, class R = std::invoke_result_t<Fn, hOBJ, A...>>
  R call(unsigned slot, A... args) const {
    hOBJ self = handle();
    if (!self) {
      if constexpr (std::is_same_v<R, rc_t>) {
        return static_cast<R>(vx::RC_NOT_READY);
      } else {
        return R{};
      }
    }
    return reinterpret_cast<Fn>(self->svc->entry[slot])(self, args...);
  }

  hOBJ self_ = nullptr;
  bool follows_root_ = false;
};
static_assert(!std::is_polymorphic_v<iObj>, "iObj calls the kernel's table, never a table of its own");

// The root object's iObj (it follows the root the module keeps), or null
// while no root is kept.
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
// The class object of a handle: T lives in the per-object data (word 2).
template <class T>
T* object_of(hOBJ h) {
  return std::launder(static_cast<T*>(h->data));
}

// Per-object data size to register for T: the whole class object.
template <class T>
constexpr uint32_t class_data_size() {
  return static_cast<uint32_t>(sizeof(T));
}

// Construction hook: construct != 0 builds T in the object's per-object data
// and binds its iObj to the handle; construct == 0 destroys it.  The handle
// words stay the kernel's.
template <class T>
rc_t construct_hook(void* memory, uint32_t construct) {
  static_assert(std::is_base_of_v<iObj, T>, "a class-based object derives from iObj");
  static_assert(alignof(T) <= alignof(void*), "the per-object data is aligned for pointers only");
  hOBJ h = static_cast<hOBJ>(memory);
  if (construct) {
    T* obj = ::new (h->data) T();
    static_cast<iObj*>(obj)->self_ = h;
  } else {
    object_of<T>(h)->T::~T();  // T is the object's complete type
  }
  return 0;
}

namespace detail {
template <class T, class M, M method>
struct method_thunk;
template <class T, class C, class R, class... A, R (C::*method)(A...)>
struct method_thunk<T, R (C::*)(A...), method> {
  static_assert(std::is_base_of_v<C, T>, "the method belongs to the class or one of its bases");
  // Method k of the kernel's table: (handle, arguments) to the virtual method.
  static R call(hOBJ self, A... args) { return (object_of<T>(self)->*method)(args...); }
};
}  // namespace detail

// The method table of class T: one plain function per interface method, in
// interface order, e.g.
//   using Methods = vxm::class_methods<cFoo, &iFoo::First, &iFoo::Second>;
//   vxm::register_interface(root, {..., .methods = vxm::method_table<Methods>(), ...});
// The table is filled once, under a guarded static initialisation.
template <class T, auto... M>
struct class_methods {
  static constexpr uint32_t count = sizeof...(M);
  static const vx::AnyFn* table() {
    static const vx::AnyFn entries[] = {any_fn(&detail::method_thunk<T, decltype(M), M>::call)...};
    return entries;
  }
};

// Offset of a data member from the start of the per-object data, for the
// property table of a class-based plug-in.
// (-Winvalid-offsetof is off for the users of the binding.)
#define VXM_DATA_OFFSET(T, member) offsetof(T, member)

}  // namespace vxm
