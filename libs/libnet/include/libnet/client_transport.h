/*
 * Declares a transport that keeps a local socket, an inner asynchronous transport and a queue of
 * unsent buffers side by side, and can hand out shared references to itself.
 */
#pragma once
// Asynchronous transport that connects to a local address first.

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "libnet/async_transport.h"
#include "libnet/sockets.h"

namespace Net {
namespace detail {

class ClientTransport_Libnet : public CommonFiles::Transport::IAsyncTransport,
                               public std::enable_shared_from_this<ClientTransport_Libnet> {
 public:
  ClientTransport_Libnet(std::weak_ptr<IPoller> poller, const Net_addr<1>& address, int timeout);

  void AsyncSend(CommonFiles::Transport::Bytes bytes, CommonFiles::Transport::SendCallback done) override;
  // On a transport whose connect failed, answers Failed at once.
  void AsyncRecv(CommonFiles::Transport::RecvCallback done) override;
  void Shutdown() override;

  void Connect();
  void on_connect(std::shared_ptr<LocalSocket> socket);
  void on_connect_error(std::shared_ptr<LocalSocket> socket);
  void process_wait_queue();

  bool Connected();

 private:
  // Weak, so a transport does not keep its event loop alive.
  std::weak_ptr<IPoller> poller_;
  Net_addr<1> address_;
  std::shared_ptr<Transport_Libnet_async> inner_;
  std::deque<std::pair<MemBuff, CommonFiles::Transport::SendCallback>> wait_queue_;
  // Recursive, so a thread that already holds it can enter another locking method.
  std::recursive_mutex lock_;
  std::shared_ptr<LocalSocket> socket_;
  // Starts true: an attempt not yet made or still pending does not count as failed.
  bool connect_not_failed_ = true;
  int timeout_;
};

}  // namespace detail
}  // namespace Net
