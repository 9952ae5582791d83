// The asynchronous scan manager: connects to the server's socket with the
// two-channel connection, starts the session on it and forwards requests.
#include <utility>

#include "avengine/client/scan_manager.h"
#include "avengine/client/scanner.h"
#include "avengine/network/double_connector.h"
#include "avengine/network/net_factory.h"
#include "avengine/network/socket_dir.h"
#include "avengine/server/attached_scan_manager.h"
#include "connection.h"
#include "names.h"
#include "qxuf/async_server.h"

namespace AvEngine {
namespace Client {

AsyncScanManagerImp::AsyncScanManagerImp(std::shared_ptr<AvEngine::Network::INetFactory> factory)
    : mutex(CMutexAttr::Recursive),
      session(std::make_shared<AsyncScanManagerSession>()),
      netFactory(std::move(factory)) {}

AsyncScanManagerImp::~AsyncScanManagerImp() {
  // The event channel's server may outlive this object until its pending
  // receive ends, and it keeps the session; the program hears nothing more.
  session->Detach();
  if (dispatcher) {
    if (auto server = dispatcher->server.lock()) server->Shutdown();
  }
  secondTransport.reset();
  firstTransport.reset();
  dispatcher.reset();
  startFailed = nullptr;
  startSucceeded = nullptr;
  connector.reset();
  netFactory.reset();
  session.reset();
}

void AsyncScanManagerImp::Start(std::string const& address, StartCallback succeeded, StartCallback failed) {
  {
    CGuard<CMutex> lock(mutex);
    startSucceeded = std::move(succeeded);
    startFailed = std::move(failed);
  }
  // Scanners may connect only where this server reserves scanner sockets:
  // beside its own socket, under the scanner prefix.  The directory is
  // resolved now, as the address is used: the server announces its own
  // spelling of it, absolute as a rule.
  session->SetScannerLocation(AvEngine::Network::ResolvedSocketDir(address), kScannerSocketPrefix);
  std::shared_ptr<AvEngine::Network::INetFactory> factory;
  {
    CGuard<CMutex> lock(mutex);
    factory = netFactory;
  }
  StartConnection(shared_from_this(), address, factory, mutex, connector);
}

void AsyncScanManagerImp::ConnectionSucceeded(TransportPtr first, TransportPtr second) {
  StartCallback succeeded, failed;
  {
    CGuard<CMutex> lock(mutex);
    succeeded = startSucceeded;
    failed = startFailed;
  }
  auto made = session->Start(first, second, succeeded, failed);
  CGuard<CMutex> lock(mutex);
  dispatcher = made;
  firstTransport = first;
  secondTransport = second;
}

void AsyncScanManagerImp::ConnectionFailed() {
  StartCallback failed;
  {
    CGuard<CMutex> lock(mutex);
    failed = startFailed;
  }
  failed();
}

AsyncScanManager::AsyncScanManager(std::shared_ptr<AvEngine::Network::INetFactory> netFactory,
                                   std::shared_ptr<AvEngine::Server::AttachedScanManager> attached)
    : imp(std::make_shared<AsyncScanManagerImp>(std::move(netFactory))), attachedManager(std::move(attached)) {}

AsyncScanManager::~AsyncScanManager() {
  attachedManager.reset();
  imp.reset();
}

void AsyncScanManager::Start(std::string const& address, StartCallback startSucceeded, StartCallback startFailed) {
  imp->Start(address, std::move(startSucceeded), std::move(startFailed));
}

int AsyncScanManager::StopServer() {
  if (!attachedManager) return 0;
  attachedManager->Stop();
  return attachedManager->KilledAfter();
}

AvEngine::BasesInfo AsyncScanManager::GetBasesInfo() { return imp->Session()->GetBasesInfo(); }

void AsyncScanManager::GetBasesInfo(std::shared_ptr<IGetBasesInfoCallback> callback) {
  imp->Session()->GetBasesInfo(std::move(callback));
}

void AsyncScanManager::ReloadBases(char const* basesPath, std::shared_ptr<AvEngine::IReloadBasesCallback> callback) {
  imp->Session()->ReloadBases(basesPath, std::move(callback));
}

std::shared_ptr<IAsyncScanner> AsyncScanManager::CreateScanner(std::shared_ptr<AvEngine::IPriorityCallback> priority) {
  return imp->Session()->CreateScanner(std::move(priority), imp->NetFactory());
}

std::shared_ptr<IAsyncScanner> AsyncScanManager::CreateScanner(
    std::shared_ptr<AvEngine::IPriorityCallback> priority, std::shared_ptr<AvEngine::Network::INetFactory> netFactory) {
  return imp->Session()->CreateScanner(std::move(priority), std::move(netFactory));
}

}  // namespace Client
}  // namespace AvEngine
