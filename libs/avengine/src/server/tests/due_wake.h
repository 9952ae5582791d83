// Wakes a parent's event loop when an answer it holds back falls due.
//
// The parent's loop ends each turn on its one-second timed event, or when a
// descriptor is ready: an answer held back for a fraction of a second would
// otherwise leave only at the next whole turn, late by up to a second.  The
// wake is a timer descriptor in the loop, set to the earliest due time; it
// becomes readable then, which ends the turn, and the parent sends what is
// due after it.  Where the system has no timer descriptors the wake is inert
// and the turns end on their timed event as before.
#pragma once

#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "libnet/interfaces.h"
#include "libnet/manager.h"

namespace duewake {

class DueWake : public Net::Fd, public Net::IHandler, public std::enable_shared_from_this<DueWake> {
 public:
  static std::shared_ptr<DueWake> Start(Net::Manager& loop) {
    auto w = std::shared_ptr<DueWake>(new DueWake(loop));
    w->Arm();
    return w;
  }
  ~DueWake() override {
    if (fd_ >= 0) ::close(fd_);
  }
  DueWake(const DueWake&) = delete;
  DueWake& operator=(const DueWake&) = delete;

  // Makes the descriptor readable at `due` (steady clock, which is
  // CLOCK_MONOTONIC), replacing the time set before.
  void At(std::chrono::steady_clock::time_point due) {
    if (fd_ < 0) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    // A zero time would disarm the timer.
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    (void)::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &when, nullptr);
  }

  // Net::Fd
  std::shared_ptr<Net::IHandler> get_handler() override { return shared_from_this(); }
  void set_handler(std::shared_ptr<Net::IHandler>) override {}
  int32_t get_read_timeout() override { return -1; }
  int32_t get_write_timeout() override { return -1; }
  int32_t get_fd() override { return fd_; }

  // Net::IHandler: the expiry is read, which makes the descriptor quiet
  // until the next At; the loop takes the read interest away with every
  // call, and it is asked for again.
  bool busy(std::weak_ptr<Net::Fd>) const override { return false; }
  void shutdown(std::weak_ptr<Net::Fd>) override { fd_closed_ = true; }
  void poll_in(std::weak_ptr<Net::Fd>) override {
    uint64_t expiries = 0;
    (void)!::read(fd_, &expiries, sizeof expiries);
    Arm();
  }
  void poll_out(std::weak_ptr<Net::Fd>) override {}
  void poll_in_timeout(std::weak_ptr<Net::Fd>) override {}
  void poll_out_timeout(std::weak_ptr<Net::Fd>) override {}

 private:
  explicit DueWake(Net::Manager& loop)
      : loop_(loop), fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}
  void Arm() {
    if (fd_ >= 0 && !fd_closed_) loop_.SetPoll(std::weak_ptr<Net::Fd>(shared_from_this()), Net::POLL_READ);
  }
  Net::Manager& loop_;  // outlives the wake's registration: the loop holds the wake
  int fd_ = -1;
  bool fd_closed_ = false;  // the loop shut the wake down
};

}  // namespace duewake
