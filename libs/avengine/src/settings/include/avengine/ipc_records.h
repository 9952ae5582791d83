#pragma once
// The IPC records, generated from avengine_types.h.  A record is a plain value
// whose fields carry the names of that table; on the wire each field is
// tagged with its id, numbered from 1.
#include <cstdint>
#include <string>

#include "avengine/avengine_types.h"
#include "avengine/bases_info.h"

namespace AvEngine {

// Value kinds of the value tree that the fields use.
enum class FieldKind : uint32_t { U16 = 4, I32 = 5, U32 = 6, I64 = 7, U64 = 8, STR = 9, Record = 14 };

namespace detail {
using ave_U16 = unsigned short;
using ave_I32 = int;
using ave_U32 = unsigned int;
using ave_I64 = long long;
using ave_U64 = unsigned long long;
using ave_STR = std::string;
}  // namespace detail

#define AVE_GEN_FIELD(id, field, kind, def) ::AvEngine::detail::ave_##kind field{def};
#define AVE_GEN_NESTED(id, field, type) type field;
// The extra constructor takes every field in id order.  Ids start at 1 and
// rise by one, so the field with id 1 is the first parameter and every other
// one is preceded by a comma.
#define AVE_GEN_SEP_1
#define AVE_GEN_SEP_2 ,
#define AVE_GEN_SEP_3 ,
#define AVE_GEN_SEP_4 ,
#define AVE_GEN_SEP_5 ,
#define AVE_GEN_SEP_6 ,
#define AVE_GEN_SEP_7 ,
#define AVE_GEN_SEP_8 ,
#define AVE_GEN_PARAM(id, field, kind, def) AVE_GEN_SEP_##id ::AvEngine::detail::ave_##kind const& field##_
#define AVE_GEN_PARAM_NESTED(id, field, type) AVE_GEN_SEP_##id type const& field##_
#define AVE_GEN_INIT(id, field, kind, def) AVE_GEN_SEP_##id field(field##_)
#define AVE_GEN_INIT_NESTED(id, field, type) AVE_GEN_SEP_##id field(field##_)
#define AVE_GEN_COUNT(id, field, kind, def) +1
#define AVE_GEN_COUNT_NESTED(id, field, type) +1
#define AVE_GEN_CTOR_ALL(name) \
  name(AVE_RECORD_##name(AVE_GEN_PARAM, AVE_GEN_PARAM_NESTED)) : AVE_RECORD_##name(AVE_GEN_INIT, AVE_GEN_INIT_NESTED) {}
#define AVE_GEN_CTOR_0(name)
#define AVE_GEN_CTOR_1(name) explicit AVE_GEN_CTOR_ALL(name)
#define AVE_GEN_CTOR_2(name) AVE_GEN_CTOR_ALL(name)
#define AVE_GEN_STRUCT(name, ctor)                                                             \
  struct name {                                                                                \
    AVE_RECORD_##name(AVE_GEN_FIELD, AVE_GEN_NESTED) name() = default;                         \
    AVE_GEN_CTOR_##ctor(name)                                                                  \
  };                                                                                           \
  static_assert(ctor == 0 || ctor == 0 AVE_RECORD_##name(AVE_GEN_COUNT, AVE_GEN_COUNT_NESTED), \
                #name ": the extra constructor takes every field");                            \
  bool operator==(name const& a, name const& b);

AVE_RECORDS(AVE_GEN_STRUCT)

#undef AVE_GEN_STRUCT
#undef AVE_GEN_CTOR_2
#undef AVE_GEN_CTOR_1
#undef AVE_GEN_CTOR_0
#undef AVE_GEN_CTOR_ALL
#undef AVE_GEN_COUNT_NESTED
#undef AVE_GEN_COUNT
#undef AVE_GEN_INIT_NESTED
#undef AVE_GEN_INIT
#undef AVE_GEN_PARAM_NESTED
#undef AVE_GEN_PARAM
#undef AVE_GEN_SEP_8
#undef AVE_GEN_SEP_7
#undef AVE_GEN_SEP_6
#undef AVE_GEN_SEP_5
#undef AVE_GEN_SEP_4
#undef AVE_GEN_SEP_3
#undef AVE_GEN_SEP_2
#undef AVE_GEN_SEP_1
#undef AVE_GEN_NESTED
#undef AVE_GEN_FIELD

// Reflection of the generated records, for checks against other tables.
struct RecordFieldInfo {
  const char* record;
  uint32_t id;
  const char* name;  // the field's name in the generated structure
  FieldKind kind;
  const char* nested;  // the nested record's name, or nullptr
};

// Every field of every record, records in table order, fields in id order.
const RecordFieldInfo* RecordFields(size_t* count);
// The names of the 26 records.
const char* const* RecordNames(size_t* count);

// Every request of every channel, channels in table order, ids rising.
struct ChannelRequestInfo {
  const char* channel;
  bool command;  // an IPC command (else an IPC event)
  uint64_t id;
  const char* name;
  const char* request;  // the request record, or nullptr when the body is never read
  const char* result;   // a command's result record, or nullptr
};
const ChannelRequestInfo* ChannelRequests(size_t* count);

// The wire form of the bases information, the same for every message.
IPC_BasesInfo ToIPC(BasesInfo const& info);
BasesInfo FromIPC(IPC_BasesInfo const& record);

}  // namespace AvEngine
