#pragma once
// The scanner process: one client served on four channels.
//
// Two event loops share the process's only thread.  The main loop
// (m_netManager) serves the client's scan requests, the scan manager's events
// and the two tick relays; a scan runs inside the main loop's handling of a
// request.  The nested loop (m_netManagerEx) carries only the client command
// channel and the poll interrupter; it turns inside the main loop's handlers
// while the scanner waits for the client's answers.  The nested loop is a
// separate manager on purpose: no timed event or poll hook of a loop ever runs
// that same loop again, because a loop's timed-event table must not be
// re-entered from one of its own events.
//
// The SIGALRM tick runs OnSignal in handler context: it only changes the
// volatile sig_atomic_t fields below and writes single bytes to pipes.

#include <csignal>
#include <cstdint>
#include <memory>

#include "avengine/enums.h"
#include "avengine/ipc_channels.h"
#include "avengine/network/net_manager_ex.h"
#include "avengine/server/detached_scanner.h"
#include "avengine/server/unix_signal_handler.h"
#include "avs_qxava/interfaces.h"
#include "libnet/events.h"
#include "libnet/fd_io.h"
#include "libnet/manager.h"

namespace AvEngine {
namespace Server {

template <class T, class R>
struct SendCallbacks {
  using Sender = IPC_Client_ScannerIPCCommandsAsync;
  using SendCallback = void (Sender::*)(T const&, std::function<void(R const&)> const&,
                                        std::function<void(QXUF::protocol::Error const&)> const&);
};

// Serves the scan manager's event channel: 1 stop scanner, 2 bases updated.
class IPCScanManagerToScannerServerHandlers : public IIPC_ScanManager_ScannerAsyncHandlers {
 public:
  IPCScanManagerToScannerServerHandlers(std::function<void()> stopCallback, std::function<void()> basesUpdatedCallback);
  ~IPCScanManagerToScannerServerHandlers() override;

  void CommandStop(std::function<void()> const& done) override { done(); }
  void IPCEventStopScanner() override;
  void IPCEventBasesUpdated() override;
  void OnError(QXUF::protocol::Error const& e) override;

 private:
  std::function<void()> m_stopCallback;
  std::function<void()> m_basesUpdatedCallback;
};

class DetachedScannerImpl : public IResultScanCallback,
                            public IScanEvents,
                            public IUnixSignalHandlerObserver,
                            public IIPC_Server_ScannerAsyncHandlers,
                            public Net::Events::Callback1,
                            public std::enable_shared_from_this<DetachedScannerImpl> {
 public:
  explicit DetachedScannerImpl(std::shared_ptr<IScanner> scanner,
                               int32_t requestLimit = DetachedScanner::kRequestLimit);
  ~DetachedScannerImpl() override;

  // The tick's period.  Everything the scanner times is counted in ticks: a
  // scan's time-out (its seconds), the ping every second tick, the cancel
  // query and the priority query.
  static constexpr int kTickMilliseconds = 1000;
  static constexpr int kMinTickMilliseconds = 20;
  // kTickMilliseconds, unless a test has shortened the tick.
  static int TickMilliseconds();
  // For tests of the tick's ways, so that all of the scanner's times pass
  // faster together and they need not wait out seconds: scanners forked
  // after this call tick every `milliseconds` when that lies from
  // kMinTickMilliseconds to kTickMilliseconds; any other value restores
  // kTickMilliseconds.
  static void ShortenTick(int milliseconds);

  void Start(std::shared_ptr<Net::Fd_IO> clientCommandFd, std::shared_ptr<Net::Fd_IO> clientEventFd,
             std::shared_ptr<Net::Fd_IO> scanManagerEventFd, std::shared_ptr<Net::Fd_IO> scanManagerCommandFd);
  void Stop();

  // IResultScanCallback
  void ObjectProcessed(const char* object, ObjectProcessedReason::Type reason) override;
  void ObjectNotProcessed(const char* object, ObjectNotProcessedReason::Type reason) override;
  void ObjectNotProcessedInfected(const char* object, ObjectNotProcessedReason::Type reason, ThreatType::Type type,
                                  DangerLevel::Type level, DetectCertainty::Type certainty,
                                  const ActionsSummary& summary) override;
  void ObjectError(const char* object, ObjectProcessingErrorReason::Type reason) override;
  void ObjectErrorBasesOutdated(const char* object) override;
  void ObjectInfected(const char* object, ThreatType::Type type, DangerLevel::Type level,
                      DetectCertainty::Type certainty, const ActionsSummary& summary) override;
  void ObjectDisinfected(const char* object) override;
  void ObjectDeleted(const char* object) override;

  // IIPC_Server_ScannerAsyncHandlers
  void CommandStop(std::function<void()> const& done) override { done(); }
  void IPCEventScanShm(IPC_ShmScanObject const& request) override;
  void IPCEventScanFile(IPC_FileScanObject const& request) override;
  void OnError(QXUF::protocol::Error const& e) override;

  // IScanEvents
  uint64_t EventThreatDetected(const char* object, const char* threatName, ThreatType::Type type,
                               DangerLevel::Type level, DetectCertainty::Type certainty) override;
  void EventPackedDetected(const char* object, const char* packerName, PackedType::Type type) override;
  uint64_t EventObjectProcessBegin(const char* object, uint64_t size) override;
  void EventObjectProcessed(const char* object, ObjectProcessedReason::Type reason) override;
  void EventObjectNotProcessed(const char* object, ObjectNotProcessedReason::Type reason) override;
  void EventObjectProcessingError(const char* object, ObjectProcessingErrorReason::Type reason) override;
  void EventObjectDisinfected(const char* object, const char* threatName, ThreatType::Type type,
                              DangerLevel::Type level) override;
  void EventObjectDeleted(const char* object) override;
  void EventHeartbeat(const char* object) override;

  // Answer handlers of the commands sent to the client.
  virtual void OnSendScanEvent(IPC_ScanObjectCanceled const& answer);
  virtual void OnSendThreadDetectedEvent(IPC_ThreatActions const& answer, unsigned long long* result);
  virtual void OnSendObjectProcessBeginEvent(IPC_ObjectProcessActions const& answer, unsigned long long* result);
  virtual void OnSendScanResult(IPC_Void const& answer);
  virtual void OnScanCancel(IPC_ScanObjectCanceled const& answer);
  virtual void OnGetScanSettings(IPC_ScanSettings const& settings);

  // IUnixSignalHandlerObserver: the tick, in handler context.
  void OnSignal(int signal) override;

  // Net::Events::Callback1: the nested loop's poll hook.
  bool BeforePoll(int id, void* data) override;
  bool AfterPoll(int id, void* data) override;

 private:
  template <class T, class R>
  using OnSendReturned = void (DetachedScannerImpl::*)(R const&, unsigned long long*);

  void OnStop();
  void OnBasesUpdated();
  void OnPingTimer();
  void OnPriorityTimer();

  // Undoes what a start set up: timer, SIGALRM, poll hook, loops, servers.
  void ShutDownAll();
  // After the main loop has ended for good: drops the loops and channels.
  void ReleaseLoops();
  // Runs the engine scan; false when it ended with an exception.
  // What both scan requests do first: a busy scanner answers NotProcessed; an
  // accepted request resets the scan's state, and is answered as outdated and
  // ends the scanner when the bases have changed or `limitReached`.  True when
  // the scan may run.
  bool StartScan(const char* name, int32_t timeout, uint64_t eventMask, bool limitReached);
  bool RunScan(std::shared_ptr<IScanObject> const& object, const char* name);
  void ScanObjectCancel(bool byTimeout);
  void HandleScanCancelRequestFlag();
  template <class R>
  void HandleFlag(typename SendCallbacks<IPC_Void, R>::SendCallback send,
                  void (DetachedScannerImpl::*handler)(R const&), volatile sig_atomic_t& flag);
  bool HandleTimeoutFlag();
  bool HandlePingFlag();
  bool HandlePriorityFlag();
  // Time-out, then ping, then priority; true when the scan must not go on.
  bool RunFlagChecks();
  template <class T, class R>
  void HandleScanEvent(typename SendCallbacks<T, R>::SendCallback send, T const& record, Events::Flags::Type bit);
  template <class T, class R>
  uint64_t HandleScanEvent(typename SendCallbacks<T, R>::SendCallback send, OnSendReturned<T, R> handler,
                           T const& record, Events::Flags::Type bit);
  // An event that carries the object's name and a reason; `what` names it in
  // the traces.
  template <class T, class Reason>
  void HandleReasonEvent(typename SendCallbacks<T, IPC_ScanObjectCanceled>::SendCallback send, const char* what,
                         const char* object, Reason reason, Events::Flags::Type bit);
  // Sends `record` and turns the nested loop until the answer or a stop.
  template <class T, class R>
  void WaitForClient(typename SendCallbacks<T, R>::SendCallback send, T const& record,
                     std::function<void(R const&)> const& onResult, const char* what);
  template <class T>
  void HandleScanResult(typename SendCallbacks<T, IPC_Void>::SendCallback send, T const& record);
  bool SetPriority(ScanPriority::Type priority);
  bool ConvertScanPriorityToNice(int priority, int& nice) const;
  void SaveDefaultPriority();

  std::shared_ptr<IScanner> m_scanner;
  std::shared_ptr<IPC_Client_Scanner<QXUF::protocol::AsyncClient>> m_clientCommandSender;
  std::shared_ptr<IPC_Scanner_ScanManager<QXUF::protocol::SyncClient>> m_scanManagerCommandSender;
  std::shared_ptr<IPC_ScanManager_Scanner<QXUF::protocol::AsyncServer>> m_scanManagerEventServer;
  std::shared_ptr<IPC_Server_Scanner<QXUF::protocol::AsyncServer>> m_clientEventServer;
  std::shared_ptr<Net::Manager> m_netManager;
  std::shared_ptr<Network::PollInterrupter> m_pollInterrupter;
  std::shared_ptr<Network::NetManagerEx> m_netManagerEx;
  std::shared_ptr<AVSignals> m_pingSignal;
  std::shared_ptr<AVSignals> m_prioritySignal;
  std::shared_ptr<UnixSignalHandler> m_signalHandler;
  // Read or written by the tick handler.
  volatile sig_atomic_t m_state = 0;  // 0 idle, 1 scanning
  volatile sig_atomic_t m_started = 0;
  uint64_t m_eventMask = 0;
  volatile sig_atomic_t m_scanTimeout = 0;
  volatile sig_atomic_t m_ticks = 0;
  volatile sig_atomic_t m_scanSeconds = 0;
  volatile sig_atomic_t m_cancelQueryFlag = 0;
  volatile sig_atomic_t m_pingFlag = 0;
  volatile sig_atomic_t m_priorityFlag = 0;
  bool m_cancelRequested = false;
  volatile sig_atomic_t m_waitingForClient = 0;
  ScanPriority::Type m_currentPriority = ScanPriority::Default;
  int32_t m_defaultNice = 0;
  int32_t m_defaultNiceError = 0;
  int32_t m_pollHookId = -1;
  int32_t m_requestsLeft;
  bool m_basesUpdated = false;
  bool m_signalsRouted = false;  // SIGALRM goes to the relay and the timer may be armed
};

}  // namespace Server
}  // namespace AvEngine
