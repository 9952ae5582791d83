// The synchronous scan manager and its two one-shot callback objects.
#include "avengine/client/sync.h"
#include "avengine/errors.h"
#include "avengine/network/net_factory.h"
#include "libnet/manager.h"
#include "names.h"
#include "trace.h"

namespace AvEngine {
namespace Client {

// Turns the asynchronous scan manager's requests into blocking calls. A call makes a one-shot
// callback object, sends the request, pumps the event loop until the object is done, and reads the
// outcome under the object's mutex; a failure is thrown as an exception. Scanners made here get a
// loop of their own, so a blocking scan does not run the manager's loop.
#define MANAGER_SOURCE CLIENT_SOURCE("sync_scan_manager")

ReloadBasesCallback::ReloadBasesCallback() : mutex(CMutexAttr::Recursive) {}

void ReloadBasesCallback::LoadBasesSucceeded() {
  CGuard<CMutex> lock(mutex);
  done = true;
}

void ReloadBasesCallback::LoadBasesFailed(AvEngine::LoadBasesFailedReason::Type why) {
  CGuard<CMutex> lock(mutex);
  // Although done is set first, a waiter cannot read half an outcome: it takes the same mutex
  // before it looks at failed and reason.
  done = true;
  failed = true;
  reason = why;
}

GetBasesInfoCallback::GetBasesInfoCallback() : mutex(CMutexAttr::Recursive) {}

void GetBasesInfoCallback::GetBasesInfoSucceeded(AvEngine::BasesInfo const& info) {
  CGuard<CMutex> lock(mutex);
  done = true;
  basesInfo = info;
}

void GetBasesInfoCallback::GetBasesInfoFailed() {
  CGuard<CMutex> lock(mutex);
  done = true;
  failed = true;
}

SyncScanManager::SyncScanManager(std::shared_ptr<Net::Manager> loop, std::shared_ptr<IAsyncAttachedScanManager> async,
                                 int limit)
    : netManager(std::move(loop)), scanManager(std::move(async)), waitLimit(limit) {}

SyncScanManager::~SyncScanManager() {
  // The manager goes before the loop, so that the loop is still held here if this release tears
  // the manager down.
  scanManager.reset();
  netManager.reset();
}

// The caller's line number goes into the error, which so names the call that failed. An empty
// scanManager fails the cast too and throws.
std::shared_ptr<AsyncScanManager> SyncScanManager::Concrete(unsigned line) {
  auto concrete = std::dynamic_pointer_cast<AsyncScanManager>(scanManager);
  // Only the scan managers of this library can be asked for their bases or
  // for scanners with a loop of their own.
  if (!concrete) throw AvEngine::Error(AvEngine::Error::Reason::NetworkError, "AvEngine::Client", MANAGER_SOURCE, line);
  return concrete;
}

void SyncScanManager::ReloadBases(char const* basesPath) {
  auto callback = std::make_shared<ReloadBasesCallback>();
  scanManager->ReloadBases(basesPath, callback);
  // A wait past the limit throws the network error from here; a load that the server reports as
  // failed goes on to the AvBasesLoadError below.
  PumpUntilDone(*netManager, *callback, waitLimit, MANAGER_SOURCE, __LINE__);
  CGuard<CMutex> lock(callback->mutex);
  if (!callback->failed) return;
  auto const reason = callback->reason;
  lock.Unlock();
  throw AvEngine::AvBasesLoadError(reason, "AvEngine::Client", MANAGER_SOURCE, __LINE__);
}

AvEngine::BasesInfo SyncScanManager::GetBasesInfo() {
  auto callback = std::make_shared<GetBasesInfoCallback>();
  Concrete(__LINE__)->GetBasesInfo(callback);
  PumpUntilDone(*netManager, *callback, waitLimit, MANAGER_SOURCE, __LINE__);
  CGuard<CMutex> lock(callback->mutex);
  if (callback->failed) {
    lock.Unlock();
    CLIENT_TRACE(1, "SyncScanManager", this, ": GetBasesInfo callback was failed");
    throw AvEngine::Error(AvEngine::Error::Reason::NetworkError, "AvEngine::Client", MANAGER_SOURCE, __LINE__);
  }
  return callback->basesInfo;
}

int SyncScanManager::StopServer() {
  auto concrete = std::dynamic_pointer_cast<AsyncScanManager>(scanManager);
  // A manager of another type gives 0, the same answer as a server that ended without being
  // killed.
  return concrete ? concrete->StopServer() : 0;
}

std::shared_ptr<ISyncScanner> SyncScanManager::CreateScanner(std::shared_ptr<AvEngine::IPriorityCallback> priority) {
  auto concrete = Concrete(__LINE__);
  auto loop = std::make_shared<Net::Manager>();
  std::shared_ptr<AvEngine::Network::INetFactory> factory =
      std::make_shared<AvEngine::Network::NetFactory>(std::weak_ptr<Net::IPoller>(loop));
  auto async = concrete->CreateScanner(std::move(priority), factory);
  return std::make_shared<SyncScanner>(loop, async, waitLimit);
}

}  // namespace Client
}  // namespace AvEngine
