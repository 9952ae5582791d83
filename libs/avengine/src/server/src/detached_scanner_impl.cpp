/*
 * Serves one client's scan requests, running the engine synchronously inside the request handler
 * and sending its events and results back to the client. Two loops share the work: the main loop
 * takes requests and the scan manager's events, while a nested loop runs during a scan just to
 * wait for the client's answer to a command. A SIGALRM tick raises flags (ping, priority, cancel
 * query) and counts scan time; the flags are acted on later, from engine callbacks, from the
 * nested loop's poll hook, or through the main loop when idle. m_started and m_state gate nearly
 * all of it: once Stop clears them, late callbacks send nothing. Start blocks until the scanner
 * ends.
 */
#include "avengine/server/detached_scanner_impl.h"

#include <cerrno>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/time.h>
#include <utility>

#include "avengine/errors.h"
#include "avengine/scan_object.h"
#include "common_files/util/weak_call.h"
#include "libnet/transport.h"

#define VX_TRACE_FILE "detached_scanner_impl"
#include "shortened_bound.h"
#include "trace.h"

namespace AvEngine {
namespace Server {

namespace {

// These texts complete the trace line that TracedExchange writes when the exchange fails.
const char kEventText[] = "can't send scan event to client";
const char kResultText[] = "can't send scan result to client";
const char kFlagText[] = "can't handle internal scan flag";
const char kPingText[] = "can't send ping to scan manager";

// Command id of Ping on the scanner-to-scan-manager channel.
constexpr uint64_t kPingCommand = 1;

using Sender = IPC_Client_ScannerIPCCommandsAsync;

// Runs `exchange`, an exchange with a peer; tells whether it returned.  An
// exception from it is traced as the failure `what`.
template <class Exchange>
bool TracedExchange(const char* what, Exchange&& exchange) {
  // Nothing thrown by the exchange gets past this function, so engine callbacks that talk to a
  // peer do not throw because of it. The three callers treat false as a lost peer and stop the
  // scanner.
  try {
    exchange();
    return true;
  } catch (QXUF::protocol::Error const& e) {
    VX_TRACE(
        4, "Detached scanner: " << what << ", error code: " << static_cast<int>(e.type) << ", description: " << e.text);
  } catch (std::exception const& e) {
    VX_TRACE(4, "Detached scanner: " << what << ", std::exception: " << e.what());
  } catch (...) {
    VX_TRACE(4, "Detached scanner: " << what << ", unspecified exception");
  }
  return false;
}

// The tick: armed with a first expiry and an interval of one period
// (DetachedScannerImpl::TickMilliseconds), or disarmed with zeros.
void SetTick(bool armed) {
  // Zeroed on purpose: setitimer with a zero it_value disarms the timer, which is the whole of the
  // disarming case.
  itimerval timer{};
  if (armed) {
    const int ms = DetachedScannerImpl::TickMilliseconds();
    timer.it_interval.tv_sec = ms / 1000;
    // tv_usec must stay below one million, so whole seconds are split off: 1500 ms gives 1 s and
    // 500000 us.
    timer.it_interval.tv_usec = (ms % 1000) * 1000;
    timer.it_value = timer.it_interval;
  }
  (void)::setitimer(ITIMER_REAL, &timer, nullptr);
}

// Engine callbacks may pass a null name; it becomes an empty string, so no record is filled from a
// null pointer.
const char* NameOrEmpty(const char* name) { return name ? name : ""; }

// The fields the records of a found and of a cured threat share.
template <class Record>
Record ThreatRecord(const char* object, const char* threatName, ThreatType::Type type, DangerLevel::Type level) {
  // Fills just the four shared fields. EventThreatDetected adds the certainty itself afterwards.
  Record record;
  record.object_name = NameOrEmpty(object);
  record.threat_name = NameOrEmpty(threatName);
  record.threat_type = type;
  record.danger_level = level;
  return record;
}

}  // namespace

namespace {
// One period for the whole process, which matches ITIMER_REAL: a process has a single such timer.
ShortenedBound g_tick(DetachedScannerImpl::kMinTickMilliseconds, DetachedScannerImpl::kTickMilliseconds);
}  // namespace

int DetachedScannerImpl::TickMilliseconds() { return g_tick.Get(); }

// The period is read when Start arms the tick, so a change made later does not touch a timer
// already running. Time-outs are counted in ticks, so a shorter period shortens them too: a
// time-out of 30 lasts 30 s at 1000 ms and 3 s at 100 ms.
void DetachedScannerImpl::ShortenTick(int milliseconds) { g_tick.Shorten(milliseconds); }

// ---- the scan manager's event channel ------------------------------------------

IPCScanManagerToScannerServerHandlers::IPCScanManagerToScannerServerHandlers(std::function<void()> stopCallback,
                                                                             std::function<void()> basesUpdatedCallback)
    : m_stopCallback(std::move(stopCallback)), m_basesUpdatedCallback(std::move(basesUpdatedCallback)) {}

IPCScanManagerToScannerServerHandlers::~IPCScanManagerToScannerServerHandlers() {
  m_basesUpdatedCallback = nullptr;
  m_stopCallback = nullptr;
}

// The callback leads to DetachedScannerImpl::Stop, which shuts down the very server that delivered
// this event, while this call is still on the stack.
void IPCScanManagerToScannerServerHandlers::IPCEventStopScanner() {
  VX_TRACE_AT("ScanManager to scanner server handlers: receive stop event");
  if (m_stopCallback) m_stopCallback();
  VX_TRACE_AT("ScanManager to scanner server handlers: stop event was handled");
}

// The callback just sets a flag in the scanner; a scan under way is not disturbed.
void IPCScanManagerToScannerServerHandlers::IPCEventBasesUpdated() {
  VX_TRACE_AT("ScanManager to scanner server handlers: receive bases updated event");
  if (m_basesUpdatedCallback) m_basesUpdatedCallback();
  VX_TRACE_AT("ScanManager to scanner server handlers: bases updated event was handled");
}

// A failure of this channel counts as a stop event: without its scan manager the scanner has no
// reason to go on. NoError is filtered out first, since it reports no failure.
void IPCScanManagerToScannerServerHandlers::OnError(QXUF::protocol::Error const& e) {
  if (e.type == QXUF::protocol::Error::NoError) return;
  VX_TRACE(4, "ScanManager to scanner server handlers: error - code " << static_cast<int>(e.type) << ", description "
                                                                      << e.text);
  if (m_stopCallback) m_stopCallback();
}

// ---- construction, start, stop ------------------------------------------------

DetachedScannerImpl::DetachedScannerImpl(std::shared_ptr<IScanner> scanner, int32_t requestLimit)
    : m_scanner(std::move(scanner)), m_requestsLeft(requestLimit) {
  // This loop lives for the whole run and carries the requests, the scan manager's events and the
  // two relays from the signal handler.
  m_netManager = std::make_shared<Net::Manager>();
  // Shared by the nested loop and the signal handler: a tick calls Break on it to get the loop out
  // of a wait for the client.
  m_pollInterrupter = std::make_shared<Network::PollInterrupter>();
  m_netManagerEx = std::make_shared<Network::NetManagerEx>(m_pollInterrupter);
  // Read before any client setting can change the nice value, so that an unknown priority can
  // later lead back to it.
  SaveDefaultPriority();
}

DetachedScannerImpl::~DetachedScannerImpl() {
  VX_TRACE(2, "Detached scanner: destructed");
  // A scanner dropped without a clean stop must not leave a tick behind that
  // would end the process, nor a handler that reaches this object.
  if (m_signalsRouted) {
    // The default action of SIGALRM ends the process, so the timer goes before the handler does.
    SetTick(false);
    if (m_signalHandler) m_signalHandler->SetSignalHandler(SIGALRM, SIG_DFL);
  }
  // Members go in reverse order of declaration: the signal handler first
  // (which forgets this observer), the scanner last.
}

void DetachedScannerImpl::Start(std::shared_ptr<Net::Fd_IO> clientCommandFd, std::shared_ptr<Net::Fd_IO> clientEventFd,
                                std::shared_ptr<Net::Fd_IO> scanManagerEventFd,
                                std::shared_ptr<Net::Fd_IO> scanManagerCommandFd) {
  // Guards against a second call while the scanner runs. One object serves a single run: on the
  // way out ReleaseLoops drops the loops that the constructor made.
  if (m_started) throw Error(Error::Reason::Undefined, kSubsystem, kSource, 95);
  try {
    try {
      // All four channels are required. The exception does not leave Start as it is: the handler
      // below traces it and throws Error instead.
      if (!clientCommandFd || !clientEventFd || !scanManagerEventFd || !scanManagerCommandFd)
        throw std::invalid_argument("a channel descriptor is missing");
      std::weak_ptr<DetachedScannerImpl> weak = weak_from_this();
      std::shared_ptr<DetachedScannerImpl> self = shared_from_this();
      std::weak_ptr<Net::IPoller> mainLoop = m_netManager;
      {
        auto transport = Net::CreateAsyncServerTransport(scanManagerEventFd, mainLoop);
        // Both callbacks go through weak_call, so the handlers do not have to own the scanner.
        auto handlers = std::make_shared<IPCScanManagerToScannerServerHandlers>(
            CommonFiles::Util::weak_call(&DetachedScannerImpl::OnStop, self),
            CommonFiles::Util::weak_call(&DetachedScannerImpl::OnBasesUpdated, self));
        m_scanManagerEventServer = IPC_ScanManager_Scanner<QXUF::protocol::AsyncServer>::Start(transport, handlers);
      }
      // A synchronous client that belongs to neither loop. The ping can therefore be sent in the
      // middle of a scan or from the nested loop's hook without running a loop itself.
      m_scanManagerCommandSender = std::make_shared<IPC_Scanner_ScanManager<QXUF::protocol::SyncClient>>(
          Net::CreateSyncServerTransport(scanManagerCommandFd));
      {
        auto transport = Net::CreateAsyncServerTransport(clientEventFd, mainLoop);
        // The scanner is its own request handler here, so the server holds a strong reference to
        // it. ShutDownAll and ReleaseLoops break that cycle.
        m_clientEventServer = IPC_Server_Scanner<QXUF::protocol::AsyncServer>::Start(
            transport, std::static_pointer_cast<IIPC_Server_ScannerAsyncHandlers>(self));
      }
      // Commands to the client are tied to the nested loop, not the main one. Waiting for an
      // answer during a scan thus cannot dispatch another scan request, as requests arrive on the
      // main loop.
      m_clientCommandSender = std::make_shared<IPC_Client_Scanner<QXUF::protocol::AsyncClient>>(
          Net::CreateAsyncServerTransport(clientCommandFd, std::weak_ptr<Net::IPoller>(m_netManagerEx)));
    } catch (std::exception const& e) {
      VX_TRACE(4, "Detached scanner: can't handle client connection: " << e.what());
      // Callers see one exception type whatever failed; the cause is in the trace alone.
      throw Error(Error::Reason::Undefined, kSubsystem, kSource, 123);
    } catch (...) {
      VX_TRACE(4, "Detached scanner: can't handle client connection");
      throw Error(Error::Reason::Undefined, kSubsystem, kSource, 128);
    }

    std::shared_ptr<DetachedScannerImpl> self = shared_from_this();
    // The signal handler cannot safely ping or talk to the client. It sends a signal through this
    // object, and the main loop then calls OnPingTimer in normal context.
    m_pingSignal = std::make_shared<AVSignals>(CommonFiles::Util::weak_call(&DetachedScannerImpl::OnPingTimer, self),
                                               std::weak_ptr<Net::IPoller>(m_netManager));
    m_pingSignal->Initialize();
    // The same relay for the priority check, kept apart so that each has its own callback.
    m_prioritySignal =
        std::make_shared<AVSignals>(CommonFiles::Util::weak_call(&DetachedScannerImpl::OnPriorityTimer, self),
                                    std::weak_ptr<Net::IPoller>(m_netManager));
    m_prioritySignal->Initialize();

    m_signalHandler = std::make_shared<UnixSignalHandler>(static_cast<IUnixSignalHandlerObserver&>(*this));
    // Set before the handler is installed, so that ShutDownAll also undoes an installation that
    // failed halfway.
    m_signalsRouted = true;
    // Fatal, unlike the SIGINT setting below: a tick without its handler would end the process.
    if (!m_signalHandler->SetSignalHandler(SIGALRM, &UnixSignalHandler::OnSignal))
      throw Error(Error::Reason::Undefined, kSubsystem, kSource, 154);
    (void)m_signalHandler->SetSignalHandler(SIGINT, SIG_IGN);

    // Reset before the tick is armed, since from then on the signal handler changes it.
    m_ticks = 0;
    // Armed only once the handler is in place. A tick that arrives before m_started is set just
    // raises flags, because the handler then does not see the scanner as idle.
    SetTick(true);

    // The hook sits in the nested loop's table and never runs the nested
    // loop itself (its ping blocks on a channel of no loop), so that table is
    // never re-entered from one of its own entries.
    if (auto events = m_netManagerEx->GetEvents().lock())
      m_pollHookId = events->AddEvent(std::static_pointer_cast<Net::Events::Callback1>(self), nullptr);
    // Raised from the beginning, so the first engine callback asks the client for its settings
    // without waiting for a tick to request it.
    m_priorityFlag = 1;
    // Set last, when the channels, relays and hook exist; request handlers and flag checks do
    // nothing while it is 0.
    m_started = 1;
    VX_TRACE(2, "Detached scanner: started");
    // The loop below may run for the scanner's whole life, so this frame gives up its own
    // reference first.
    self.reset();

    // Blocks for the whole service: requests, scans and relayed signals are handled from inside
    // this call. Stop, usually called from such a handler, shuts the loop down and so lets it
    // return.
    m_netManager->Start(false);
  } catch (...) {
    // Every way out leaves no tick armed, SIGALRM at its default action and
    // no loop or server holding this object.
    ShutDownAll();
    m_started = 0;
    ReleaseLoops();
    throw;
  }
  // After an orderly Stop this repeats work already done: the tick, hook and servers are marked as
  // gone and are skipped, and the loops are merely told to shut down again. It matters when the
  // loop returned without Stop.
  ShutDownAll();
  ReleaseLoops();
}

// Called by Start once no loop is on the stack. Stop must not do this itself, as it often runs in
// a handler called by one of the loops that would be destroyed.
void DetachedScannerImpl::ReleaseLoops() {
  // Nothing runs any more.  The loops hold the transports whose servers hold
  // their dispatchers, and the nested loop's table may still hold the poll
  // hook: all of them lead back to this object.  Dropping the loops here
  // lets the object and every descriptor go when the owner lets go of it.
  m_clientCommandSender.reset();
  m_scanManagerCommandSender.reset();
  m_pingSignal.reset();
  m_prioritySignal.reset();
  m_netManagerEx.reset();
  m_netManager.reset();
}

// May be called repeatedly and from a half-finished Start: each part is guarded by a flag, an id
// or a null check. The tick goes first, so no signal uses the loops while they close.
void DetachedScannerImpl::ShutDownAll() {
  if (m_signalsRouted) {
    SetTick(false);  // always before SIGALRM goes back to its default action
    if (m_signalHandler) (void)m_signalHandler->SetSignalHandler(SIGALRM, SIG_DFL);
    // Makes a second call, and the destructor, leave the signal settings alone.
    m_signalsRouted = false;
  }
  if (m_pollHookId != -1 && m_netManagerEx) {
    // The hook sits in the nested loop's table and never runs the nested
    // loop itself (its ping blocks on a channel of no loop), so that table is
    // never re-entered from one of its own entries.
    if (auto events = m_netManagerEx->GetEvents().lock()) events->RemoveEvent(m_pollHookId);
    // -1 means not registered; without this a repeated call would remove an id that is no longer
    // the scanner's.
    m_pollHookId = -1;
  }
  // The nested loop goes first: when a wait for the client is under way, it has to end before
  // control can get back to the main loop.
  if (m_netManagerEx) m_netManagerEx->Shutdown();
  if (m_netManager) m_netManager->Shutdown();
  // The dispatcher that is calling us, if any, stays alive through its
  // server until its call returns; its status then goes to a closed server,
  // which drops it.
  if (m_scanManagerEventServer) {
    // The handle refers to the server weakly, so a server already gone is just skipped.
    if (auto server = m_scanManagerEventServer->server.lock()) server->Shutdown();
    m_scanManagerEventServer.reset();
  }
  if (m_clientEventServer) {
    if (auto server = m_clientEventServer->server.lock()) server->Shutdown();
    m_clientEventServer.reset();
  }
}

void DetachedScannerImpl::Stop() {
  // Makes repeated stops harmless; several failure paths call Stop, sometimes one inside another.
  if (!m_started) return;
  // Cleared first: shutting the channels down may report errors that come
  // back here, and they must find the scanner stopped already.
  m_started = 0;
  // With no request open, the results and events that the engine still reports while it winds down
  // are dropped, not sent into closed channels.
  m_state = 0;
  // Tells the engine to give up a scan in progress. Stop does not wait for it: ScanObject returns
  // later, further down the stack.
  ScanObjectCancel(false);
  ShutDownAll();
  VX_TRACE(2, "Detached scanner: stopped");
}

void DetachedScannerImpl::OnStop() { Stop(); }

// Just noted: the current scan finishes with the bases it has. The next request is answered with
// "bases outdated" and ends this scanner, whose flag is not cleared again.
void DetachedScannerImpl::OnBasesUpdated() { m_basesUpdated = true; }

// Reached from both client channels: the request server reports here as its handler, and each
// command sent to the client names it as error callback. A lost client ends the scanner.
void DetachedScannerImpl::OnError(QXUF::protocol::Error const& e) {
  if (e.type == QXUF::protocol::Error::NoError) return;
  VX_TRACE(4, "Detached scanner: protocol error, code: " << static_cast<int>(e.type) << ", description: " << e.text);
  Stop();
}

// ---- scan requests ------------------------------------------------------------

bool DetachedScannerImpl::StartScan(const char* name, int32_t timeout, uint64_t eventMask, bool limitReached) {
  // m_state is 1 from an accepted request until its result has been sent or the scanner stops. A
  // request that finds it set is refused as not processed.
  if (m_state != 0) {
    ObjectNotProcessed(name, ObjectNotProcessedReason::NotProcessed);
    return false;
  }
  // Must come before the outdated check below: HandleScanResult sends nothing unless the state is
  // 1.
  m_state = 1;
  // A cancel answered during the previous scan must not end this one.
  m_cancelRequested = false;
  // Ticks raise this count while the scanner is idle as well, so without the reset, idle time
  // would be charged to the new scan.
  m_scanSeconds = 0;
  m_scanTimeout = timeout;
  m_eventMask = eventMask;
  if (limitReached) VX_TRACE(2, "Detached scanner: request limit reached");
  // Stale bases and a used-up request limit get the same answer, and both end the scanner. The
  // answer goes out before Stop, which closes the channel.
  if (m_basesUpdated || limitReached) {
    ObjectErrorBasesOutdated(name);
    Stop();
    return false;
  }
  return true;
}

void DetachedScannerImpl::IPCEventScanFile(IPC_FileScanObject const& request) {
  if (!m_started) return;
  VX_TRACE_AT("Detached scanner: request for scan file " << request.path);
  // Points into the request, which has to stay alive until the scan returns; the scan is
  // synchronous, so it does.
  const char* name = request.path.c_str();
  // With a limit of 2, two completed file scans bring the count to 0, and the third request is
  // answered as outdated and stops the scanner.
  if (!StartScan(name, request.timeout, request.event_mask, m_requestsLeft <= 0)) return;
  auto object = std::make_shared<FileScanObject>(name, request.scan_flags, m_scanTimeout,
                                                 static_cast<HeuristicLevel::Type>(request.heuristic_level),
                                                 request.max_nesting_level);
  // A scan that ended in an exception does not use up the limit.
  if (RunScan(object, name)) --m_requestsLeft;
}

// Shared memory scans stand outside the request limit: they neither check the count nor lower it.
void DetachedScannerImpl::IPCEventScanShm(IPC_ShmScanObject const& request) {
  if (!m_started) return;
  VX_TRACE_AT("Detached scanner: request for scan shared memory " << request.name);
  const char* name = request.name.c_str();
  if (!StartScan(name, request.timeout, request.event_mask, false)) return;
  auto object = std::make_shared<ShmScanObject>(name, request.key, request.size, request.scan_flags, m_scanTimeout,
                                                static_cast<HeuristicLevel::Type>(request.heuristic_level),
                                                request.max_nesting_level);
  RunScan(object, name);
}

bool DetachedScannerImpl::RunScan(std::shared_ptr<IScanObject> const& object, const char* name) {
  try {
    // The scanner passes itself for both callback roles, so events and results come back into this
    // object before the call returns.
    m_scanner->ScanObject(object, *this, *this);
    return true;
  } catch (Error const& e) {
    VX_TRACE(4, "AvEngine error during scan, reason: " << static_cast<int>(e.Reason())
                                                       << ", description: " << e.Description());
    // Gives the client an answer even though the engine threw. If a result had already gone out,
    // m_state is 0 and this one is dropped, so the request is not answered twice.
    ObjectError(name, ObjectProcessingErrorReason::Unknown);
  } catch (...) {
    VX_TRACE(4, "AvEngine error during scan");
    ObjectNotProcessed(name, ObjectNotProcessedReason::NotProcessed);
  }
  return false;
}

// Zeroing the time-out keeps HandleTimeoutFlag from cancelling the same scan again, and clearing
// the query flag saves asking the client about it at once. m_cancelRequested stays as it is until
// the next StartScan.
void DetachedScannerImpl::ScanObjectCancel(bool byTimeout) {
  m_cancelQueryFlag = 0;
  m_scanTimeout = 0;
  m_scanSeconds = 0;
  m_scanner->ScanObjectCancel(byTimeout);
  VX_TRACE(2, "Detached scanner: scan object canceled");
}

// Used where no event goes to the client, as the answers to events already say whether to cancel.
// The client is asked only when a tick has raised the flag, which spares an exchange at every
// callback.
void DetachedScannerImpl::HandleScanCancelRequestFlag() {
  HandleFlag<IPC_ScanObjectCanceled>(&Sender::ScanObjectCanceled, &DetachedScannerImpl::OnScanCancel,
                                     m_cancelQueryFlag);
  if (m_cancelRequested) ScanObjectCancel(false);
}

// Sends the client a command without a body if the tick has raised the flag, and gives the answer
// to the handler. The handlers used here just store or apply the answer; they do not stop the
// nested loop.
template <class R>
void DetachedScannerImpl::HandleFlag(typename SendCallbacks<IPC_Void, R>::SendCallback send,
                                     void (DetachedScannerImpl::*handler)(R const&), volatile sig_atomic_t& flag) {
  if (!m_started || !flag) return;
  // Tells the signal handler to interrupt the poll and not to charge this time to the scan.
  m_waitingForClient = 1;
  const bool sent = TracedExchange(kFlagText, [&] {
    std::shared_ptr<DetachedScannerImpl> self = shared_from_this();
    std::function<void(QXUF::protocol::Error const&)> onError =
        CommonFiles::Util::weak_call(&DetachedScannerImpl::OnError, self);
    std::function<void(R const&)> onResult = CommonFiles::Util::weak_call(handler, self);
    self.reset();
    (m_clientCommandSender->commands.*send)(IPC_Void(), onResult, onError);
    // Runs with true, so the loop returns without a Stop from the answer handler, unlike the wait
    // in WaitForClient.
    m_netManagerEx->Start(true);
    // Lowered once the exchange came back without an exception; the next tick that is due raises
    // it again.
    flag = 0;
  });
  if (!sent) Stop();
  m_waitingForClient = 0;
}

// Only notes the wish. The engine is told after the nested loop has returned, in
// HandleScanCancelRequestFlag.
void DetachedScannerImpl::OnScanCancel(IPC_ScanObjectCanceled const& answer) {
  if (answer.canceled != 0) m_cancelRequested = true;
}

// ---- events -------------------------------------------------------------------

bool DetachedScannerImpl::RunFlagChecks() {
  // Returns true when the caller must not send its event: the scan timed out or the scanner
  // stopped. The time-out comes first, so an expired scan is cancelled before any exchange with a
  // peer.
  if (HandleTimeoutFlag()) return true;
  if (HandlePingFlag()) return true;
  // A failure here also stops the scanner but is not returned, so callers must look at m_started
  // afterwards.
  HandlePriorityFlag();
  return false;
}

// Sends one command and stays in the nested loop until its answer. The onResult callback has to
// end in m_netManagerEx->Stop(), or the wait goes on; a protocol error ends it through OnError and
// Stop, which shuts the loop down.
template <class T, class R>
void DetachedScannerImpl::WaitForClient(typename SendCallbacks<T, R>::SendCallback send, T const& record,
                                        std::function<void(R const&)> const& onResult, const char* what) {
  m_waitingForClient = 1;
  const bool sent = TracedExchange(what, [&] {
    std::shared_ptr<DetachedScannerImpl> self = shared_from_this();
    std::function<void(QXUF::protocol::Error const&)> onError =
        CommonFiles::Util::weak_call(&DetachedScannerImpl::OnError, self);
    // Dropped before the wait, which can be long; the error callback does not depend on this
    // reference.
    self.reset();
    (m_clientCommandSender->commands.*send)(record, onResult, onError);
    m_netManagerEx->Start(false);
  });
  if (!sent) Stop();
  m_waitingForClient = 0;
}

// For events whose answer says no more than whether to cancel. The sender of an event that the
// client did not ask for still passes the flag checks, so pings and time-outs do not depend on the
// event mask.
template <class T, class R>
void DetachedScannerImpl::HandleScanEvent(typename SendCallbacks<T, R>::SendCallback send, T const& record,
                                          Events::Flags::Type bit) {
  const bool ended = RunFlagChecks();
  // Read after the checks, because a ping or a settings request may just have stopped the scanner.
  if (!m_started || m_state != 1 || ended) return;
  if ((m_eventMask & bit) == 0) {
    HandleScanCancelRequestFlag();
    return;
  }
  // Held weakly, so an answer that comes after the scanner is gone does nothing.
  std::weak_ptr<DetachedScannerImpl> weak = weak_from_this();
  std::function<void(R const&)> onResult = [weak](R const& answer) {
    if (auto self = weak.lock()) self->OnSendScanEvent(answer);
  };
  WaitForClient<T, R>(send, record, onResult, kEventText);
  // The engine is cancelled here, outside the nested loop, and not in the answer callback.
  if (m_cancelRequested) ScanObjectCancel(false);
}

// For events whose answer also carries a set of actions. It returns 0 when nothing was sent, and
// also when the wait ended without an answer.
template <class T, class R>
uint64_t DetachedScannerImpl::HandleScanEvent(typename SendCallbacks<T, R>::SendCallback send,
                                              OnSendReturned<T, R> handler, T const& record, Events::Flags::Type bit) {
  const bool ended = RunFlagChecks();
  if (!m_started || m_state != 1 || ended) return 0;
  if ((m_eventMask & bit) == 0) {
    HandleScanCancelRequestFlag();
    return 0;
  }
  // The answer lands in a slot that the answer callback owns together with
  // this wait, never on this frame: an answer that arrives after the wait
  // has ended writes into memory that is still there and read by nobody.
  auto slot = std::make_shared<unsigned long long>(0);
  std::weak_ptr<DetachedScannerImpl> weak = weak_from_this();
  // The slot is captured by value, which is what shares its ownership with a late answer.
  std::function<void(R const&)> onResult = [weak, handler, slot](R const& answer) {
    if (auto self = weak.lock()) ((*self).*handler)(answer, slot.get());
  };
  WaitForClient<T, R>(send, record, onResult, kEventText);
  if (m_cancelRequested) ScanObjectCancel(false);
  return *slot;
}

void DetachedScannerImpl::OnSendScanEvent(IPC_ScanObjectCanceled const& answer) {
  if (answer.canceled != 0) m_cancelRequested = true;
  // Ends the wait in WaitForClient; without it the scan would stay blocked after the answer.
  m_netManagerEx->Stop();
}

// Writes through the slot of the waiting HandleScanEvent, then ends that wait; the value has to be
// in place before the loop returns.
void DetachedScannerImpl::OnSendThreadDetectedEvent(IPC_ThreatActions const& answer, unsigned long long* result) {
  if (answer.canceled.canceled != 0) m_cancelRequested = true;
  *result = answer.actions;
  m_netManagerEx->Stop();
}

void DetachedScannerImpl::OnSendObjectProcessBeginEvent(IPC_ObjectProcessActions const& answer,
                                                        unsigned long long* result) {
  if (answer.canceled.canceled != 0) m_cancelRequested = true;
  *result = answer.actions;
  m_netManagerEx->Stop();
}

// Two branches because streaming a null char pointer is undefined. The text argument may itself be
// a chain of << operands, as in HandleReasonEvent.
#define VX_EVENT_TRACE(text, object) \
  do {                               \
    if (object) {                    \
      VX_TRACE_AT(text << object);   \
    } else {                         \
      VX_TRACE_AT(text);             \
    }                                \
  } while (0)

uint64_t DetachedScannerImpl::EventThreatDetected(const char* object, const char* threatName, ThreatType::Type type,
                                                  DangerLevel::Type level, DetectCertainty::Type certainty) {
  VX_EVENT_TRACE("Detached scanner: EventThreatDetected ", object);
  auto record = ThreatRecord<IPC_ThreatDetected>(object, threatName, type, level);
  record.certainty = certainty;
  // Blocks the engine until the client has chosen its actions. A client that did not subscribe to
  // the event yields 0, as does a stopped scanner.
  const uint64_t result = HandleScanEvent<IPC_ThreatDetected, IPC_ThreatActions>(
      &Sender::EventThreatDetected, &DetachedScannerImpl::OnSendThreadDetectedEvent, record,
      Events::Flags::ThreatDetected);
  VX_TRACE_AT("Detached scanner: EventThreatDetected was handled, scan actions " << result);
  return result;
}

void DetachedScannerImpl::EventPackedDetected(const char* object, const char* packerName, PackedType::Type type) {
  VX_EVENT_TRACE("Detached scanner: EventPackedDetected ", object);
  IPC_PackedDetected record;
  record.object_name = NameOrEmpty(object);
  record.packer_name = NameOrEmpty(packerName);
  record.packed_type = type;
  HandleScanEvent<IPC_PackedDetected, IPC_ScanObjectCanceled>(&Sender::EventPackedDetected, record,
                                                              Events::Flags::PackedDetected);
  VX_TRACE_AT("Detached scanner: EventPackedDetected was handled");
}

uint64_t DetachedScannerImpl::EventObjectProcessBegin(const char* object, uint64_t size) {
  VX_EVENT_TRACE("Detached scanner: EventObjectProcessBegin ", object);
  IPC_Object record;
  record.object_name = NameOrEmpty(object);
  record.size = size;
  uint64_t result = HandleScanEvent<IPC_Object, IPC_ObjectProcessActions>(
      &Sender::EventObjectProcessBegin, &DetachedScannerImpl::OnSendObjectProcessBeginEvent, record,
      Events::Flags::ObjectProcessBegin);
  // State 0 here means that the scanner stopped before or during the exchange. The engine is then
  // told to skip the object, where a plain 0 would not say so.
  if (m_state == 0) result = ProcessActionSkip;
  VX_TRACE_AT("Detached scanner: EventObjectProcessBegin was handled, process_actions " << result);
  return result;
}

// Common body of the three events that consist of an object name and a reason; they differ in
// record type, command and mask bit.
template <class T, class Reason>
void DetachedScannerImpl::HandleReasonEvent(typename SendCallbacks<T, IPC_ScanObjectCanceled>::SendCallback send,
                                            const char* what, const char* object, Reason reason,
                                            Events::Flags::Type bit) {
  VX_EVENT_TRACE("Detached scanner: " << what << " ", object);
  T record;
  record.object_name = NameOrEmpty(object);
  record.reason = reason;
  HandleScanEvent<T, IPC_ScanObjectCanceled>(send, record, bit);
  VX_TRACE_AT("Detached scanner: " << what << " was handled");
}

void DetachedScannerImpl::EventObjectProcessed(const char* object, ObjectProcessedReason::Type reason) {
  HandleReasonEvent<IPC_ObjectProcessed>(&Sender::EventObjectProcessed, "EventObjectProcessed", object, reason,
                                         Events::Flags::ObjectProcessed);
}

void DetachedScannerImpl::EventObjectNotProcessed(const char* object, ObjectNotProcessedReason::Type reason) {
  HandleReasonEvent<IPC_ObjectNotProcessed>(&Sender::EventObjectNotProcessed, "EventObjectNotProcessed", object, reason,
                                            Events::Flags::ObjectNotProcessed);
}

void DetachedScannerImpl::EventObjectProcessingError(const char* object, ObjectProcessingErrorReason::Type reason) {
  HandleReasonEvent<IPC_ObjectProcessingError>(&Sender::EventObjectProcessingError, "EventObjectProcessingError",
                                               object, reason, Events::Flags::ObjectProcessingError);
}

void DetachedScannerImpl::EventObjectDisinfected(const char* object, const char* threatName, ThreatType::Type type,
                                                 DangerLevel::Type level) {
  VX_EVENT_TRACE("Detached scanner: EventObjectDisinfected ", object);
  const auto record = ThreatRecord<IPC_ObjectDisinfected>(object, threatName, type, level);
  HandleScanEvent<IPC_ObjectDisinfected, IPC_ScanObjectCanceled>(&Sender::EventObjectDisinfected, record,
                                                                 Events::Flags::ObjectDisinfected);
  VX_TRACE_AT("Detached scanner: EventObjectDisinfected was handled");
}

void DetachedScannerImpl::EventObjectDeleted(const char* object) {
  VX_EVENT_TRACE("Detached scanner: EventObjectDeleted ", object);
  IPC_ObjectName record;
  record.object_name = NameOrEmpty(object);
  HandleScanEvent<IPC_ObjectName, IPC_ScanObjectCanceled>(&Sender::EventObjectDeleted, record,
                                                          Events::Flags::ObjectDeleted);
  VX_TRACE_AT("Detached scanner: EventObjectDeleted was handled");
}

// Sends no event of its own. It gives the flags a chance to be handled when the engine works for
// long without reporting anything.
void DetachedScannerImpl::EventHeartbeat(const char*) {
  const bool ended = RunFlagChecks();
  if (m_state == 1 && !ended) HandleScanCancelRequestFlag();
}

// ---- results ------------------------------------------------------------------

template <class T>
void DetachedScannerImpl::HandleScanResult(typename SendCallbacks<T, IPC_Void>::SendCallback send, T const& record) {
  // Lets one result through per request: VX_RESULT sets the state to 0 after sending, so a second
  // result, or one reported after Stop, is dropped.
  if (!m_started || m_state != 1) return;
  std::weak_ptr<DetachedScannerImpl> weak = weak_from_this();
  std::function<void(IPC_Void const&)> onResult = [weak](IPC_Void const& answer) {
    if (auto self = weak.lock()) self->OnSendScanResult(answer);
  };
  // Results ignore the event mask and skip the flag checks. The wait is for the client's empty
  // acknowledgement, so the scan does not return before the client has taken the result.
  WaitForClient<T, IPC_Void>(send, record, onResult, kResultText);
}

void DetachedScannerImpl::OnSendScanResult(IPC_Void const&) { m_netManagerEx->Stop(); }

namespace {
IPC_ActionsSummary SummaryRecord(ActionsSummary const& summary) {
  IPC_ActionsSummary r;
  r.threat = summary.threat ? 1 : 0;
  r.cured = summary.cured ? 1 : 0;
  return r;
}
}  // namespace

// Body of the result methods. It expects a parameter named object around it, and fill refers to
// the local record. The state becomes 0 even when sending failed or was skipped, which closes the
// request.
#define VX_RESULT(first, closing, Record, send, fill) \
  do {                                                \
    VX_EVENT_TRACE(first, object);                    \
    Record record;                                    \
    record.object_name = NameOrEmpty(object);         \
    fill;                                             \
    HandleScanResult<Record>(&Sender::send, record);  \
    m_state = 0;                                      \
    VX_TRACE_AT(closing);                             \
  } while (0)

void DetachedScannerImpl::ObjectProcessed(const char* object, ObjectProcessedReason::Type reason) {
  VX_RESULT("Detached scanner: object processed ", "Detached scanner: object processed was handled",
            IPC_ObjectProcessed, ResultObjectProcessed, record.reason = reason);
}

void DetachedScannerImpl::ObjectNotProcessed(const char* object, ObjectNotProcessedReason::Type reason) {
  VX_RESULT("Detached scanner: object not processed ", "Detached scanner: object not processed was handled",
            IPC_ObjectNotProcessed, ResultObjectNotProcessed, record.reason = reason);
}

void DetachedScannerImpl::ObjectNotProcessedInfected(const char* object, ObjectNotProcessedReason::Type reason,
                                                     ThreatType::Type type, DangerLevel::Type level,
                                                     DetectCertainty::Type certainty, const ActionsSummary& summary) {
  // The assignments in the last argument stand in parentheses so that the preprocessor does not
  // split them at their commas.
  VX_RESULT("Detached scanner: object not processed, infected ",
            "Detached scanner: object not processed, infected was handled", IPC_ObjectNotProcessedInfected,
            ResultObjectNotProcessedInfected,
            (record.reason = reason, record.threat_type = type, record.danger_level = level,
             record.certainty = certainty, record.summary = SummaryRecord(summary)));
}

void DetachedScannerImpl::ObjectError(const char* object, ObjectProcessingErrorReason::Type reason) {
  VX_RESULT("Detached scanner: object processing error ", "Detached scanner: object processing error was handled",
            IPC_ObjectProcessingError, ResultObjectError, record.reason = reason);
}

// Also the answer to a request beyond the limit. The record holds the name alone, hence the empty
// fill.
void DetachedScannerImpl::ObjectErrorBasesOutdated(const char* object) {
  VX_RESULT("Detached scanner: bases outdated ", "Detached scanner: bases outdated", IPC_ObjectName,
            ResultBasesOutdated, (void)0);
}

void DetachedScannerImpl::ObjectInfected(const char* object, ThreatType::Type type, DangerLevel::Type level,
                                         DetectCertainty::Type certainty, const ActionsSummary& summary) {
  VX_RESULT("Detached scanner: object infected ", "Detached scanner: object infected was handled", IPC_ObjectInfected,
            ResultObjectInfected,
            (record.threat_type = type, record.danger_level = level, record.certainty = certainty,
             record.summary = SummaryRecord(summary)));
}

void DetachedScannerImpl::ObjectDisinfected(const char* object) {
  VX_RESULT("Detached scanner: object disinfected ", "Detached scanner: object disinfected was handled", IPC_ObjectName,
            ResultObjectDisinfected, (void)0);
}

void DetachedScannerImpl::ObjectDeleted(const char* object) {
  VX_RESULT("Detached scanner: object deleted ", "Detached scanner: object deleted was handled", IPC_ObjectName,
            ResultObjectDeleted, (void)0);
}

// ---- tick, time-out, ping, priority -------------------------------------------

void DetachedScannerImpl::OnSignal(int signal) {
  // Handler context: only the volatile fields and single-byte pipe writes.
  if (signal != SIGALRM) return;
  m_ticks = m_ticks + 1;
  // The client's thinking time is not charged to the scan: the count stands still, and the poll is
  // interrupted so that the hook runs again and can ping. If 5 ticks pass in a scan and 2 of them
  // fall in such a wait, the count is 3.
  if (m_waitingForClient) {
    m_pollInterrupter->Break();
  } else {
    m_scanSeconds = m_scanSeconds + 1;
  }
  // Pings and priority checks fall due on every second tick, so every 2 s with a period of 1000
  // ms.
  if (m_ticks % 2 == 0) {
    // During a scan the raised flags are found by the next engine callback or poll hook. An idle
    // scanner has neither, so the main loop is woken through the relays.
    const bool idle = m_started && m_state == 0;
    m_pingFlag = 1;
    if (idle && m_pingSignal) m_pingSignal->SendSignal();
    m_priorityFlag = 1;
    if (idle && m_prioritySignal) m_prioritySignal->SendSignal();
  }
  // Due at even counts of scan time: 1 does not raise the flag, 2 does. While the count stands
  // still at an even value, each tick raises it again.
  if (m_scanSeconds % 2 == 0) m_cancelQueryFlag = 1;
}

// Keeps pings going while the scanner waits for a slow client, so the wait does not look like a
// dead scanner. The ping's result can be ignored: if it stopped the scanner, the nested loop has
// been shut down as well.
bool DetachedScannerImpl::BeforePoll(int, void*) {
  (void)HandlePingFlag();
  return true;
}

bool DetachedScannerImpl::AfterPoll(int, void*) { return true; }

// The idle path: called by the main loop after the signal handler used the relay.
void DetachedScannerImpl::OnPingTimer() { (void)HandlePingFlag(); }

void DetachedScannerImpl::OnPriorityTimer() { HandlePriorityFlag(); }

bool DetachedScannerImpl::HandleTimeoutFlag() {
  // Zero or less means no limit. ScanObjectCancel also leaves 0 here, so a scan times out once.
  if (m_scanTimeout <= 0) return false;
  // With a time-out of 3, counts 1 and 2 pass and 3 cancels. This happens at the next engine
  // callback, not at the tick itself.
  if (m_scanSeconds < m_scanTimeout) return false;
  VX_TRACE(2, "Detached scanner: timeout during scan");
  ScanObjectCancel(true);
  return true;
}

// Returns true when the scanner is stopped, whether before, during or because of the ping, and
// false when the scan may go on.
bool DetachedScannerImpl::HandlePingFlag() {
  if (!m_started) return true;
  if (!m_pingFlag) return false;
  VX_TRACE_AT("Detached scanner: try to send ping to scan manager...");
  bool stopped = true;
  const bool sent = TracedExchange(kPingText, [&] {
    auto body = detail::NewContainer();
    QXUF::protocol::def_serialize(IPC_Void(), body);
    // The blocking client waits through interrupted calls (the tick) and
    // fails on the end of the channel.
    QXUF::protocol::ContainerPtr reply = m_scanManagerCommandSender->client->SendIPCCommand(kPingCommand, body);
    // A reply without a body cannot say whether to stop, so it counts as a failed ping and ends
    // the scanner.
    if (!reply)
      throw QXUF::protocol::Error(QXUF::protocol::Error::DecodeFailed,
                                  std::string(QXUF::protocol::kCantDeserialize) + QXUF::protocol::kNoBodyText);
    IPC_ScanManagerStopped answer;
    QXUF::protocol::def_deserialize(answer, reply);
    // Lowered only after the reply was read.
    m_pingFlag = 0;
    // The reply can carry the order to stop. This reaches the scanner in the middle of a scan,
    // when the main loop is not free to deliver the stop event.
    if (answer.stopped != 0) {
      VX_TRACE_AT("Detached scanner: receive stop flag during ping");
      Stop();
    }
    VX_TRACE_AT("Detached scanner: ping to scan manager sent");
    stopped = !m_started;
  });
  if (sent) return stopped;
  // The scan manager could not be reached, so the scanner does not outlive it.
  Stop();
  return true;
}

// The answer is false even if the exchange stopped the scanner; that shows in m_started.
bool DetachedScannerImpl::HandlePriorityFlag() {
  HandleFlag<IPC_ScanSettings>(&Sender::GetScanSettings, &DetachedScannerImpl::OnGetScanSettings, m_priorityFlag);
  return false;
}

void DetachedScannerImpl::OnGetScanSettings(IPC_ScanSettings const& settings) {
  VX_TRACE_AT("Detached scanner: receive scan settings from client, priority: " << settings.priority);
  (void)SetPriority(static_cast<ScanPriority::Type>(settings.priority));
}

bool DetachedScannerImpl::SetPriority(ScanPriority::Type priority) {
  // Settings are fetched again and again, mostly unchanged; this saves the system call.
  if (priority == m_currentPriority) return true;
  int nice = 0;
  if (!ConvertScanPriorityToNice(priority, nice)) return false;
  // Process 0 is the caller. Going to a lower nice value, such as -10 for High, normally needs
  // privilege and can fail; m_currentPriority then keeps its old value, so the next settings
  // answer tries again.
  if (::setpriority(PRIO_PROCESS, 0, nice) != 0) {
    VX_TRACE(4, "Detached scanner: set priority error: " << errno);
    return false;
  }
  m_currentPriority = priority;
  VX_TRACE_AT("Detached scanner: set priority OK");
  return true;
}

bool DetachedScannerImpl::ConvertScanPriorityToNice(int priority, int& nice) const {
  switch (priority) {
    case ScanPriority::Low:
      nice = 10;
      return true;
    case ScanPriority::Normal:
      nice = 0;
      return true;
    case ScanPriority::High:
      nice = -10;
      return true;
    default:
      break;
  }
  // A priority outside the three known ones restores the nice value saved at construction. If that
  // could not be read, the current one is left as it is.
  if (m_defaultNiceError != 0) return false;
  nice = m_defaultNice;
  return true;
}

void DetachedScannerImpl::SaveDefaultPriority() {
  // getpriority may rightly return -1 as a nice value, so errno alone tells an error, and it has
  // to be cleared before the call.
  errno = 0;
  const int value = ::getpriority(PRIO_PROCESS, 0);
  m_defaultNiceError = errno;
  if (m_defaultNiceError == 0) m_defaultNice = value;
}

}  // namespace Server
}  // namespace AvEngine
