#pragma once
// Loop wake-up: a self-pipe whose read end the loop polls.

#include <atomic>
#include <cstdint>
#include <memory>

#include "libnet/interfaces.h"

namespace Net {

class ManagerImp;

// Turns the loop's callbacks into calls that carry the bare descriptor number.
class NullHandler : public IHandler {
 public:
  bool busy(std::weak_ptr<Fd>) const override { return false; }
  void shutdown(std::weak_ptr<Fd> fd) override;
  void poll_in(std::weak_ptr<Fd> fd) override;
  void poll_out(std::weak_ptr<Fd> fd) override;
  void poll_in_timeout(std::weak_ptr<Fd>) override {}
  void poll_out_timeout(std::weak_ptr<Fd>) override {}
  virtual void Shutdown(int fd) = 0;
  virtual void ReadReady(int fd) = 0;
  virtual void WriteReady(int fd) = 0;
};

// A wake-up's descriptor.  One is made per wake-up that fires, so they come
// from a pool sized for this class.
class NullFd : public PlainFd {
 public:
  using PlainFd::PlainFd;

  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size);
};

class Interrupter : public NullHandler, public std::enable_shared_from_this<Interrupter> {
 public:
  // Creates the pipe, both ends non-blocking; throws Net::Error on failure
  // (nothing stays open then).
  explicit Interrupter(ManagerImp* owner);
  ~Interrupter() override;
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;

  void set();     // registers the read end unless still registered
  void break_();  // makes the read end readable; any thread
  void clear();   // drains the pipe, whatever the pending flag says
  // Drains the byte that this process wrote, if any; costs no system call
  // when it wrote none.  The loop calls it every turn: a byte from anywhere
  // else makes the read end readable, and the loop drains it with clear()
  // when its wait finds it so (ReadReady, for a registered read end).
  void clear_pending() {
    if (pending_) clear();
  }
  static void unblock(int fd);

  void Shutdown(int) override {}
  void ReadReady(int) override { clear(); }
  void WriteReady(int) override;

  bool Pending() const { return pending_; }
  int ReadEnd() const { return rfd_; }

 private:
  int32_t rfd_ = -1;
  int32_t wfd_ = -1;
  std::weak_ptr<NullFd> registration_;
  ManagerImp* owner_;
  std::atomic<bool> pending_{false};
};

}  // namespace Net
