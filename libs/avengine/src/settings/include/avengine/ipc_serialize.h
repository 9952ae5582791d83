#pragma once
// Encoding of the IPC records into the value tree and back.  Every record
// container holds the version entry 0xFF00 "__VersionInfo" = 1.1 and its
// fields under ids 1..n; a nested record is a nested container with its own
// version entry.
#include <memory>
#include <type_traits>

#include "avengine/ipc_records.h"
#include "cctool/serialization/container.h"

namespace QXUF::protocol {
// Strategy argument of the record readers; always null and never used.
struct ProtocolSerializationStrategy {};
}  // namespace QXUF::protocol

namespace AvEngine {

inline const cctool::Serialization::Tag kVersionTag{0xFF00, L"__VersionInfo"};

// Writers and readers of each record over a container reference.
#define AVE_DECL_IO(name, ctor)                                                \
  void WriteRecord(name const& record, cctool::Serialization::Container& out); \
  void ReadRecord(name& record, cctool::Serialization::Container const& in);
AVE_RECORDS(AVE_DECL_IO)
#undef AVE_DECL_IO

// Throws IncompatibleVersionError for a major version of 0 or above 1 and
// returns false for 1.0, whose fields are not read.
bool CheckRecordVersion(cctool::Serialization::Container const& in);

template <class T>
struct Serializer {
  static void Serialize(T const& record, cctool::Serialization::Container& out) { WriteRecord(record, out); }
  template <class Strategy>
  static void Deserialize(T& record, cctool::Serialization::Container const& in, Strategy const* /*unused*/) {
    ReadRecord(record, in);
  }
};

// Decodes a container into a default-made record named by its type name
// ("IPC_Void", ...), for checks driven by tables; false for an unknown name.
bool DecodeNamedRecord(const char* record, cctool::Serialization::Container const& in);

// Raised where a record is due and no container is there; `file` and `line`
// name the check that found it missing (`file` must outlive the error).
[[noreturn]] void ThrowMissingContainer(const char* file, unsigned long line);

}  // namespace AvEngine

namespace QXUF::protocol {

// The name of this header in the errors its checks raise.
inline constexpr char kIpcSerializeHeader[] = "ipc_serialize.h";

template <class T>
void def_serialize(T const& record, std::shared_ptr<cctool::Serialization::Container>& out) {
  if (!out) AvEngine::ThrowMissingContainer(kIpcSerializeHeader, __LINE__);
  AvEngine::Serializer<T>::Serialize(record, *out);
}

template <class T, class Ptr>
void def_deserialize(T& record, Ptr& in) {
  if (!in) AvEngine::ThrowMissingContainer(kIpcSerializeHeader, __LINE__);
  AvEngine::Serializer<T>::template Deserialize<ProtocolSerializationStrategy>(record, *in, nullptr);
}

}  // namespace QXUF::protocol
