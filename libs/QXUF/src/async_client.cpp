/*
 * Sends requests over an asynchronous transport and completes them through callbacks. A send
 * queues an entry under a fresh unique id and hands the encoded message to the transport; when
 * that send completes, SentHandler arms a receive unless one is running. RecvHandler pairs a reply
 * with its entry by unique id, calls the callback and re-arms while requests still wait. A reply
 * that cannot be paired fails all waiting requests. No lock guards the queue and flags, so calls
 * and transport callbacks must not overlap, and a shared_ptr must own the client before it sends.
 */
#include "qxuf/async_client.h"

#include <algorithm>

namespace QXUF::protocol {

using TransportError = CommonFiles::Transport::Error;

void AsyncClient::AsyncClientProxy::RecvHandler(TransportError const& result, Bytes payload) const {
  // The proxy holds the client weakly, so an armed receive does not keep it alive; once the client
  // is gone the result is dropped.
  if (auto c = client.lock()) c->RecvHandler(result, payload);
}

void AsyncClient::AsyncClientProxy::SentHandler(TransportError const& result,
                                                std::weak_ptr<element_t> const& entry) const {
  if (auto c = client.lock()) c->SentHandler(result, entry);
}

AsyncClient::AsyncClient(std::shared_ptr<CommonFiles::Transport::IAsyncTransport> t) : transport(std::move(t)) {}

AsyncClient::~AsyncClient() = default;

// Writes the new id into the entry and into params, so it must run before params are serialized.
// The id is raised before use: the first request gets 1, and a failed one does not give its id
// back. The queue stays the owner of the entry; the caller gets only a weak pointer.
template <class Params>
std::weak_ptr<AsyncClient::element_t> AsyncClient::PushQueue(Params& params, uint64_t cmd_id,
                                                             ErrorCallback const& on_error,
                                                             ResultCallback const& on_result) {
  auto entry = std::make_shared<element_t>();
  entry->on_error = on_error;
  entry->on_result = on_result;
  entry->cmd_id = cmd_id;
  entry->unique_id = ++last_unique_id;
  entry->kind = Params::kind;
  params.unique_id = entry->unique_id;
  queue.push_back(entry);
  return entry;
}

template <class Params>
void AsyncClient::Send(Params params, ContainerPtr const& body, ResultCallback const& on_result,
                       ErrorCallback const& on_error, bool strong_completion) {
  // Queued before the send, so that a completion delivered inside AsyncSend already finds the
  // entry.
  std::weak_ptr<element_t> entry = PushQueue(params, params.cmd_id, on_error, on_result);
  try {
    // Throws bad_weak_ptr when no shared pointer owns the client.
    std::shared_ptr<AsyncClient> self = shared_from_this();
    std::function<void(TransportError const&)> done;
    if (strong_completion) {
      // This completion owns the client: the caller may drop its last reference right after
      // sending, and the client lives until the completion is destroyed.
      done = [self, entry](TransportError const& r) {
        self->SentHandler(r, entry);
      };
    } else {
      AsyncClientProxy proxy{self};
      done = [proxy, entry](TransportError const& r) {
        proxy.SentHandler(r, entry);
      };
    }
    // Throws when the body cannot be encoded.
    auto message = Serialize(params, body);
    transport->AsyncSend(Bytes(message->data(), message->data() + message->size()), done);
  } catch (...) {
    // The caller learns of the failure from the exception; the request leaves
    // the queue so that nothing completes it a second time.
    if (auto e = entry.lock()) {
      e->completed = true;
      Remove(e);
    }
    throw;
  }
}

void AsyncClient::SendCommand(uint64_t extra1, uint64_t cmd_id, uint64_t extra2, uint64_t extra3,
                              ContainerPtr const& body, ResultCallback const& on_result,
                              ErrorCallback const& on_error) {
  CommandParams p;
  p.extra1 = extra1;
  p.cmd_id = cmd_id;
  p.extra2 = extra2;
  p.extra3 = extra3;
  // The weak completion is used here only: a pending command does not keep the client alive, and
  // none of its callbacks run once the client is gone.
  Send(p, body, on_result, on_error, false);
}

void AsyncClient::SendEvent(uint64_t extra1, uint64_t cmd_id, uint64_t extra2, uint64_t extra3,
                            ContainerPtr const& body, ErrorCallback const& on_error) {
  EventParams p;
  p.extra1 = extra1;
  p.cmd_id = cmd_id;
  p.extra2 = extra2;
  p.extra3 = extra3;
  // An event has no result callback. Its acknowledgement arrives through on_error, with type
  // NoError on success.
  Send(p, body, ResultCallback(), on_error, true);
}

void AsyncClient::SendIPCCommand(uint64_t cmd_id, ContainerPtr const& body, ResultCallback const& on_result,
                                 ErrorCallback const& on_error) {
  IPCCommandParams p;
  p.cmd_id = cmd_id;
  Send(p, body, on_result, on_error, true);
}

void AsyncClient::SendIPCEvent(uint64_t cmd_id, ContainerPtr const& body, ErrorCallback const& on_error) {
  IPCEventParams p;
  p.cmd_id = cmd_id;
  Send(p, body, ResultCallback(), on_error, true);
}

void AsyncClient::Remove(std::shared_ptr<element_t> const& entry) {
  // Entries are compared by pointer. Finding none is normal, as ClearOnError may have emptied the
  // queue already.
  auto it = std::find(queue.begin(), queue.end(), entry);
  if (it != queue.end()) queue.erase(it);
}

void AsyncClient::SentHandler(TransportError const& result, std::weak_ptr<element_t> const& weak_entry) {
  std::shared_ptr<element_t> entry = weak_entry.lock();
  // A reply may be handled before its own send completes; the entry is then gone or marked, and
  // nothing is left to do.
  if (!entry || entry->completed) return;
  if (result.reason != CommonFiles::Transport::ErrorReason::Success) {
    // Off the queue first, so that the request completes exactly once.
    entry->completed = true;
    Remove(entry);
    if (entry->on_error) entry->on_error(FromTransport(result));
    return;
  }
  // One receive serves all waiting requests, so a second is not armed beside it.
  if (!receiving) ArmReceive();
}

void AsyncClient::ArmReceive() {
  // The flag is set before arming: a reply already buffered is delivered
  // inside AsyncRecv, and if it empties the queue it clears the flag.
  receiving = true;
  // A reply delivered inside AsyncRecv leads RecvHandler back here. Leaving a note for the loop
  // below, instead of arming again, keeps a run of buffered replies from deepening the stack.
  if (arming_) {
    rearm_ = true;
    return;
  }
  std::shared_ptr<AsyncClient> self = shared_from_this();
  // Clears arming_ on every way out. If AsyncRecv throws, receiving is cleared too, so that a
  // later send can arm. The raw pointer stays valid because self is declared earlier and is
  // destroyed later.
  struct Guard {
    AsyncClient* c;
    bool ok = false;
    ~Guard() {
      c->arming_ = false;
      if (!ok) c->receiving = false;
    }
  } guard{this};
  arming_ = true;
  do {
    rearm_ = false;
    AsyncClientProxy proxy{self};
    transport->AsyncRecv([proxy](TransportError const& r, Bytes p) { proxy.RecvHandler(r, p); });
  } while (rearm_ && receiving);
  guard.ok = true;
}

std::deque<std::shared_ptr<AsyncClient::element_t>>::iterator AsyncClient::FindUniqueID(uint64_t unique_id) {
  // An unknown id in a non-empty queue is not an error yet: it yields end(), which
  // CheckQueueOrderAndIter rejects.
  if (queue.empty()) throw Error(Error::SequenceError, "Waiting queue is empty");
  return std::find_if(queue.begin(), queue.end(),
                      [unique_id](std::shared_ptr<element_t> const& e) { return e->unique_id == unique_id; });
}

// The end() test must come before the entry is dereferenced. For command replies the caller passes
// an empty rest, because the bytes after their header are the body.
void AsyncClient::CheckQueueOrderAndIter(std::deque<std::shared_ptr<element_t>>::iterator pos, uint64_t cmd_id,
                                         const unsigned char* rest_begin, const unsigned char* rest_end) const {
  if (rest_begin != rest_end) throw Error(Error::SequenceError, "Unknown data after event response");
  if (pos == queue.end()) throw Error(Error::SequenceError, "Received unique id doesn`t match to any in waiting queue");
  if ((*pos)->cmd_id != cmd_id) throw Error(Error::SequenceError, "Received cmd id don`t match to expected cmd id");
}

void AsyncClient::ClearOnError(Error const& error) {
  // Requests sent from inside these callbacks go into the fresh queue and
  // survive.
  std::deque<std::shared_ptr<element_t>> failed;
  failed.swap(queue);
  for (auto& entry : failed) {
    if (entry->completed) continue;
    // Marked before the callback, so that a send completion arriving later does not report the
    // request again.
    entry->completed = true;
    if (!entry->on_error) continue;
    try {
      entry->on_error(error);
    } catch (Error const&) {
      // Every waiting request still gets its error.
    }
  }
}

void AsyncClient::RecvHandler(TransportError const& result, Bytes payload) {
  std::shared_ptr<AsyncClient> self = shared_from_this();
  try {
    // A failed receive takes the same way out as a misfitting reply: the catch below fails all
    // waiting requests.
    if (result.reason != CommonFiles::Transport::ErrorReason::Success) throw FromTransport(result);
    HeaderReader reader(payload.first, payload.second);
    ReplyHeader h;
    try {
      h.kind = reader.U32();
      if (h.kind < CommandReply || h.kind > IPCEventReply) {
        throw Error(Error::SequenceError, "Unknown expected_type in top of the queue");
      }
      ReadReplyFields(reader, h);
    } catch (DeserializeError const&) {
      // Too short for its header: it matches no request, so every waiting
      // request fails with it.
      throw Error(Error::DecodeFailed, kHeaderDecodeText);
    }
    auto pos = FindUniqueID(h.unique_id);
    const bool event_reply = h.kind == EventReply || h.kind == IPCEventReply;
    CheckQueueOrderAndIter(pos, h.cmd_id, event_reply ? reader.pos() : reader.end(), reader.end());
    // Reply kinds lie 4 above request kinds: a Command is 0 and expects CommandReply, 4.
    if (h.kind != static_cast<uint32_t>((*pos)->kind) + 4u) {
      throw Error(Error::BadRequest, "Mismatch type of answer");
    }
    std::shared_ptr<element_t> entry = *pos;
    // Taken off before any callback runs. If the callback throws an Error, the catch below then
    // fails only the other requests.
    queue.erase(pos);
    entry->completed = true;
    if (!event_reply) {
      if (h.status != Error::NoError) {
        if (entry->on_error) entry->on_error(Error(h.status, "receive error"));
      } else {
        ContainerPtr tree;
        try {
          tree = DecodeBody(reader.pos(), reader.end());
        } catch (cctool::Error const&) {
          tree.reset();
        }
        if (entry->on_result) entry->on_result(tree);
      }
    } else if (entry->on_error) {
      entry->on_error(Error(h.status, h.status != Error::NoError ? "receive error" : ""));
    }
  } catch (Error const& e) {
    // Cleared before the callbacks, so that a request they send can arm a new receive when its
    // send completes.
    receiving = false;
    ClearOnError(e);
    return;
  } catch (...) {
    // Not ours to handle; leave a state in which the next send re-arms.
    receiving = false;
    throw;
  }
  // The flag stayed set during the callback, so requests sent from there did not arm a receive
  // themselves; this check does it for them.
  if (queue.empty()) {
    receiving = false;
    return;
  }
  ArmReceive();
}

}  // namespace QXUF::protocol
