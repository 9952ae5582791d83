// The synchronous scan-manager factory: one event loop per creation call,
// pumped until the asynchronous factory reports.
#include "avengine/client/scan_manager_factory.h"
#include "avengine/client/sync.h"
#include "avengine/errors.h"
#include "avengine/network/net_factory.h"
#include "libnet/manager.h"
#include "names.h"
#include "trace.h"

namespace AvEngine {
namespace Client {

// Offers creation calls that block, built on the asynchronous factory. The public class forwards
// to the Imp, whose methods hand Create a lambda that begins the asynchronous creation. Create
// pumps a fresh event loop until its callback object is done, then returns a SyncScanManager that
// keeps that loop. One asynchronous factory serves all calls of an Imp, so the start and stop
// waits set on it are shared too.
#define FACTORY_SOURCE CLIENT_SOURCE("sync_scan_manager_factory")

CreateScanManagerCallback::CreateScanManagerCallback() : mutex(CMutexAttr::Recursive) {}

void CreateScanManagerCallback::CreateSucceeded(std::shared_ptr<IAsyncAttachedScanManager> made) {
  CGuard<CMutex> lock(mutex);
  done = true;
  manager = std::move(made);
}

void CreateScanManagerCallback::CreateFailed() {
  CGuard<CMutex> lock(mutex);
  done = true;
  failed = true;
}

// Made as a shared_ptr because the asynchronous factory calls shared_from_this when it starts a
// manager.
SyncScanManagerFactoryImp::SyncScanManagerFactoryImp() : factory(std::make_shared<ScanManagerFactory>()) {}

// The outcome may come inside begin: a null socket path calls onFailed at once, CreateFailed sets
// done and failed, and the wait starts with done already true before CreateManagerError is thrown.
// The line is that of the calling method.
template <class Begin>
std::shared_ptr<ISyncAttachedScanManager> SyncScanManagerFactoryImp::Create(Begin begin, unsigned line) {
  auto callback = std::make_shared<CreateScanManagerCallback>();
  auto loop = std::make_shared<Net::Manager>();
  std::shared_ptr<AvEngine::Network::INetFactory> netFactory =
      std::make_shared<AvEngine::Network::NetFactory>(std::weak_ptr<Net::IPoller>(loop));
  // Both callbacks are weak: if the wait gives up and throws, the callback object dies with this
  // call and a late outcome is dropped.
  CreateFailed onFailed = weak_call(&CreateScanManagerCallback::CreateFailed, callback);
  CreateSucceeded onSucceeded = weak_call(&CreateScanManagerCallback::CreateSucceeded, callback);
  begin(netFactory, onSucceeded, onFailed);
  PumpUntilDone(*loop, *callback, waitLimit, FACTORY_SOURCE, line);
  std::shared_ptr<IAsyncAttachedScanManager> manager;
  {
    CGuard<CMutex> lock(callback->mutex);
    if (callback->failed) {
      lock.Unlock();
      throw AvEngine::Error(AvEngine::Error::Reason::CreateManagerError, "AvEngine::Client", FACTORY_SOURCE, line);
    }
    manager = callback->manager;
  }
  // The manager's connections were made for this loop, so the same loop has to be pumped by its
  // later calls.
  return std::make_shared<SyncScanManager>(loop, manager, waitLimit);
}

std::shared_ptr<ISyncAttachedScanManager> SyncScanManagerFactoryImp::CreateAttachedScanManager(char const* socketPath,
                                                                                               char const* tempDir) {
  auto asyncFactory = factory;
  // The waits for the forked server's first answer and for its answer to
  // the stop are among the waits that the limit bounds, unless the stop has
  // a limit of its own.
  asyncFactory->SetStartWait(waitLimit);
  // With a wait limit of 30 and a stop limit of 5, the start gets 30 and the stop 5; a stop limit
  // of -1 gives 30 for both, while 0 is passed on as it is.
  asyncFactory->SetStopWait(stopWaitLimit < 0 ? waitLimit : stopWaitLimit);
  // Capturing by reference is enough, since Create runs the lambda before it returns.
  return Create(
      [&](auto const& netFactory, auto const& onSucceeded, auto const& onFailed) {
        asyncFactory->CreateAttachedScanManager(socketPath, tempDir, netFactory, onSucceeded, onFailed);
      },
      __LINE__);
}

std::shared_ptr<ISyncAttachedScanManager> SyncScanManagerFactoryImp::CreateAvServerScanManager(char const* address) {
  auto asyncFactory = factory;
  return Create(
      [&](auto const& netFactory, auto const& onSucceeded, auto const& onFailed) {
        asyncFactory->CreateAvServerScanManager(address, netFactory, onSucceeded, onFailed);
      },
      __LINE__);
}

SyncScanManagerFactory::SyncScanManagerFactory() : imp(std::make_shared<SyncScanManagerFactoryImp>()) {}

std::shared_ptr<ISyncAttachedScanManager> SyncScanManagerFactory::CreateAvServerScanManager(char const* address) {
  return imp->CreateAvServerScanManager(address);
}

std::shared_ptr<ISyncAttachedScanManager> SyncScanManagerFactory::CreateAttachedScanManager(char const* socketPath,
                                                                                            char const* tempDir) {
  return imp->CreateAttachedScanManager(socketPath, tempDir);
}

}  // namespace Client
}  // namespace AvEngine
