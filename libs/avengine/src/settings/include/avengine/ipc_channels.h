/*
 * Expands the channel table into typed endpoints. On the serving side Start() joins a protocol
 * server, a dispatcher and the component's handlers; a request is then matched by id, decoded into
 * its record and passed to a handler method, and a command's result goes back through a reply
 * function under the same unique id. On the sending side a command is encoded into a fresh
 * container and handed to the protocol client with callbacks for result and error. The sections
 * depend on their order: the client ends specialise a template that the dispatcher section
 * declares.
 */
#pragma once
// The endpoints of every channel, generated from avengine_types.h:
//   IIPC_<Channel>AsyncHandlers            the serving component's handler interface;
//   IPC_<Channel><QXUF::protocol::AsyncServer>  the dispatcher that decodes requests,
//                                          calls the handler, answers and refuses;
//   IPC_<Channel>IPCCommandsAsync          the command sender (three channels);
//   IPC_<Channel><QXUF::protocol::AsyncClient> / <QXUF::protocol::SyncClient>
//                                          the sending end that holds the protocol client.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "avengine/ipc_records.h"
#include "avengine/ipc_serialize.h"
#include "qxuf/async_client.h"
#include "qxuf/async_server.h"
#include "qxuf/client_helpers.h"
#include "qxuf/sync_client.h"

namespace AvEngine {

namespace detail {

// Defined in ipc_channels.cpp, so that users of this header do not need the concrete container
// type.
std::shared_ptr<cctool::Serialization::Container> NewContainer();

// What every dispatcher shares; Derived adds the channel's own dispatching
// and reply functions.
template <class Derived, class Handlers>
class DispatcherBase : public QXUF::protocol::IAsyncServerHandlers, public std::enable_shared_from_this<Derived> {
 public:
  using Error = QXUF::protocol::Error;
  using ContainerPtr = QXUF::protocol::ContainerPtr;

  // Sets the channel up on a connected transport and starts serving it.
  static std::shared_ptr<Derived> Start(std::weak_ptr<CommonFiles::Transport::IAsyncTransport> const& transport,
                                        std::shared_ptr<Handlers> const& handlers) {
    // Uses new because the generated dispatchers have private constructors: this base is their
    // friend, while std::make_shared could not reach them. The object must be owned by a
    // shared_ptr from the start, since the command cases call shared_from_this() to build their
    // replies.
    std::shared_ptr<Derived> dispatcher(new Derived());
    dispatcher->handlers = handlers;
    // This local is the one strong reference to the server that Start() itself holds, and it ends
    // on return. The dispatcher keeps a weak one, so each later send has to lock it first and cope
    // with the server being gone.
    auto server = std::make_shared<QXUF::protocol::AsyncServer>();
    dispatcher->server = server;
    server->handlers = dispatcher;
    server->transport = transport;
    // Comes last on purpose: once reading starts a request may be dispatched, and by then the
    // handlers, the server link and the transport must all be in place.
    server->ReadNext();
    return dispatcher;
  }

  void OnCommand(unsigned long long, unsigned long long cmd_id, unsigned long long, unsigned long long,
                 unsigned long long unique_id, ContainerPtr const&) override {
    // Channels carry their requests as IPC commands and IPC events, so a plain command is refused
    // whatever its id. The handlers are told first, and they are told even when the server has
    // gone and no status can be sent.
    handlers->OnError(Error(Error::BadRequest, "Commands are not allowed by interface"));
    if (auto s = server.lock()) s->SendStatusCommand(cmd_id, unique_id, Error::BadRequest);
  }
  void OnEvent(unsigned long long, unsigned long long cmd_id, unsigned long long, unsigned long long,
               unsigned long long unique_id, ContainerPtr const&) override {
    // Same refusal as for a plain command, but answered with the event form of the status.
    handlers->OnError(Error(Error::BadRequest, "Events are not allowed by interface"));
    if (auto s = server.lock()) s->SendStatusEvent(cmd_id, unique_id, Error::BadRequest);
  }
  void OnError(Error const& error) override {
    // NoError is filtered out here, so a handler's OnError hears from the protocol layer just when
    // something went wrong.
    if (error.type != Error::NoError) handlers->OnError(error);
  }

  // Set once by Start() and used without a null check throughout, so Start() must be given a real
  // handler object.
  std::shared_ptr<Handlers> handlers;
  // Weak, so that a dispatcher kept alive by a pending reply does not also keep the server and its
  // connection alive.
  std::weak_ptr<QXUF::protocol::AsyncServer> server;

 protected:
  // Protected, as are the private constructors of the generated classes, so that a dispatcher
  // comes into being through Start() and not half set up.
  DispatcherBase() = default;

  // Reached when no case of the channel's command switch matched the id. The sender still gets a
  // status for its unique id, so the request does not go unanswered while the connection lasts.
  void RefuseIPCCommand(uint64_t cmd_id, uint64_t unique_id) {
    handlers->OnError(Error(Error::BadRequest, "Unknow IPC comannd received"));
    if (auto s = server.lock()) s->SendStatusIPCCommand(cmd_id, unique_id, Error::BadRequest);
  }
  void RefuseIPCEvent(uint64_t cmd_id, uint64_t unique_id) {
    handlers->OnError(Error(Error::BadRequest, "Unknow IPC event received"));
    if (auto s = server.lock()) s->SendStatusIPCEvent(cmd_id, unique_id, Error::BadRequest);
  }

  // Decodes a request record; on failure reports it and answers status 5.
  template <class Record>
  bool Decode(Record& record, ContainerPtr const& body, uint64_t cmd_id, uint64_t unique_id, bool command) {
    // Filled on both failure paths below, a missing body and a failed read, which then share one
    // report and one answer.
    std::string text;
    if (!body) {
      text = std::string(QXUF::protocol::kCantDeserialize) + QXUF::protocol::kNoBodyText;
    } else {
      // Just cctool::Error is turned into a status. An exception of another type passes through
      // Decode and the dispatcher to whoever called them, and no answer is sent.
      try {
        ContainerPtr in = body;
        // A failure can strike after some fields were read. The record may then be half filled,
        // which is harmless because the callers return on false without passing it on.
        QXUF::protocol::def_deserialize(record, in);
        return true;
      } catch (cctool::Error const& e) {
        text = std::string(QXUF::protocol::kCantDeserialize) + e.what();
      }
    }
    handlers->OnError(Error(Error::DecodeFailed, text));
    if (auto s = server.lock()) {
      // The status must have the same form as the request, command or event, and this function
      // cannot tell from the body which one it was; the caller passes it in.
      if (command) {
        s->SendStatusIPCCommand(cmd_id, unique_id, Error::DecodeFailed);
      } else {
        s->SendStatusIPCEvent(cmd_id, unique_id, Error::DecodeFailed);
      }
    }
    // False means that the request has already been reported and answered, so the caller must
    // return without sending anything more.
    return false;
  }

  // Sends a command's result, or reports that the connection has gone.
  void Respond(uint64_t cmd_id, uint64_t unique_id, std::shared_ptr<cctool::Serialization::Container> const& result) {
    // A handler may keep its reply callable and call it long after the request came in, so the
    // server can be gone by now. The result is then dropped and the handlers learn of it through
    // OnError.
    if (auto s = server.lock()) {
      s->SendIPCCommandRes(cmd_id, unique_id, result);
    } else {
      handlers->OnError(Error(Error::TransportError, "Connection has been already closed by client"));
    }
  }
  template <class Record>
  void RespondRecord(uint64_t cmd_id, uint64_t unique_id, Record const& record) {
    // def_serialize throws on a null container, so one has to be made before encoding.
    auto c = NewContainer();
    QXUF::protocol::def_serialize(record, c);
    Respond(cmd_id, unique_id, c);
  }
  // An event's status 0, sent when its handler has returned.
  void EventDone(uint64_t cmd_id, uint64_t unique_id) {
    // Runs after the handler method, so status 0 tells the sender that the event was handled and
    // not merely received. If the handler throws, this call is skipped and no status goes out.
    if (auto s = server.lock()) {
      s->SendStatusIPCEvent(cmd_id, unique_id, Error::NoError);
    } else {
      handlers->OnError(Error(Error::TransportError, "Connection has been already closed by client"));
    }
  }
};

}  // namespace detail

// Swallows table entries of a kind that an expansion does not want; being variadic, it fits
// entries with two, three or four arguments alike. It stays defined at the end of this header
// because ipc_channels.cpp uses it too.
#define AVE_NOTHING(...)

// ---- handler interfaces -------------------------------------------------------
#define AVE_H_CMD(id, name, req, res) \
  virtual void IPCCommand##name(req const& request, std::function<void(res)> const& reply) = 0;
// A command without a result still gets a reply callable. Calling it is what sends the empty
// result container, so a handler that drops it leaves the sender without an answer.
#define AVE_H_CMD0(id, name) virtual void IPCCommand##name(std::function<void()> const& reply) = 0;
// The record is a local variable of the dispatcher's case block, so a handler that needs it after
// returning must copy it. The same goes for a command's request.
#define AVE_H_EVT(id, name, rec) virtual void IPCEvent##name(rec const& record) = 0;
#define AVE_H_EVT0(id, name) virtual void IPCEvent##name() = 0;
// The channel's table takes four macros, in this order: command with records, command without,
// event with a record, event without. Each entry becomes a pure virtual method, so a new entry in
// the table stops every implementing class from being instantiated until it handles that request.
#define AVE_GEN_HANDLERS(ch, ending, sender)                                                   \
  class IIPC_##ch##AsyncHandlers {                                                             \
   public:                                                                                     \
    virtual void CommandStop(std::function<void()> const& done) = 0;                           \
    AVE_CHANNEL_##ch(AVE_H_CMD, AVE_H_CMD0, AVE_H_EVT,                                         \
                     AVE_H_EVT0) virtual void OnError(QXUF::protocol::Error const& error) = 0; \
    virtual ~IIPC_##ch##AsyncHandlers() = default;                                             \
  };
// Expanded ahead of the dispatchers, whose base class names these interfaces.
AVE_CHANNELS(AVE_GEN_HANDLERS)

// ---- dispatchers --------------------------------------------------------------
// Reply functions: encode the result record (a fresh empty container for a
// command without one) and send it under the command's own id.
#define AVE_D_RESP(id, name, req, res) \
  void RespIPCCommand##name(unsigned long long unique_id, res const& result) { RespondRecord(id, unique_id, result); }
#define AVE_D_RESP0(id, name) \
  void RespIPCCommand##name(unsigned long long unique_id) { Respond(id, unique_id, detail::NewContainer()); }
#define AVE_GEN_DISPATCHER(ch, ending, sender)                                                                     \
  template <class T>                                                                                               \
  class IPC_##ch;                                                                                                  \
  template <>                                                                                                      \
  class IPC_##ch<QXUF::protocol::AsyncServer>                                                                      \
      : public detail::DispatcherBase<IPC_##ch<QXUF::protocol::AsyncServer>, IIPC_##ch##AsyncHandlers> {           \
    friend class detail::DispatcherBase<IPC_##ch<QXUF::protocol::AsyncServer>, IIPC_##ch##AsyncHandlers>;          \
                                                                                                                   \
   public:                                                                                                         \
    void OnIPCCommand(unsigned long long cmd_id, unsigned long long unique_id, ContainerPtr const& body) override; \
    void OnIPCEvent(unsigned long long cmd_id, unsigned long long unique_id, ContainerPtr const& body) override;   \
    AVE_CHANNEL_##ch(AVE_D_RESP, AVE_D_RESP0, AVE_NOTHING, AVE_NOTHING)                                            \
                                                                                                                   \
        private : IPC_##ch() = default;                                                                            \
  };
AVE_CHANNELS(AVE_GEN_DISPATCHER)

// ---- command senders ------------------------------------------------------------
#define AVE_S_CMD(id, name, req, res)                                                               \
  void name(req const& request, std::function<void(res const&)> const& on_result,                   \
            std::function<void(QXUF::protocol::Error const&)> const& on_error) {                    \
    auto body = detail::NewContainer();                                                             \
    QXUF::protocol::def_serialize(request, body);                                                   \
    QXUF::protocol::AsyncClientHelpers::SendIPCCommand<res>(client, id, body, on_result, on_error); \
  }
#define AVE_GEN_SENDER_NO(ch)
#define AVE_GEN_SENDER_YES(ch)                                                                                     \
  class IPC_##ch##IPCCommandsAsync {                                                                               \
   public:                                                                                                         \
    explicit IPC_##ch##IPCCommandsAsync(std::shared_ptr<QXUF::protocol::IAsyncClient> c) : client(std::move(c)) {} \
    AVE_CHANNEL_##ch(AVE_S_CMD, AVE_NOTHING, AVE_NOTHING,                                                          \
                     AVE_NOTHING) std::shared_ptr<QXUF::protocol::IAsyncClient> client;                            \
  };
#define AVE_GEN_SENDER(ch, ending, sender) AVE_GEN_SENDER_##sender(ch)
AVE_CHANNELS(AVE_GEN_SENDER)

// ---- sending ends ---------------------------------------------------------------
#define AVE_END_MEMBER_NO(ch)
#define AVE_END_MEMBER_YES(ch) IPC_##ch##IPCCommandsAsync commands{client};
#define AVE_GEN_END_NONE(ch, sender)
#define AVE_GEN_END_ASYNC(ch, sender)                                                            \
  template <>                                                                                    \
  class IPC_##ch<QXUF::protocol::AsyncClient> {                                                  \
   public:                                                                                       \
    explicit IPC_##ch(std::shared_ptr<CommonFiles::Transport::IAsyncTransport> const& transport) \
        : client(std::make_shared<QXUF::protocol::AsyncClient>(transport)) {}                    \
    std::shared_ptr<QXUF::protocol::AsyncClient> client;                                         \
    AVE_END_MEMBER_##sender(ch)                                                                  \
  };
#define AVE_GEN_END_SYNC(ch, sender)                                                            \
  template <>                                                                                   \
  class IPC_##ch<QXUF::protocol::SyncClient> {                                                  \
   public:                                                                                      \
    explicit IPC_##ch(std::shared_ptr<CommonFiles::Transport::ISyncTransport> const& transport) \
        : client(std::make_shared<QXUF::protocol::SyncClient>(transport)) {}                    \
    std::shared_ptr<QXUF::protocol::SyncClient> client;                                         \
  };
#define AVE_GEN_END(ch, ending, sender) AVE_GEN_END_##ending(ch, sender)
AVE_CHANNELS(AVE_GEN_END)

#undef AVE_GEN_END
#undef AVE_GEN_END_SYNC
#undef AVE_GEN_END_ASYNC
#undef AVE_GEN_END_NONE
#undef AVE_END_MEMBER_YES
#undef AVE_END_MEMBER_NO
#undef AVE_GEN_SENDER
#undef AVE_GEN_SENDER_YES
#undef AVE_GEN_SENDER_NO
#undef AVE_S_CMD
#undef AVE_GEN_DISPATCHER
#undef AVE_D_RESP0
#undef AVE_D_RESP
#undef AVE_GEN_HANDLERS
#undef AVE_H_EVT0
#undef AVE_H_EVT
#undef AVE_H_CMD0
#undef AVE_H_CMD

}  // namespace AvEngine
