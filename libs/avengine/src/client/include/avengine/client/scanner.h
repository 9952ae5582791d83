#pragma once
// The asynchronous scanner: a program's handle on one scanner of its scan
// manager.  A chain of four objects, each owning the next:
//   AsyncScanner         the public object and the scanner's event handlers;
//   AsyncScannerImp      scanner address, shared settings, current attempt;
//   AsyncScannerStarter  one connection attempt and the connection's objects;
//   AsyncScannerSession  the protocol on that connection: one scan at a time.
// A session that retires itself (after a canceled scan, a scan canceled by its
// time-out, or outdated bases) calls its restart function; the Imp then makes
// a new starter and session on a new connection to the same address and
// carries an unfinished item over.  Every reference back is weak.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "avengine/callbacks.h"
#include "avengine/errors.h"
#include "avengine/ipc_channels.h"
#include "avengine/scan_object.h"
#include "common_files/ipc/ipc.h"

namespace AvEngine {
namespace Network {
class INetFactory;
class DoubleConnector;
}  // namespace Network

namespace Client {

// The event handlers of a scanner, asynchronous or blocking: one handler of
// each kind, a later registration replacing the earlier one.
class IScanEventRegistry {
 public:
  virtual void Register(std::shared_ptr<AvEngine::Events::IThreatDetected> handler) = 0;
  virtual void Register(std::shared_ptr<AvEngine::Events::IPackedDetected> handler) = 0;
  virtual void Register(std::shared_ptr<AvEngine::Events::IObjectProcessBegin> handler) = 0;
  virtual void Register(std::shared_ptr<AvEngine::Events::IObjectProcessed> handler) = 0;
  virtual void Register(std::shared_ptr<AvEngine::Events::IObjectNotProcessed> handler) = 0;
  virtual void Register(std::shared_ptr<AvEngine::Events::IObjectProcessingError> handler) = 0;
  virtual void Register(std::shared_ptr<AvEngine::Events::IObjectDisinfected> handler) = 0;
  virtual void Register(std::shared_ptr<AvEngine::Events::IObjectDeleted> handler) = 0;
  virtual ~IScanEventRegistry() = default;
};

// The Register overrides of a scanner class `Self`: each hands its handler to
// Self::StoreHandler, a template of the scanner.
template <class Interface, class Self>
class ScanEventRegistration : public Interface {
 public:
  void Register(std::shared_ptr<AvEngine::Events::IThreatDetected> h) override { Store(std::move(h)); }
  void Register(std::shared_ptr<AvEngine::Events::IPackedDetected> h) override { Store(std::move(h)); }
  void Register(std::shared_ptr<AvEngine::Events::IObjectProcessBegin> h) override { Store(std::move(h)); }
  void Register(std::shared_ptr<AvEngine::Events::IObjectProcessed> h) override { Store(std::move(h)); }
  void Register(std::shared_ptr<AvEngine::Events::IObjectNotProcessed> h) override { Store(std::move(h)); }
  void Register(std::shared_ptr<AvEngine::Events::IObjectProcessingError> h) override { Store(std::move(h)); }
  void Register(std::shared_ptr<AvEngine::Events::IObjectDisinfected> h) override { Store(std::move(h)); }
  void Register(std::shared_ptr<AvEngine::Events::IObjectDeleted> h) override { Store(std::move(h)); }

 private:
  template <class H>
  void Store(std::shared_ptr<H> handler) {
    static_cast<Self*>(this)->StoreHandler(std::move(handler));
  }
};

class IAsyncScanner : public IScanEventRegistry {
 public:
  // Queues one scan; throws AvEngine::Error 5 (unsupported object), 3 (scanner
  // broken) or 4 (scanner busy) without queuing anything.  The result comes
  // later through `callback`.
  virtual void ScanObject(std::shared_ptr<AvEngine::IScanObject> object,
                          std::shared_ptr<AvEngine::IScanCallback> callback) = 0;
  virtual void CancelScan() = 0;
  virtual ~IAsyncScanner() = default;
};

// Why a scanner session stopped serving.
struct ScannerDisableReason {
  enum Type : int {
    None = 0,
    ConnectionFailed = 1,
    LogicError = 2,
    ProtocolError = 3,
    Restart = 4,
  };
};

// One scan request: the object, its result callback and the object's view as
// the one kind that the scanner protocol carries.
struct ScanItem {
  ScanItem(std::shared_ptr<AvEngine::IScanObject> object, std::shared_ptr<AvEngine::IScanCallback> callback);
  ~ScanItem();
  ScanItem(ScanItem const&) = delete;
  ScanItem& operator=(ScanItem const&) = delete;

  std::shared_ptr<AvEngine::IScanObject> object;
  std::shared_ptr<AvEngine::IScanCallback> callback;
  std::shared_ptr<AvEngine::FileScanObject> fileObject;
  std::shared_ptr<AvEngine::ShmScanObject> shmObject;
};
using ScanItemPtr = std::shared_ptr<ScanItem>;

// The event handlers registered on one scanner, shared by the scanner and all
// its sessions.  Lock order: a session's lock before this one.
struct AsyncScanEventHandlers {
  AsyncScanEventHandlers();

  // The event mask of a scan request: one bit per kind that has a handler.
  uint64_t Mask();

  CommonFiles::Ipc::CMutex mutex;
  std::shared_ptr<AvEngine::Events::IThreatDetected> threatDetected;
  std::shared_ptr<AvEngine::Events::IPackedDetected> packedDetected;
  std::shared_ptr<AvEngine::Events::IObjectProcessBegin> objectProcessBegin;
  std::shared_ptr<AvEngine::Events::IObjectProcessed> objectProcessed;
  std::shared_ptr<AvEngine::Events::IObjectNotProcessed> objectNotProcessed;
  std::shared_ptr<AvEngine::Events::IObjectProcessingError> objectProcessingError;
  std::shared_ptr<AvEngine::Events::IObjectDisinfected> objectDisinfected;
  std::shared_ptr<AvEngine::Events::IObjectDeleted> objectDeleted;

  // The member that holds the handler of kind H.
  template <class H>
  std::shared_ptr<H>& Slot() {
    return std::get<std::shared_ptr<H>&>(std::tie(threatDetected, packedDetected, objectProcessBegin, objectProcessed,
                                                  objectNotProcessed, objectProcessingError, objectDisinfected,
                                                  objectDeleted));
  }
};

AvEngine::IPC_ThreatActions IPC_ThreatActions_Ctor(AvEngine::IPC_ScanObjectCanceled canceled,
                                                   unsigned long long actions);
AvEngine::IPC_ObjectProcessActions IPC_ObjectProcessActions_Ctor(AvEngine::IPC_ScanObjectCanceled canceled,
                                                                 unsigned long long actions);

using RestartFunction = std::function<void(ScanItemPtr)>;
using ScannerDispatcher = AvEngine::IPC_Client_Scanner<QXUF::protocol::AsyncServer>;
using ScannerEventSender = AvEngine::IPC_Server_Scanner<QXUF::protocol::AsyncClient>;
using ScannerTransportPtr = std::shared_ptr<CommonFiles::Transport::IAsyncTransport>;

class AsyncScannerSession : public AvEngine::IIPC_Client_ScannerAsyncHandlers,
                            public std::enable_shared_from_this<AsyncScannerSession> {
 public:
  enum State : int { Idle = 0, Queued = 1, Scanning = 2, Broken = 3 };

  AsyncScannerSession(std::shared_ptr<AsyncScanEventHandlers> eventHandlers,
                      std::shared_ptr<AvEngine::IPriorityCallback> priorityCallback, RestartFunction restart);
  ~AsyncScannerSession() override;

  // Serves the scanner's commands on the first transport and sends scans on
  // the second; returns the dispatcher (empty when started already).
  std::shared_ptr<ScannerDispatcher> Start(ScannerTransportPtr const& firstTransport,
                                           ScannerTransportPtr const& secondTransport);
  void QueueScan(ScanItemPtr const& item);
  void RunQueuedScan();
  void CancelScan();
  void EmergencyShutdown(ScannerDisableReason::Type const& reason);
  void OnErrorIPC(QXUF::protocol::Error const& status);

  // The scanner's commands.
  void CommandStop(std::function<void()> const& stop) override;
  void IPCCommandEventThreatDetected(AvEngine::IPC_ThreatDetected const& r,
                                     std::function<void(AvEngine::IPC_ThreatActions)> const& answer) override;
  void IPCCommandEventPackedDetected(AvEngine::IPC_PackedDetected const& r,
                                     std::function<void(AvEngine::IPC_ScanObjectCanceled)> const& answer) override;
  void IPCCommandEventObjectProcessBegin(
      AvEngine::IPC_Object const& r, std::function<void(AvEngine::IPC_ObjectProcessActions)> const& answer) override;
  void IPCCommandEventObjectProcessed(AvEngine::IPC_ObjectProcessed const& r,
                                      std::function<void(AvEngine::IPC_ScanObjectCanceled)> const& answer) override;
  void IPCCommandEventObjectNotProcessed(AvEngine::IPC_ObjectNotProcessed const& r,
                                         std::function<void(AvEngine::IPC_ScanObjectCanceled)> const& answer) override;
  void IPCCommandEventObjectProcessingError(
      AvEngine::IPC_ObjectProcessingError const& r,
      std::function<void(AvEngine::IPC_ScanObjectCanceled)> const& answer) override;
  void IPCCommandEventObjectDisinfected(AvEngine::IPC_ObjectDisinfected const& r,
                                        std::function<void(AvEngine::IPC_ScanObjectCanceled)> const& answer) override;
  void IPCCommandEventObjectDeleted(AvEngine::IPC_ObjectName const& r,
                                    std::function<void(AvEngine::IPC_ScanObjectCanceled)> const& answer) override;
  void IPCCommandResultObjectProcessed(AvEngine::IPC_ObjectProcessed const& r,
                                       std::function<void(AvEngine::IPC_Void)> const& answer) override;
  void IPCCommandResultObjectNotProcessed(AvEngine::IPC_ObjectNotProcessed const& r,
                                          std::function<void(AvEngine::IPC_Void)> const& answer) override;
  void IPCCommandResultObjectNotProcessedInfected(AvEngine::IPC_ObjectNotProcessedInfected const& r,
                                                  std::function<void(AvEngine::IPC_Void)> const& answer) override;
  void IPCCommandResultObjectError(AvEngine::IPC_ObjectProcessingError const& r,
                                   std::function<void(AvEngine::IPC_Void)> const& answer) override;
  void IPCCommandResultObjectInfected(AvEngine::IPC_ObjectInfected const& r,
                                      std::function<void(AvEngine::IPC_Void)> const& answer) override;
  void IPCCommandResultObjectDisinfected(AvEngine::IPC_ObjectName const& r,
                                         std::function<void(AvEngine::IPC_Void)> const& answer) override;
  void IPCCommandResultObjectDeleted(AvEngine::IPC_ObjectName const& r,
                                     std::function<void(AvEngine::IPC_Void)> const& answer) override;
  void IPCCommandResultBasesOutdated(AvEngine::IPC_ObjectName const& r,
                                     std::function<void(AvEngine::IPC_Void)> const& answer) override;
  void IPCCommandScanObjectCanceled(AvEngine::IPC_Void const& r,
                                    std::function<void(AvEngine::IPC_ScanObjectCanceled)> const& answer) override;
  void IPCCommandGetScanSettings(AvEngine::IPC_Void const& r,
                                 std::function<void(AvEngine::IPC_ScanSettings)> const& answer) override;
  void OnError(QXUF::protocol::Error const& error) override;

  // Called by the starter that goes away: the session takes no more scans,
  // drops its item without a result and calls nothing of the program again,
  // also for commands that still arrive before its channels have closed.
  void Detach();

  // Inspection for owners and tests.
  State GetState();
  ScannerDisableReason::Type GetDisableReason();

 private:
  template <class Responder>
  void RespondOnEvent(Responder responder);
  // Runs `call` (a program's handler) and tells whether it returned normally.
  // A handler that throws breaks the session with a protocol error; its
  // command is still answered, as canceled.
  template <class Call>
  bool CallProgram(Call&& call, char const* what);
  bool InScanning();
  // What the result commands share: the trace, the answer to the command
  // named `what`, the session's settling; `deliver` hands the result to a
  // callback.
  void FinishScan(std::function<void(AvEngine::IPC_Void)> const& answer, char const* what, bool retire, bool outdated,
                  std::function<void(AvEngine::IScanCallback&, std::shared_ptr<AvEngine::IScanObject> const&)> deliver);

  CommonFiles::Ipc::CMutex mutex;
  ScanItemPtr item;
  std::shared_ptr<AvEngine::IPriorityCallback> priorityCallback;
  std::shared_ptr<AsyncScanEventHandlers> eventHandlers;
  RestartFunction restart;
  bool started = false;
  State state = Idle;
  ScannerDisableReason::Type disableReason = ScannerDisableReason::None;
  bool cancelRequested = false;
  bool detached = false;
  std::shared_ptr<ScannerEventSender> sender;
};

class AsyncScannerStarter : public std::enable_shared_from_this<AsyncScannerStarter> {
 public:
  AsyncScannerStarter(std::shared_ptr<AsyncScanEventHandlers> eventHandlers,
                      std::shared_ptr<AvEngine::IPriorityCallback> priorityCallback, RestartFunction restart);
  ~AsyncScannerStarter();

  void Start(std::shared_ptr<AvEngine::Network::INetFactory> const& netFactory, std::string const& address);
  void ConnectionSucceeded(ScannerTransportPtr firstTransport, ScannerTransportPtr secondTransport);
  void ConnectionFailed();

  std::shared_ptr<AsyncScannerSession> Session() const { return session; }

 private:
  CommonFiles::Ipc::CMutex mutex;
  std::shared_ptr<AsyncScannerSession> session;
  std::shared_ptr<ScannerDispatcher> dispatcher;
  ScannerTransportPtr firstTransport;
  ScannerTransportPtr secondTransport;
  std::shared_ptr<AvEngine::Network::DoubleConnector> connector;
};

class AsyncScannerImp : public std::enable_shared_from_this<AsyncScannerImp> {
 public:
  AsyncScannerImp(std::shared_ptr<AvEngine::Network::INetFactory> netFactory, std::string address,
                  std::shared_ptr<AvEngine::IPriorityCallback> priorityCallback,
                  std::shared_ptr<AsyncScanEventHandlers> eventHandlers);
  ~AsyncScannerImp();

  void Restart(ScanItemPtr item);
  void ScanObject(std::shared_ptr<AvEngine::IScanObject> object, std::shared_ptr<AvEngine::IScanCallback> callback);
  void CancelScan();

  std::shared_ptr<AsyncScannerSession> CurrentSession();

 private:
  CommonFiles::Ipc::CMutex mutex;
  std::shared_ptr<AvEngine::Network::INetFactory> netFactory;
  std::string address;
  std::shared_ptr<AvEngine::IPriorityCallback> priorityCallback;
  std::shared_ptr<AsyncScanEventHandlers> eventHandlers;
  std::shared_ptr<AsyncScannerStarter> starter;
};

class AsyncScanner : public ScanEventRegistration<IAsyncScanner, AsyncScanner> {
 public:
  AsyncScanner(std::shared_ptr<AvEngine::Network::INetFactory> netFactory, std::string const& address,
               std::shared_ptr<AvEngine::IPriorityCallback> priorityCallback);
  ~AsyncScanner() override;

  void ScanObject(std::shared_ptr<AvEngine::IScanObject> object,
                  std::shared_ptr<AvEngine::IScanCallback> callback) override;
  void CancelScan() override;

  // Inspection for tests: the session that takes the next scan.
  std::shared_ptr<AsyncScannerSession> CurrentSession() { return imp->CurrentSession(); }

 private:
  friend class ScanEventRegistration<IAsyncScanner, AsyncScanner>;
  template <class H>
  void StoreHandler(std::shared_ptr<H> handler) {
    CommonFiles::Ipc::CGuard<CommonFiles::Ipc::CMutex> lock(eventHandlers->mutex);
    eventHandlers->Slot<H>() = std::move(handler);
  }

  std::shared_ptr<AsyncScanEventHandlers> eventHandlers;
  std::shared_ptr<AsyncScannerImp> imp;
};

}  // namespace Client
}  // namespace AvEngine
