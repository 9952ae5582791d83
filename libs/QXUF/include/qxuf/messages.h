#pragma once
// Message kinds, header records and the fixed little-endian header layouts of
// the request protocol.  Headers are written and read field by field; the
// body (a value tree, big-endian) follows the header in the same payload.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qxuf/error.h"

namespace QXUF::protocol {

enum ReqType : uint32_t {
  Command = 0,
  Event = 1,
  IPCCommand = 2,
  IPCEvent = 3,
  CommandReply = 4,
  EventReply = 5,
  IPCCommandReply = 6,
  IPCEventReply = 7,
};

inline constexpr size_t kIPCRequestHeaderSize = 20;
inline constexpr size_t kPlainRequestHeaderSize = 44;
inline constexpr size_t kReplyHeaderSize = 24;

struct IPCReqParams {
  uint64_t cmd_id = 0;
  uint64_t unique_id = 0;
};

struct ReqParams : IPCReqParams {
  uint64_t extra1 = 0;
  uint64_t extra2 = 0;
  uint64_t extra3 = 0;
};

template <ReqType Kind>
struct RespParamsTempl {
  static constexpr ReqType kind = Kind;
  uint64_t cmd_id = 0;
  uint64_t unique_id = 0;
  Error::type_t status = Error::NoError;
};

template <ReqType Kind, class Resp, class Base, bool HasResult>
struct ReqParamsTempl : Base {
  static constexpr ReqType kind = Kind;
  static constexpr bool has_result = HasResult;
  using reply_type = Resp;
};

using CommandParams = ReqParamsTempl<Command, RespParamsTempl<CommandReply>, ReqParams, true>;
using EventParams = ReqParamsTempl<Event, RespParamsTempl<EventReply>, ReqParams, false>;
using IPCCommandParams = ReqParamsTempl<IPCCommand, RespParamsTempl<IPCCommandReply>, IPCReqParams, true>;
using IPCEventParams = ReqParamsTempl<IPCEvent, RespParamsTempl<IPCEventReply>, IPCReqParams, false>;

// ---- little-endian field writers -------------------------------------------------
inline void PutU32LE(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void PutU64LE(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Header writers: the kind of the instance, then its fields in wire order.
template <class Base, bool R, class Resp, ReqType K>
void WriteHeader(ReqParamsTempl<K, Resp, Base, R> const& p, std::vector<uint8_t>& out) {
  PutU32LE(out, K);
  if constexpr (K == Command || K == Event) {
    PutU64LE(out, p.extra1);
    PutU64LE(out, p.extra2);
    PutU64LE(out, p.extra3);
  }
  PutU64LE(out, p.cmd_id);
  PutU64LE(out, p.unique_id);
}

template <ReqType K>
void WriteHeader(RespParamsTempl<K> const& p, std::vector<uint8_t>& out) {
  PutU32LE(out, K);
  PutU64LE(out, p.cmd_id);
  PutU64LE(out, p.unique_id);
  PutU32LE(out, static_cast<uint32_t>(p.status));
}

// ---- in-place header reader ----------------------------------------------
// Reads fields from the front of a byte range; a field that does not fit
// throws DeserializeError.
class HeaderReader {
 public:
  HeaderReader(const uint8_t* begin, const uint8_t* end) : pos_(begin), end_(end) {}

  uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
  uint64_t U64() { return Take(8); }
  const uint8_t* pos() const { return pos_; }
  const uint8_t* end() const { return end_; }
  size_t remaining() const { return static_cast<size_t>(end_ - pos_); }

 private:
  uint64_t Take(size_t width) {
    if (pos_ == nullptr || remaining() < width) throw DeserializeError();
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(pos_[i]) << (8 * i);
    pos_ += width;
    return v;
  }
  const uint8_t* pos_;
  const uint8_t* end_;
};

// A reply header as read from the wire.
struct ReplyHeader {
  uint32_t kind = 0;
  uint64_t cmd_id = 0;
  uint64_t unique_id = 0;
  Error::type_t status = Error::NoError;
};

// Reads the fields of a reply header after its kind.
inline void ReadReplyFields(HeaderReader& r, ReplyHeader& h) {
  h.cmd_id = r.U64();
  h.unique_id = r.U64();
  h.status = static_cast<Error::type_t>(static_cast<int32_t>(r.U32()));
}

}  // namespace QXUF::protocol
