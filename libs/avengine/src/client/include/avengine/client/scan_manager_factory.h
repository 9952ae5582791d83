#pragma once
// Factories of started asynchronous scan managers: for a scan-manager server
// process that the factory forks itself (attached), or for one that already
// listens on a socket path.  Each attempt lives in a factory session until the
// scan manager reports its start; the factory then reports to the caller.

#include <functional>
#include <memory>
#include <vector>

#include "avengine/client/scan_manager.h"
#include "common_files/ipc/ipc.h"

namespace AvEngine {
namespace Client {

using CreateSucceeded = std::function<void(std::shared_ptr<IAsyncAttachedScanManager>)>;
using CreateFailed = std::function<void()>;

class ScanManagerFactory;

class ScanManagerFactorySession : public std::enable_shared_from_this<ScanManagerFactorySession> {
 public:
  ScanManagerFactorySession(std::shared_ptr<IAsyncAttachedScanManager> manager, CreateSucceeded onSucceeded,
                            CreateFailed onFailed,
                            std::function<void(std::shared_ptr<ScanManagerFactorySession>)> onFinished);

  void StartSucceeded();
  void StartFailed();

 private:
  std::shared_ptr<IAsyncAttachedScanManager> manager;
  CreateSucceeded onSucceeded;
  CreateFailed onFailed;
  std::function<void(std::shared_ptr<ScanManagerFactorySession>)> onFinished;
};

class ScanManagerFactory : public std::enable_shared_from_this<ScanManagerFactory> {
 public:
  ScanManagerFactory();

  // Forks a scan-manager server listening on `socketPath` (its engine uses
  // `tempDir`) and connects to it.  At most one callback runs, inside this call
  // or later from the loop behind `netFactory`.
  void CreateAttachedScanManager(char const* socketPath, char const* tempDir,
                                 std::shared_ptr<AvEngine::Network::INetFactory> netFactory,
                                 CreateSucceeded onSucceeded, CreateFailed onFailed);
  // Connects to the server that listens on `address`.
  void CreateAvServerScanManager(char const* address, std::shared_ptr<AvEngine::Network::INetFactory> netFactory,
                                 CreateSucceeded onSucceeded, CreateFailed onFailed);
  void StartScanManager(std::shared_ptr<IAsyncAttachedScanManager> manager, char const* address,
                        CreateSucceeded onSucceeded, CreateFailed onFailed);
  void SessionFinished(std::shared_ptr<ScanManagerFactorySession> session);
  // Bounds the wait of each later CreateAttachedScanManager for the forked
  // server's first answer, in seconds, when that is shorter than the
  // server's own bound (AttachedScanManager::SetStartWait); 0: that bound.
  void SetStartWait(int seconds);
  // Bounds, alike, the wait for the answer of each later forked server to
  // its stop (AttachedScanManager::SetStopWait); 0: the server's bound.
  void SetStopWait(int seconds);

  // Inspection for tests.
  std::size_t PendingSessions();

 private:
  CommonFiles::Ipc::CMutex mutex;
  std::vector<std::shared_ptr<ScanManagerFactorySession>> sessions;
  int startWait = 0;
  int stopWait = 0;
};

}  // namespace Client
}  // namespace AvEngine
