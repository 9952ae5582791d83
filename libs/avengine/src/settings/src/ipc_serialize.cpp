/*
 * Generates WriteRecord and ReadRecord for every record in the table, and decodes a record chosen
 * by name at run time. Writing stores version 1.1 and then each field under its id; reading checks
 * the version before it touches any field. Nested records recurse into a container of their own,
 * which carries its own version and is checked again.
 */
#include "avengine/ipc_serialize.h"

#include <string>

#include "cctool/error.h"

namespace AvEngine {

using cctool::Serialization::Container;
using cctool::Serialization::Tag;

namespace {
// The name this source gives in the errors it raises: its own, not the path
// it was built from.
const char kSource[] = "ipc_serialize.cpp";
}  // namespace

// Major 0 and majors above 1 throw. Version 1.0 returns false, which makes ReadRecord leave the
// record as it was; 1.1 returns true and the fields are read.
bool CheckRecordVersion(Container const& in) {
  cctool::Serialization::version_t v{0, 0};
  in.Get(kVersionTag, v);
  // Each refusal names its own line.
  if (v.major == 0) throw cctool::Serialization::IncompatibleVersionError(kSource, __LINE__, nullptr);
  if (v.major > 1) throw cctool::Serialization::IncompatibleVersionError(kSource, __LINE__, nullptr);
  return v.minor != 0;
}

// The error names the version tag as the element not found, while file and line are those passed
// by the caller.
void ThrowMissingContainer(const char* file, unsigned long line) {
  throw cctool::Serialization::ContainerElementAccessError(
      kVersionTag, cctool::Serialization::ContainerElementAccessError::NotFound, file, line, nullptr);
}

// Two steps are needed: AVE_WSTR(3) first turns 3 into "3", then AVE_WSTR2 puts the L in front,
// giving L"3".
#define AVE_WSTR2(x) L##x
#define AVE_WSTR(x) AVE_WSTR2(#x)

// A field travels under its id, never its name: the tag's text is the id too.
#define AVE_W_FIELD(id, field, kind, def) out.Set(Tag(id, AVE_WSTR(id)), record.field);
// The braces give each nested field its own scope, so a record with several of them can declare
// "nested" again.
#define AVE_W_NESTED(id, field, type)                         \
  {                                                           \
    auto nested = out.CreateContainer(Tag(id, AVE_WSTR(id))); \
    WriteRecord(record.field, *nested);                       \
  }
#define AVE_R_FIELD(id, field, kind, def) in.Get(Tag(id, AVE_WSTR(id)), record.field);
#define AVE_R_NESTED(id, field, type)                     \
  {                                                       \
    auto nested = in.GetContainer(Tag(id, AVE_WSTR(id))); \
    ReadRecord(record.field, *nested);                    \
  }

#define AVE_DEFINE_IO(name, ctor)                                 \
  void WriteRecord(name const& record, Container& out) {          \
    out.Set(kVersionTag, cctool::Serialization::version_t{1, 1}); \
    AVE_RECORD_##name(AVE_W_FIELD, AVE_W_NESTED)                  \
  }                                                               \
  void ReadRecord(name& record, Container const& in) {            \
    if (!CheckRecordVersion(in)) return;                          \
    AVE_RECORD_##name(AVE_R_FIELD, AVE_R_NESTED)                  \
  }
AVE_RECORDS(AVE_DEFINE_IO)

bool DecodeNamedRecord(const char* record, Container const& in) {
  // A std::string must not be built from a null pointer, so null becomes an empty name.
  const std::string name = record ? record : "";
// The decoded record is thrown away: true says that decoding did not throw, false that the name is
// unknown.
#define AVE_DECODE_NAMED(type, ctor) \
  if (name == #type) {               \
    type r;                          \
    ReadRecord(r, in);               \
    return true;                     \
  }
  AVE_RECORDS(AVE_DECODE_NAMED)
#undef AVE_DECODE_NAMED
  return false;
}

}  // namespace AvEngine
