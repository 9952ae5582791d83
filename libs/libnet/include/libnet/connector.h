/*
 * Starts a connect on a socket the caller supplies and reports the outcome through a callback
 * object. For IPv4, the connector takes the socket's handler slot while the connect is pending,
 * waits for write readiness on the loop, then puts the former handler back and reports. A connect
 * that ends at once skips the loop. The Unix-domain form keeps no state and does everything inside
 * Connect.
 */
#pragma once
// Outgoing stream connections: asynchronous on the loop for IPv4, a blocking
// connect for Unix-domain sockets.  Exactly one of the callback's ConnectDone
// and ConnectError is called per attempt.

#include <functional>
#include <memory>

#include "libnet/connector_callback.h"
#include "libnet/error.h"
#include "libnet/interfaces.h"
#include "libnet/sockets.h"

namespace Net {

namespace Proxy {
// Adapts two functions to the callback shape the connectors expect. Both must be set, since
// calling an empty std::function throws.
template <class Socket>
class ConnectCallback_Proxy {
 public:
  using Fn = std::function<void(std::shared_ptr<Socket>)>;
  ConnectCallback_Proxy(Fn on_success, Fn on_failure) : ok_(std::move(on_success)), fail_(std::move(on_failure)) {}
  void ConnectDone(std::shared_ptr<Socket> s) { ok_(std::move(s)); }
  void ConnectError(std::shared_ptr<Socket> s) { fail_(std::move(s)); }

 private:
  Fn ok_;
  Fn fail_;
};
}  // namespace Proxy

// Declared without a body, so a socket type that has no specialisation fails to compile.
template <class Socket, class Callback>
class IConnector;

// Asynchronous IPv4 connect.
template <class Callback>
class IConnector<NetSocket, Callback> : public IHandler,
                                        public std::enable_shared_from_this<IConnector<NetSocket, Callback>> {
 public:
  explicit IConnector(std::weak_ptr<IPoller> loop) : loop_(std::move(loop)) {}

  ~IConnector() override {
    trace("~IConnector()");
    auto s = socket_.lock();
    auto l = loop_.lock();
    if (s && l) l->RemovePoll(std::weak_ptr<Fd>(s));
  }

  // The connector must already be owned by a shared_ptr, because a pending connect calls
  // shared_from_this. The callback may run before this returns: on an immediate error, an
  // immediate success or a lost loop.
  void Connect(std::shared_ptr<NetSocket> socket, const sockaddr* address, int length,
               std::shared_ptr<Callback> callback) {
    callback_ = std::move(callback);
    socket_ = socket;
    trace("connect: start connect fd=%d", socket->get_fd());
    ConnectCommon<sockaddr_in, NetSocket> common(socket.get());
    if (common.Async_connect(address, static_cast<socklen_t>(length)) != IoStatus::Ok) {
      finish(socket, true);
      return;
    }
    if (!common.InProgress()) {
      trace("connect: connect done fd=%d", socket->get_fd());
      finish(socket, false);
      return;
    }
    auto loop = loop_.lock();
    if (!loop) {
      socket->set_error_text("connect(): event loop is gone");
      finish(socket, true);
      return;
    }
    trace("Connect: set handler fd=%d", socket->get_fd());
    // Swapped before the socket is registered, so the first event already reaches this connector.
    // The socket now holds the connector; the old handler waits in saved_.
    saved_ = change_handler(this->shared_from_this());
    // Drops an earlier registration first, as POLL_CONNECT is meant to be registered alone.
    loop->RemovePoll(std::weak_ptr<Fd>(socket));
    loop->SetPoll(std::weak_ptr<Fd>(socket), POLL_CONNECT);
  }

  std::shared_ptr<IHandler> change_handler(std::shared_ptr<IHandler> handler) {
    auto s = socket_.lock();
    if (!s) return nullptr;
    auto old = s->get_handler();
    s->set_handler(std::move(handler));
    return old;
  }

  bool busy(std::weak_ptr<Fd>) const override { return true; }
  void shutdown(std::weak_ptr<Fd>) override {}
  // Only write readiness is registered, so a read event here means misuse.
  void poll_in(std::weak_ptr<Fd>) override { throw Error("Connector: poll_in()", 0); }

  void poll_out(std::weak_ptr<Fd>) override {
    auto s = socket_.lock();
    if (!s) return;
    ConnectCommon<sockaddr_in, NetSocket> common(s.get());
    bool failed = false;
    // True means the connect is still pending, so the socket is registered again and the callback
    // stays unused. Otherwise failed carries the outcome.
    if (common.continue_(failed)) {
      trace("%s: connection is not established yet fd=%d", "poll_out", s->get_fd());
      if (auto loop = loop_.lock()) {
        loop->SetPoll(std::weak_ptr<Fd>(s), POLL_CONNECT);
        return;
      }
      s->set_error_text("connect(): event loop is gone");
      failed = true;
    }
    // The socket may have held the last reference to this connector; keep holds it until finish
    // has returned. The former handler is back before the callback sees the socket.
    auto keep = change_handler(saved_);
    if (!failed) trace("Connect: done fd=%d", s->get_fd());
    finish(s, failed);
  }

  void poll_in_timeout(std::weak_ptr<Fd>) override { timed_out(); }
  void poll_out_timeout(std::weak_ptr<Fd>) override { timed_out(); }

 private:
  void timed_out() {
    auto s = socket_.lock();
    if (!s) return;
    auto keep = change_handler(saved_);
    finish(s, true);
  }

  // Reports the outcome once; later events find no callback.
  void finish(const std::shared_ptr<NetSocket>& s, bool failed) {
    // Taken out before the call, so a callback that leads back here finds none, and the callback
    // object outlives its own call.
    std::shared_ptr<Callback> cb = std::move(callback_);
    callback_.reset();
    if (!cb) return;
    std::shared_ptr<Fd_IO> io = s;
    if (failed) cb->ConnectError(io);
    else cb->ConnectDone(io);
  }

  std::weak_ptr<IPoller> loop_;
  std::shared_ptr<IHandler> saved_;
  // Weak because the socket holds this connector as its handler during the wait; a strong
  // reference would close a cycle.
  std::weak_ptr<NetSocket> socket_;
  std::shared_ptr<Callback> callback_;
};

template <class Socket, class Callback>
class Connector;

template <class Callback>
class Connector<NetSocket, Callback> : public IConnector<NetSocket, Callback> {
 public:
  explicit Connector(std::weak_ptr<IPoller> loop) : IConnector<NetSocket, Callback>(std::move(loop)) {}
};

// Blocking Unix-domain connect; the callback has run when Connect returns.
template <class Callback>
class Connector<LocalSocket, Callback> {
 public:
  // The loop is ignored; the parameter lets both specialisations be constructed alike.
  explicit Connector(std::weak_ptr<IPoller>) {}

  void Connect(std::shared_ptr<LocalSocket> socket, const Net_addr<1>& address, std::shared_ptr<Callback> callback) {
    if (socket->Connect(address) != IoStatus::Ok) {
      callback->ConnectError(socket);
      return;
    }
    // Switched to non-blocking only after connecting, so the connect itself can wait. If the
    // switch fails, the connected socket is closed and the attempt counts as failed.
    if (socket->Block(false) != IoStatus::Ok) {
      socket->Close();
      callback->ConnectError(socket);
      return;
    }
    callback->ConnectDone(socket);
  }
};

}  // namespace Net
