// Wakes a test's event loop at a given time: when an answer it holds back
// falls due, or when the time it gave a wait is over.
//
// The test's loop ends each turn on its one-second timed event, or when a
// descriptor is ready: an answer held back for a fraction of a second would
// otherwise leave only at the next whole turn, late by up to a second, and a
// wait of a fraction of a second would last the whole turn.  The wake is a
// pipe in the loop and a timer of the process: at the time, the timer's
// signal writes a byte into the pipe, which ends the turn.  (The loop waits
// for POLLRDNORM, which a pipe reports and a timer descriptor does not.)
// The signal is a real-time one that nothing else here uses; its handler
// finds the pipe through a table of live wakes, so that a signal still
// pending when a wake is gone writes nowhere.  Where a timer cannot be made
// the wake is inert and the turns end on their timed event as before.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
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
    if (has_timer_) ::timer_delete(timer_);
    if (slot_ >= 0) Slots()[slot_] = -1;
    for (int fd : pipe_)
      if (fd >= 0) ::close(fd);
  }
  DueWake(const DueWake&) = delete;
  DueWake& operator=(const DueWake&) = delete;

  // Makes the pipe readable at `due` (steady clock, which is
  // CLOCK_MONOTONIC), replacing the time set before.
  void At(std::chrono::steady_clock::time_point due) {
    if (!has_timer_) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    // A zero time would disarm the timer.
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    (void)::timer_settime(timer_, TIMER_ABSTIME, &when, nullptr);
  }

  // Disarms the timer: no signal comes until the next At.
  void Clear() {
    if (!has_timer_) return;
    itimerspec none{};
    (void)::timer_settime(timer_, 0, &none, nullptr);
  }

  // Net::Fd
  std::shared_ptr<Net::IHandler> get_handler() override { return shared_from_this(); }
  void set_handler(std::shared_ptr<Net::IHandler>) override {}
  int32_t get_read_timeout() override { return -1; }
  int32_t get_write_timeout() override { return -1; }
  int32_t get_fd() override { return pipe_[0]; }

  // Net::IHandler: the bytes are read, which makes the pipe quiet until the
  // next expiry; the loop takes the read interest away with every call, and
  // it is asked for again.
  bool busy(std::weak_ptr<Net::Fd>) const override { return false; }
  void shutdown(std::weak_ptr<Net::Fd>) override { fd_closed_ = true; }
  void poll_in(std::weak_ptr<Net::Fd>) override {
    char buf[64];
    while (::read(pipe_[0], buf, sizeof buf) > 0) {
    }
    Arm();
  }
  void poll_out(std::weak_ptr<Net::Fd>) override {}
  void poll_in_timeout(std::weak_ptr<Net::Fd>) override {}
  void poll_out_timeout(std::weak_ptr<Net::Fd>) override {}

 private:
  static constexpr int kSlots = 256;
  static volatile sig_atomic_t* Slots() {
    static volatile sig_atomic_t slots[kSlots] = {};
    return slots;
  }
  static int Signal() { return SIGRTMIN + 5; }
  static void OnSignal(int, siginfo_t* info, void*) {
    const int saved = errno;
    const int slot = info ? info->si_value.sival_int : -1;
    if (slot >= 0 && slot < kSlots) {
      const int fd = static_cast<int>(Slots()[slot]) - 1;
      const char byte = 1;
      if (fd >= 0) (void)!::write(fd, &byte, 1);
    }
    errno = saved;
  }

  explicit DueWake(Net::Manager& loop) : loop_(loop) {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
      pipe_[0] = pipe_[1] = -1;
      return;
    }
    static const bool routed = [] {
      struct sigaction sa {};
      sa.sa_sigaction = &DueWake::OnSignal;
      sa.sa_flags = SA_SIGINFO | SA_RESTART;
      sigemptyset(&sa.sa_mask);
      return ::sigaction(Signal(), &sa, nullptr) == 0;
    }();
    if (!routed) return;
    for (int i = 0; i < kSlots; ++i) {
      if (Slots()[i] == 0 || Slots()[i] == -1) {
        slot_ = i;
        break;
      }
    }
    if (slot_ < 0) return;
    // Stored as the descriptor plus one: zero marks a slot never used.
    Slots()[slot_] = pipe_[1] + 1;
    sigevent ev{};
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = Signal();
    ev.sigev_value.sival_int = slot_;
    has_timer_ = ::timer_create(CLOCK_MONOTONIC, &ev, &timer_) == 0;
  }
  void Arm() {
    if (pipe_[0] >= 0 && !fd_closed_) loop_.SetPoll(std::weak_ptr<Net::Fd>(shared_from_this()), Net::POLL_READ);
  }
  Net::Manager& loop_;  // outlives the wake's registration: the loop holds the wake
  int pipe_[2] = {-1, -1};
  int slot_ = -1;
  timer_t timer_{};
  bool has_timer_ = false;
  bool fd_closed_ = false;  // the loop shut the wake down
};

}  // namespace duewake
