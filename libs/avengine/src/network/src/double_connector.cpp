/*
 * Runs the client side of the handshake: it connects to the main address, serves the server's
 * Subscribe request over that connection, and connects to the two helper paths named in it. Start
 * leads to ConnectionSucceeded, which opens the request channel; SubsrcribeSucceeded then begins
 * both helper connects, and CheckIfSucceeded waits until both are there. finished_ lets one
 * outcome through, success or failure. State is changed under mutex_, while replies and the
 * caller's callbacks run after DoubleConnectorImp has released its lock, working on local copies.
 */
#include "avengine/network/double_connector.h"

#include "avengine/network/socket_dir.h"
#include "avengine/network/transport_wrap.h"
#include "trace.h"
#include "weak_call.h"

namespace AvEngine {
namespace Network {

using detail::WeakBind;
using Guard = CommonFiles::Ipc::CGuard<CommonFiles::Ipc::CMutex>;

namespace {
AvEngine::IPC_Bool Answer(bool ok) {
  AvEngine::IPC_Bool b;
  b.value = ok ? 1 : 0;
  return b;
}
}  // namespace

// address_dir_ is computed from the member, because the parameter has been moved from by then;
// address_ must therefore be declared first. Resolving it here fixes the directory even if the
// working directory changes later.
DoubleConnectorImp::DoubleConnectorImp(std::string address, std::shared_ptr<INetFactory> factory,
                                       SuccessCallback onSuccess, FailureCallback onFailure)
    : mutex_(CommonFiles::Ipc::CMutexAttr::Recursive),
      address_(std::move(address)),
      address_dir_(ResolvedSocketDir(address_)),
      factory_(std::move(factory)),
      on_success_(std::move(onSuccess)),
      on_failure_(std::move(onFailure)) {}

DoubleConnectorImp::~DoubleConnectorImp() {
  // Shutting the handshake channel's server down closes the main connection.
  if (dispatcher_) {
    if (auto server = dispatcher_->server.lock()) server->Shutdown();
  }
  transport_2_.reset();
  transport_1_.reset();
  connector_2_.reset();
  connector_1_.reset();
  main_connector_.reset();
  on_failure_ = nullptr;
  on_success_ = nullptr;
  reply_ = nullptr;
  main_transport_.reset();
  dispatcher_.reset();
  handlers_.reset();
  factory_.reset();
}

// Either callback may run before this returns. A null result means the path could not be reached
// and onFailed has already been called, so callers need not report it again.
std::shared_ptr<IConnector> DoubleConnectorImp::CreateConnector(
    std::string const& path, void (DoubleConnectorImp::*onConnected)(std::shared_ptr<IAsyncTransport>),
    void (DoubleConnectorImp::*onFailed)()) {
  std::weak_ptr<DoubleConnectorImp> self = weak_from_this();
  auto helper = std::make_shared<ConnectResultHelper>(WeakBind(onConnected, self), WeakBind(onFailed, self));
  // A path longer than a socket address is reached through its directory,
  // opened for this connect alone (the connect ends within the call).
  SocketConnectPath const target(path);
  if (!target.Usable()) {
    NETWORK_TRACE_TEXT(4, "DoubleConnector " << static_cast<void const*>(this) << " cannot connect to " << path << ": "
                                             << target.Cause());
    helper->ConnectionFailed();
    return nullptr;
  }
  UnixLocalAddr addr(target.Path());
  std::shared_ptr<INetFactory> factory;
  {
    // The lock covers only the copy. The connect below can complete within the call and lead to
    // the caller's callbacks, which should not run under mutex_.
    Guard g(mutex_);
    factory = factory_;
  }
  return factory->CreateConnector(addr, helper);
}

void DoubleConnectorImp::SetMainConnector(std::shared_ptr<IConnector> c) {
  Guard g(mutex_);
  main_connector_ = std::move(c);
}

void DoubleConnectorImp::ConnectionSucceeded(std::shared_ptr<IAsyncTransport> transport) {
  TransportPtr wrap = std::make_shared<TransportWrap>(transport);
  std::weak_ptr<DoubleConnectorImp> self = weak_from_this();
  auto handlers = std::make_shared<DoubleConnectorServerHandlers>(
      WeakBind(&DoubleConnectorImp::SubsrcribeSucceeded, self), WeakBind(&DoubleConnectorImp::SubsrcribeFailed, self));
  // The wrap is stored before the channel starts: the dispatcher holds it
  // only weakly and may receive at once.
  {
    Guard g(mutex_);
    main_transport_ = wrap;
    handlers_ = handlers;
  }
  // A request may be handled before dispatcher_ is assigned below, so the request handlers must
  // not depend on that member.
  auto dispatcher = AvEngine::IPC_DoubleTransport<QXUF::protocol::AsyncServer>::Start(
      std::weak_ptr<CommonFiles::Transport::IAsyncTransport>(wrap), handlers);
  Guard g(mutex_);
  dispatcher_ = dispatcher;
}

// An empty result means refusal. Without links, an address of "/run/av/s.sock" accepts
// "/run/av/da1x" and refuses "/tmp/da1x". The length test applies to the announced spelling; the
// joined path may be longer, which CreateConnector can handle.
std::string DoubleConnectorImp::CheckedHelperPath(std::string const& path) const {
  // The server makes its helper sockets beside its main socket; a path
  // anywhere else is not followed.  What is connected is the path checked:
  // the resolved directory and the announced name.
  if (!FitsSunPath(path.c_str())) return {};
  return SocketPathInDirectory(path, address_dir_);
}

void DoubleConnectorImp::SubsrcribeSucceeded(std::string first, std::string second, SubscribeReply reply) {
  bool refuse = false;
  {
    // A stored reply_ doubles as the mark that a Subscribe has been taken. Testing and setting it
    // under one lock keeps two requests from both going ahead.
    Guard g(mutex_);
    // A repeated Subscribe, or one that comes after the handshake has
    // already ended, is answered 0 at once and connects nothing.
    if (reply_ || finished_) refuse = true;
    else reply_ = reply;
  }
  if (refuse) {
    if (reply) reply(Answer(false));
    return;
  }
  // Both paths are checked before either is connected, so one bad path means that no helper
  // connection is made at all.
  std::string const firstPath = CheckedHelperPath(first), secondPath = CheckedHelperPath(second);
  if (firstPath.empty() || secondPath.empty()) {
    Fail();
    return;
  }
  // The connects may finish inside these calls, so the handshake can be over before the connectors
  // are stored. If the first fails, the second is still tried, but finished_ keeps it from
  // changing the outcome.
  auto c1 = CreateConnector(firstPath, &DoubleConnectorImp::Connected_1, &DoubleConnectorImp::ConnectionFailed);
  auto c2 = CreateConnector(secondPath, &DoubleConnectorImp::Connected_2, &DoubleConnectorImp::ConnectionFailed);
  Guard g(mutex_);
  connector_1_ = c1;
  connector_2_ = c2;
}

void DoubleConnectorImp::Connected_1(std::shared_ptr<IAsyncTransport> transport) { Connected(1, std::move(transport)); }
void DoubleConnectorImp::Connected_2(std::shared_ptr<IAsyncTransport> transport) { Connected(2, std::move(transport)); }

// Each slot is filled once; a second connection for the same helper fails the handshake unless it
// has already ended.
void DoubleConnectorImp::Connected(int which, std::shared_ptr<IAsyncTransport> transport) {
  bool repeated = false;
  {
    Guard g(mutex_);
    std::shared_ptr<IAsyncTransport>& slot = which == 1 ? transport_1_ : transport_2_;
    if (slot) repeated = true;
    else slot = std::move(transport);
  }
  if (repeated) {
    Fail();
    return;
  }
  CheckIfSucceeded();
}

void DoubleConnectorImp::CheckIfSucceeded() {
  SubscribeReply reply;
  std::shared_ptr<IAsyncTransport> t1, t2;
  SuccessCallback onSuccess;
  {
    Guard g(mutex_);
    if (!transport_1_ || !transport_2_ || finished_) return;
    // Set under the same lock as the test, so a Fail on another thread either comes first and wins
    // or finds the handshake finished.
    finished_ = true;
    reply = reply_;
    t1 = transport_1_;
    t2 = transport_2_;
    onSuccess = on_success_;
  }
  TransportPtr w1 = std::make_shared<TransportWrap>(t1);
  TransportPtr w2 = std::make_shared<TransportWrap>(t2);
  // The server needs this positive answer to complete its side, so it is sent before the caller's
  // code, which may run long or release this object.
  if (reply) reply(Answer(true));
  if (onSuccess) onSuccess(w1, w2);
}

// Before a Subscribe has arrived reply_ is empty, so a failed main connect reaches only the local
// callback. Later failures also send the server a 0, which ends its session without waiting for
// the deadline.
void DoubleConnectorImp::Fail() {
  SubscribeReply reply;
  FailureCallback onFailure;
  {
    Guard g(mutex_);
    if (finished_) return;
    finished_ = true;
    reply = reply_;
    onFailure = on_failure_;
  }
  if (reply) reply(Answer(false));
  if (onFailure) onFailure();
}

void DoubleConnectorImp::ConnectionFailed() { Fail(); }
void DoubleConnectorImp::SubsrcribeFailed() { Fail(); }

// ---------------------------------------------------------------------------

DoubleConnector::DoubleConnector(std::string const& address, std::shared_ptr<INetFactory> factory,
                                 SuccessCallback onSuccess, FailureCallback onFailure)
    : mutex_(CommonFiles::Ipc::CMutexAttr::Recursive),
      address_(address),
      factory_(std::move(factory)),
      on_success_(std::move(onSuccess)),
      on_failure_(std::move(onFailure)) {}

DoubleConnector::~DoubleConnector() = default;

// impl is set only by the call that creates impl_. A repeated Start therefore takes the failure
// branch and leaves the first attempt running.
void DoubleConnector::Start() {
  std::shared_ptr<DoubleConnectorImp> impl;
  {
    Guard g(mutex_);
    if (!impl_) {
      impl_ = std::make_shared<DoubleConnectorImp>(address_, factory_, on_success_, on_failure_);
      impl = impl_;
    }
  }
  if (!impl) {
    if (on_failure_) on_failure_();
    return;
  }
  auto connector =
      impl->CreateConnector(address_, &DoubleConnectorImp::ConnectionSucceeded, &DoubleConnectorImp::ConnectionFailed);
  // The outcome may already have been reported by now; the connector is stored so that it lives as
  // long as the implementation object.
  impl->SetMainConnector(connector);
}

}  // namespace Network
}  // namespace AvEngine
