// Wakes a parent's event loop when a forked child ends.
//
// The parent turns its loop until the child has ended; with only a timed
// event to end each turn, a turn would sit out the rest of its second after
// the child is gone.  The watch is the child's process descriptor in the loop:
// it becomes readable when the child ends and stays readable, so every later
// turn returns at once, after the handlers of whatever else is ready.  The
// handler reads nothing and leaves the child to waitpid (a process descriptor
// does not reap).  Where the system has no process descriptors the watch is
// inert and the turns end on their timed event as before.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>

#include "libnet/interfaces.h"
#include "libnet/manager.h"

namespace childwatch {

class ChildExitWatch : public Net::Fd, public Net::IHandler, public std::enable_shared_from_this<ChildExitWatch> {
 public:
  // The watch of `child`, registered in `loop` when the system can watch it.
  static std::shared_ptr<ChildExitWatch> Start(Net::Manager& loop, pid_t child) {
    auto w = std::shared_ptr<ChildExitWatch>(new ChildExitWatch(loop, child));
    w->Arm();
    return w;
  }
  ~ChildExitWatch() override {
    if (fd_ >= 0) ::close(fd_);
  }
  ChildExitWatch(const ChildExitWatch&) = delete;
  ChildExitWatch& operator=(const ChildExitWatch&) = delete;

  // Net::Fd
  std::shared_ptr<Net::IHandler> get_handler() override { return shared_from_this(); }
  void set_handler(std::shared_ptr<Net::IHandler>) override {}
  int32_t get_read_timeout() override { return -1; }
  int32_t get_write_timeout() override { return -1; }
  int32_t get_fd() override { return fd_; }

  // Net::IHandler: a readable descriptor only ends the turn.  The loop
  // takes the read interest away with every call; it is asked for again.
  bool busy(std::weak_ptr<Net::Fd>) const override { return false; }
  void shutdown(std::weak_ptr<Net::Fd>) override { fd_closed_ = true; }
  void poll_in(std::weak_ptr<Net::Fd>) override { Arm(); }
  void poll_out(std::weak_ptr<Net::Fd>) override {}
  void poll_in_timeout(std::weak_ptr<Net::Fd>) override {}
  void poll_out_timeout(std::weak_ptr<Net::Fd>) override {}

 private:
  ChildExitWatch(Net::Manager& loop, pid_t child) : loop_(loop) {
#if defined(SYS_pidfd_open)
    fd_ = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
#else
    (void)child;
#endif
  }
  void Arm() {
    if (fd_ >= 0 && !fd_closed_) loop_.SetPoll(std::weak_ptr<Net::Fd>(shared_from_this()), Net::POLL_READ);
  }
  Net::Manager& loop_;  // outlives the watch's registration: the loop holds the watch
  int fd_ = -1;
  bool fd_closed_ = false;  // the loop shut the watch down
};

}  // namespace childwatch
