#pragma once
// The interfaces at which descriptors, handlers and the event loop meet.

#include <cstdint>
#include <memory>

namespace Net {

class IHandler;

// What the event loop polls.
class Fd {
 public:
  virtual ~Fd() = default;
  virtual std::shared_ptr<IHandler> get_handler() = 0;
  virtual void set_handler(std::shared_ptr<IHandler> handler) = 0;
  virtual int32_t get_read_timeout() = 0;   // seconds of loop time, -1 none
  virtual int32_t get_write_timeout() = 0;  // seconds of loop time, -1 none
  virtual int32_t get_fd() = 0;             // -1 when closed
  // The loop has made (true) or dropped (false) a record that holds this
  // descriptor; called with the loop's lock held.
  virtual void held_by_loop(bool /*held*/) {}
  // The handler, when it lives as long as this object and never changes:
  // the loop then calls it through what it holds of this object, without a
  // reference of its own.  Null otherwise (get_handler).
  virtual IHandler* lifelong_handler() { return nullptr; }
};

// How the loop reports the events of one descriptor.
class IHandler {
 public:
  virtual ~IHandler() = default;
  virtual bool busy(std::weak_ptr<Fd> fd) const = 0;
  virtual void shutdown(std::weak_ptr<Fd> fd) = 0;
  virtual void poll_in(std::weak_ptr<Fd> fd) = 0;
  virtual void poll_out(std::weak_ptr<Fd> fd) = 0;
  virtual void poll_in_timeout(std::weak_ptr<Fd> fd) = 0;
  virtual void poll_out_timeout(std::weak_ptr<Fd> fd) = 0;
  // The same events for the handler of a descriptor object that names it as
  // its lifelong handler: `fd` is the loop's own reference to the object,
  // which stays put and holds the object through the call.  By default the
  // calls above.
  virtual void shutdown_held(const std::shared_ptr<Fd>& fd) { shutdown(fd); }
  virtual void poll_in_held(const std::shared_ptr<Fd>& fd) { poll_in(fd); }
  virtual void poll_out_held(const std::shared_ptr<Fd>& fd) { poll_out(fd); }
  virtual void poll_in_timeout_held(const std::shared_ptr<Fd>& fd) { poll_in_timeout(fd); }
  virtual void poll_out_timeout_held(const std::shared_ptr<Fd>& fd) { poll_out_timeout(fd); }
};

// Interest masks.
enum : long {
  POLL_READ = 2,
  POLL_WRITE = 4,
  POLL_CONNECT = 8,  // write readiness, registered alone
};

// A bare descriptor number with a handler and no deadlines; never opens or
// closes the descriptor.
class PlainFd : public Fd {
 public:
  PlainFd(std::shared_ptr<IHandler> handler, int fd) : handler_(std::move(handler)), fd_(fd) {}
  std::shared_ptr<IHandler> get_handler() override { return handler_; }
  void set_handler(std::shared_ptr<IHandler> handler) override { handler_ = std::move(handler); }
  int32_t get_read_timeout() override { return -1; }
  int32_t get_write_timeout() override { return -1; }
  int32_t get_fd() override { return fd_; }

 private:
  std::shared_ptr<IHandler> handler_;
  int32_t fd_;
};

// The loop's view of a listening socket; does not own its descriptor.
class ListenSocket : public PlainFd {
 public:
  using PlainFd::PlainFd;
};

// Handler base of a listening socket: only poll_in does anything.
class ListenHandler : public IHandler {
 public:
  bool busy(std::weak_ptr<Fd>) const override { return false; }
  void shutdown(std::weak_ptr<Fd>) override {}
  void poll_out(std::weak_ptr<Fd>) override {}
  void poll_in_timeout(std::weak_ptr<Fd>) override {}
  void poll_out_timeout(std::weak_ptr<Fd>) override {}
};

// Registration interface of an event loop.
class IPoller {
 public:
  virtual ~IPoller() = default;
  virtual void SetPoll(std::weak_ptr<ListenSocket> socket) = 0;
  virtual void SetPoll(std::weak_ptr<Fd> fd, long mask) = 0;
  virtual void RemovePoll(std::weak_ptr<Fd> fd) = 0;
};

}  // namespace Net
