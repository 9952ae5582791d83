// The kernel interface: object handle, registration tables, root methods and
// the common object services with their slot numbers.  Shared by the kernel,
// the engine binding and every plug-in.
//
// Handle.  An object handle points to three pointer-sized words:
//   word 0  the method table of the object's interface (entry k = method k,
//           called with the handle first),
//   word 1  the kernel's table of common object services (entry n = service
//           n, called with the handle first),
//   word 2  the address of the per-object data (a block of the registered
//           size, owned by the kernel, right after the three words).
// The three words are the kernel's and only the kernel writes them, for
// every plug-in alike.  A class-based plug-in (a ConstructHook in its hook
// table) builds its class object inside the per-object data and registers a
// table of plain functions like any other; its object calls the services
// through word 1 with the handle first.  The services also accept the address
// of word 1 in place of the handle ("both handle forms").
//
// The root object has the same layout: word 0 is the root method table
// (entries take the root first), word 1 the common object services of the
// root.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "framework/ids.h"

namespace vx {

using AnyFn = void (*)();

struct ServiceTable;

struct Object {
  const AnyFn* methods;     // word 0
  const ServiceTable* svc;  // word 1
  void* data;               // word 2
};
using hOBJ = Object*;
static_assert(sizeof(Object) == 3 * sizeof(void*));
static_assert(offsetof(Object, svc) == sizeof(void*) && offsetof(Object, data) == 2 * sizeof(void*));

// ------------------------------------------------------------ hook table
using DetectHookFn = rc_t (*)(hOBJ candidate_stream);
// The round of the kernel's detection in which a DetectHook is called, which
// the hook reads as the stream's PROP_DETECT_ROUND (a DetectHook called
// outside the kernel's detection reads 0, the first round).  First every
// hook is asked whether the stream starts with its format; only when none
// takes it is every hook asked again, now whether its format lies elsewhere
// in the stream (a ZIP found by its end record behind a self-extracting
// program).  A hook that looks only at the start refuses in the second
// round, as it did in the first.
enum DetectRound : uint32_t {
  DETECT_AT_START = 0,
  DETECT_ELSEWHERE = 1,
};
// A hook's answer in the first round where it saw that the stream holds its
// format nowhere, at its start or elsewhere (a short stream read whole):
// it is not asked in the second round.  So is a hook that refused without
// reading the round: it would answer the second alike.
inline constexpr rc_t RC_DETECT_NOWHERE = RC_NO_MATCH;
// (handle memory with all three words set, nonzero to construct / 0 to
//  destroy): a class-based plug-in builds or destroys its class object in the
// per-object data; the handle words are left as they are.
using ConstructHookFn = rc_t (*)(void* object_memory, uint32_t construct);
using ObjectHookFn = rc_t (*)(hOBJ self);
// (self, class, id, context object, object SendMessage was called on,
//  object the subscription watches, data, size pointer) -> answer
using MessageHookFn = rc_t (*)(hOBJ self, uint32_t msg_class, uint32_t msg_id, hOBJ ctx, hOBJ send_point, hOBJ watched,
                               void* data, uint32_t* size);

constexpr uint32_t HOOK_TABLE_WORDS = 12;

struct HookTable {
  DetectHookFn detect = nullptr;        // 0
  ConstructHookFn construct = nullptr;  // 1 (class-based plug-ins)
  ObjectHookFn init = nullptr;          // 2
  ObjectHookFn finish_init = nullptr;   // 3
  AnyFn reserved4 = nullptr;            // 4
  ObjectHookFn close = nullptr;         // 5
  ObjectHookFn free = nullptr;          // 6
  AnyFn reserved7 = nullptr;            // 7
  AnyFn reserved8 = nullptr;            // 8
  AnyFn reserved9 = nullptr;            // 9
  MessageHookFn message = nullptr;      // 10
  AnyFn reserved11 = nullptr;           // 11
};
static_assert(sizeof(HookTable) == HOOK_TABLE_WORDS * sizeof(void*));

// -------------------------------------------------------- property table
using PropGetFn = rc_t (*)(hOBJ self, uint32_t* out_size, uint32_t id, void* buffer, uint32_t size);
using PropSetFn = rc_t (*)(hOBJ self, uint32_t* out_size, uint32_t id, const void* buffer, uint32_t size);

// Mode word of a property entry.
constexpr uint32_t PM_READ = 0x01;   // value word = offset into the per-object data; kernel reads it
constexpr uint32_t PM_WRITE = 0x02;  // ... kernel writes it
constexpr uint32_t PM_RW = 0x03;
constexpr uint32_t PM_CONST = 0x04;      // value word is the value itself
constexpr uint32_t PM_CONST_PTR = 0x0C;  // value word is the address of a constant of `size` bytes
constexpr uint32_t PM_STR_VAR = 0x44;    // value word is the address of a variable pointing to a constant string
constexpr uint32_t PM_FLAG_10 = 0x10;    // kept for table fidelity; no restriction in this kernel
constexpr uint32_t PM_INIT_ONLY = 0x20;  // a direct field may be written only before completion

struct PropEntry {
  uint32_t id;
  uintptr_t value;  // value, address or offset, as the mode says
  uint32_t size;    // size of the value in bytes (string constant: length + 1)
  uint32_t mode;
  PropGetFn getter;
  PropSetFn setter;
};

// Helpers to build property tables.
inline PropEntry prop_const(uint32_t id, uintptr_t value, uint32_t size = 4) {
  return PropEntry{id, value, size, PM_CONST, nullptr, nullptr};
}
inline PropEntry prop_const_ptr(uint32_t id, const void* p, uint32_t size) {
  return PropEntry{id, reinterpret_cast<uintptr_t>(p), size, PM_CONST_PTR, nullptr, nullptr};
}
inline PropEntry prop_field(uint32_t id, size_t offset, uint32_t size, uint32_t mode = PM_RW) {
  return PropEntry{id, static_cast<uintptr_t>(offset), size, mode, nullptr, nullptr};
}
inline PropEntry prop_fn(uint32_t id, PropGetFn g, PropSetFn s) { return PropEntry{id, 0, 0, 0, g, s}; }

// ------------------------------------------------- export / import rows
struct ExportRow {
  AnyFn function;  // 0 ends the table (with the two ids 0)
  uint32_t pid;    // exporter (own plug-in id)
  uint32_t function_id;
};
struct ImportRow {
  void* slot;  // address of a function-pointer variable; 0 ends the table
  uint32_t exporter;
  uint32_t function_id;
};

// ------------------------------------------------------------ root object
// Root method table slots (root first).
constexpr unsigned ROOT_REGISTER_INTERFACE = 0;
constexpr unsigned ROOT_REGISTER_EXPORT_TABLE = 10;
constexpr unsigned ROOT_RESOLVE_IMPORT_TABLE = 13;
constexpr unsigned ROOT_RESOLVE_IMPORT = 14;
constexpr unsigned ROOT_REGISTER_SERIALIZABLE_DESCRIPTOR = 28;
constexpr unsigned ROOT_FIND_SERIALIZABLE_DESCRIPTOR = 29;
constexpr unsigned ROOT_CREATE_SERIALIZABLE = 30;
constexpr unsigned ROOT_DESTROY_SERIALIZABLE = 31;
constexpr unsigned ROOT_COPY_SERIALIZABLE = 32;
constexpr unsigned ROOT_METHOD_COUNT = 40;

using RegisterInterfaceFn = rc_t (*)(hOBJ root, uint32_t iid, uint32_t pid, uint32_t subtype, uint32_t version,
                                     uint32_t vid, const HookTable* hooks, uint32_t hook_words, const void* methods,
                                     uint32_t method_count, const PropEntry* props, uint32_t prop_count,
                                     uint32_t data_size, uint32_t flags);
using RegisterExportTableFn = rc_t (*)(hOBJ root, uint32_t* count, const ExportRow* table, uint32_t own_pid);
using ResolveImportTableFn = rc_t (*)(hOBJ root, uint32_t* count, const ImportRow* table, uint32_t importer);
using ResolveImportFn = rc_t (*)(hOBJ root, void** function, uint32_t exporter, uint32_t function_id,
                                 uint32_t importer);

// Serializable records (engine binding).  Descriptor words 3 and 4 construct
// and destroy a record in place; word 5 makes a constructed record a copy of
// a source record.  `size` is the number of bytes a record of the type takes
// in memory, which the kernel allocates for one.  Whoever defines the record
// types registers their descriptors with the root (slot 28); the kernel keeps
// the pointer, so a descriptor lives as long as the kernel, or as the module
// that registered it while it was being loaded.
struct SerDescriptor {
  uint32_t id;
  uint32_t size;
  const SerDescriptor* base;
  rc_t (*construct)(void* record, uint32_t flags);
  rc_t (*destroy)(void* record);
  rc_t (*assign)(void* record, const void* source);
};
using RegisterSerializableDescriptorFn = rc_t (*)(hOBJ root, const SerDescriptor* descriptor);
using FindSerializableDescriptorFn = rc_t (*)(hOBJ root, const SerDescriptor** out, uint32_t id);
using CreateSerializableFn = rc_t (*)(hOBJ root, uint32_t id, void** out);
using DestroySerializableFn = rc_t (*)(hOBJ root, void* record);
using CopySerializableFn = rc_t (*)(hOBJ root, void** dst, const void* src);

// ------------------------------------------------ common object services
// Entry n of handle word 1.  Every service takes the handle (or the address
// of its word 1) first.
enum ServiceSlot : unsigned {
  SVC_GET_PROPERTY = 0,                // (u32* size, id, void* buf, u32 size) -> rc
  SVC_GET_BOOL_PROPERTY = 1,           // (id) -> u32
  SVC_GET_BYTE_PROPERTY = 2,           // (id) -> u8
  SVC_GET_WORD_PROPERTY = 3,           // (id) -> u16
  SVC_GET_DWORD_PROPERTY = 4,          // (id) -> u32 (0 when unavailable)
  SVC_GET_QWORD_PROPERTY = 5,          // (id) -> u64
  SVC_SET_PROPERTY = 6,                // (u32* size, id, const void* buf, u32 size) -> rc
  SVC_SET_BOOL_PROPERTY = 7,           // (id, u32) -> rc
  SVC_SET_BYTE_PROPERTY = 8,           // (id, u8) -> rc
  SVC_SET_WORD_PROPERTY = 9,           // (id, u16) -> rc
  SVC_SET_DWORD_PROPERTY = 10,         // (id, u32) -> rc
  SVC_SET_QWORD_PROPERTY = 11,         // (id, u64) -> rc
  SVC_GET_OBJECT_IID = 13,             // () -> u32
  SVC_GET_OBJECT_PID = 14,             // () -> u32
  SVC_FIND_ANCESTOR = 15,              // (iid; 0 = the direct parent) -> hOBJ or 0
  SVC_CREATE_CHILD = 19,               // (hOBJ* out, iid, pid or 0, subtype) -> rc
  SVC_COMPLETE_CHILD = 20,             // () on the child -> rc; the child is closed on failure
  SVC_CHECK_OBJECT = 21,               // (hOBJ other, iid, pid or 0, subtype, flag) -> rc
  SVC_CLOSE_OBJECT = 23,               // () -> rc
  SVC_NEXT_PROPERTY_ID = 24,           // (u32* id: 0 starts) -> rc, RC_END_OF_LIST at the end
  SVC_NEXT_EXTRA_PROPERTY_ID = 25,     // (u32* id) -> rc: ids the kernel answers for the object
  SVC_SEND_MESSAGE = 28,               // (class, id, hOBJ ctx, void* buf, u32* size) -> answer
  SVC_REGISTER_MSG_HANDLER = 29,       // (class, flags, hOBJ watched or 0 = self, iid, pid, 0, 0) -> rc
  SVC_UNREGISTER_MSG_HANDLER = 30,     // (class, hOBJ watched) -> rc
  SVC_SET_TRACE_LEVELS = 32,           // (mask, level, min) -> rc
  SVC_CREATE_READY_CHILD = 45,         // (hOBJ* out, iid, pid or 0, subtype) -> rc
  SVC_ALLOC_MEMORY = 52,               // (void** out, u32 size) -> rc
  SVC_REALLOC_MEMORY = 53,             // (void** out, void* old, u32 size) -> rc
  SVC_FREE_MEMORY = 54,                // (void* p) -> rc
  SVC_GET_STRING_PROPERTY = 57,        // (u32* size, id, void* buf, u32 size, codepage) -> rc
  SVC_SET_STRING_PROPERTY = 58,        // (u32* size, id, const void* buf, u32 size, codepage) -> rc
  SVC_GET_STRING_CODEPAGE = 59,        // (id) -> codepage (int32), 0 when unknown
  SVC_GET_POINTER_PROPERTY = 62,       // (id) -> void*
  SVC_GET_OBJECT_PROPERTY = 63,        // (id) -> hOBJ
  SVC_SET_POINTER_PROPERTY = 64,       // (id, void*) -> rc
  SVC_SET_OBJECT_PROPERTY = 65,        // (id, hOBJ) -> rc
  SVC_SUBSCRIBE_MESSAGE_LIST = 70,     // (const MsgSubscription* rows, u32 count) -> rc
  SVC_IOBJ_COUNT = 82,                 // entries declared by the class binding's iObj
  SVC_ANNOUNCE_PROPERTY_CHANGE = 139,  // (id) -> rc
  SVC_COUNT = 140,
};

// A row of SubscribeMessageList: the arguments of RegisterMsgHandler.
struct MsgSubscription {
  uint32_t msg_class;
  uint32_t flags;
  hOBJ watched;
  uint32_t iid;
  uint32_t pid;
  uint32_t reserved1;
  uint32_t reserved2;
};

struct ServiceTable {
  AnyFn entry[SVC_COUNT];
};

// Kernel trace function (PID_KERNEL, FID_KERNEL_TRACE).  Besides printf
// directives it formats %terr (a result code), %tstr (a string object),
// %tgdt (a pointer to a tDATETIME) and %I64u (an unsigned 64-bit number).
using KernelTraceFn = rc_t (*)(void* object, uint32_t level, const char* format, va_list args);

// A 32-bit property that the kernel's detection writes to the object it
// creates, after its InitHook and before its completion: what a creator may
// set between CreateChild and CompleteChild.
struct DetectPreset {
  uint32_t prop;
  uint32_t value;
};

// Kernel detection (PID_KERNEL, FID_DETECT_OBJECT): offers `stream` to the
// DetectHooks of the registrations of `iid`, in registration order and in
// the rounds of DetectRound, and creates the first accepting one as a child
// of the stream, writes the `count` presets to it (one that the object does
// not take is passed over) and completes it.
// RC_NOT_THIS_FORMAT when no hook accepts; when hooks accept but no reader
// can be made, the last creation's failure (the stream looks like the format
// but cannot be read).  Where every reader that took the start failed on
// damaged bytes (RC_FORMAT_ERROR, RC_CORRUPT_DATA, RC_OUTSIDE_OBJECT,
// RC_UNSUPPORTED; not a stop or a failed read), the stream is offered in the
// second round as where none took it: a reader made there is answered with
// the success 216 (archiver::RC_ARCHIVE_DAMAGED), the stream being damaged,
// and where none is made the first failure stands.  *out is 0 on failure.
// A reader tells a damaged archive by its PROP_ARCHIVE_DAMAGED.
using DetectObjectFn = rc_t (*)(hOBJ stream, uint32_t iid, const DetectPreset* presets, uint32_t count, hOBJ* out);

// The archive behind another (PID_KERNEL, FID_DETECT_BEHIND): of a reader
// that the kernel's detection made at its stream's start, offers the stream
// in the second round to the other registrations of its interface and makes
// the first that takes it and lists an entry outside the first reader's
// members' content.  That content is what the entries' PROP_ENTRY_PACKED_RANGE
// give (ids.h: a member's content is the bytes a decoder hands out as they
// stand, all else a reader claims only its claim); the kernel writes it to
// the new reader as PROP_MEMBER_SPANS, and the reader leaves out its entries
// there, which are read once, through the member.  So a ZIP appended to a
// cabinet, an ARJ or an LZH archive, or lying in the packed bytes that a
// compressed entry claims and its stream does not take, is read whatever
// the members in front hold; a ZIP that is a stored member's content, and
// nothing behind it, is not read a second time.  A stream that holds both
// is damaged.  RC_NOT_THIS_FORMAT where there is none (also of a reader
// made in the second round), else as DetectObjectFn.
using DetectBehindFn = rc_t (*)(hOBJ reader, const DetectPreset* presets, uint32_t count, hOBJ* out);

// Date and time of the kernel: microseconds since 1970-01-01 00:00:00 UTC.
using tDATETIME = int64_t;
using NowFn = rc_t (*)(tDATETIME* out);
// (dt, year, month, day, hour, minute, second, millisecond)
using DateTimeMakeFn = rc_t (*)(tDATETIME* dt, uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                                uint32_t minute, uint32_t second, uint32_t millisecond);
// Any pointer may be 0.
using DateTimeSplitFn = rc_t (*)(const tDATETIME* dt, uint32_t* year, uint32_t* month, uint32_t* day, uint32_t* hour,
                                 uint32_t* minute, uint32_t* second, uint32_t* millisecond);
using DateTimeCompareFn = rc_t (*)(const tDATETIME* a, const tDATETIME* b);  // -1, 0, 1
using DateTimeCopyFn = rc_t (*)(tDATETIME* dst, const tDATETIME* src);

// ------------------------------------------------------------ call helpers
namespace detail {
// Word 1 of the handle that `self` denotes, for either handle form: the
// kernel always calls the services with what the caller passed.
inline const ServiceTable* services(const void* self) { return static_cast<const Object*>(self)->svc; }
template <class Fn>
inline Fn svc(hOBJ o, unsigned slot) {
  return reinterpret_cast<Fn>(o->svc->entry[slot]);
}
template <class Fn>
inline Fn method(hOBJ o, unsigned slot) {
  return reinterpret_cast<Fn>(o->methods[slot]);
}
template <class Fn>
inline Fn root_method(hOBJ root, unsigned slot) {
  return reinterpret_cast<Fn>(root->methods[slot]);
}
}  // namespace detail

// Root methods.
inline rc_t RegisterInterface(hOBJ root, uint32_t iid, uint32_t pid, uint32_t subtype, uint32_t version, uint32_t vid,
                              const HookTable* hooks, const void* methods, uint32_t method_count,
                              const PropEntry* props, uint32_t prop_count, uint32_t data_size, uint32_t flags) {
  return detail::root_method<RegisterInterfaceFn>(root, ROOT_REGISTER_INTERFACE)(
      root, iid, pid, subtype, version, vid, hooks, HOOK_TABLE_WORDS, methods, method_count, props, prop_count,
      data_size, flags);
}
inline rc_t RegisterExportTable(hOBJ root, uint32_t* count, const ExportRow* table, uint32_t own_pid) {
  return detail::root_method<RegisterExportTableFn>(root, ROOT_REGISTER_EXPORT_TABLE)(root, count, table, own_pid);
}
inline rc_t ResolveImportTable(hOBJ root, uint32_t* count, const ImportRow* table, uint32_t importer) {
  return detail::root_method<ResolveImportTableFn>(root, ROOT_RESOLVE_IMPORT_TABLE)(root, count, table, importer);
}
inline rc_t ResolveImport(hOBJ root, void** fn, uint32_t exporter, uint32_t function_id, uint32_t importer) {
  return detail::root_method<ResolveImportFn>(root, ROOT_RESOLVE_IMPORT)(root, fn, exporter, function_id, importer);
}

// Common object services.
inline rc_t GetProperty(hOBJ o, uint32_t* out_size, uint32_t id, void* buf, uint32_t size) {
  return detail::svc<rc_t (*)(hOBJ, uint32_t*, uint32_t, void*, uint32_t)>(o, SVC_GET_PROPERTY)(o, out_size, id, buf,
                                                                                                size);
}
inline rc_t SetProperty(hOBJ o, uint32_t* out_size, uint32_t id, const void* buf, uint32_t size) {
  return detail::svc<rc_t (*)(hOBJ, uint32_t*, uint32_t, const void*, uint32_t)>(o, SVC_SET_PROPERTY)(o, out_size, id,
                                                                                                      buf, size);
}
inline uint32_t GetBoolProperty(hOBJ o, uint32_t id) {
  return detail::svc<uint32_t (*)(hOBJ, uint32_t)>(o, SVC_GET_BOOL_PROPERTY)(o, id);
}
inline uint32_t GetDwordProperty(hOBJ o, uint32_t id) {
  return detail::svc<uint32_t (*)(hOBJ, uint32_t)>(o, SVC_GET_DWORD_PROPERTY)(o, id);
}
inline uint64_t GetQwordProperty(hOBJ o, uint32_t id) {
  return detail::svc<uint64_t (*)(hOBJ, uint32_t)>(o, SVC_GET_QWORD_PROPERTY)(o, id);
}
inline rc_t SetBoolProperty(hOBJ o, uint32_t id, uint32_t v) {
  return detail::svc<rc_t (*)(hOBJ, uint32_t, uint32_t)>(o, SVC_SET_BOOL_PROPERTY)(o, id, v);
}
inline rc_t SetDwordProperty(hOBJ o, uint32_t id, uint32_t v) {
  return detail::svc<rc_t (*)(hOBJ, uint32_t, uint32_t)>(o, SVC_SET_DWORD_PROPERTY)(o, id, v);
}
inline rc_t SetQwordProperty(hOBJ o, uint32_t id, uint64_t v) {
  return detail::svc<rc_t (*)(hOBJ, uint32_t, uint64_t)>(o, SVC_SET_QWORD_PROPERTY)(o, id, v);
}
inline uint32_t GetObjectIid(hOBJ o) { return detail::svc<uint32_t (*)(hOBJ)>(o, SVC_GET_OBJECT_IID)(o); }
inline uint32_t GetObjectPid(hOBJ o) { return detail::svc<uint32_t (*)(hOBJ)>(o, SVC_GET_OBJECT_PID)(o); }
inline hOBJ FindAncestor(hOBJ o, uint32_t iid) {
  return detail::svc<hOBJ (*)(hOBJ, uint32_t)>(o, SVC_FIND_ANCESTOR)(o, iid);
}
inline rc_t CreateChild(hOBJ o, hOBJ* out, uint32_t iid, uint32_t pid = 0, uint32_t subtype = 0) {
  return detail::svc<rc_t (*)(hOBJ, hOBJ*, uint32_t, uint32_t, uint32_t)>(o, SVC_CREATE_CHILD)(o, out, iid, pid,
                                                                                               subtype);
}
inline rc_t CompleteChild(hOBJ child) { return detail::svc<rc_t (*)(hOBJ)>(child, SVC_COMPLETE_CHILD)(child); }
inline rc_t CreateReadyChild(hOBJ o, hOBJ* out, uint32_t iid, uint32_t pid = 0, uint32_t subtype = 0) {
  return detail::svc<rc_t (*)(hOBJ, hOBJ*, uint32_t, uint32_t, uint32_t)>(o, SVC_CREATE_READY_CHILD)(o, out, iid, pid,
                                                                                                     subtype);
}
inline rc_t CheckObject(hOBJ o, hOBJ other, uint32_t iid, uint32_t pid = 0, uint32_t subtype = 0, uint32_t flag = 1) {
  return detail::svc<rc_t (*)(hOBJ, hOBJ, uint32_t, uint32_t, uint32_t, uint32_t)>(o, SVC_CHECK_OBJECT)(
      o, other, iid, pid, subtype, flag);
}
inline rc_t CloseObject(hOBJ o) { return detail::svc<rc_t (*)(hOBJ)>(o, SVC_CLOSE_OBJECT)(o); }
inline rc_t NextPropertyId(hOBJ o, uint32_t* id) {
  return detail::svc<rc_t (*)(hOBJ, uint32_t*)>(o, SVC_NEXT_PROPERTY_ID)(o, id);
}
inline rc_t NextExtraPropertyId(hOBJ o, uint32_t* id) {
  return detail::svc<rc_t (*)(hOBJ, uint32_t*)>(o, SVC_NEXT_EXTRA_PROPERTY_ID)(o, id);
}
inline rc_t SendMessage(hOBJ o, uint32_t msg_class, uint32_t msg_id, hOBJ ctx, void* buf, uint32_t* size) {
  return detail::svc<rc_t (*)(hOBJ, uint32_t, uint32_t, hOBJ, void*, uint32_t*)>(o, SVC_SEND_MESSAGE)(
      o, msg_class, msg_id, ctx, buf, size);
}
inline rc_t RegisterMsgHandler(hOBJ o, uint32_t msg_class, hOBJ watched = nullptr, uint32_t flags = 1) {
  return detail::svc<rc_t (*)(hOBJ, uint32_t, uint32_t, hOBJ, uint32_t, uint32_t, uint32_t, uint32_t)>(
      o, SVC_REGISTER_MSG_HANDLER)(o, msg_class, flags, watched, 0, 0, 0, 0);
}
inline rc_t UnregisterMsgHandler(hOBJ o, uint32_t msg_class, hOBJ watched = nullptr) {
  return detail::svc<rc_t (*)(hOBJ, uint32_t, hOBJ)>(o, SVC_UNREGISTER_MSG_HANDLER)(o, msg_class, watched);
}
inline rc_t AllocMemory(hOBJ o, void** out, uint32_t size) {
  return detail::svc<rc_t (*)(hOBJ, void**, uint32_t)>(o, SVC_ALLOC_MEMORY)(o, out, size);
}
inline rc_t ReallocMemory(hOBJ o, void** out, void* old, uint32_t size) {
  return detail::svc<rc_t (*)(hOBJ, void**, void*, uint32_t)>(o, SVC_REALLOC_MEMORY)(o, out, old, size);
}
inline rc_t FreeMemory(hOBJ o, void* p) { return detail::svc<rc_t (*)(hOBJ, void*)>(o, SVC_FREE_MEMORY)(o, p); }
inline rc_t GetStringProperty(hOBJ o, uint32_t* out_size, uint32_t id, void* buf, uint32_t size, int32_t cp) {
  return detail::svc<rc_t (*)(hOBJ, uint32_t*, uint32_t, void*, uint32_t, int32_t)>(o, SVC_GET_STRING_PROPERTY)(
      o, out_size, id, buf, size, cp);
}
inline rc_t SetStringProperty(hOBJ o, uint32_t* out_size, uint32_t id, const void* buf, uint32_t size, int32_t cp) {
  return detail::svc<rc_t (*)(hOBJ, uint32_t*, uint32_t, const void*, uint32_t, int32_t)>(o, SVC_SET_STRING_PROPERTY)(
      o, out_size, id, buf, size, cp);
}
inline int32_t GetStringCodepage(hOBJ o, uint32_t id) {
  return detail::svc<int32_t (*)(hOBJ, uint32_t)>(o, SVC_GET_STRING_CODEPAGE)(o, id);
}
inline void* GetPointerProperty(hOBJ o, uint32_t id) {
  return detail::svc<void* (*)(hOBJ, uint32_t)>(o, SVC_GET_POINTER_PROPERTY)(o, id);
}
inline hOBJ GetObjectProperty(hOBJ o, uint32_t id) {
  return detail::svc<hOBJ (*)(hOBJ, uint32_t)>(o, SVC_GET_OBJECT_PROPERTY)(o, id);
}
inline rc_t SetPointerProperty(hOBJ o, uint32_t id, void* p) {
  return detail::svc<rc_t (*)(hOBJ, uint32_t, void*)>(o, SVC_SET_POINTER_PROPERTY)(o, id, p);
}
inline rc_t SetObjectProperty(hOBJ o, uint32_t id, hOBJ v) {
  return detail::svc<rc_t (*)(hOBJ, uint32_t, hOBJ)>(o, SVC_SET_OBJECT_PROPERTY)(o, id, v);
}
inline rc_t AnnouncePropertyChange(hOBJ o, uint32_t id) {
  return detail::svc<rc_t (*)(hOBJ, uint32_t)>(o, SVC_ANNOUNCE_PROPERTY_CHANGE)(o, id);
}

// ------------------------------------------------- getter/setter conventions
// Shared rules of property getters and setters: buffer 0 and size 0 ask for
// the size; exactly one of them 0 is RC_BAD_ARGUMENT; a short buffer gives
// RC_SMALL_BUFFER with the needed size.
enum class PropRequest { SizeQuery, Bad, Transfer };
inline PropRequest classify_prop_request(const void* buffer, uint32_t size) {
  if (!buffer && size == 0) return PropRequest::SizeQuery;
  if (!buffer || size == 0) return PropRequest::Bad;
  return PropRequest::Transfer;
}
inline void put_size(uint32_t* out_size, uint32_t v) {
  if (out_size) *out_size = v;
}

// Answers a getter with value_size bytes of value by the rules above.
inline rc_t answer_prop_value(uint32_t* out_size, void* buffer, uint32_t size, const void* value, uint32_t value_size) {
  switch (classify_prop_request(buffer, size)) {
    case PropRequest::SizeQuery:
      put_size(out_size, value_size);
      return RC_OK;
    case PropRequest::Bad:
      put_size(out_size, 0);
      return RC_BAD_ARGUMENT;
    case PropRequest::Transfer:
      break;
  }
  if (size < value_size) {
    put_size(out_size, value_size);
    return RC_SMALL_BUFFER;
  }
  if (value_size) std::memcpy(buffer, value, value_size);
  put_size(out_size, value_size);
  return RC_OK;
}

}  // namespace vx
