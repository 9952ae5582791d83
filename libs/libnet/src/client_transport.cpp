/*
 * Lets a caller send over a local socket whose connection is still being made, and builds the sync
 * and async transports for both ends. Connect starts the attempt and returns; until its outcome is
 * known, AsyncSend parks frames in wait_queue_. on_connect creates inner_ and hands it the parked
 * frames, after which sends, receives and Shutdown go to inner_; on_connect_error answers the
 * parked sends with the socket's error. lock_ guards this shared state and is recursive because
 * these steps call one another while holding it.
 */
#include "libnet/client_transport.h"

#include "libnet/connector.h"
#include "libnet/error.h"
#include "libnet/sync_transport.h"

namespace Net {

using CommonFiles::Transport::Bytes;
using TError = CommonFiles::Transport::Error;
namespace Reason = CommonFiles::Transport::ErrorReason;

namespace detail {

ClientTransport_Libnet::ClientTransport_Libnet(std::weak_ptr<IPoller> poller, const Net_addr<1>& address, int timeout)
    : poller_(std::move(poller)), address_(address), timeout_(timeout) {}

// Needs an object already owned by a shared_ptr, since shared_from_this throws otherwise; the
// constructor therefore cannot call it.
void ClientTransport_Libnet::Connect() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  trace("ClientTransport_Libnet::Connect start");
  // Zero and negative timeouts both become -1, while 30 stays 30.
  const int t = timeout_ > 0 ? timeout_ : -1;
  auto socket = std::make_shared<LocalSocket>(std::shared_ptr<IHandler>(), t, t, -1, false);
  auto self = shared_from_this();
  using Proxy = Proxy::ConnectCallback_Proxy<LocalSocket>;
  // Both lambdas hold self strongly, so the transport survives the attempt even if the caller
  // drops its pointer meanwhile.
  auto callback =
      std::make_shared<Proxy>([self](std::shared_ptr<LocalSocket> s) { self->on_connect(std::move(s)); },
                              [self](std::shared_ptr<LocalSocket> s) { self->on_connect_error(std::move(s)); });
  Connector<LocalSocket, Proxy> connector(poller_);
  connector.Connect(socket, address_, callback);
}

void ClientTransport_Libnet::on_connect(std::shared_ptr<LocalSocket> socket) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  trace("ClientTransport_Libnet::Connected");
  inner_ = std::make_shared<Transport_Libnet_async>(poller_, socket);
  socket_ = std::move(socket);
  // Still under lock_, so a send from another thread cannot overtake the frames queued earlier.
  process_wait_queue();
}

void ClientTransport_Libnet::on_connect_error(std::shared_ptr<LocalSocket> socket) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  trace("ClientTransport_Libnet::Connect error: %s", socket->LastErrStr());
  const TError err{Reason::Failed, socket->LastErrStr()};
  // Set before the callbacks run: one that sends again is then failed by AsyncSend instead of
  // being parked for good.
  connect_not_failed_ = false;
  std::deque<std::pair<MemBuff, CommonFiles::Transport::SendCallback>> waiting;
  // Callbacks may re-enter AsyncSend on this thread and change wait_queue_, so the loop walks a
  // detached deque.
  waiting.swap(wait_queue_);
  for (auto& w : waiting) w.second(err);
}

void ClientTransport_Libnet::process_wait_queue() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  std::deque<std::pair<MemBuff, CommonFiles::Transport::SendCallback>> waiting;
  waiting.swap(wait_queue_);
  for (auto& w : waiting) inner_->AsyncSend(w.first, std::move(w.second));
}

void ClientTransport_Libnet::AsyncSend(Bytes bytes, CommonFiles::Transport::SendCallback done) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (inner_) {
    inner_->AsyncSend(bytes, std::move(done));
    return;
  }
  wait_queue_.emplace_back(MakeFrame(bytes), std::move(done));
  // With two sends parked when the attempt fails, those two get the socket's error text; a third,
  // made later, gets "Communication error" before AsyncSend returns.
  if (connect_not_failed_) return;
  std::deque<std::pair<MemBuff, CommonFiles::Transport::SendCallback>> waiting;
  waiting.swap(wait_queue_);
  const TError err{Reason::Failed, "Communication error"};
  for (auto& w : waiting) w.second(err);
}

void ClientTransport_Libnet::AsyncRecv(CommonFiles::Transport::RecvCallback done) {
  std::shared_ptr<Transport_Libnet_async> inner;
  {
    // The lock covers just the pointer copy, so done never runs under this lock_; the copy keeps
    // the inner transport alive during the call.
    std::lock_guard<std::recursive_mutex> g(lock_);
    inner = inner_;
  }
  if (inner) {
    inner->AsyncRecv(std::move(done));
    return;
  }
  // Receives are not parked as sends are: without inner_ the callback fails immediately, with null
  // bytes.
  done(TError{Reason::Failed, "Communication error"}, Bytes{nullptr, nullptr});
}

void ClientTransport_Libnet::Shutdown() {
  std::shared_ptr<Transport_Libnet_async> inner;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    inner = inner_;
  }
  if (inner) inner->Shutdown();
}

// Reports that on_connect has run; the socket itself is not queried.
bool ClientTransport_Libnet::Connected() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return static_cast<bool>(inner_);
}

}  // namespace detail

std::shared_ptr<CommonFiles::Transport::ISyncTransport> CreateSyncServerTransport(std::shared_ptr<Fd_IO> fd) {
  (void)fd->Block(true);
  return std::make_shared<detail::Transport_Libnet_sync>(std::move(fd));
}

std::shared_ptr<CommonFiles::Transport::IAsyncTransport> CreateAsyncServerTransport(std::shared_ptr<Fd_IO> fd,
                                                                                    std::weak_ptr<IPoller> poller) {
  return std::make_shared<detail::Transport_Libnet_async>(std::move(poller), std::move(fd));
}

std::shared_ptr<CommonFiles::Transport::IAsyncTransport> CreateAsyncClientTransport(const Net_addr<1>& address,
                                                                                    std::weak_ptr<IPoller> poller,
                                                                                    int timeout) {
  auto t = std::make_shared<detail::ClientTransport_Libnet>(std::move(poller), address, timeout);
  // The transport is returned without waiting for the outcome, and can take sends straight away.
  t->Connect();
  return t;
}

std::shared_ptr<CommonFiles::Transport::ISyncTransport> CreateSyncClientTransport(const Net_addr<1>& address,
                                                                                  int timeout) {
  const int t = timeout > 0 ? timeout : -1;
  auto socket = std::make_shared<LocalSocket>(std::shared_ptr<IHandler>(), t, t, -1, false);
  // Failure surfaces as an exception, never as a null pointer.
  if (socket->Connect(address) != IoStatus::Ok)
    throw Error(std::string("Connection error : ") + socket->LastErrStr(), 0);
  // Switches the socket to blocking mode, now that the connection is made.
  return CreateSyncServerTransport(socket);
}

}  // namespace Net
