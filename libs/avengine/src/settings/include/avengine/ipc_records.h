#pragma once
// The IPC records, generated from avengine_types.h.  A record is a plain value
// whose fields are numbered from 1; field<id> is the field with that id.
#include <cstdint>
#include <string>

#include "avengine/avengine_types.h"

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

#define AVE_GEN_FIELD(id, kind, def) ::AvEngine::detail::ave_##kind field##id{def};
#define AVE_GEN_NESTED(id, type) type field##id;
#define AVE_GEN_CTOR_0(name)
#define AVE_GEN_CTOR_1(name) \
  explicit name(decltype(field1) const& a1) : field1(a1) {}
#define AVE_GEN_CTOR_2(name) \
  name(decltype(field1) const& a1, decltype(field2) const& a2) : field1(a1), field2(a2) {}
#define AVE_GEN_STRUCT(name, ctor)                \
  struct name {                                   \
    AVE_RECORD_##name(AVE_GEN_FIELD, AVE_GEN_NESTED) \
    name() = default;                             \
    AVE_GEN_CTOR_##ctor(name)                     \
  };                                              \
  bool operator==(name const& a, name const& b);

AVE_RECORDS(AVE_GEN_STRUCT)

#undef AVE_GEN_STRUCT
#undef AVE_GEN_CTOR_2
#undef AVE_GEN_CTOR_1
#undef AVE_GEN_CTOR_0
#undef AVE_GEN_NESTED
#undef AVE_GEN_FIELD

// Reflection of the generated records, for checks against other tables.
struct RecordFieldInfo {
  const char* record;
  uint32_t id;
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
  bool command;         // an IPC command (else an IPC event)
  uint64_t id;
  const char* name;
  const char* request;  // the request record, or nullptr when the body is never read
  const char* result;   // a command's result record, or nullptr
};
const ChannelRequestInfo* ChannelRequests(size_t* count);

}  // namespace AvEngine
