// The scan-manager session: its two channels, the events InitManager and
// UpdateBasesInfo, the start's one outcome, and the commands ReloadBases and
// GetBasesInfo.
#include <utility>

#include "avengine/client/scan_manager.h"
#include "avengine/client/scanner.h"
#include "avengine/network/socket_dir.h"
#include "names.h"
#include "trace.h"

namespace AvEngine {
namespace Client {

// Holds the client's side of one manager connection. Start stores the callbacks and command
// sender, then starts the dispatcher that delivers the peer's events; InitManager supplies the
// bases info and scanner address and settles the start. CreateScanner later hands that address to
// new scanners. Commands copy the sender under the mutex, send without it, and come back through
// the result and error methods. startReported is the latch that lets one start outcome through,
// and Detach closes it too. SetScannerLocation has to come before InitManager, or the announcement
// is refused.
#define SESSION_TRACE(level, expr) CLIENT_TRACE(level, "AsyncScanManagerSession", this, expr)

bool ScannerAddressAcceptable(std::string const& address, std::string const& dir, std::string const& prefix) {
  return AvEngine::Network::SocketInDirectory(address, dir, prefix);
}

AsyncScanManagerSession::AsyncScanManagerSession() : mutex(CMutexAttr::Recursive) { SESSION_TRACE(1, ": Construct"); }

AsyncScanManagerSession::~AsyncScanManagerSession() { SESSION_TRACE(1, ": Destruct"); }

// The session must already be owned by a shared_ptr, because shared_from_this hands it to the
// dispatcher.
std::shared_ptr<ManagerDispatcher> AsyncScanManagerSession::Start(TransportPtr const& eventTransport,
                                                                  TransportPtr const& commandTransport,
                                                                  StartCallback succeeded, StartCallback failed) {
  SESSION_TRACE(1, ": Start");
  auto sender = std::make_shared<ManagerCommandSender>(commandTransport);
  {
    // Stored before the dispatcher starts: an InitManager event may arrive at once, and it calls
    // startSucceeded without testing it.
    CGuard<CMutex> lock(mutex);
    startSucceeded = std::move(succeeded);
    startFailed = std::move(failed);
    commandSender = sender;
  }
  return ManagerDispatcher::Start(eventTransport, shared_from_this());
}

// Both strings and the flag change under one lock, so InitManager cannot pair a new directory with
// an old prefix. Without this call locationSet stays false and the checked path stays empty.
void AsyncScanManagerSession::SetScannerLocation(std::string const& dir, std::string const& prefix) {
  CGuard<CMutex> lock(mutex);
  locationSet = true;
  scannerDir = dir;
  scannerPrefix = prefix;
}

void AsyncScanManagerSession::CommandStop(std::function<void()> const& stop) { stop(); }

// Works in a fixed order: check the address, store the bases, store the address, then report
// success. A repeated announcement refreshes both values, but startReported stops a second report.
void AsyncScanManagerSession::IPCEventInitManager(AvEngine::IPC_InitManagerInfo const& info) {
  SESSION_TRACE(1, ": IPC Event InitManager " << info.scanner_path);
  // Scanners connect to what is checked here: the resolved directory and the
  // announced name, never the announced spelling and the links it holds.
  std::string checked;
  {
    CGuard<CMutex> lock(mutex);
    if (locationSet) checked = AvEngine::Network::SocketPathInDirectory(info.scanner_path, scannerDir, scannerPrefix);
  }
  if (checked.empty()) {
    // Scanners would connect wherever the peer points them: refuse the
    // announcement and treat it as the peer's protocol error.
    SESSION_TRACE(4, ": scanner address outside the scanner directory " << info.scanner_path);
    // A refused address changes neither scannerAddress nor basesInfo. If the start was already
    // reported, this shutdown tells nobody and the earlier address stays in use.
    EmergencyShutdown();
    return;
  }
  // Stored ahead of the success callback, so a callback that calls GetBasesInfo() at once reads
  // the announced values.
  IPCEventUpdateBasesInfo(info.bases_info);
  StartCallback succeeded;
  {
    CGuard<CMutex> lock(mutex);
    // Set before the startReported test, so a later announcement still reaches scanners created
    // after it.
    scannerAddress = checked;
    if (startReported) return;
    startReported = true;
    succeeded = startSucceeded;
  }
  succeeded();
}

// Shared by the peer's event and by both command results. The conversion runs before the lock,
// which then covers just the assignment.
void AsyncScanManagerSession::IPCEventUpdateBasesInfo(AvEngine::IPC_BasesInfo const& info) {
  SESSION_TRACE(1, ": IPC Event UpdateBasesInfo");
  AvEngine::BasesInfo fresh = AvEngine::FromIPC(info);
  CGuard<CMutex> lock(mutex);
  basesInfo = fresh;
}

void AsyncScanManagerSession::OnError(Error const& error) {
  SESSION_TRACE(4, ": protocol server error " << error.what());
  EmergencyShutdown();
}

void AsyncScanManagerSession::OnErrorIPC(Error const& error) {
  if (error.type == Error::NoError) return;
  SESSION_TRACE(4, ": protocol client error " << error.what());
  EmergencyShutdown();
}

// Reports a start that is still pending. After a successful InitManager the latch is already set,
// so a later channel error ends at the return below.
void AsyncScanManagerSession::EmergencyShutdown() {
  SESSION_TRACE(4, ": EmergencyShutdown");
  StartCallback failed;
  {
    CGuard<CMutex> lock(mutex);
    if (startReported) return;
    startReported = true;
    failed = startFailed;
  }
  // Before Start there is no failure callback to tell.
  if (failed) failed();
}

// Silences the session: the latch stops both start outcomes, and detached makes late command
// results and errors return before they reach their callbacks. Clearing the functions also
// releases whatever they captured.
void AsyncScanManagerSession::Detach() {
  CGuard<CMutex> lock(mutex);
  detached = true;
  startReported = true;
  startSucceeded = nullptr;
  startFailed = nullptr;
}

std::string AsyncScanManagerSession::ScannerAddress() {
  CGuard<CMutex> lock(mutex);
  return scannerAddress;
}

// ---- commands --------------------------------------------------------------------

void AsyncScanManagerSession::ReloadBases(char const* path, std::shared_ptr<AvEngine::IReloadBasesCallback> callback) {
  // The null test matters here as well: streaming a null char pointer is undefined, and path is
  // not checked until further down.
  SESSION_TRACE(1, ": ReloadBases " << (path ? path : ""));
  std::shared_ptr<ManagerCommandSender> sender;
  {
    CGuard<CMutex> lock(mutex);
    // The copy keeps the sender alive while the request goes out without the lock.
    sender = commandSender;
  }
  if (!sender || !path) {
    // No channel yet (or nothing to load): the request fails through its own
    // callback like any request whose channel is not there.
    SESSION_TRACE(1, ": ReloadBases Failed");
    // This failure is delivered before ReloadBases returns, on the caller's own thread.
    if (callback) callback->LoadBasesFailed(AvEngine::LoadBasesFailedReason::NetworkError);
    return;
  }
  AvEngine::IPC_BasesPath record;
  record.path = path;
  auto self = shared_from_this();
  auto onError = weak_call(
      [callback](AsyncScanManagerSession* s, Error const& e) { s->ServerReloadBasesErrorIPC(e, callback); }, self);
  auto onResult =
      weak_call([callback](AsyncScanManagerSession* s,
                           AvEngine::IPC_BasesReloadResult const& r) { s->ServerReloadBasesResult(r, callback); },
                self);
  // The result handler goes first and the error handler second, the reverse of the order in which
  // they are built above.
  sender->commands.ReloadBases(record, onResult, onError);
}

// Asks the peer and answers through the callback, whereas the overload without arguments returns
// the last stored copy at once.
void AsyncScanManagerSession::GetBasesInfo(std::shared_ptr<IGetBasesInfoCallback> callback) {
  SESSION_TRACE(1, ": GetBasesInfo");
  std::shared_ptr<ManagerCommandSender> sender;
  {
    CGuard<CMutex> lock(mutex);
    sender = commandSender;
  }
  if (!sender) {
    SESSION_TRACE(1, ": GetBasesInfo Failed");
    if (callback) callback->GetBasesInfoFailed();
    return;
  }
  AvEngine::IPC_Void record;
  record.reserved = 0;
  auto self = shared_from_this();
  auto onError =
      weak_call([callback](AsyncScanManagerSession* s, Error const& e) { s->GetBasesInfoErrorIPC(e, callback); }, self);
  auto onResult = weak_call(
      [callback](AsyncScanManagerSession* s, AvEngine::IPC_BasesInfo const& r) { s->GetBasesInfoResult(r, callback); },
      self);
  sender->commands.GetBasesInfo(record, onResult, onError);
}

AvEngine::BasesInfo AsyncScanManagerSession::GetBasesInfo() {
  SESSION_TRACE(1, ": GetBasesInfo");
  CGuard<CMutex> lock(mutex);
  return basesInfo;
}

// On success the new info is stored before the callback runs, so the callback can read it. On
// failure the stored info stays as it was and the peer's reason is passed on.
void AsyncScanManagerSession::ServerReloadBasesResult(AvEngine::IPC_BasesReloadResult const& result,
                                                      std::shared_ptr<AvEngine::IReloadBasesCallback> const& callback) {
  {
    CGuard<CMutex> lock(mutex);
    if (detached) return;
  }
  if (result.loaded != 0) {
    SESSION_TRACE(1, ": ReloadBases Succeeded");
    IPCEventUpdateBasesInfo(result.bases_info);
    if (callback) callback->LoadBasesSucceeded();
  } else {
    SESSION_TRACE(1, ": ReloadBases Failed");
    if (callback) callback->LoadBasesFailed(static_cast<AvEngine::LoadBasesFailedReason::Type>(result.reason));
  }
}

void AsyncScanManagerSession::ServerReloadBasesErrorIPC(
    Error const& error, std::shared_ptr<AvEngine::IReloadBasesCallback> const& callback) {
  {
    CGuard<CMutex> lock(mutex);
    if (detached) return;
  }
  // Runs before the command's own callback, so a start still pending fails first. A NoError status
  // ends nothing: the request then waits for its result.
  OnErrorIPC(error);
  if (error.type == Error::NoError) return;
  SESSION_TRACE(1, ": ReloadBases Failed");
  if (callback) callback->LoadBasesFailed(AvEngine::LoadBasesFailedReason::NetworkError);
}

void AsyncScanManagerSession::GetBasesInfoResult(AvEngine::IPC_BasesInfo const& info,
                                                 std::shared_ptr<IGetBasesInfoCallback> const& callback) {
  {
    CGuard<CMutex> lock(mutex);
    if (detached) return;
  }
  SESSION_TRACE(1, ": GetBasesInfo Succeeded");
  IPCEventUpdateBasesInfo(info);
  AvEngine::BasesInfo copy;
  {
    CGuard<CMutex> lock(mutex);
    // Read back from the member, so the callback gets the stored form, or a newer one if another
    // update came in between.
    copy = basesInfo;
  }
  if (callback) callback->GetBasesInfoSucceeded(copy);
}

void AsyncScanManagerSession::GetBasesInfoErrorIPC(Error const& error,
                                                   std::shared_ptr<IGetBasesInfoCallback> const& callback) {
  {
    CGuard<CMutex> lock(mutex);
    if (detached) return;
  }
  OnErrorIPC(error);
  if (error.type == Error::NoError) return;
  SESSION_TRACE(1, ": GetBasesInfo Failed");
  if (callback) callback->GetBasesInfoFailed();
}

// The address is copied now, so later announcements do not reach this scanner. Before an accepted
// InitManager it is empty, and the scanner starts connecting in its constructor, so call this
// after the start has succeeded.
std::shared_ptr<IAsyncScanner> AsyncScanManagerSession::CreateScanner(
    std::shared_ptr<AvEngine::IPriorityCallback> priority, std::shared_ptr<AvEngine::Network::INetFactory> netFactory) {
  SESSION_TRACE(1, ": CreateScanner");
  std::string address;
  {
    CGuard<CMutex> lock(mutex);
    address = scannerAddress;
  }
  return std::make_shared<AsyncScanner>(std::move(netFactory), address, std::move(priority));
}

}  // namespace Client
}  // namespace AvEngine

// The sources of the library may be compiled as one unit: the file's own
// macros end with it.
#undef SESSION_TRACE
