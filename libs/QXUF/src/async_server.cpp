/*
 * Reads requests from an asynchronous transport, passes them to the handlers and sends their
 * replies. ReadNext arms a receive; RecvHandler parses the header, queues the request, decodes the
 * body, calls the matching handler and reads on. A handler, or later code, answers with one of the
 * Send calls, which find the request by unique id and take it off the queue. The transport is held
 * weakly, so replies may come after it is gone. A shared_ptr must own the server before ReadNext
 * is called, and Shutdown makes later reads and answers do nothing.
 */
#include "qxuf/async_server.h"

#include <algorithm>
#include <exception>

namespace QXUF::protocol {

using TransportError = CommonFiles::Transport::Error;

// The reply kind is fixed at compile time by the template argument, which is why callers holding a
// runtime kind need a switch.
template <ReqType Kind>
static std::shared_ptr<std::vector<unsigned char>> Reply(uint64_t cmd_id, uint64_t unique_id, Error::type_t status,
                                                         ContainerPtr const& body) {
  RespParamsTempl<Kind> r;
  r.cmd_id = cmd_id;
  r.unique_id = unique_id;
  r.status = status;
  return Serialize(r, body);
}

void AsyncServer::ReportError(Error const& error) {
  if (handlers) handlers->OnError(error);
}

void AsyncServer::ReadNext() {
  if (closed) return;
  // A request delivered inside AsyncRecv ends in another ReadNext. It only sets the flag, and the
  // outer loop arms the next receive without nesting deeper.
  if (reading_) {
    reread_ = true;
    return;
  }
  std::shared_ptr<CommonFiles::Transport::IAsyncTransport> t = transport.lock();
  if (!t) {
    ReportError(Error(Error::TransportError, "Transport has been already destroyed"));
    return;
  }
  // Throws bad_weak_ptr when no shared pointer owns the server.
  std::shared_ptr<AsyncServer> self = shared_from_this();
  // Resets reading_ even when AsyncRecv throws; otherwise later calls would return early and
  // nothing would be read again. self outlives the guard, so its raw pointer stays valid.
  struct Guard {
    AsyncServer* s;
    ~Guard() { s->reading_ = false; }
  } guard{this};
  reading_ = true;
  do {
    reread_ = false;
    // The receive handler owns the server, so the server lives at least as long as the transport
    // keeps that handler.
    t->AsyncRecv([self](TransportError const& r, Bytes p) { self->RecvHandler(r, p); });
  } while (reread_ && !closed);
}

void AsyncServer::Shutdown() {
  std::shared_ptr<CommonFiles::Transport::IAsyncTransport> t = transport.lock();
  // Set before the transport is shut down, so that callbacks it triggers neither read on nor
  // answer.
  closed = true;
  if (t) t->Shutdown();
}

uint64_t AsyncServer::PushToQueue(uint64_t unique_id) {
  // The peer chooses unique_id and may repeat it, so each entry also gets a serial of its own. The
  // first serial follows the initial value of next_serial_ by one.
  queue.push_back(entry_t{unique_id, ++next_serial_});
  return unique_id;
}

void AsyncServer::RecvHandler(TransportError const& result, Bytes payload) {
  std::shared_ptr<AsyncServer> self = shared_from_this();
  // A failed receive ends the reading: the error is reported and no further receive is armed.
  if (result.reason != CommonFiles::Transport::ErrorReason::Success) {
    ReportError(FromTransport(result));
    return;
  }
  bool queued = false;
  uint64_t serial = 0;
  uint32_t kind = 0;
  uint64_t extra1 = 0, extra2 = 0, extra3 = 0, cmd_id = 0, unique_id = 0;
  auto fail = [&](Error const& error) {
    ReportError(error);
    // A request that was read is answered even when it cannot be served, so
    // that its requester does not wait for ever.
    if (queued) AnswerFailed(serial, static_cast<ReqType>(kind), cmd_id, unique_id);
  };
  try {
    HeaderReader reader(payload.first, payload.second);
    kind = reader.U32();
    switch (kind) {
      case Command:
      case Event:
        extra1 = reader.U64();
        extra2 = reader.U64();
        extra3 = reader.U64();
        cmd_id = reader.U64();
        unique_id = reader.U64();
        break;
      case IPCCommand:
      case IPCEvent:
        cmd_id = reader.U64();
        unique_id = reader.U64();
        break;
      default:
        // The layout behind an unknown kind is not known, so there is no unique id to answer to.
        // The message is reported and skipped.
        ReportError(Error(Error::BadRequest, "Unknown command id"));
        ReadNext();
        return;
    }
    // Queued before the body is decoded and the handler runs: a bad body can still be answered,
    // and a handler may answer from inside its call.
    PushToQueue(unique_id);
    serial = queue.back().serial;
    queued = true;
    ContainerPtr body = DecodeBody(reader.pos(), reader.end());
    switch (kind) {
      case Command:
        handlers->OnCommand(extra1, cmd_id, extra2, extra3, unique_id, body);
        break;
      case Event:
        handlers->OnEvent(extra1, cmd_id, extra2, extra3, unique_id, body);
        break;
      case IPCCommand:
        handlers->OnIPCCommand(cmd_id, unique_id, body);
        break;
      default:
        handlers->OnIPCEvent(cmd_id, unique_id, body);
        break;
    }
  } catch (DeserializeError const&) {
    // A header that ends early yields no complete request to answer, so it is only reported.
    ReportError(Error(Error::BadRequest, kHeaderDecodeText));
  } catch (cctool::Error const& e) {
    fail(Error(Error::DecodeFailed, e.what()));
  } catch (Error const& e) {
    fail(Error(Error::DecodeFailed, e.what()));
  } catch (std::exception const& e) {
    fail(Error(Error::DecodeFailed, e.what()));
  } catch (...) {
    fail(Error(Error::DecodeFailed, "Unknown exception while handling a request"));
  }
  // One bad request does not stop the server; reading goes on after each of the catches above.
  ReadNext();
}

void AsyncServer::AnswerFailed(uint64_t serial, ReqType kind, uint64_t cmd_id, uint64_t unique_id) {
  if (closed) return;
  // Searched by serial, not by unique id. If the handler answered before it threw, its entry is
  // gone, and a search by id could hit another request that carries the same id.
  auto pos = std::find_if(queue.begin(), queue.end(), [serial](entry_t const& e) { return e.serial == serial; });
  if (pos == queue.end()) return;  // already answered
  std::shared_ptr<std::vector<unsigned char>> reply;
  switch (kind) {
    case Command:
      reply = Reply<CommandReply>(cmd_id, unique_id, Error::DecodeFailed, nullptr);
      break;
    case Event:
      reply = Reply<EventReply>(cmd_id, unique_id, Error::DecodeFailed, nullptr);
      break;
    case IPCCommand:
      reply = Reply<IPCCommandReply>(cmd_id, unique_id, Error::DecodeFailed, nullptr);
      break;
    // RecvHandler has already rejected unknown kinds, so this can only be IPCEvent.
    default:
      reply = Reply<IPCEventReply>(cmd_id, unique_id, Error::DecodeFailed, nullptr);
      break;
  }
  try {
    Send(pos, reply);
  } catch (...) {
    // The failure of this answer is the transport's to report.
  }
}

// Carries a status without a body; the client hands a command's result to its result callback only
// when the status is NoError.
void AsyncServer::SendStatusCommand(uint64_t cmd_id, uint64_t unique_id, Error::type_t status) {
  ProcessQueue(unique_id, Reply<CommandReply>(cmd_id, unique_id, status, nullptr));
}
void AsyncServer::SendStatusEvent(uint64_t cmd_id, uint64_t unique_id, Error::type_t status) {
  ProcessQueue(unique_id, Reply<EventReply>(cmd_id, unique_id, status, nullptr));
}
void AsyncServer::SendStatusIPCCommand(uint64_t cmd_id, uint64_t unique_id, Error::type_t status) {
  ProcessQueue(unique_id, Reply<IPCCommandReply>(cmd_id, unique_id, status, nullptr));
}
void AsyncServer::SendStatusIPCEvent(uint64_t cmd_id, uint64_t unique_id, Error::type_t status) {
  ProcessQueue(unique_id, Reply<IPCEventReply>(cmd_id, unique_id, status, nullptr));
}
void AsyncServer::SendCommandRes(uint64_t cmd_id, uint64_t unique_id, ContainerPtr const& result) {
  ProcessQueue(unique_id, Reply<CommandReply>(cmd_id, unique_id, Error::NoError, result));
}
void AsyncServer::SendIPCCommandRes(uint64_t cmd_id, uint64_t unique_id, ContainerPtr const& result) {
  ProcessQueue(unique_id, Reply<IPCCommandReply>(cmd_id, unique_id, Error::NoError, result));
}

void AsyncServer::ProcessQueue(uint64_t unique_id, std::shared_ptr<std::vector<unsigned char>> const& reply) {
  if (closed) return;
  // With repeated ids the oldest request is answered first. A second answer to a request already
  // served finds nothing and is reported as a SequenceError.
  auto pos =
      std::find_if(queue.begin(), queue.end(), [unique_id](entry_t const& e) { return e.unique_id == unique_id; });
  if (pos == queue.end()) {
    ReportError(Error(Error::SequenceError, "Can`t find unique_id in queue"));
    return;
  }
  Send(pos, reply);
}

void AsyncServer::Send(std::deque<entry_t>::iterator pos, std::shared_ptr<std::vector<unsigned char>> const& reply) {
  // Erased before anything can fail, so a request is answered at most once. The iterator must come
  // from a search with no queue change in between.
  queue.erase(pos);
  std::shared_ptr<CommonFiles::Transport::IAsyncTransport> t = transport.lock();
  if (!t) {
    // A late reply: the connection is gone, so it is dropped.
    ReportError(Error(Error::TransportError, "Transport has been already destroyed"));
    return;
  }
  if (!reply || reply->empty()) return;
  std::shared_ptr<IAsyncServerHandlers> sink = handlers;
  // The completion holds the handlers, not the server, so a pending send does not prolong the
  // server's life. ErrorConvert passes success on as well: OnError then gets type NoError.
  t->AsyncSend(Bytes(reply->data(), reply->data() + reply->size()), [sink](TransportError const& r) {
    ErrorConvert(r, [sink](Error const& e) {
      if (sink) sink->OnError(e);
    });
  });
}

}  // namespace QXUF::protocol
