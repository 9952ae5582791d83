#pragma once
// Signal relay: a self-pipe watched by the loop.  A signal handler writes a
// byte with Notify; the loop drains the pipe and calls OnSignal once.

#include <memory>

#include "libnet/fd_io.h"

namespace Net {

class Signal : public IOHandler, public std::enable_shared_from_this<Signal> {
 public:
  explicit Signal(std::weak_ptr<IPoller> loop) : IOHandler(std::move(loop)) {}
  ~Signal() override;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Builds the pipe and registers its read end; the relay must be owned by a
  // shared pointer and the loop alive.  Throws Net::Error; on failure nothing
  // stays open.
  void Initialize();

  void WriteDone(std::weak_ptr<Fd_IO> fd, bool ok) override;
  void ReadReady(std::weak_ptr<Fd_IO> fd) override;
  void WriteReady(std::weak_ptr<Fd_IO> fd) override;
  void ReadTimeout(std::weak_ptr<Fd_IO> fd) override;
  void WriteTimeout(std::weak_ptr<Fd_IO> fd) override;
  bool Busy(std::weak_ptr<Fd_IO> fd) const override { return false; }
  void Shutdown(std::weak_ptr<Fd_IO> fd) override { OnShutdown(); }

  virtual void OnSignal() = 0;
  virtual void OnShutdown() {}

  // Async-signal-safe wake-up: one non-blocking byte into `write_end`, with
  // errno saved and restored; a full pipe already guarantees the wake-up.
  static void Notify(int write_end) noexcept;

  int WriteEnd() const { return write_end_; }

 protected:
  int write_end_ = -1;
};

}  // namespace Net
