// The asynchronous scan-manager factory and its sessions.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "avengine/client/scan_manager_factory.h"
#include "avengine/network/double_acceptor.h"
#include "names.h"
#include "trace.h"

#include "avengine/server/attached_scan_manager.h"
#include "avs_qxava/avs_bases_manager.h"

namespace AvEngine {
namespace Client {

// Makes asynchronous scan managers, either by starting a server and connecting to its socket or by
// connecting to an address that is given. Both ways end in StartScanManager, which lists a session
// and starts the manager with two callbacks that hold the session weakly, so the list keeps it
// alive until an outcome comes. The outcome takes the session off the list and then tells the
// caller. The mutex guards the list and both wait limits. The factory itself has to be owned by a
// shared_ptr, since StartScanManager calls shared_from_this.
ScanManagerFactorySession::ScanManagerFactorySession(
    std::shared_ptr<IAsyncAttachedScanManager> m, CreateSucceeded succeeded, CreateFailed failed,
    std::function<void(std::shared_ptr<ScanManagerFactorySession>)> finished)
    : manager(std::move(m)),
      onSucceeded(std::move(succeeded)),
      onFailed(std::move(failed)),
      onFinished(std::move(finished)) {}

void ScanManagerFactorySession::StartSucceeded() {
  // Holds the session through the call: onFinished drops the list's reference, and members are
  // still read after that.
  auto self = shared_from_this();
  // Comes first, so that PendingSessions no longer counts this session when the caller's callback
  // runs.
  onFinished(self);
  onSucceeded(manager);
}

void ScanManagerFactorySession::StartFailed() {
  auto self = shared_from_this();
  onFinished(self);
  onFailed();
}

ScanManagerFactory::ScanManagerFactory() : mutex(CMutexAttr::Recursive) {}

void ScanManagerFactory::CreateAttachedScanManager(char const* socketPath, char const* tempDir,
                                                   std::shared_ptr<AvEngine::Network::INetFactory> netFactory,
                                                   CreateSucceeded onSucceeded, CreateFailed onFailed) {
  std::shared_ptr<AvEngine::Server::AttachedScanManager> attached;
  try {
    CGuard<CMutex> lock(mutex);
    // Thrown into the handler below, so a null path ends as onFailed before a string is built from
    // it.
    if (!socketPath) throw std::invalid_argument("no socket path");
    std::string const directory = AvEngine::GetPathPrefix(socketPath);
    std::shared_ptr<AvEngine::Server::IScannerFactory> scannerFactory =
        std::make_shared<AvEngine::Server::AVSScannerFactory>(tempDir);
    attached = std::make_shared<AvEngine::Server::AttachedScanManager>(scannerFactory, socketPath, directory.c_str(),
                                                                       kScannerSocketPrefix);
    attached->SetStartWait(startWait);
    attached->SetStopWait(stopWait);
    attached->Start();
  } catch (...) {
    // No session exists yet, so the caller is told directly; unwinding has already released the
    // lock.
    onFailed();
    return;
  }
  // A server that did not answer in time was killed: nothing listens for
  // this client at the path.
  if (!attached->Started()) {
    onFailed();
    return;
  }
  // The manager takes over the server object.
  auto manager = std::make_shared<AsyncScanManager>(std::move(netFactory), std::move(attached));
  StartScanManager(manager, socketPath, std::move(onSucceeded), std::move(onFailed));
}

void ScanManagerFactory::CreateAvServerScanManager(char const* address,
                                                   std::shared_ptr<AvEngine::Network::INetFactory> netFactory,
                                                   CreateSucceeded onSucceeded, CreateFailed onFailed) {
  auto manager = std::make_shared<AsyncScanManager>(std::move(netFactory), nullptr);
  StartScanManager(manager, address ? address : "", std::move(onSucceeded), std::move(onFailed));
}

void ScanManagerFactory::StartScanManager(std::shared_ptr<IAsyncAttachedScanManager> manager, char const* address,
                                          CreateSucceeded onSucceeded, CreateFailed onFailed) {
  auto self = shared_from_this();
  // Weak, because the factory's list owns the session: a strong reference back would keep both
  // alive for good.
  std::function<void(std::shared_ptr<ScanManagerFactorySession>)> finished =
      weak_call(&ScanManagerFactory::SessionFinished, self);
  auto session = std::make_shared<ScanManagerFactorySession>(manager, onSucceeded, onFailed, finished);
  {
    CGuard<CMutex> lock(mutex);
    // Listed before the start: an outcome that came first would find nothing to remove, and the
    // session would then stay listed.
    sessions.push_back(session);
  }
  StartCallback succeeded = weak_call(&ScanManagerFactorySession::StartSucceeded, session);
  StartCallback failed = weak_call(&ScanManagerFactorySession::StartFailed, session);
  // Unchecked cast: a caller must pass an AsyncScanManager, as both methods above do.
  auto concrete = std::static_pointer_cast<AsyncScanManager>(manager);
  concrete->Start(address, succeeded, failed);
}

void ScanManagerFactory::SetStartWait(int seconds) {
  CGuard<CMutex> lock(mutex);
  startWait = seconds;
}

void ScanManagerFactory::SetStopWait(int seconds) {
  CGuard<CMutex> lock(mutex);
  stopWait = seconds;
}

void ScanManagerFactory::SessionFinished(std::shared_ptr<ScanManagerFactorySession> session) {
  CGuard<CMutex> lock(mutex);
  sessions.erase(std::remove(sessions.begin(), sessions.end(), session), sessions.end());
}

std::size_t ScanManagerFactory::PendingSessions() {
  CGuard<CMutex> lock(mutex);
  return sessions.size();
}

}  // namespace Client
}  // namespace AvEngine
