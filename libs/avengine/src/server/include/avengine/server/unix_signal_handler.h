#pragma once
// The signal relay: a signal leaves handler context in three hops.
//   1. UnixSignalHandler::OnSignal, the C handler, hands the signal number to
//      the one observer of the process;
//   2. the observer, still in handler context, only sets flags and calls
//      SendSignal on one of its AVSignals relays (one byte into a self-pipe);
//   3. the event loop drains the pipe and runs the relay's callback in
//      ordinary context.
// Nothing on the handler path allocates or takes a lock.

#include <atomic>
#include <functional>
#include <memory>

#include "libnet/signal.h"

namespace AvEngine {
namespace Server {

class IUnixSignalHandlerObserver {
 public:
  virtual ~IUnixSignalHandlerObserver() = default;
  // Runs in signal-handler context.
  virtual void OnSignal(int signal) = 0;
};

class UnixSignalHandler {
 public:
  using Handler = void (*)(int);

  // Makes `observer` the process's observer, replacing any earlier one.
  // Installs nothing.
  explicit UnixSignalHandler(IUnixSignalHandlerObserver& observer);
  // Forgets the observer it designated when that one is still current, so a
  // signal that comes after the owner is gone reaches nobody.  The owners
  // restore their signals' default action before that in any case.
  ~UnixSignalHandler();
  UnixSignalHandler(const UnixSignalHandler&) = delete;
  UnixSignalHandler& operator=(const UnixSignalHandler&) = delete;

  // The C handler: forwards to the current observer, if any; errno is kept.
  static void OnSignal(int signal);

  // Installs `handler` (OnSignal, SIG_IGN or SIG_DFL) for `signal`: empty
  // mask, flags exactly SA_NOCLDSTOP, so interrupted calls are not restarted.
  // False for a signal number that is not positive or when sigaction fails.
  bool SetSignalHandler(int signal, Handler handler);

 private:
  // Lock-free, so the handler may read it.
  static std::atomic<IUnixSignalHandlerObserver*> m_observer;
  static_assert(std::atomic<IUnixSignalHandlerObserver*>::is_always_lock_free,
                "the signal handler reads the observer without a lock");
  IUnixSignalHandlerObserver* m_designated;
};

// One self-pipe relay on an event loop.  Owned by a shared pointer; call
// Net::Signal::Initialize() after taking it over.
class AVSignals : public Net::Signal {
 public:
  using Callback = std::function<void()>;

  AVSignals(Callback callback, std::weak_ptr<Net::IPoller> poller);

  // Async-signal-safe and never fails: one byte into the pipe.  A full pipe
  // means a wake-up is pending already; any other failure (also a call
  // before Initialize) is dropped.
  void SendSignal() noexcept;
  // Runs the callback at once.
  void Process();

  // The loop drained the pipe: runs the callback once for all bytes read.
  void OnSignal() override;

 private:
  Callback m_callback;
};

}  // namespace Server
}  // namespace AvEngine
