/*
 * Turns one socket path into two connected transports. The client connects to the main path and
 * then acts as the serving side on that connection: the peer's subscribe command brings two helper
 * paths, and a connection is made to each. DoubleConnector is the caller's handle,
 * DoubleConnectorImp holds the state of the handshake, and two small adapter classes turn
 * connection results and incoming commands into calls of plain functions. The peer is answered
 * through the reply function that came with its command.
 */
#pragma once
// Client half of the two-channel connection.

#include <functional>
#include <memory>
#include <string>

#include "avengine/ipc_channels.h"
#include "avengine/network/address.h"
#include "avengine/network/net_factory.h"
#include "avengine/network/transport.h"
#include "common_files/ipc/ipc.h"
#include "libnet/transport.h"

namespace AvEngine {
namespace Network {

using TransportPtr = std::shared_ptr<CommonFiles::Transport::IAsyncTransport>;
using SuccessCallback = std::function<void(TransportPtr, TransportPtr)>;
using FailureCallback = std::function<void()>;
using SubscribeReply = std::function<void(AvEngine::IPC_Bool)>;

// Both functions are called without a check, and an empty std::function throws
// std::bad_function_call, so each must be set.
class ConnectResultHelper : public IConnectResult {
 public:
  ConnectResultHelper(std::function<void(std::shared_ptr<IAsyncTransport>)> onConnected, std::function<void()> onFailed)
      : on_connected(std::move(onConnected)), on_failed(std::move(onFailed)) {}
  void ConnectionSucceeded(std::shared_ptr<IAsyncTransport> transport) override { on_connected(transport); }
  void ConnectionFailed() override { on_failed(); }

  std::function<void(std::shared_ptr<IAsyncTransport>)> on_connected;
  std::function<void()> on_failed;
};

class DoubleConnectorServerHandlers : public AvEngine::IIPC_DoubleTransportAsyncHandlers {
 public:
  using OnSubscribe = std::function<void(std::string, std::string, SubscribeReply)>;
  DoubleConnectorServerHandlers(OnSubscribe onSubscribe, std::function<void()> onFailed)
      : on_subscribe(std::move(onSubscribe)), on_failed(std::move(onFailed)) {}

  void CommandStop(std::function<void()> const& stop) override { stop(); }
  // The reply is passed on rather than called here, so whoever takes the paths decides when the
  // command is answered.
  void IPCCommandSubscribe(AvEngine::IPC_SockAddr2 const& paths, SubscribeReply const& reply) override {
    on_subscribe(paths.first_path, paths.second_path, reply);
  }
  // Drops the error's details: every protocol error reported here becomes the same failure call.
  void OnError(QXUF::protocol::Error const&) override { on_failed(); }

  OnSubscribe on_subscribe;
  std::function<void()> on_failed;
};

// shared_from_this works only when a shared_ptr already owns the object, so nothing that needs it
// can run in the constructor.
class DoubleConnectorImp : public std::enable_shared_from_this<DoubleConnectorImp> {
 public:
  DoubleConnectorImp(std::string address, std::shared_ptr<INetFactory> factory, SuccessCallback onSuccess,
                     FailureCallback onFailure);
  ~DoubleConnectorImp();

  // The member pointers say which step an outcome feeds, so one routine can serve the main
  // connection as well as both helpers.
  std::shared_ptr<IConnector> CreateConnector(std::string const& path,
                                              void (DoubleConnectorImp::*onConnected)(std::shared_ptr<IAsyncTransport>),
                                              void (DoubleConnectorImp::*onFailed)());

  void ConnectionSucceeded(std::shared_ptr<IAsyncTransport> transport);
  void ConnectionFailed();
  void SubsrcribeSucceeded(std::string first, std::string second, SubscribeReply reply);
  void SubsrcribeFailed();
  void Connected_1(std::shared_ptr<IAsyncTransport> transport);
  void Connected_2(std::shared_ptr<IAsyncTransport> transport);
  void CheckIfSucceeded();

  void SetMainConnector(std::shared_ptr<IConnector> c);

 private:
  void Connected(int which, std::shared_ptr<IAsyncTransport> transport);
  void Fail();
  // The path to connect to for an announced helper path, empty when it is refused.
  std::string CheckedHelperPath(std::string const& path) const;

  CommonFiles::Ipc::CMutex mutex_;
  std::string address_;      // the main socket path
  std::string address_dir_;  // its directory, resolved when the handshake starts: the helpers must lie in it
  std::shared_ptr<INetFactory> factory_;
  std::shared_ptr<DoubleConnectorServerHandlers> handlers_;
  std::shared_ptr<AvEngine::IPC_DoubleTransport<QXUF::protocol::AsyncServer>> dispatcher_;
  TransportPtr main_transport_;
  SubscribeReply reply_;
  bool finished_ = false;
  SuccessCallback on_success_;
  FailureCallback on_failure_;
  std::shared_ptr<IConnector> main_connector_;
  std::shared_ptr<IConnector> connector_1_;
  std::shared_ptr<IConnector> connector_2_;
  // The connect sinks deliver Network::IAsyncTransport, a different class from the CommonFiles one
  // in TransportPtr that the success callback takes.
  std::shared_ptr<IAsyncTransport> transport_1_;
  std::shared_ptr<IAsyncTransport> transport_2_;
};

// The callbacks may run inside Start, so whatever they touch must be ready before it is called.
class DoubleConnector {
 public:
  // factory, onSuccess and onFailure must be non-empty.
  DoubleConnector(std::string const& address, std::shared_ptr<INetFactory> factory, SuccessCallback onSuccess,
                  FailureCallback onFailure);
  ~DoubleConnector();

  // The outcome arrives through exactly one of the two callbacks, before
  // Start returns or later from the event loop.  A second Start only calls
  // the failure callback.
  void Start();

 private:
  CommonFiles::Ipc::CMutex mutex_;
  std::shared_ptr<DoubleConnectorImp> impl_;
  std::string address_;
  std::shared_ptr<INetFactory> factory_;
  SuccessCallback on_success_;
  FailureCallback on_failure_;
};

}  // namespace Network
}  // namespace AvEngine
