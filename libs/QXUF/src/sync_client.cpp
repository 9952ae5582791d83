/*
 * Implements the blocking calls by sending one encoded request and reading one reply in the same
 * thread. Each public call fills its parameter block, and Exchange does the rest. The reply is
 * matched by kind and command id; its unique id is not compared.
 */
#include "qxuf/sync_client.h"

namespace QXUF::protocol {

template <class Params>
ContainerPtr SyncClient::Exchange(Params const& params, ContainerPtr const& body) {
  {
    // The inner scope releases the encoded request before the wait for the reply begins.
    auto request = Serialize(params, body);
    transport->Send(Bytes(request->data(), request->data() + request->size()));
  }
  Bytes reply = transport->Recv();
  HeaderReader reader(reply.first, reply.second);
  ReplyHeader h;
  try {
    h.kind = reader.U32();
    // Checked before the other fields are read, so a wrong kind is reported as such even when the
    // rest is too short.
    if (h.kind != static_cast<uint32_t>(Params::kind) + 4u) throw Error(Error::BadRequest, "Mismatch type of answer");
    ReadReplyFields(reader, h);
  } catch (DeserializeError const&) {
    throw Error(Error::BadRequest, kHeaderDecodeText);
  }
  if (h.cmd_id != params.cmd_id) {
    throw Error(Error::SequenceError, "Received cmd id don`t match to expected cmd id");
  }
  if (h.status != Error::NoError) throw Error(h.status, "");
  // Decided at compile time: for kinds without a result, bytes after the header are ignored.
  if constexpr (Params::has_result) {
    return DecodeBody(reader.pos(), reader.end());
  } else {
    return nullptr;
  }
}

ContainerPtr SyncClient::SendCommand(uint64_t extra1, uint64_t cmd_id, uint64_t extra2, uint64_t extra3,
                                     ContainerPtr body) {
  CommandParams p;
  p.extra1 = extra1;
  p.cmd_id = cmd_id;
  p.extra2 = extra2;
  p.extra3 = extra3;
  return Exchange(p, body);
}

void SyncClient::SendEvent(uint64_t extra1, uint64_t cmd_id, uint64_t extra2, uint64_t extra3, ContainerPtr body) {
  EventParams p;
  p.extra1 = extra1;
  p.cmd_id = cmd_id;
  p.extra2 = extra2;
  p.extra3 = extra3;
  Exchange(p, body);
}

ContainerPtr SyncClient::SendIPCCommand(uint64_t cmd_id, ContainerPtr body) {
  IPCCommandParams p;
  p.cmd_id = cmd_id;
  return Exchange(p, body);
}

void SyncClient::SendIPCEvent(uint64_t cmd_id, ContainerPtr body) {
  IPCEventParams p;
  p.cmd_id = cmd_id;
  Exchange(p, body);
}

}  // namespace QXUF::protocol
