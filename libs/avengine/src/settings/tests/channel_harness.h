/*
 * Each channel gets a handler struct Rec_<channel>, which combines the channel's handler interface
 * with the shared Recorder. An incoming request is logged by name, its record is encoded again for
 * comparison, and the reply is sent at once or kept in held. WithChannel turns a channel name into
 * the matching dispatcher and handler types, so one test body can loop over all channels. Tests
 * set the switches before sending and read the logs afterwards.
 */
#pragma once
// Recording handlers for every channel, generated from the same tables as the
// channels, and a way to run a piece of test code against a channel named at
// run time.
#include <functional>
#include <string>
#include <vector>

#include "avengine/ipc_channels.h"
#include "cctool/serialization/stldt_container_impl.h"

namespace channel_test {

using QXUF::protocol::Error;

// Base of every generated handler. The switches are read while a request is being handled, so they
// affect requests that arrive after they are set.
struct Recorder {
  std::vector<std::string> names;                  // handler methods called, in order
  std::vector<std::vector<unsigned char>> bodies;  // their records, encoded again
  std::vector<Error> errors;                       // OnError calls
  bool answer = true;                              // answer commands at once
  // Calling an entry does not remove it, so a test can send the same reply twice.
  std::vector<std::function<void()>> held;         // replies kept for later
  std::function<void()> during_call;               // runs inside every handler method
  bool throw_in_handler = false;

  // The record is encoded first but stored last. If the hook throws or throw_in_handler is set,
  // the name is logged and no body follows. Requests without a record add no body either, so names
  // and bodies need not share indexes.
  template <class R>
  void Record(const char* name, R const& record) {
    auto c = cctool::Serialization::StlDTree::CreateContainer();
    QXUF::protocol::def_serialize(record, c);
    std::vector<unsigned char> bytes;
    c->GetBinary(bytes, false);
    Record(name);
    bodies.push_back(bytes);
  }
  void Record(const char* name) {
    // Logged before the hook and the throw, so the hook sees its own call and a failing handler
    // still leaves a trace.
    names.push_back(name);
    if (during_call) during_call();
    if (throw_in_handler) throw std::runtime_error("handler failed");
  }
};

// The lambda copies reply: the parameter is a reference, which may be gone by the time a held
// reply is called. Replies carry a default-constructed result record.
#define CT_CMD(id, name, req, res)                                                                          \
  void IPCCommand##name(AvEngine::req const& r, std::function<void(AvEngine::res)> const& reply) override { \
    Record(#name, r);                                                                                       \
    if (answer) {                                                                                           \
      reply(AvEngine::res());                                                                               \
    } else {                                                                                                \
      held.push_back([reply] { reply(AvEngine::res()); });                                                  \
    }                                                                                                       \
  }
// Without a result there is nothing to bind, so the reply function itself is stored.
#define CT_CMD0(id, name)                                              \
  void IPCCommand##name(std::function<void()> const& reply) override { \
    Record(#name);                                                     \
    if (answer) {                                                      \
      reply();                                                         \
    } else {                                                           \
      held.push_back(reply);                                           \
    }                                                                  \
  }
#define CT_EVT(id, name, rec) \
  void IPCEvent##name(AvEngine::rec const& r) override { Record(#name, r); }
#define CT_EVT0(id, name) \
  void IPCEvent##name() override { Record(#name); }
// CommandStop finishes at once and is not logged, so it does not show up in names.
#define CT_HANDLER(ch, ending, sender)                                                                                \
  struct Rec_##ch : AvEngine::IIPC_##ch##AsyncHandlers, Recorder {                                                    \
    void CommandStop(std::function<void()> const& done) override { done(); }                                          \
    AVE_CHANNEL_##ch(CT_CMD, CT_CMD0, CT_EVT, CT_EVT0) void OnError(Error const& e) override { errors.push_back(e); } \
  };
AVE_CHANNELS(CT_HANDLER)
#undef CT_HANDLER
#undef CT_EVT0
#undef CT_EVT
#undef CT_CMD0
#undef CT_CMD

// Calls fn.template operator()<Dispatcher, Handler>() for the named channel.
template <class Fn>
bool WithChannel(const std::string& name, Fn&& fn) {
// The types cannot be deduced from arguments and are passed explicitly; "template" is required
// because the type of fn is itself a template parameter. A name that matches no channel falls
// through to false.
#define CT_PICK(ch, ending, sender)                                                      \
  if (name == #ch) {                                                                     \
    fn.template operator()<AvEngine::IPC_##ch<QXUF::protocol::AsyncServer>, Rec_##ch>(); \
    return true;                                                                         \
  }
  AVE_CHANNELS(CT_PICK)
#undef CT_PICK
  return false;
}

}  // namespace channel_test
