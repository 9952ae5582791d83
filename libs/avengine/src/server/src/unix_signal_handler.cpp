/*
 * Routes Unix signals to one process-wide observer, kept in an atomic pointer that the most
 * recently constructed handler sets, and gives poller-based signals a callback.
 */
#include "avengine/server/unix_signal_handler.h"

#include <cerrno>
#include <csignal>
#include <utility>

namespace AvEngine {
namespace Server {

std::atomic<IUnixSignalHandlerObserver*> UnixSignalHandler::m_observer{nullptr};

UnixSignalHandler::UnixSignalHandler(IUnixSignalHandlerObserver& observer) : m_designated(&observer) {
  m_observer.store(&observer);
}

UnixSignalHandler::~UnixSignalHandler() {
  // Only our own observer is forgotten: a handler made later has designated
  // another one, which stays.
  IUnixSignalHandlerObserver* expected = m_designated;
  m_observer.compare_exchange_strong(expected, nullptr);
}

void UnixSignalHandler::OnSignal(int signal) {
  // The interrupted code may be about to read errno, so any change the observer makes to it is
  // undone.
  const int saved = errno;
  if (IUnixSignalHandlerObserver* observer = m_observer.load()) observer->OnSignal(signal);
  errno = saved;
}

bool UnixSignalHandler::SetSignalHandler(int signal, Handler handler) {
  if (signal <= 0) return false;
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Without SA_RESTART, a blocking call that this signal interrupts can fail with EINTR; for
  // SIGCHLD, children that merely stop raise nothing.
  action.sa_flags = SA_NOCLDSTOP;
  return ::sigaction(signal, &action, nullptr) == 0;
}

AVSignals::AVSignals(Callback callback, std::weak_ptr<Net::IPoller> poller)
    : Net::Signal(std::move(poller)), m_callback(std::move(callback)) {}

void AVSignals::SendSignal() noexcept { Net::Signal::Notify(write_end_); }

// An empty callback is allowed: this and OnSignal then do nothing.
void AVSignals::Process() {
  if (m_callback) m_callback();
}

void AVSignals::OnSignal() {
  if (m_callback) m_callback();
}

}  // namespace Server
}  // namespace AvEngine
