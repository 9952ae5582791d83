#pragma once
// The scan-manager server: accepts the engine service's clients on a
// Unix-domain socket, runs one ScanManager per client, forks a scanner
// process for every scanner connection, kills scanners that stop pinging,
// reaps finished children, reloads the bases for all clients at once and
// stops in order.  It is no program of its own: AttachedScanManager builds it
// in a forked child of the client.
//
// States: 0 stopped (before Start, after the stop, and always in a forked
// scanner process), 1 stopping (the stop events to the scanners are being
// written), 2 running.  The loop driver turns the event loop one pass at a
// time while the state is running, and while stopping until every stop event
// has been answered and every scanner reaped, or the flush time is over; then
// the scanners still running are killed and the loop is shut down.
//
// Scanners: a scan manager supervises the scanners of its client while it
// runs; those it lets go when it stops (its client went, or the server
// stops) are the server's until they are reaped, killed like any other once
// their last ping is older than the allowed silence, and at the latest when
// a stopping server's flush time is over.  No scanner outlives the server's
// orderly end.
//
// Socket files: the server removes those it made (its own socket, the helper
// sockets of the handshakes under way, each scan manager's scanner socket)
// on every way out that it controls: a stop, SIGTERM, a failure.  A forked
// scanner removes none.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "avengine/bases_info.h"
#include "avengine/callbacks.h"
#include "avengine/server/scan_manager.h"
#include "avengine/server/unix_signal_handler.h"
#include "avs_qxava/interfaces.h"
#include "libnet/events.h"
#include "libnet/fd_io.h"
#include "libnet/manager.h"

namespace AvEngine {
namespace Network {
class DoubleAcceptor;
}
namespace Server {

// How often the server checks its scanners' pings, how long a scanner may
// stay silent, and how long a stopping server waits for its scanners; all in
// seconds of uptime.
//
// The flush: a stopping server waits `flushSeconds` from the last answer
// that came on any channel carrying a stop event, or the last scanner
// reaped, so that a scanner still working through the events queued before
// its stop event is waited for while one that answers nothing is not; the
// whole flush ends after `flushLimitSeconds` in any case.  Then the scanners
// still running are killed.  Both stay well inside the time the attached
// client waits for the server's end before it kills it.
struct SupervisionTimes {
  static constexpr int kFlushSeconds = 2;
  static constexpr int kFlushLimitSeconds = 20;
  int timerPeriod = 5;
  int pingDeadline = ScanManager::kPingDeadline;
  int flushSeconds = kFlushSeconds;
  int flushLimitSeconds = kFlushLimitSeconds;
};

class DetachedScanManagerImpl;

class DetachedScanManager {
 public:
  // Builds the server on `socketPath` and listens there.  Throws when the
  // path cannot be listened on (a missing directory, a file of that name that
  // is no socket, ...): a server without its socket never starts.
  DetachedScanManager(std::shared_ptr<IScannerFactory> factory, const char* socketPath, const char* scannerSocketDir,
                      const char* scannerSocketPrefix, SupervisionTimes times = SupervisionTimes());
  virtual ~DetachedScanManager();
  DetachedScanManager(DetachedScanManager const&) = delete;
  DetachedScanManager& operator=(DetachedScanManager const&) = delete;

  // Makes the bases manager, installs the signal dispositions and runs the
  // loop until the server has stopped (in a forked scanner process: until the
  // scanner has finished).  Runs once: a second call, also after Stop, throws.
  void Start();
  void Stop();
  // DetachedScanManagerImpl::RemoveSocketFiles; never throws.
  void RemoveSocketFiles() noexcept;

  std::shared_ptr<DetachedScanManagerImpl> const& Impl() const { return m_impl; }

 private:
  std::shared_ptr<DetachedScanManagerImpl> m_impl;
};

// The reload-result sink that the server hands to every bases load.
class ReloadBasesHandler : public IReloadBasesCallback {
 public:
  void LoadBasesSucceeded() override;
  void LoadBasesFailed(LoadBasesFailedReason::Type reason) override;
  bool BasesLoadResult(LoadBasesFailedReason::Type& reason) const {
    reason = m_reason;
    return m_succeeded;
  }
  void Reset() {
    m_succeeded = false;
    m_reason = LoadBasesFailedReason::UnknownError;
  }

 private:
  bool m_succeeded = false;
  LoadBasesFailedReason::Type m_reason = LoadBasesFailedReason::UnknownError;
};

// A periodic timed event that runs a function and stays registered.
class TimerCallback : public Net::Events::Callback {
 public:
  explicit TimerCallback(std::function<void()> callback) : m_callback(std::move(callback)) {}
  bool Fn(int, void*) override {
    if (m_callback) m_callback();
    return true;
  }

 private:
  std::function<void()> m_callback;
};

class DetachedScanManagerImpl : public IScanManagerObserver,
                                public IUnixSignalHandlerObserver,
                                public std::enable_shared_from_this<DetachedScanManagerImpl> {
 public:
  enum State { kStopped = 0, kStopping = 1, kRunning = 2 };
  // Scanners killed at the end of the flush (SupervisionTimes) are reaped
  // within kReapSeconds.
  static constexpr int kReapSeconds = 5;

  DetachedScanManagerImpl(std::shared_ptr<IScannerFactory> factory, const char* scannerSocketDir,
                          const char* scannerSocketPrefix, SupervisionTimes times = SupervisionTimes());
  ~DetachedScanManagerImpl() override;

  void Init(const char* socketPath);
  void Start();
  void Stop();

  // IScanManagerObserver
  void OnCreateScanner(int& pid, std::shared_ptr<Net::Fd_IO> in1, std::shared_ptr<Net::Fd_IO> in2,
                       std::shared_ptr<Net::Fd_IO>& out1, std::shared_ptr<Net::Fd_IO>& out2) override;
  bool OnReloadBases(int id, const char* path, LoadBasesFailedReason::Type& reason, BasesInfo& info) override;
  void OnError(int id) override;
  void OnScannerLeft(int pid, int32_t pingDeadline) override;

  // IUnixSignalHandlerObserver: in handler context.
  void OnSignal(int signal) override;

  // Whether a peer of this uid may connect: the server's own user or root.
  // Asked by the acceptor for every connection before anything is made for it.
  bool AcceptsPeer(uid_t uid);
  void ClientConnected(std::shared_ptr<Net::Fd_IO> first, std::shared_ptr<Net::Fd_IO> second);
  void ClientConnectionError();
  void OnTimer();
  // The relay's callback: a SIGTERM stops the server, SIGCHLD reaps.
  void OnSignals();
  void OnChildFinished();
  void IsParent(bool* parent);
  static void GetPoller(DetachedScanManagerImpl const& server, std::weak_ptr<Net::IPoller>& poller);

  // The registry walks; each returns the number of scan managers still active
  // and forgets the others.
  unsigned int StopScanManagers();
  bool HasActiveScanManager();
  unsigned int RemoveScanner(int pid);

  // In the server process: releases the acceptor (with the helper sockets of
  // the handshakes under way) and every scan manager (with its scanner
  // socket) while this server can still answer that it is the parent, so
  // that each removes its file, and removes the server's own socket file
  // while its path still names the socket bound here.  In a forked scanner:
  // nothing.  Runs on every way out of the server.
  void RemoveSocketFiles();
  // The acceptor and the socket file it listens on (not in a forked child).
  void CloseListeningSocket();

  int State() const { return m_state; }
  // True in a forked scanner process.
  bool IsChild() const { return m_isChild; }
  // Registered scan managers by id (empty slots are null); for diagnostics.
  std::vector<std::shared_ptr<ScanManager>> const& ScanManagers() const { return m_scanManagers; }

 private:
  unsigned int ForeachScanManager(std::function<void(ScanManager&)> const& handle);
  void StartNetManager();
  // Forks the scanners of the connections that the last pass completed.
  void CreatePendingScanners();
  void Shutdown();
  // Whether the stop events have been answered and the scanners reaped, or
  // their time is over.
  bool FlushDone();
  // What the flush waits for: unanswered requests on the stopping scanners'
  // channels, and scanners not reaped yet.
  std::size_t FlushWaiting() const;
  // SIGKILL to the scanners let go by their scan managers that are overdue.
  void KillSilentLeftScanners();
  // SIGKILL to every scanner let go by its scan manager, and each reaped.
  void KillLeftScanners();
  // Runs an engine call and notes the descriptors it leaves open and those
  // it closes: a forked scanner keeps the engine's descriptors.
  template <class Call>
  auto WatchEngine(Call&& call);
  void ResetParentInfo();
  void ResetParentNetManager();
  void StartDetachedScanner();

  std::shared_ptr<IScannerFactory> m_scannerFactory;
  std::shared_ptr<IBasesManager> m_basesManager;
  std::shared_ptr<ReloadBasesHandler> m_reloadHandler;
  std::vector<std::shared_ptr<ScanManager>> m_scanManagers;
  std::deque<int> m_freeIds;
  std::shared_ptr<Net::Manager> m_netManager;
  std::shared_ptr<Network::DoubleAcceptor> m_acceptor;
  std::shared_ptr<AVSignals> m_signals;
  std::shared_ptr<UnixSignalHandler> m_signalHandler;
  std::string m_scannerSocketDir;
  std::string m_scannerSocketPrefix;
  bool m_isChild = false;
  int m_state = kStopped;
  int m_timerId = -1;
  std::shared_ptr<Net::Fd_IO> m_scannerToClient;
  std::shared_ptr<Net::Fd_IO> m_clientToScanner;
  std::shared_ptr<Net::Fd_IO> m_managerToScanner;
  std::shared_ptr<Net::Fd_IO> m_scannerToManager;

  SupervisionTimes m_times;
  bool m_everStarted = false;
  bool m_listening = false;       // the acceptor is being started
  bool m_acceptorFailed = false;  // its error callback came meanwhile
  uid_t m_uid;                    // the server's own uid
  std::shared_ptr<std::size_t> m_pendingStops = std::make_shared<std::size_t>(0);
  // The scanners whose event channel carries a stop event; their channels
  // are kept open until the loop has shut down.
  std::vector<std::shared_ptr<ScanManager::ScannerDes>> m_stoppingScanners;
  // The scanners that scan managers let go and that have not been reaped,
  // by pid, with the deadline of their last ping.
  std::map<int, int32_t> m_leftScanners;
  int32_t m_flushDeadline = 0;
  int32_t m_flushLimit = 0;
  std::size_t m_flushWaiting = 0;  // what the flush waited for at the last check (FlushWaiting)
  int m_flushTimerId = -1;

  // The server's own socket as Init bound it: removed only while the path
  // still names it.
  std::string m_socketPath;
  bool m_socketBound = false;
  dev_t m_socketDev = 0;
  ino_t m_socketIno = 0;
  // SIGTERM is routed to OnSignal (it was not ignored when the server was
  // made); a delivered one sets the flag and wakes the relay.
  bool m_handlesTerm = false;
  std::atomic<bool> m_stopRequested{false};
  static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler sets the flag without a lock");
  // Descriptors that engine calls opened and still hold, ascending.
  std::vector<int> m_engineDescriptors;
};

}  // namespace Server
}  // namespace AvEngine
