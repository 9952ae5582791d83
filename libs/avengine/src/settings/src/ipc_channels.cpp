/*
 * Holds the bodies of the dispatchers' two entry points, generated from the channel table as one
 * switch over command ids and one over event ids. A command gets a reply callable bound to the
 * dispatcher and the request's unique id, which its handler may call at once or later; an event is
 * acknowledged as soon as its handler returns.
 */
#include "avengine/ipc_channels.h"

#include "cctool/serialization/stldt_container_impl.h"

namespace AvEngine {

namespace detail {
std::shared_ptr<cctool::Serialization::Container> NewContainer() {
  return cctool::Serialization::StlDTree::CreateContainer();
}
}  // namespace detail

// Dispatching: a matched id decodes its record (if it has one) and calls its
// handler method; every other id is refused with status 7.
#define AVE_C_CMD(id, name, req, res)                                                                              \
  case id: {                                                                                                       \
    req request;                                                                                                   \
    if (!Decode(request, body, cmd_id, unique_id, true)) return;                                                   \
    std::function<void(res)> reply = std::bind(&Self::RespIPCCommand##name, shared_from_this(),                    \
                                               static_cast<unsigned long long>(unique_id), std::placeholders::_1); \
    handlers->IPCCommand##name(request, reply);                                                                    \
    return;                                                                                                        \
  }
// The bound shared_from_this() keeps the dispatcher alive while the handler holds the reply, so a
// late call still has a valid target. The command id is not bound, because each RespIPCCommand
// function has its own id built in.
#define AVE_C_CMD0(id, name)                                                                                    \
  case id: {                                                                                                    \
    std::function<void()> reply =                                                                               \
        std::bind(&Self::RespIPCCommand##name, shared_from_this(), static_cast<unsigned long long>(unique_id)); \
    handlers->IPCCommand##name(reply);                                                                          \
    return;                                                                                                     \
  }
// The order matters: Decode has already answered when it returns false, so the case just returns,
// and the status of success may go out only after the handler has run.
#define AVE_C_EVT(id, name, rec)                                 \
  case id: {                                                     \
    rec record;                                                  \
    if (!Decode(record, body, cmd_id, unique_id, false)) return; \
    handlers->IPCEvent##name(record);                            \
    EventDone(cmd_id, unique_id);                                \
    return;                                                      \
  }
// With no record to decode, the body is ignored, whether it is missing or holds data.
#define AVE_C_EVT0(id, name)      \
  case id: {                      \
    handlers->IPCEvent##name();   \
    EventDone(cmd_id, unique_id); \
    return;                       \
  }

// Each generated case ends in return, so control reaches the refusal just for an unmatched id; a
// case without its return would answer the same request twice. An id listed only as an event is
// refused when it arrives as a command, and the other way round. The casts to void keep Self and
// body from counting as unused in channels whose switch has no case that needs them.
#define AVE_DEFINE_DISPATCHER(ch, ending, sender)                                                                   \
  void IPC_##ch<QXUF::protocol::AsyncServer>::OnIPCCommand(unsigned long long cmd_id, unsigned long long unique_id, \
                                                           ContainerPtr const& body) {                              \
    using Self = IPC_##ch<QXUF::protocol::AsyncServer>;                                                             \
    (void)sizeof(Self*);                                                                                            \
    (void)body;                                                                                                     \
    switch (cmd_id) { AVE_CHANNEL_##ch(AVE_C_CMD, AVE_C_CMD0, AVE_NOTHING, AVE_NOTHING) default : break; }          \
    RefuseIPCCommand(cmd_id, unique_id);                                                                            \
  }                                                                                                                 \
  void IPC_##ch<QXUF::protocol::AsyncServer>::OnIPCEvent(unsigned long long cmd_id, unsigned long long unique_id,   \
                                                         ContainerPtr const& body) {                                \
    (void)body;                                                                                                     \
    switch (cmd_id) { AVE_CHANNEL_##ch(AVE_NOTHING, AVE_NOTHING, AVE_C_EVT, AVE_C_EVT0) default : break; }          \
    RefuseIPCEvent(cmd_id, unique_id);                                                                              \
  }
// Two commands, or two events, with the same id in one channel would produce duplicate case labels
// and fail to compile here.
AVE_CHANNELS(AVE_DEFINE_DISPATCHER)

}  // namespace AvEngine
