// Method tables of the interfaces: slot numbers, signatures and call helpers.
// Method k of an object is entry k of its handle's word 0, called with the
// handle first.  The kernel pads every registered table, so calling a slot
// that a plug-in leaves empty answers RC_NO_METHOD.
#pragma once

#include "framework/kernel.h"

namespace vx {

// ------------------------------------------------------------------ IO
namespace io {
enum : unsigned { SEEK_READ = 0, SEEK_WRITE = 1, GET_SIZE = 2, SET_SIZE = 3, FLUSH = 4, METHOD_COUNT = 5 };
using SeekReadFn = rc_t (*)(hOBJ, uint32_t* done, uint64_t offset, void* buffer, uint32_t size);
using SeekWriteFn = rc_t (*)(hOBJ, uint32_t* done, uint64_t offset, const void* buffer, uint32_t size);
using GetSizeFn = rc_t (*)(hOBJ, uint64_t* size, uint32_t kind);
using SetSizeFn = rc_t (*)(hOBJ, uint64_t size);
using FlushFn = rc_t (*)(hOBJ);
inline rc_t SeekRead(hOBJ o, uint32_t* done, uint64_t off, void* buf, uint32_t size) {
  return detail::method<SeekReadFn>(o, SEEK_READ)(o, done, off, buf, size);
}
inline rc_t SeekWrite(hOBJ o, uint32_t* done, uint64_t off, const void* buf, uint32_t size) {
  return detail::method<SeekWriteFn>(o, SEEK_WRITE)(o, done, off, buf, size);
}
inline rc_t GetSize(hOBJ o, uint64_t* size, uint32_t kind = 0) {
  return detail::method<GetSizeFn>(o, GET_SIZE)(o, size, kind);
}
inline rc_t SetSize(hOBJ o, uint64_t size) { return detail::method<SetSizeFn>(o, SET_SIZE)(o, size); }
inline rc_t Flush(hOBJ o) { return detail::method<FlushFn>(o, FLUSH)(o); }

// Access mode bits.
constexpr uint32_t ACCESS_READ = 0x01;
constexpr uint32_t ACCESS_WRITE = 0x02;
constexpr uint32_t ACCESS_RANGE_GROW = 0x04;
constexpr uint32_t ACCESS_RANGE_FIXED = 0x08;
constexpr uint32_t ACCESS_NO_READ_BUFFER = 0x20;
constexpr uint32_t ACCESS_NO_WRITE_BUFFER = 0x40;
constexpr uint32_t ACCESS_LOCKED = 0x80;
constexpr uint32_t ACCESS_RANGE_DEFAULT = 0xF9;
// Open modes of the native and temporary files.
constexpr uint32_t OPEN_EXISTING_READ = 1;
constexpr uint32_t OPEN_TEMP = 23;
}  // namespace io

// --------------------------------------------------------------- SeqIO
namespace seqio {
enum : unsigned {
  SEEK_READ = 0,
  SEEK_WRITE,
  GET_SIZE,
  SET_SIZE,
  FLUSH,
  READ = 5,
  READ_BYTE,
  READ_WORD,
  READ_DWORD,
  READ_QWORD,
  WRITE = 10,
  WRITE_BYTE,
  WRITE_WORD,
  WRITE_DWORD,
  WRITE_QWORD,
  SEEK = 15,
  SET_POS,
  SEEK_FORWARD,
  SEEK_BACK,
  SEEK_FROM_END,
  TRUNCATE = 20,
  CHECK_EOF,
  SET_RANGE,
  METHOD_COUNT = 23
};
enum : uint32_t { ORIGIN_START = 0, ORIGIN_FORWARD = 1, ORIGIN_FROM_END = 2, ORIGIN_BACK = 3 };
using ReadFn = rc_t (*)(hOBJ, uint32_t* done, void* buffer, uint32_t size);
using ReadByteFn = rc_t (*)(hOBJ, uint8_t*);
using ReadWordFn = rc_t (*)(hOBJ, uint16_t*);
using ReadDwordFn = rc_t (*)(hOBJ, uint32_t*);
using ReadQwordFn = rc_t (*)(hOBJ, uint64_t*);
using WriteFn = rc_t (*)(hOBJ, uint32_t* done, const void* buffer, uint32_t size);
using WriteByteFn = rc_t (*)(hOBJ, uint8_t);
using WriteWordFn = rc_t (*)(hOBJ, uint16_t);
using WriteDwordFn = rc_t (*)(hOBJ, uint32_t);
using WriteQwordFn = rc_t (*)(hOBJ, uint64_t);
using SeekFn = rc_t (*)(hOBJ, uint64_t* pos, uint64_t offset, uint32_t origin);
using PosFn = rc_t (*)(hOBJ, uint64_t* pos, uint64_t value);
using TruncateFn = rc_t (*)(hOBJ, uint64_t* size);
using CheckEofFn = rc_t (*)(hOBJ);
using SetRangeFn = rc_t (*)(hOBJ, uint64_t start, uint64_t end);

inline rc_t SeekRead(hOBJ o, uint32_t* d, uint64_t off, void* b, uint32_t n) { return io::SeekRead(o, d, off, b, n); }
inline rc_t SeekWrite(hOBJ o, uint32_t* d, uint64_t off, const void* b, uint32_t n) {
  return io::SeekWrite(o, d, off, b, n);
}
inline rc_t GetSize(hOBJ o, uint64_t* s, uint32_t kind = 0) { return io::GetSize(o, s, kind); }
inline rc_t SetSize(hOBJ o, uint64_t s) { return io::SetSize(o, s); }
inline rc_t Flush(hOBJ o) { return io::Flush(o); }
inline rc_t Read(hOBJ o, uint32_t* done, void* buf, uint32_t size) {
  return detail::method<ReadFn>(o, READ)(o, done, buf, size);
}
inline rc_t ReadByte(hOBJ o, uint8_t* v) { return detail::method<ReadByteFn>(o, READ_BYTE)(o, v); }
inline rc_t ReadWord(hOBJ o, uint16_t* v) { return detail::method<ReadWordFn>(o, READ_WORD)(o, v); }
inline rc_t ReadDword(hOBJ o, uint32_t* v) { return detail::method<ReadDwordFn>(o, READ_DWORD)(o, v); }
inline rc_t ReadQword(hOBJ o, uint64_t* v) { return detail::method<ReadQwordFn>(o, READ_QWORD)(o, v); }
inline rc_t Write(hOBJ o, uint32_t* done, const void* buf, uint32_t size) {
  return detail::method<WriteFn>(o, WRITE)(o, done, buf, size);
}
inline rc_t WriteByte(hOBJ o, uint8_t v) { return detail::method<WriteByteFn>(o, WRITE_BYTE)(o, v); }
inline rc_t WriteWord(hOBJ o, uint16_t v) { return detail::method<WriteWordFn>(o, WRITE_WORD)(o, v); }
inline rc_t WriteDword(hOBJ o, uint32_t v) { return detail::method<WriteDwordFn>(o, WRITE_DWORD)(o, v); }
inline rc_t WriteQword(hOBJ o, uint64_t v) { return detail::method<WriteQwordFn>(o, WRITE_QWORD)(o, v); }
inline rc_t Seek(hOBJ o, uint64_t* pos, uint64_t off, uint32_t origin) {
  return detail::method<SeekFn>(o, SEEK)(o, pos, off, origin);
}
inline rc_t SetPos(hOBJ o, uint64_t* pos, uint64_t p) { return detail::method<PosFn>(o, SET_POS)(o, pos, p); }
inline rc_t SeekForward(hOBJ o, uint64_t* pos, uint64_t d) { return detail::method<PosFn>(o, SEEK_FORWARD)(o, pos, d); }
inline rc_t SeekBack(hOBJ o, uint64_t* pos, uint64_t d) { return detail::method<PosFn>(o, SEEK_BACK)(o, pos, d); }
inline rc_t SeekFromEnd(hOBJ o, uint64_t* pos, uint64_t d) {
  return detail::method<PosFn>(o, SEEK_FROM_END)(o, pos, d);
}
inline rc_t Truncate(hOBJ o, uint64_t* size) { return detail::method<TruncateFn>(o, TRUNCATE)(o, size); }
inline rc_t CheckEof(hOBJ o) { return detail::method<CheckEofFn>(o, CHECK_EOF)(o); }
inline rc_t SetRange(hOBJ o, uint64_t start, uint64_t end) {
  return detail::method<SetRangeFn>(o, SET_RANGE)(o, start, end);
}
}  // namespace seqio

// --------------------------------------------------------- Transformer
namespace transformer {
enum : unsigned {
  PROCESS_CHUNK = 0,
  PROCESS = 1,
  PROCESS_CHUNK64 = 2,
  PROCESS_LIMIT = 3,
  RESET = 4,
  GET_COUNTERS = 5,
  METHOD_COUNT = 6
};
using ProcessChunkFn = rc_t (*)(hOBJ, uint32_t* produced, uint32_t size);
using ProcessFn = rc_t (*)(hOBJ, uint64_t* produced);
using ProcessChunk64Fn = rc_t (*)(hOBJ, uint64_t* produced, uint64_t size);
using ProcessLimitFn = rc_t (*)(hOBJ, uint64_t* produced);
using ResetFn = rc_t (*)(hOBJ, uint32_t kind);
using GetCountersFn = rc_t (*)(hOBJ, uint64_t* produced, uint64_t* consumed);
// Read and write filters: (context, buffer, count) -> count to go on with; 0 ends the run.
using FilterFn = uint32_t (*)(void* ctx, void* buffer, uint32_t count);
inline rc_t ProcessChunk(hOBJ o, uint32_t* p, uint32_t n) {
  return detail::method<ProcessChunkFn>(o, PROCESS_CHUNK)(o, p, n);
}
inline rc_t Process(hOBJ o, uint64_t* p) { return detail::method<ProcessFn>(o, PROCESS)(o, p); }
inline rc_t ProcessChunk64(hOBJ o, uint64_t* p, uint64_t n) {
  return detail::method<ProcessChunk64Fn>(o, PROCESS_CHUNK64)(o, p, n);
}
inline rc_t ProcessLimit(hOBJ o, uint64_t* p) { return detail::method<ProcessLimitFn>(o, PROCESS_LIMIT)(o, p); }
inline rc_t Reset(hOBJ o, uint32_t kind) { return detail::method<ResetFn>(o, RESET)(o, kind); }
inline rc_t GetCounters(hOBJ o, uint64_t* p, uint64_t* c) {
  return detail::method<GetCountersFn>(o, GET_COUNTERS)(o, p, c);
}
}  // namespace transformer

// ------------------------------------------------------------------ Hash
namespace hash {
enum : unsigned { RESET = 0, UPDATE = 1, GET_HASH = 2, METHOD_COUNT = 3 };
inline rc_t Reset(hOBJ o) { return detail::method<rc_t (*)(hOBJ)>(o, RESET)(o); }
inline rc_t Update(hOBJ o, const void* data, uint32_t size) {
  return detail::method<rc_t (*)(hOBJ, const void*, uint32_t)>(o, UPDATE)(o, data, size);
}
inline rc_t GetHash(hOBJ o, void* buf, uint32_t size) {
  return detail::method<rc_t (*)(hOBJ, void*, uint32_t)>(o, GET_HASH)(o, buf, size);
}
}  // namespace hash

// ---------------------------------------------------------------- Buffer
namespace buffer {
enum : unsigned {
  SEEK_READ = 0,
  SEEK_WRITE,
  GET_SIZE,
  SET_SIZE,
  FLUSH,
  LOCK = 5,
  ADD_LOCK,
  SIZE_LOCK,
  UNLOCK,
  METHOD_COUNT = 9
};
inline rc_t Lock(hOBJ o, void** addr) { return detail::method<rc_t (*)(hOBJ, void**)>(o, LOCK)(o, addr); }
inline rc_t AddLock(hOBJ o, void** addr, uint32_t extra) {
  return detail::method<rc_t (*)(hOBJ, void**, uint32_t)>(o, ADD_LOCK)(o, addr, extra);
}
inline rc_t SizeLock(hOBJ o, void** addr, uint32_t size) {
  return detail::method<rc_t (*)(hOBJ, void**, uint32_t)>(o, SIZE_LOCK)(o, addr, size);
}
inline rc_t Unlock(hOBJ o) { return detail::method<rc_t (*)(hOBJ)>(o, UNLOCK)(o); }
}  // namespace buffer

// ---------------------------------------------------------------- ObjPtr
namespace objptr {
enum : unsigned {
  IO_CREATE = 0,
  RESERVED1,
  RESERVED2,
  RESERVED3,
  RESET = 4,
  CLONE = 5,
  NEXT = 6,
  RESERVED7,
  RESERVED8,
  METHOD9 = 9,
  METHOD_COUNT = 10
};
// (out, name: a string object or 0, access mode, open mode)
inline rc_t IOCreate(hOBJ o, hOBJ* out, hOBJ name, uint32_t access, uint32_t open) {
  return detail::method<rc_t (*)(hOBJ, hOBJ*, hOBJ, uint32_t, uint32_t)>(o, IO_CREATE)(o, out, name, access, open);
}
inline rc_t Reset(hOBJ o) { return detail::method<rc_t (*)(hOBJ)>(o, RESET)(o); }
inline rc_t Clone(hOBJ o, hOBJ* out) { return detail::method<rc_t (*)(hOBJ, hOBJ*)>(o, CLONE)(o, out); }
inline rc_t Next(hOBJ o) { return detail::method<rc_t (*)(hOBJ)>(o, NEXT)(o); }
// Positions the enumerator on the entry that `source` (a stream it opened, or
// a stream of a file in its directory) stands for.
inline rc_t Method9(hOBJ o, hOBJ source) { return detail::method<rc_t (*)(hOBJ, hOBJ)>(o, METHOD9)(o, source); }
}  // namespace objptr

// ------------------------------------------------------------- ObjectSpace
namespace objspace {
enum : unsigned { OPEN_ENUMERATOR = 0 };
inline rc_t OpenEnumerator(hOBJ o, hOBJ* out, hOBJ stream) {
  return detail::method<rc_t (*)(hOBJ, hOBJ*, hOBJ)>(o, OPEN_ENUMERATOR)(o, out, stream);
}
}  // namespace objspace

// ---------------------------------------------------------- MiniArchiver
namespace archiver {
enum : unsigned { RESET = 0, NEXT = 1, CREATE_ENTRY_IO = 2, SET_CURRENT = 3, REBUILD = 4, METHOD_COUNT = 5 };
inline rc_t Reset(hOBJ o) { return detail::method<rc_t (*)(hOBJ)>(o, RESET)(o); }
inline rc_t Next(hOBJ o, uint64_t* out, uint64_t prev) {
  return detail::method<rc_t (*)(hOBJ, uint64_t*, uint64_t)>(o, NEXT)(o, out, prev);
}
inline rc_t CreateEntryIO(hOBJ o, hOBJ* out, uint64_t id, hOBJ requester) {
  return detail::method<rc_t (*)(hOBJ, hOBJ*, uint64_t, hOBJ)>(o, CREATE_ENTRY_IO)(o, out, id, requester);
}
inline rc_t SetCurrent(hOBJ o, uint64_t v) { return detail::method<rc_t (*)(hOBJ, uint64_t)>(o, SET_CURRENT)(o, v); }
inline rc_t Rebuild(hOBJ o, hOBJ change_list, hOBJ destination) {
  return detail::method<rc_t (*)(hOBJ, hOBJ, hOBJ)>(o, REBUILD)(o, change_list, destination);
}
}  // namespace archiver

// Change list handed to MiniArchiver::Rebuild (made by the kernel with
// IID_CHANGE_LIST, see kernel objects below).
namespace changelist {
enum : unsigned { GET = 0, FIRST = 1, NEXT = 2, GET_ADDED = 3, METHOD_COUNT = 4 };
enum : uint32_t { KIND_REPLACED = 2, KIND_DELETED = 3 };
inline rc_t Get(hOBJ o, hOBJ* out, uint32_t kind, uint64_t id) {
  return detail::method<rc_t (*)(hOBJ, hOBJ*, uint32_t, uint64_t)>(o, GET)(o, out, kind, id);
}
inline rc_t First(hOBJ o, uint32_t* cookie) { return detail::method<rc_t (*)(hOBJ, uint32_t*)>(o, FIRST)(o, cookie); }
inline rc_t Next(hOBJ o, uint32_t* cookie) { return detail::method<rc_t (*)(hOBJ, uint32_t*)>(o, NEXT)(o, cookie); }
inline rc_t GetAdded(hOBJ o, hOBJ* out, uint32_t cookie) {
  return detail::method<rc_t (*)(hOBJ, hOBJ*, uint32_t)>(o, GET_ADDED)(o, out, cookie);
}
// Kernel-side editing (used by the engine and by tools): record a deleted
// entry, a replaced entry (stream stays the caller's) or an added stream.
enum : unsigned { SET_DELETED = 4, SET_REPLACED = 5, ADD_NEW = 6 };
inline rc_t SetDeleted(hOBJ o, uint64_t id) { return detail::method<rc_t (*)(hOBJ, uint64_t)>(o, SET_DELETED)(o, id); }
inline rc_t SetReplaced(hOBJ o, uint64_t id, hOBJ stream) {
  return detail::method<rc_t (*)(hOBJ, uint64_t, hOBJ)>(o, SET_REPLACED)(o, id, stream);
}
inline rc_t AddNew(hOBJ o, hOBJ stream) { return detail::method<rc_t (*)(hOBJ, hOBJ)>(o, ADD_NEW)(o, stream); }
}  // namespace changelist

// --------------------------------------------------------------- Tallybox
namespace tallybox {
enum : unsigned { FIND = 0, ADD = 1, REMOVE = 2, METHOD_COUNT = 3 };
}
// ---------------------------------------------------------------- Compare
namespace compare {
enum : unsigned { COMPARE = 0, METHOD_COUNT = 1 };
using CompareFn = rc_t (*)(hOBJ, int32_t* result, const void* a, uint32_t size_a, const void* b, uint32_t size_b);
inline rc_t Compare(hOBJ o, int32_t* result, const void* a, uint32_t sa, const void* b, uint32_t sb) {
  return detail::method<CompareFn>(o, COMPARE)(o, result, a, sa, b, sb);
}
}  // namespace compare

// ======================================================== kernel objects
// Heap (IID_HEAP, pid 0).
namespace heap {
enum : unsigned { ALLOC = 0, REALLOC = 1, FREE = 2, METHOD_COUNT = 3 };
inline rc_t Alloc(hOBJ o, void** out, uint32_t size) {
  return detail::method<rc_t (*)(hOBJ, void**, uint32_t)>(o, ALLOC)(o, out, size);
}
inline rc_t Realloc(hOBJ o, void** out, void* old, uint32_t size) {
  return detail::method<rc_t (*)(hOBJ, void**, void*, uint32_t)>(o, REALLOC)(o, out, old, size);
}
inline rc_t Free(hOBJ o, void* p) { return detail::method<rc_t (*)(hOBJ, void*)>(o, FREE)(o, p); }
}  // namespace heap

// String (IID_STRING, pid 0).  Text is held as characters; codepages -11 and
// -12 are 8-bit text (one byte per character), 1200 is 32-bit characters.
// Positions and lengths count characters; a length of 0xFFFF (or more) means
// "to the end".  Sizes count bytes.
namespace str {
enum : unsigned {
  ASSIGN_FROM_BUFFER = 0,  // (pos, const void* text, u32 size in bytes, codepage, flags): replaces from pos to the end
  COPY_TO_BUFFER = 1,      // (pos, len, void* buf, u32 size, codepage, flags): copies with a terminator
  MEASURE_COPY = 2,        // (u32* size, pos, len, codepage, flags): bytes CopyToBuffer needs, terminator included
  COPY_TO_PROPERTY = 3,    // (hOBJ target, u32 prop id, codepage for the target or 0): SetStringProperty on target
  COPY_FROM_PROPERTY = 4,  // (hOBJ source, u32 prop id): GetStringProperty of source into this string
  COPY_TO_STRING = 5,      // (hOBJ source string): this string becomes a copy of source
  COMPARE = 6,             // (pos, len, const void* text, u32 size, codepage, flags) -> 0 equal, 1 this
                           // string sorts before the text, 2 after it (never negative)
  LENGTH = 7,              // (u32* chars)
  SET_CODEPAGE = 8,        // (codepage): the codepage the text is reported in
  GET_CODEPAGE = 9,        // (int32* codepage)
  METHOD_COUNT = 10
};
constexpr uint32_t WHOLE = 0xFFFF;
constexpr uint32_t CMP_NO_CASE = 0x2000000;  // flag of Compare: ASCII letters compared without case
constexpr rc_t CMP_BEFORE = 1;
constexpr rc_t CMP_AFTER = 2;
inline rc_t AssignFromBuffer(hOBJ o, uint32_t pos, const void* text, uint32_t size, int32_t cp, uint32_t flags) {
  return detail::method<rc_t (*)(hOBJ, uint32_t, const void*, uint32_t, int32_t, uint32_t)>(o, ASSIGN_FROM_BUFFER)(
      o, pos, text, size, cp, flags);
}
inline rc_t CopyToBuffer(hOBJ o, uint32_t pos, uint32_t len, void* buf, uint32_t size, int32_t cp, uint32_t flags) {
  return detail::method<rc_t (*)(hOBJ, uint32_t, uint32_t, void*, uint32_t, int32_t, uint32_t)>(o, COPY_TO_BUFFER)(
      o, pos, len, buf, size, cp, flags);
}
inline rc_t MeasureCopy(hOBJ o, uint32_t* size, uint32_t pos, uint32_t len, int32_t cp, uint32_t flags) {
  return detail::method<rc_t (*)(hOBJ, uint32_t*, uint32_t, uint32_t, int32_t, uint32_t)>(o, MEASURE_COPY)(
      o, size, pos, len, cp, flags);
}
inline rc_t CopyToProperty(hOBJ o, hOBJ target, uint32_t id, int32_t cp) {
  return detail::method<rc_t (*)(hOBJ, hOBJ, uint32_t, int32_t)>(o, COPY_TO_PROPERTY)(o, target, id, cp);
}
inline rc_t CopyFromProperty(hOBJ o, hOBJ source, uint32_t id) {
  return detail::method<rc_t (*)(hOBJ, hOBJ, uint32_t)>(o, COPY_FROM_PROPERTY)(o, source, id);
}
inline rc_t CopyToString(hOBJ o, hOBJ source) {
  return detail::method<rc_t (*)(hOBJ, hOBJ)>(o, COPY_TO_STRING)(o, source);
}
inline rc_t Compare(hOBJ o, uint32_t pos, uint32_t len, const void* text, uint32_t size, int32_t cp, uint32_t flags) {
  return detail::method<rc_t (*)(hOBJ, uint32_t, uint32_t, const void*, uint32_t, int32_t, uint32_t)>(o, COMPARE)(
      o, pos, len, text, size, cp, flags);
}
inline rc_t Length(hOBJ o, uint32_t* chars) { return detail::method<rc_t (*)(hOBJ, uint32_t*)>(o, LENGTH)(o, chars); }
}  // namespace str

// List (IID_LIST, pid 0): records copied in and out, positions are cookies.
namespace list {
enum : unsigned {
  ADD = 0,     // (u32* position out or 0, const void* record, u32 size, u32 after (0 = at the end), u32 flags)
  FIRST = 1,   // (u32* position) -> RC_END_OF_LIST when empty
  NEXT = 2,    // (u32* position in/out) -> RC_END_OF_LIST after the last
  GET = 3,     // (u32* size out or 0, u32 position, void* buf, u32 size): copies min(size, record size)
  REMOVE = 4,  // (u32 position)
  COUNT = 5,   // (u32* count)
  METHOD_COUNT = 6
};
inline rc_t Add(hOBJ o, uint32_t* pos, const void* rec, uint32_t size, uint32_t after, uint32_t flags) {
  return detail::method<rc_t (*)(hOBJ, uint32_t*, const void*, uint32_t, uint32_t, uint32_t)>(o, ADD)(o, pos, rec, size,
                                                                                                      after, flags);
}
inline rc_t First(hOBJ o, uint32_t* pos) { return detail::method<rc_t (*)(hOBJ, uint32_t*)>(o, FIRST)(o, pos); }
inline rc_t Next(hOBJ o, uint32_t* pos) { return detail::method<rc_t (*)(hOBJ, uint32_t*)>(o, NEXT)(o, pos); }
inline rc_t Get(hOBJ o, uint32_t* out_size, uint32_t pos, void* buf, uint32_t size) {
  return detail::method<rc_t (*)(hOBJ, uint32_t*, uint32_t, void*, uint32_t)>(o, GET)(o, out_size, pos, buf, size);
}
inline rc_t Remove(hOBJ o, uint32_t pos) { return detail::method<rc_t (*)(hOBJ, uint32_t)>(o, REMOVE)(o, pos); }
inline rc_t Count(hOBJ o, uint32_t* n) { return detail::method<rc_t (*)(hOBJ, uint32_t*)>(o, COUNT)(o, n); }
}  // namespace list

// Tree (IID_TREE, pid 0 or PID_TREE): ordered records.  The order is that of
// the Compare object set as PROP_DESTINATION, else bytewise over the shorter
// length (so a key that is a record's prefix finds it).  A node is an opaque
// word valid until the record is removed.
namespace tree {
using Node = uintptr_t;
enum : unsigned {
  ADD = 0,     // (Node* out or 0, const void* record, u32 size): an equal record is replaced
  FIND = 1,    // (Node* out or 0, const void* key, u32 key size) -> RC_NO_MATCH when absent
  GET = 2,     // (Node, void* buf, u32 size, u32* out size or 0): RC_SMALL_BUFFER when short
  REMOVE = 3,  // (Node)
  CLEAR = 4,   // ()
  COUNT = 5,   // (u32* count)
  METHOD_COUNT = 6
};
inline rc_t Add(hOBJ o, Node* out, const void* rec, uint32_t size) {
  return detail::method<rc_t (*)(hOBJ, Node*, const void*, uint32_t)>(o, ADD)(o, out, rec, size);
}
inline rc_t Find(hOBJ o, Node* out, const void* key, uint32_t size) {
  return detail::method<rc_t (*)(hOBJ, Node*, const void*, uint32_t)>(o, FIND)(o, out, key, size);
}
inline rc_t Get(hOBJ o, Node n, void* buf, uint32_t size, uint32_t* out_size) {
  return detail::method<rc_t (*)(hOBJ, Node, void*, uint32_t, uint32_t*)>(o, GET)(o, n, buf, size, out_size);
}
inline rc_t Remove(hOBJ o, Node n) { return detail::method<rc_t (*)(hOBJ, Node)>(o, REMOVE)(o, n); }
inline rc_t Clear(hOBJ o) { return detail::method<rc_t (*)(hOBJ)>(o, CLEAR)(o); }
inline rc_t Count(hOBJ o, uint32_t* n) { return detail::method<rc_t (*)(hOBJ, uint32_t*)>(o, COUNT)(o, n); }
}  // namespace tree

}  // namespace vx
