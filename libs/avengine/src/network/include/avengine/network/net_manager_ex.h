#pragma once
// An event loop that a signal handler can wake at any moment and that can be
// run pass by pass, stopped between passes and started again.

#include <memory>

#include "libnet/interfaces.h"
#include "libnet/manager.h"

namespace AvEngine {
namespace Network {

// Consumes one wake-up byte whenever the pipe's read end is readable.
class Handler : public Net::IHandler {
 public:
  bool busy(std::weak_ptr<Net::Fd> fd) const override;
  void shutdown(std::weak_ptr<Net::Fd> fd) override;
  void poll_in(std::weak_ptr<Net::Fd> fd) override;
  void poll_out(std::weak_ptr<Net::Fd> fd) override;
  void poll_in_timeout(std::weak_ptr<Net::Fd> fd) override;
  void poll_out_timeout(std::weak_ptr<Net::Fd> fd) override;
};

// The read end of the wake-up pipe as the loop sees it.
class FakeFd : public Net::Fd {
 public:
  FakeFd(int read_end, int write_end);
  ~FakeFd() override;

  std::shared_ptr<Net::IHandler> get_handler() override;
  void set_handler(std::shared_ptr<Net::IHandler> handler) override;  // ignored
  int get_read_timeout() override;
  int get_write_timeout() override;
  int get_fd() override;

  int write_end() const { return write_end_; }

 private:
  std::shared_ptr<Net::IHandler> handler_;
  int read_end_;
  int write_end_;
};

class PollInterrupter {
 public:
  // Opens a non-blocking, close-on-exec pipe; throws AvEngine::Error when it cannot.
  PollInterrupter();

  std::shared_ptr<Net::Fd> GetFd() const;

  // Async-signal-safe: writes one byte, never blocks (a full pipe already
  // wakes the loop), retries on EINTR and leaves errno as it found it.
  void Break();

 private:
  std::shared_ptr<FakeFd> fd_;
};

class NetManagerEx : public Net::Manager {
 public:
  NetManagerEx();
  // Throws AvEngine::Error (reason -1) for an empty interrupter.
  explicit NetManagerEx(std::shared_ptr<PollInterrupter> interrupter);
  ~NetManagerEx() override;

  // true: one pass; false: passes until Stop() or Shutdown().  A Start made
  // while the loop is running (from inside one of its handlers) returns at once.
  void Start(bool once) override;
  void Stop() override;
  void Shutdown() override;

  std::shared_ptr<PollInterrupter> const& Interrupter() const { return interrupter_; }

 private:
  std::shared_ptr<PollInterrupter> interrupter_;
  bool running_ = false;
};

}  // namespace Network
}  // namespace AvEngine
