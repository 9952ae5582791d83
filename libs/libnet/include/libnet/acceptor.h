#pragma once
// Ties a listening socket to the loop and hands every accepted connection to
// a callback.

#include <cerrno>
#include <functional>
#include <memory>

#include "libnet/events.h"
#include "libnet/interfaces.h"
#include "libnet/manager.h"
#include "libnet/sockets.h"

namespace Net {

template <class Socket>
class Acceptor {
 public:
  using Callback = std::function<void(std::shared_ptr<Socket>, std::weak_ptr<IPoller>)>;

  // Seconds for which the listen interest is withdrawn after the process or
  // the system ran out of descriptors.
  static constexpr int kBackoffSeconds = 1;

  // The socket must already listen.  Registers it with the poller.
  Acceptor(std::shared_ptr<Socket> socket, std::weak_ptr<IPoller> poller, Callback callback)
      : poller_(poller), socket_(std::move(socket)) {
    handler_ = std::make_shared<HandleListen>(socket_, std::move(callback), poller_);
    listen_ = std::make_shared<ListenSocket>(handler_, socket_->get_fd());
    handler_->listen = listen_;
    if (auto p = poller_.lock()) p->SetPoll(std::weak_ptr<ListenSocket>(listen_));
  }

  virtual ~Acceptor() {
    if (auto p = poller_.lock()) p->RemovePoll(std::weak_ptr<Fd>(listen_));
  }

  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  std::shared_ptr<ListenSocket> GetListenSocket() const { return listen_; }

 private:
  // Re-registers the listening socket once the back-off has passed.
  class Resume : public Events::Callback {
   public:
    Resume(std::weak_ptr<ListenSocket> l, std::weak_ptr<IPoller> p) : listen_(std::move(l)), poller_(std::move(p)) {}
    bool Fn(int, void*) override {
      auto l = listen_.lock();
      auto p = poller_.lock();
      if (l && p) p->SetPoll(std::weak_ptr<ListenSocket>(l));
      return false;
    }

   private:
    std::weak_ptr<ListenSocket> listen_;
    std::weak_ptr<IPoller> poller_;
  };

  class HandleListen : public ListenHandler {
   public:
    HandleListen(std::weak_ptr<Socket> s, Callback cb, std::weak_ptr<IPoller> p)
        : socket(std::move(s)), callback(std::move(cb)), poller(std::move(p)) {}

    void poll_in(std::weak_ptr<Fd>) override {
      auto listening = socket.lock();
      if (!listening) return;
      auto fresh = std::make_shared<Socket>();
      if (listening->Accept(fresh) == IoStatus::Ok) {
        callback(fresh, poller);
        return;
      }
      const int e = listening->LastErrno();
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) back_off();
    }

    // A connection waits but cannot be taken: stop watching the socket for
    // a while instead of waking up for it on every turn.
    void back_off() {
      auto p = poller.lock();
      auto manager = std::dynamic_pointer_cast<Manager>(p);
      auto l = listen.lock();
      if (!manager || !l) return;
      auto events = manager->GetEvents().lock();
      if (!events) return;
      p->RemovePoll(std::weak_ptr<Fd>(l));
      if (events->AddEvent(std::make_shared<Resume>(l, p), kBackoffSeconds, nullptr) < 0)
        p->SetPoll(std::weak_ptr<ListenSocket>(l));  // table shut down: keep watching
    }

    std::weak_ptr<Socket> socket;
    Callback callback;
    std::weak_ptr<IPoller> poller;
    std::weak_ptr<ListenSocket> listen;
  };

  std::weak_ptr<IPoller> poller_;
  std::shared_ptr<Socket> socket_;
  std::shared_ptr<HandleListen> handler_;
  std::shared_ptr<ListenSocket> listen_;
};

}  // namespace Net
