// The asynchronous scanner: scan item, event handler set, the scanner session
// (states, the queue of one, events, results, shutdown), the connection
// attempt and the scanner object that restarts its session.
#include <exception>
#include <utility>

#include "avengine/client/scanner.h"
#include "avengine/network/double_connector.h"
#include "avengine/network/net_factory.h"
#include "cctool/serialization/stldt_container_impl.h"
#include "connection.h"
#include "qxuf/async_server.h"
#include "names.h"
#include "trace.h"

namespace AvEngine {
namespace Client {

// Runs scans over a two-channel connection, one scan at a time in a session. ScanObject wraps its
// arguments in a ScanItem and queues it; RunQueuedScan sends it once the session is both started
// and queued, so the request and the connection may come in either order. Events call the
// program's handlers and are answered with a cancel flag. A result passes through FinishScan,
// which makes the session Idle again or retires it and has AsyncScannerImp build another. Broken
// is final: work continues only in a new session. State, item and flags are guarded by the
// session's mutex.
#define SCANNER_SOURCE CLIENT_SOURCE("async_scanner")
#define SESSION_TRACE(level, expr) CLIENT_TRACE(level, "AsyncScannerSession", this, expr)

// ---- scan item ---------------------------------------------------------------------

ScanItem::ScanItem(std::shared_ptr<AvEngine::IScanObject> obj, std::shared_ptr<AvEngine::IScanCallback> cb)
    : object(std::move(obj)), callback(std::move(cb)) {
  // A null object makes both casts null, so it ends in the same refusal as an object of another
  // kind.
  fileObject = std::dynamic_pointer_cast<AvEngine::FileScanObject>(object);
  shmObject = std::dynamic_pointer_cast<AvEngine::ShmScanObject>(object);
  // Exactly one view may be set. A file object gives true != false and passes; an object of
  // neither kind gives false != false and is refused. RunQueuedScan relies on this when it
  // dereferences shmObject without a test.
  if ((fileObject != nullptr) != (shmObject != nullptr)) {
    CLIENT_TRACE(1, "ScanItem", this, " (" << object->GetName() << "): Construct");
    return;
  }
  CCTRACE("ave_client", static_cast<::cctrace::TraceLevel::Enum>(4),
          "Unsupported ScanObject " << (object ? object->GetName() : ""));
  // ScanObject builds the item before it touches the session, so this exception reaches the caller
  // with the session unchanged.
  throw AvEngine::Error(AvEngine::Error::Reason::UnsupportedScanObject, "AvEngine::Client", SCANNER_SOURCE, __LINE__);
}

ScanItem::~ScanItem() {
  CLIENT_TRACE(1, "ScanItem", this, ": Destruct");
  shmObject.reset();
  fileObject.reset();
  callback.reset();
  object.reset();
}

// ---- event handler set ---------------------------------------------------------------

AsyncScanEventHandlers::AsyncScanEventHandlers() : mutex(CMutexAttr::Recursive) {}

// Sets one bit for each handler present: with just threatDetected and objectDeleted set, the
// result is ThreatDetected | ObjectDeleted. RunQueuedScan reads it when a scan is sent, so a
// handler added during a scan counts from the next request on.
uint64_t AsyncScanEventHandlers::Mask() {
  CGuard<CMutex> lock(mutex);
  uint64_t mask = 0;
  if (threatDetected) mask |= AvEngine::Events::Flags::ThreatDetected;
  if (packedDetected) mask |= AvEngine::Events::Flags::PackedDetected;
  if (objectProcessBegin) mask |= AvEngine::Events::Flags::ObjectProcessBegin;
  if (objectProcessed) mask |= AvEngine::Events::Flags::ObjectProcessed;
  if (objectNotProcessed) mask |= AvEngine::Events::Flags::ObjectNotProcessed;
  if (objectProcessingError) mask |= AvEngine::Events::Flags::ObjectProcessingError;
  if (objectDisinfected) mask |= AvEngine::Events::Flags::ObjectDisinfected;
  if (objectDeleted) mask |= AvEngine::Events::Flags::ObjectDeleted;
  return mask;
}

AvEngine::IPC_ThreatActions IPC_ThreatActions_Ctor(AvEngine::IPC_ScanObjectCanceled canceled,
                                                   unsigned long long actions) {
  return AvEngine::IPC_ThreatActions(canceled, actions);
}

AvEngine::IPC_ObjectProcessActions IPC_ObjectProcessActions_Ctor(AvEngine::IPC_ScanObjectCanceled canceled,
                                                                 unsigned long long actions) {
  return AvEngine::IPC_ObjectProcessActions(canceled, actions);
}

// ---- scanner session: states, queue and shutdown ----------------------------------------

AsyncScannerSession::AsyncScannerSession(std::shared_ptr<AsyncScanEventHandlers> handlers,
                                         std::shared_ptr<AvEngine::IPriorityCallback> priority, RestartFunction rs)
    : mutex(CMutexAttr::Recursive),
      priorityCallback(std::move(priority)),
      eventHandlers(std::move(handlers)),
      restart(std::move(rs)) {
  SESSION_TRACE(1, ": Construct");
}

AsyncScannerSession::~AsyncScannerSession() {
  SESSION_TRACE(1, ": Destruct");
  sender.reset();
  restart = nullptr;
  eventHandlers.reset();
  priorityCallback.reset();
  item.reset();
}

// Accepts one call per session. A second one breaks the session, fails a scan still queued or
// running, and returns null, which the caller has to expect.
std::shared_ptr<ScannerDispatcher> AsyncScannerSession::Start(ScannerTransportPtr const& firstTransport,
                                                              ScannerTransportPtr const& secondTransport) {
  SESSION_TRACE(1, ": Start");
  auto made = std::make_shared<ScannerEventSender>(secondTransport);
  {
    CGuard<CMutex> lock(mutex);
    if (started) {
      // Released first because EmergencyShutdown may call the program's scan callback. The mutex
      // is recursive, so its inner lock alone would not free it.
      lock.Unlock();
      SESSION_TRACE(4, ": Started twice, internal logical error detected");
      EmergencyShutdown(ScannerDisableReason::LogicError);
      return nullptr;
    }
    started = true;
    // Set together with started, so RunQueuedScan, which tests started, finds a sender whenever it
    // goes on.
    sender = made;
  }
  // Comes before the queued scan is sent below, so the peer's first event about that scan has a
  // receiver.
  auto dispatcher = ScannerDispatcher::Start(firstTransport, shared_from_this());
  // Sends a scan that was queued while the connection was being made. With nothing queued the
  // state is Idle and the call returns.
  RunQueuedScan();
  return dispatcher;
}

// Stores the item without sending it; the caller follows with RunQueuedScan. Just an Idle session
// accepts: of two ScanObject calls in a row, the first moves the state to Queued and the second
// gets ScannerBusy unless the first has finished. Both exceptions leave the state and the held
// item untouched.
void AsyncScannerSession::QueueScan(ScanItemPtr const& queued) {
  CGuard<CMutex> lock(mutex);
  SESSION_TRACE(1, ": QueueScan " << static_cast<void const*>(queued.get()));
  switch (state) {
    case Idle:
      item = queued;
      state = Queued;
      return;
    case Broken:
      SESSION_TRACE(4, ": QueueScan " << static_cast<void const*>(queued.get()) << " ScannerBroken");
      throw AvEngine::Error(AvEngine::Error::Reason::ScannerBroken, "AvEngine::Client", SCANNER_SOURCE, __LINE__);
    case Queued:
    case Scanning:
      break;
  }
  SESSION_TRACE(4, ": QueueScan " << static_cast<void const*>(queued.get()) << " ScannerBusy");
  throw AvEngine::Error(AvEngine::Error::Reason::ScannerBusy, "AvEngine::Client", SCANNER_SOURCE, __LINE__);
}

namespace {
// The scan request for `object`, with the settings both kinds of scan object
// carry; the caller adds what names the object.
template <class Record, class Object>
Record ScanRequest(Object const& object, uint64_t mask) {
  Record r;
  r.scan_flags = object.GetScanFlags();
  r.timeout = object.GetScanTimeout();
  r.event_mask = mask;
  r.heuristic_level = object.GetHeuristicLevel();
  r.max_nesting_level = object.GetMaxNestingLevel();
  return r;
}
}  // namespace

// Called by Start and by ScanObject, and whichever comes second sends. If ScanObject comes first,
// started is false and it returns; Start then finds Queued. The test and the change to Scanning
// share one lock, so two threads cannot send the same item twice.
void AsyncScannerSession::RunQueuedScan() {
  ScanItemPtr running;
  std::shared_ptr<ScannerEventSender> out;
  uint64_t mask = 0;
  {
    CGuard<CMutex> lock(mutex);
    if (state != Queued || !started) return;
    // Changed before sending, because an event that arrives at once is checked against Scanning
    // and would otherwise break the session.
    state = Scanning;
    // A copy, not a move: the session keeps the item so that FinishScan or EmergencyShutdown can
    // report on it.
    running = item;
    out = sender;
    // Mask takes the handler set's mutex while the session's is held. Keep that order: taking them
    // the other way round elsewhere could deadlock.
    mask = eventHandlers ? eventHandlers->Mask() : 0;
  }
  auto self = shared_from_this();
  // Receives the outcome of the send. An error there breaks the session through OnErrorIPC, which
  // also fails the scan.
  QXUF::protocol::ErrorCallback status = weak_call(&AsyncScannerSession::OnErrorIPC, self);
  auto body = cctool::Serialization::StlDTree::CreateContainer();
  uint64_t event = 0;
  if (running->fileObject) {
    SESSION_TRACE(1, ": RunQueuedScan " << static_cast<void const*>(running.get()) << " FileScanObject");
    auto const& o = *running->fileObject;
    auto r = ScanRequest<AvEngine::IPC_FileScanObject>(o, mask);
    r.path = o.GetName();
    QXUF::protocol::def_serialize(r, body);
    // The event number tells the peer which record the body holds, so it must change together with
    // the serialized type: 2 goes with the file record, 1 with the shared memory record.
    event = 2;
  } else {
    SESSION_TRACE(1, ": RunQueuedScan " << static_cast<void const*>(running.get()) << " ShmScanObject");
    auto const& o = *running->shmObject;
    auto r = ScanRequest<AvEngine::IPC_ShmScanObject>(o, mask);
    r.name = o.GetName();
    r.key = o.GetKey();
    r.size = o.GetSize();
    QXUF::protocol::def_serialize(r, body);
    event = 1;
  }
  // Sent without the lock, since the status callback may lead to EmergencyShutdown and from there
  // into the program's code.
  out->client->SendIPCEvent(event, body, status);
}

void AsyncScannerSession::OnErrorIPC(Error const& status) {
  if (status.type == Error::NoError) return;
  SESSION_TRACE(4, ": protocol client error " << status.what());
  EmergencyShutdown(ScannerDisableReason::ProtocolError);
}

void AsyncScannerSession::OnError(Error const& error) {
  SESSION_TRACE(4, ": protocol server error " << error.what());
  EmergencyShutdown(ScannerDisableReason::ProtocolError);
}

// Sends nothing itself. The flag travels in the next answer given by RespondOnEvent, and
// FinishScan reads it to retire the session. It is not cleared again; a new session starts with
// its own flag.
void AsyncScannerSession::CancelScan() {
  CGuard<CMutex> lock(mutex);
  SESSION_TRACE(1, ": CancelScan");
  cancelRequested = true;
}

// Breaks the session and fails the scan it holds. The item is taken out under the lock, so of
// several simultaneous failures one reports it. No restart happens here, so later ScanObject calls
// get ScannerBroken.
void AsyncScannerSession::EmergencyShutdown(ScannerDisableReason::Type const& reason) {
  SESSION_TRACE(4, ": EmergencyShutdown");
  ScanItemPtr taken;
  {
    CGuard<CMutex> lock(mutex);
    State const old = state;
    state = Broken;
    // The first reason is kept: ConnectionFailed followed by ProtocolError still reads
    // ConnectionFailed.
    if (disableReason == ScannerDisableReason::None) disableReason = reason;
    // An Idle session has no scan to fail, and a Broken one has already given its scan up.
    if (old != Queued && old != Scanning) return;
    taken = std::move(item);
    item.reset();
  }
  // Just ProtocolError has a code of its own; ConnectionFailed and LogicError both reach the
  // program as SessionEnded.
  auto const code = reason == ScannerDisableReason::ProtocolError
                        ? AvEngine::ObjectProcessingErrorReason::SessionProtocolError
                        : AvEngine::ObjectProcessingErrorReason::SessionEnded;
  // A scan asked for without a callback has nobody to tell.
  if (taken && taken->callback) taken->callback->ObjectError(taken->object, code);
}

// Ends the session silently: a scan still held is dropped without a call to its callback, and the
// restart function is removed so that nothing can replace this session through it.
void AsyncScannerSession::Detach() {
  // Declared before the lock, so both locals are destroyed after it is released. Freeing the item
  // or the function may run destructors of the program's objects, which must not happen under the
  // mutex.
  ScanItemPtr dropped;
  RestartFunction none;
  CGuard<CMutex> lock(mutex);
  detached = true;
  state = Broken;
  dropped = std::move(item);
  item.reset();
  none.swap(restart);
}

void AsyncScannerSession::CommandStop(std::function<void()> const& stop) { stop(); }

AsyncScannerSession::State AsyncScannerSession::GetState() {
  CGuard<CMutex> lock(mutex);
  return state;
}

// Detach sets no reason, so a session can be Broken while this still returns whatever it held
// before.
ScannerDisableReason::Type AsyncScannerSession::GetDisableReason() {
  CGuard<CMutex> lock(mutex);
  return disableReason;
}

// ---- scanner session: event commands ---------------------------------------------------

bool AsyncScannerSession::InScanning() {
  // The answer is a snapshot: another thread may break the session as soon as the lock is
  // released.
  CGuard<CMutex> lock(mutex);
  return state == Scanning;
}

// Runs the program's code with no session lock held. By the time it returns false, a scan that was
// in progress has had ObjectError delivered to its callback.
template <class Call>
bool AsyncScannerSession::CallProgram(Call&& call, char const* what) {
  try {
    call();
    return true;
  } catch (...) {
    // The program's code failed in the middle of the scan.  Its command is
    // still answered (as canceled, so that the scanner stops), and the session
    // breaks instead of waiting for a conversation that cannot go on.
    SESSION_TRACE(4, ": " << what << " handler failed");
    {
      // The flag is set in a scope of its own, so the lock is gone before EmergencyShutdown calls
      // the scan's callback.
      CGuard<CMutex> lock(mutex);
      cancelRequested = true;
    }
    EmergencyShutdown(ScannerDisableReason::ProtocolError);
    return false;
  }
}

// Reads the flag after the handler has run, so a CancelScan made inside a handler goes out with
// that same event's answer. The responder may be the plain answer function or a lambda that adds
// the chosen actions.
template <class Responder>
void AsyncScannerSession::RespondOnEvent(Responder responder) {
  AvEngine::IPC_ScanObjectCanceled canceled;
  canceled.canceled = 0;
  {
    CGuard<CMutex> lock(mutex);
    if (cancelRequested) canceled.canceled = 1;
  }
  if (canceled.canceled == 1) SESSION_TRACE(1, ": requesting server to cancel scan");
  responder(canceled);
}

// Copies one handler pointer of the set while the session scans; breaks the
// session (LogicError) and yields nothing when it does not.
#define SESSION_EVENT_HANDLER(member, out)               \
  bool out##_in_order = InScanning();                    \
  decltype(eventHandlers->member) out;                   \
  if (out##_in_order) {                                  \
    CGuard<CMutex> hl(eventHandlers->mutex);             \
    out = eventHandlers->member;                         \
  } else {                                               \
    EmergencyShutdown(ScannerDisableReason::LogicError); \
  }

void AsyncScannerSession::IPCCommandEventThreatDetected(
    AvEngine::IPC_ThreatDetected const& r, std::function<void(AvEngine::IPC_ThreatActions)> const& answer) {
  SESSION_TRACE(1, ": Event ThreatDetected");
  // The handler pointer is copied and the set's mutex released before the call. A handler may
  // therefore change the set, and replacing it meanwhile does not destroy the one that is running.
  SESSION_EVENT_HANDLER(threatDetected, handler)
  unsigned long long actions = 0;
  if (handler) {
    CallProgram(
        [&] {
          // If Handle throws, the assignment does not happen and actions stays 0, the same value
          // that is sent when no handler is set.
          actions = handler->Handle(
              r.object_name.c_str(), r.threat_name.c_str(), AvEngine::ThreatType::Type(r.threat_type),
              AvEngine::DangerLevel::Type(r.danger_level), AvEngine::DetectCertainty::Type(r.certainty));
        },
        "ThreatDetected");
  }
  handler.reset();
  auto reply = answer;
  // Reached on every path, including an event that arrives outside a scan: the session is then
  // Broken, but the peer still gets its answer.
  RespondOnEvent([reply, actions](AvEngine::IPC_ScanObjectCanceled c) { reply(IPC_ThreatActions_Ctor(c, actions)); });
}

// Follows the same steps as ThreatDetected; the peer's object size goes to the handler unchanged,
// and the returned actions come back in the answer.
void AsyncScannerSession::IPCCommandEventObjectProcessBegin(
    AvEngine::IPC_Object const& r, std::function<void(AvEngine::IPC_ObjectProcessActions)> const& answer) {
  SESSION_TRACE(1, ": Event ObjectProcessBegin");
  SESSION_EVENT_HANDLER(objectProcessBegin, handler)
  unsigned long long actions = 0;
  if (handler) {
    CallProgram([&] { actions = handler->Handle(r.object_name.c_str(), r.size); }, "ObjectProcessBegin");
  }
  handler.reset();
  auto reply = answer;
  RespondOnEvent(
      [reply, actions](AvEngine::IPC_ScanObjectCanceled c) { reply(IPC_ObjectProcessActions_Ctor(c, actions)); });
}

// The six events whose handlers decide nothing.
#define SESSION_PLAIN_EVENT(Name, Record, member, ...)                                                  \
  void AsyncScannerSession::IPCCommandEvent##Name(                                                      \
      AvEngine::Record const& r, std::function<void(AvEngine::IPC_ScanObjectCanceled)> const& answer) { \
    SESSION_TRACE(1, ": Event " #Name);                                                                 \
    SESSION_EVENT_HANDLER(member, handler)                                                              \
    if (handler) CallProgram([&] { handler->Handle(__VA_ARGS__); }, #Name);                             \
    handler.reset();                                                                                    \
    RespondOnEvent(answer);                                                                             \
  }

// With no actions to return, the answer function serves directly as the responder and carries
// nothing but the cancel flag.
SESSION_PLAIN_EVENT(PackedDetected, IPC_PackedDetected, packedDetected, r.object_name.c_str(), r.packer_name.c_str(),
                    AvEngine::PackedType::Type(r.packed_type))
SESSION_PLAIN_EVENT(ObjectProcessed, IPC_ObjectProcessed, objectProcessed, r.object_name.c_str(),
                    AvEngine::ObjectProcessedReason::Type(r.reason))
SESSION_PLAIN_EVENT(ObjectNotProcessed, IPC_ObjectNotProcessed, objectNotProcessed, r.object_name.c_str(),
                    AvEngine::ObjectNotProcessedReason::Type(r.reason))
SESSION_PLAIN_EVENT(ObjectProcessingError, IPC_ObjectProcessingError, objectProcessingError, r.object_name.c_str(),
                    AvEngine::ObjectProcessingErrorReason::Type(r.reason))
SESSION_PLAIN_EVENT(ObjectDisinfected, IPC_ObjectDisinfected, objectDisinfected, r.object_name.c_str(),
                    r.threat_name.c_str(), AvEngine::ThreatType::Type(r.threat_type),
                    AvEngine::DangerLevel::Type(r.danger_level))
SESSION_PLAIN_EVENT(ObjectDeleted, IPC_ObjectName, objectDeleted, r.object_name.c_str())

#undef SESSION_PLAIN_EVENT
#undef SESSION_EVENT_HANDLER

void AsyncScannerSession::IPCCommandScanObjectCanceled(
    AvEngine::IPC_Void const&, std::function<void(AvEngine::IPC_ScanObjectCanceled)> const& answer) {
  // Lets a cancel reach the peer between events. The state is not tested, so asking outside a scan
  // does not break the session.
  RespondOnEvent(answer);
}

void AsyncScannerSession::IPCCommandGetScanSettings(AvEngine::IPC_Void const&,
                                                    std::function<void(AvEngine::IPC_ScanSettings)> const& answer) {
  AvEngine::IPC_ScanSettings settings;
  // Also the value sent when GetPriority throws, because the assignment is then skipped.
  settings.priority = 0;
  // A scanner made without a priority callback answers 0, which keeps the
  // scanner process at the priority it started with.
  bool gone = false;
  {
    CGuard<CMutex> lock(mutex);
    // After Detach the program's priority callback is no longer called, though the peer is still
    // answered.
    gone = detached;
  }
  if (priorityCallback && !gone) {
    auto priority = priorityCallback;
    // The priority is read anew for each request. A throwing callback is treated like a failing
    // event handler: cancel is requested and the session breaks.
    CallProgram([&] { settings.priority = priority->GetPriority(); }, "GetScanSettings");
  }
  answer(settings);
}

// ---- scanner session: result commands ----------------------------------------------------

void AsyncScannerSession::FinishScan(
    std::function<void(AvEngine::IPC_Void)> const& answer, char const* what, bool retire, bool outdated,
    std::function<void(AvEngine::IScanCallback&, std::shared_ptr<AvEngine::IScanObject> const&)> deliver) {
  SESSION_TRACE(1, ": Result " << what);
  // Answered before anything else, so the peer waits neither for the state check nor for the
  // program's callback.
  answer(AvEngine::IPC_Void());
  ScanItemPtr taken;
  RestartFunction again;
  {
    CGuard<CMutex> lock(mutex);
    if (state != Scanning) {
      // A result may arrive while a scan is merely queued; the shutdown then calls that scan's
      // callback, so the lock has to be free.
      lock.Unlock();
      EmergencyShutdown(ScannerDisableReason::LogicError);
      return;
    }
    // A canceled scan retires its session even after an ordinary result: ObjectProcessed passes
    // false, and false || true gives Broken with the reason Restart. The replacement begins
    // without the old cancel flag.
    retire = retire || cancelRequested;
    taken = std::move(item);
    item.reset();
    if (retire) {
      SESSION_TRACE(1, ": met conditions to restart session");
      state = Broken;
      disableReason = ScannerDisableReason::Restart;
      again = restart;
    } else {
      // Idle is set before the callback is called, so the callback may start the next scan on this
      // same session.
      state = Idle;
    }
  }
  // From the restart on, this session may be gone: only locals are used.
  if (retire && again) again(outdated ? taken : ScanItemPtr());
  // An outdated scan has no result to deliver: its item went to the new session and its callback
  // waits for the repeated scan. For other retired scans the restart has already run, so a
  // callback that scans again reaches the new session.
  if (outdated || !taken || !taken->callback) return;
  auto object = taken->object;
  auto callback = taken->callback;
  try {
    deliver(*callback, object);
  } catch (...) {
    // The result has been answered and the session settled; a failing
    // callback only breaks what is left of this session.
    CLIENT_TRACE(4, "AsyncScannerSession", this, ": " << what << " callback failed");
    // A retired session may already be destroyed and must not be touched. On a kept one, a scan
    // the callback had queued before throwing fails here with ObjectError.
    if (!retire) EmergencyShutdown(ScannerDisableReason::ProtocolError);
  }
}

// Passes neither retire nor outdated, so the session is reused unless a cancel was requested.
void AsyncScannerSession::IPCCommandResultObjectProcessed(AvEngine::IPC_ObjectProcessed const& r,
                                                          std::function<void(AvEngine::IPC_Void)> const& answer) {
  auto reason = AvEngine::ObjectProcessedReason::Type(r.reason);
  FinishScan(answer, "ObjectProcessed", false, false,
             [reason](AvEngine::IScanCallback& c, auto const& o) { c.ObjectProcessed(o, reason); });
}

void AsyncScannerSession::IPCCommandResultObjectNotProcessed(AvEngine::IPC_ObjectNotProcessed const& r,
                                                             std::function<void(AvEngine::IPC_Void)> const& answer) {
  auto reason = AvEngine::ObjectNotProcessedReason::Type(r.reason);
  // A timeout retires the session: CanceledByTimeout makes retire true, a new session is started,
  // and the callback still receives ObjectNotProcessed with that reason. Other reasons keep the
  // session.
  FinishScan(answer, "ObjectNotProcessed", reason == AvEngine::ObjectNotProcessedReason::CanceledByTimeout, false,
             [reason](AvEngine::IScanCallback& c, auto const& o) { c.ObjectNotProcessed(o, reason); });
}

namespace {
// Reduces the peer's numbers to flags: threat 5 and cured 0 become 1 and 0.
AvEngine::ActionsSummary Summary(AvEngine::IPC_ActionsSummary const& s) {
  AvEngine::ActionsSummary out;
  out.threat = s.threat != 0 ? 1 : 0;
  out.cured = s.cured != 0 ? 1 : 0;
  return out;
}

// The delivery of an infected result, from either record that carries one.
template <class Record>
auto DeliverInfected(Record const& r) {
  // The values are copied out and captured by value, because FinishScan answers the peer before it
  // delivers and the lambda should not depend on the record after that.
  auto type = AvEngine::ThreatType::Type(r.threat_type);
  auto level = AvEngine::DangerLevel::Type(r.danger_level);
  auto certainty = AvEngine::DetectCertainty::Type(r.certainty);
  auto summary = Summary(r.summary);
  return [=](AvEngine::IScanCallback& c, std::shared_ptr<AvEngine::IScanObject> const& o) {
    c.ObjectInfected(o, type, level, certainty, summary);
  };
}
}  // namespace

void AsyncScannerSession::IPCCommandResultObjectNotProcessedInfected(
    AvEngine::IPC_ObjectNotProcessedInfected const& r, std::function<void(AvEngine::IPC_Void)> const& answer) {
  // The program is told ObjectInfected, not ObjectNotProcessed. The reason merely decides whether
  // the session is retired and is not passed on.
  FinishScan(
      answer, "ObjectNotProcessedInfected",
      AvEngine::ObjectNotProcessedReason::Type(r.reason) == AvEngine::ObjectNotProcessedReason::CanceledByTimeout,
      false, DeliverInfected(r));
}

// An error the peer reports about the object is an ordinary result: the session goes back to Idle,
// unlike after a channel error.
void AsyncScannerSession::IPCCommandResultObjectError(AvEngine::IPC_ObjectProcessingError const& r,
                                                      std::function<void(AvEngine::IPC_Void)> const& answer) {
  auto reason = AvEngine::ObjectProcessingErrorReason::Type(r.reason);
  FinishScan(answer, "ObjectError", false, false,
             [reason](AvEngine::IScanCallback& c, auto const& o) { c.ObjectError(o, reason); });
}

void AsyncScannerSession::IPCCommandResultObjectInfected(AvEngine::IPC_ObjectInfected const& r,
                                                         std::function<void(AvEngine::IPC_Void)> const& answer) {
  FinishScan(answer, "ObjectInfected", false, false, DeliverInfected(r));
}

// The name in the record is not used; the callback gets the scan object it was originally given.
void AsyncScannerSession::IPCCommandResultObjectDisinfected(AvEngine::IPC_ObjectName const&,
                                                            std::function<void(AvEngine::IPC_Void)> const& answer) {
  FinishScan(answer, "ObjectDisinfected", false, false,
             [](AvEngine::IScanCallback& c, auto const& o) { c.ObjectDisinfected(o); });
}

void AsyncScannerSession::IPCCommandResultObjectDeleted(AvEngine::IPC_ObjectName const&,
                                                        std::function<void(AvEngine::IPC_Void)> const& answer) {
  FinishScan(answer, "ObjectDeleted", false, false,
             [](AvEngine::IScanCallback& c, auto const& o) { c.ObjectDeleted(o); });
}

void AsyncScannerSession::IPCCommandResultBasesOutdated(AvEngine::IPC_ObjectName const&,
                                                        std::function<void(AvEngine::IPC_Void)> const& answer) {
  // Retires the session and hands the item to the restart for another scan. The empty delivery
  // function is not reached, since FinishScan returns earlier for an outdated scan.
  FinishScan(answer, "BasesOutdated", true, true, [](AvEngine::IScanCallback&, auto const&) {});
}

// ---- connection attempt -------------------------------------------------------------------

AsyncScannerStarter::AsyncScannerStarter(std::shared_ptr<AsyncScanEventHandlers> eventHandlers,
                                         std::shared_ptr<AvEngine::IPriorityCallback> priorityCallback,
                                         RestartFunction restart)
    : mutex(CMutexAttr::Recursive),
      session(std::make_shared<AsyncScannerSession>(std::move(eventHandlers), std::move(priorityCallback),
                                                    std::move(restart))) {}

AsyncScannerStarter::~AsyncScannerStarter() {
  // Comes first, so that errors raised while the channels close find the session Broken and
  // without an item, and cannot report a scan or trigger a restart.
  session->Detach();
  if (dispatcher) {
    // The dispatcher holds its server weakly, so the server may already be gone. The dispatcher
    // itself is null if no connection was made or the session refused to start.
    if (auto server = dispatcher->server.lock()) server->Shutdown();
  }
  connector.reset();
  secondTransport.reset();
  firstTransport.reset();
  dispatcher.reset();
  session.reset();
}

// Separate from the constructor because shared_from_this needs the starter to be owned by a
// shared_ptr already.
void AsyncScannerStarter::Start(std::shared_ptr<AvEngine::Network::INetFactory> const& netFactory,
                                std::string const& address) {
  StartConnection(shared_from_this(), address, netFactory, mutex, connector);
}

void AsyncScannerStarter::ConnectionSucceeded(ScannerTransportPtr first, ScannerTransportPtr second) {
  // Called without the starter's lock, since it may send a waiting scan at once. The result can be
  // null and is stored as such; the destructor tests for it.
  auto made = session->Start(first, second);
  CGuard<CMutex> lock(mutex);
  firstTransport = first;
  secondTransport = second;
  dispatcher = made;
}

// A scan that was waiting for the connection gets ObjectError with SessionEnded. There is no
// second attempt, so later requests get ScannerBroken.
void AsyncScannerStarter::ConnectionFailed() { session->EmergencyShutdown(ScannerDisableReason::ConnectionFailed); }

// ---- the scanner ---------------------------------------------------------------------------

AsyncScannerImp::AsyncScannerImp(std::shared_ptr<AvEngine::Network::INetFactory> factory, std::string addr,
                                 std::shared_ptr<AvEngine::IPriorityCallback> priority,
                                 std::shared_ptr<AsyncScanEventHandlers> handlers)
    : mutex(CMutexAttr::Recursive),
      netFactory(std::move(factory)),
      address(std::move(addr)),
      priorityCallback(std::move(priority)),
      eventHandlers(std::move(handlers)) {}

AsyncScannerImp::~AsyncScannerImp() {
  starter.reset();
  eventHandlers.reset();
  priorityCallback.reset();
}

// Makes the first session and each later replacement. A carried item is the scan to repeat; null
// means start with an empty queue.
void AsyncScannerImp::Restart(ScanItemPtr carried) {
  std::shared_ptr<AsyncScannerStarter> old, fresh;
  {
    CGuard<CMutex> lock(mutex);
    // Keeps the previous starter alive past the locked block, so its destructor, which detaches
    // the session and shuts the server down, runs without the scanner's lock.
    old = starter;
    auto self = shared_from_this();
    // A function that owned the scanner would close a cycle through starter, session and restart
    // function, so it is bound with weak_call.
    RestartFunction again = weak_call(&AsyncScannerImp::Restart, self);
    // The handler set is shared, not rebuilt, so the program's handlers carry over to the new
    // session.
    fresh = std::make_shared<AsyncScannerStarter>(eventHandlers, priorityCallback, again);
    // Queued before the starter is published; otherwise a ScanObject from another thread could
    // take the single place first. The session is new and Idle, so this cannot throw ScannerBusy.
    if (carried) fresh->Session()->QueueScan(carried);
    starter = fresh;
  }
  // Connects after publishing. A ScanObject that comes in between just queues its item, which goes
  // out when the connection succeeds.
  fresh->Start(netFactory, address);
  old.reset();
}

// Null until the first Restart, which CancelScan allows for.
std::shared_ptr<AsyncScannerSession> AsyncScannerImp::CurrentSession() {
  CGuard<CMutex> lock(mutex);
  return starter ? starter->Session() : nullptr;
}

// May throw UnsupportedScanObject, ScannerBusy or ScannerBroken to the caller. In those cases this
// object's callback is not called by the session.
void AsyncScannerImp::ScanObject(std::shared_ptr<AvEngine::IScanObject> object,
                                 std::shared_ptr<AvEngine::IScanCallback> callback) {
  auto made = std::make_shared<ScanItem>(std::move(object), std::move(callback));
  std::shared_ptr<AsyncScannerSession> session;
  {
    // Held across QueueScan so that Restart cannot replace the starter between the lookup and the
    // queueing. The order is scanner lock, then session lock; FinishScan keeps to it by calling
    // Restart with the session's lock released.
    CGuard<CMutex> lock(mutex);
    // Not tested for null: AsyncScanner calls Restart in its constructor, before a scan can be
    // asked for.
    session = starter->Session();
    session->QueueScan(made);
  }
  // Does nothing while the connection is still being made; the session's Start sends the item
  // then.
  session->RunQueuedScan();
}

void AsyncScannerImp::CancelScan() {
  std::shared_ptr<AsyncScannerSession> session = CurrentSession();
  if (session) session->CancelScan();
}

// Connecting begins here, and scans may be requested as soon as the constructor returns. The
// initializer of imp reads eventHandlers, so that member has to be declared first.
AsyncScanner::AsyncScanner(std::shared_ptr<AvEngine::Network::INetFactory> netFactory, std::string const& address,
                           std::shared_ptr<AvEngine::IPriorityCallback> priorityCallback)
    : eventHandlers(std::make_shared<AsyncScanEventHandlers>()),
      imp(std::make_shared<AsyncScannerImp>(std::move(netFactory), address, std::move(priorityCallback),
                                            eventHandlers)) {
  // Called on the finished object, not from the constructor of AsyncScannerImp, because Restart
  // uses shared_from_this.
  imp->Restart(nullptr);
}

AsyncScanner::~AsyncScanner() {
  // Dropping the last reference destroys the starter and detaches its session, so a scan still
  // pending ends without a callback.
  imp.reset();
  eventHandlers.reset();
}

void AsyncScanner::ScanObject(std::shared_ptr<AvEngine::IScanObject> object,
                              std::shared_ptr<AvEngine::IScanCallback> callback) {
  imp->ScanObject(std::move(object), std::move(callback));
}

void AsyncScanner::CancelScan() { imp->CancelScan(); }

}  // namespace Client
}  // namespace AvEngine

// The sources of the library may be compiled as one unit: the file's own
// macros end with it.
#undef SESSION_TRACE
#undef SCANNER_SOURCE
