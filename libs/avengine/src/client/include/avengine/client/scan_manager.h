#pragma once
// The client's handle on one scan manager in the scan-manager server process:
// the session on the two channels of its connection (events InitManager and
// UpdateBasesInfo, commands ReloadBases and GetBasesInfo), the asynchronous
// scan manager that connects and owns that session, and its interfaces.
//
// Everything runs on the thread that drives the caller's event loop.  Every
// object guards its members with its own recursive mutex; a callback of the
// program is copied under the mutex and called after it has been released, so
// it may call back into the object that called it.

#include <functional>
#include <memory>
#include <string>

#include "avengine/bases_info.h"
#include "avengine/client/scanner.h"

namespace AvEngine {
namespace Server {
class AttachedScanManager;
}  // namespace Server

namespace Client {

// Result sink of a bases-information request.
class IGetBasesInfoCallback {
 public:
  virtual ~IGetBasesInfoCallback() = default;
  virtual void GetBasesInfoSucceeded(AvEngine::BasesInfo const& info) = 0;
  virtual void GetBasesInfoFailed() = 0;
};

class IAsyncScanManager {
 public:
  // The bases information that the session holds; nothing is sent.
  virtual AvEngine::BasesInfo GetBasesInfo() = 0;
  virtual std::shared_ptr<IAsyncScanner> CreateScanner(std::shared_ptr<AvEngine::IPriorityCallback> priority) = 0;
  virtual ~IAsyncScanManager() = default;
};

class IAsyncAttachedScanManager : public IAsyncScanManager {
 public:
  virtual void ReloadBases(char const* basesPath, std::shared_ptr<AvEngine::IReloadBasesCallback> callback) = 0;
};

using StartCallback = std::function<void()>;
using TransportPtr = std::shared_ptr<CommonFiles::Transport::IAsyncTransport>;
using ManagerDispatcher = AvEngine::IPC_Client_Manager<QXUF::protocol::AsyncServer>;
using ManagerCommandSender = AvEngine::IPC_Server_Manager<QXUF::protocol::AsyncClient>;

// The file-name prefix of the scanner sockets that a scan-manager server
// reserves beside its own socket.
inline constexpr char kScannerSocketPrefix[] = "da0";

// True when `address` names a socket directly inside `dir`, a resolved
// directory (AvEngine::Network::ResolvedSocketDir), whose file name is
// `prefix` followed by at least one more character: the directory of
// `address` resolves to `dir`, and the name is neither "." nor "..", and
// there is no NUL.  A scanner address that a peer announces must pass this
// before any scanner connects to it.
bool ScannerAddressAcceptable(std::string const& address, std::string const& dir, std::string const& prefix);

class AsyncScanManagerSession : public AvEngine::IIPC_Client_ManagerAsyncHandlers,
                                public std::enable_shared_from_this<AsyncScanManagerSession> {
 public:
  AsyncScanManagerSession();
  ~AsyncScanManagerSession() override;

  // Serves the event channel on `eventTransport`, keeps a command sender on
  // `commandTransport`, and returns the event dispatcher (the caller keeps it
  // and both transports).  The outcome comes through exactly one of the two
  // callbacks: success at the first InitManager, failure at the first error.
  std::shared_ptr<ManagerDispatcher> Start(TransportPtr const& eventTransport, TransportPtr const& commandTransport,
                                           StartCallback startSucceeded, StartCallback startFailed);

  // Where announced scanner addresses must lie: directly in `dir` (resolved),
  // with a file name beginning with `prefix`.  Until it is set, every
  // announced address is refused.  AsyncScanManagerImp::Start sets it from
  // the server's socket path.
  void SetScannerLocation(std::string const& dir, std::string const& prefix);

  // Event channel.
  void CommandStop(std::function<void()> const& stop) override;
  void IPCEventInitManager(AvEngine::IPC_InitManagerInfo const& info) override;
  void IPCEventUpdateBasesInfo(AvEngine::IPC_BasesInfo const& info) override;
  void OnError(QXUF::protocol::Error const& error) override;

  // Command channel errors.
  void OnErrorIPC(QXUF::protocol::Error const& error);
  void EmergencyShutdown();

  // Commands.
  void ReloadBases(char const* path, std::shared_ptr<AvEngine::IReloadBasesCallback> callback);
  void GetBasesInfo(std::shared_ptr<IGetBasesInfoCallback> callback);
  AvEngine::BasesInfo GetBasesInfo();

  std::shared_ptr<IAsyncScanner> CreateScanner(std::shared_ptr<AvEngine::IPriorityCallback> priority,
                                               std::shared_ptr<AvEngine::Network::INetFactory> netFactory);

  // Reply handlers, reached only through weak calls.
  void ServerReloadBasesResult(AvEngine::IPC_BasesReloadResult const& result,
                               std::shared_ptr<AvEngine::IReloadBasesCallback> const& callback);
  void ServerReloadBasesErrorIPC(QXUF::protocol::Error const& error,
                                 std::shared_ptr<AvEngine::IReloadBasesCallback> const& callback);
  void GetBasesInfoResult(AvEngine::IPC_BasesInfo const& info, std::shared_ptr<IGetBasesInfoCallback> const& callback);
  void GetBasesInfoErrorIPC(QXUF::protocol::Error const& error, std::shared_ptr<IGetBasesInfoCallback> const& callback);

  // Called by the owner that goes away: from now on no callback of the
  // program is called, also not for a request whose reply still arrives
  // through a channel that has not finished closing.
  void Detach();

  // The scanner address that new scanners connect to: the directory set by
  // SetScannerLocation and the name the latest accepted InitManager
  // announced (empty until then).
  std::string ScannerAddress();

 private:
  CommonFiles::Ipc::CMutex mutex;
  AvEngine::BasesInfo basesInfo;
  std::string scannerAddress;
  bool startReported = false;
  StartCallback startSucceeded;
  StartCallback startFailed;
  std::shared_ptr<ManagerCommandSender> commandSender;
  bool detached = false;
  bool locationSet = false;
  std::string scannerDir;
  std::string scannerPrefix;
};

class AsyncScanManagerImp : public std::enable_shared_from_this<AsyncScanManagerImp> {
 public:
  explicit AsyncScanManagerImp(std::shared_ptr<AvEngine::Network::INetFactory> netFactory);
  ~AsyncScanManagerImp();

  void Start(std::string const& address, StartCallback startSucceeded, StartCallback startFailed);
  void ConnectionSucceeded(TransportPtr firstTransport, TransportPtr secondTransport);
  void ConnectionFailed();

  std::shared_ptr<AsyncScanManagerSession> Session() const { return session; }
  std::shared_ptr<AvEngine::Network::INetFactory> NetFactory() const { return netFactory; }

 private:
  CommonFiles::Ipc::CMutex mutex;
  std::shared_ptr<AsyncScanManagerSession> session;
  std::shared_ptr<AvEngine::Network::INetFactory> netFactory;
  std::shared_ptr<AvEngine::Network::DoubleConnector> connector;
  StartCallback startSucceeded;
  StartCallback startFailed;
  std::shared_ptr<ManagerDispatcher> dispatcher;
  TransportPtr firstTransport;
  TransportPtr secondTransport;
};

class AsyncScanManager : public IAsyncAttachedScanManager {
 public:
  AsyncScanManager(std::shared_ptr<AvEngine::Network::INetFactory> netFactory,
                   std::shared_ptr<AvEngine::Server::AttachedScanManager> attachedManager);
  // The attached scan manager goes first: the server process is stopped and
  // waited for while the client's channels are still open.
  ~AsyncScanManager() override;

  AvEngine::BasesInfo GetBasesInfo() override;
  std::shared_ptr<IAsyncScanner> CreateScanner(std::shared_ptr<AvEngine::IPriorityCallback> priority) override;
  void ReloadBases(char const* basesPath, std::shared_ptr<AvEngine::IReloadBasesCallback> callback) override;
  void GetBasesInfo(std::shared_ptr<IGetBasesInfoCallback> callback);
  std::shared_ptr<IAsyncScanner> CreateScanner(std::shared_ptr<AvEngine::IPriorityCallback> priority,
                                               std::shared_ptr<AvEngine::Network::INetFactory> netFactory);

  // Connects to the server listening on `address`; the outcome comes through
  // one of the callbacks (both must be set).
  void Start(std::string const& address, StartCallback startSucceeded, StartCallback startFailed);

  // Stops the server that was forked for this scan manager and waits for it,
  // as the release does, while the channels are still open: the bound, in
  // seconds, after which it was killed because it did not answer its stop or
  // did not end within it (ScanManagerFactory::SetStopWait); 0 when it ended,
  // and for a server that was not forked for it.
  int StopServer();

  std::shared_ptr<AsyncScanManagerSession> Session() const { return imp->Session(); }

 private:
  std::shared_ptr<AsyncScanManagerImp> imp;
  std::shared_ptr<AvEngine::Server::AttachedScanManager> attachedManager;
};

}  // namespace Client
}  // namespace AvEngine
