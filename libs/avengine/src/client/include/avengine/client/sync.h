#pragma once
// Blocking access for callers without an event loop of their own: the
// synchronous scan-manager factory, scan manager and scanner.  Each blocking
// call starts the asynchronous operation with a one-shot callback object and
// runs its event loop one pass at a time until the callback object reports.
//
// The waits may be bounded (SetWaitLimit, in whole seconds; 0, the default,
// waits for good): a wait that outlasts its bound throws AvEngine::Error
// reason 6 "Network error", and an outcome that arrives later reaches nobody.
// CreateAttachedScanManager's wait for the forked server's first answer is
// one of them, and so is the wait for its answer to the stop when its scan
// manager is released (unless the factory's SetStopWaitLimit bounds the stop
// apart); neither lasts longer than the server's own bound
// (30 s), and a server that answers its stop is given the same bound to
// end.  A server that does not answer, or end, in time is killed: the
// creation fails, and the release returns.

#include <memory>
#include <string>

#include "avengine/bases_info.h"
#include "avengine/callbacks.h"
#include "avengine/client/scan_manager.h"
#include "avengine/client/scanner.h"
#include "common_files/ipc/ipc.h"

namespace Net {
class Manager;
}

namespace AvEngine {
namespace Client {

class ScanManagerFactory;

class ISyncScanner : public IScanEventRegistry {
 public:
  // Returns once a result has reached `callback`.
  virtual void ScanObject(std::shared_ptr<AvEngine::IScanObject> object, AvEngine::IScanCallback& callback) = 0;
  virtual void CancelScan() = 0;
  virtual ~ISyncScanner() = default;
};

class ISyncScanManager {
 public:
  virtual AvEngine::BasesInfo GetBasesInfo() = 0;
  virtual std::shared_ptr<ISyncScanner> CreateScanner(std::shared_ptr<AvEngine::IPriorityCallback> priority) = 0;
  virtual ~ISyncScanManager() = default;
};

class ISyncAttachedScanManager : public ISyncScanManager {
 public:
  virtual void ReloadBases(char const* basesPath) = 0;
};

class ISyncScanManagerFactory {
 public:
  virtual std::shared_ptr<ISyncAttachedScanManager> CreateAvServerScanManager(char const* address) = 0;
  virtual std::shared_ptr<ISyncAttachedScanManager> CreateAttachedScanManager(char const* socketPath,
                                                                              char const* tempDir) = 0;
  virtual ~ISyncScanManagerFactory() = default;
};

// A question that a long wait asks about once a second: whether to go on
// waiting.  It runs on the waiting thread, between passes of the loop.
using WaitWatch = std::function<bool()>;

// Runs single passes of `loop` until `done` holds.  With a limit above 0, or
// a watch, the loop is woken at least once a second; the wait ends with
// AvEngine::Error reason 6 once `limitSeconds` have passed, or as soon as
// the watch answers false.  `file` and `line` name the caller.
void PumpUntil(Net::Manager& loop, std::function<bool()> const& done, int limitSeconds, char const* file, unsigned line,
               WaitWatch const& watch = nullptr);

// PumpUntil for a one-shot callback object: until its `done`, read under its
// `mutex`, holds.
template <class Callback>
void PumpUntilDone(Net::Manager& loop, Callback& callback, int limitSeconds, char const* file, unsigned line) {
  PumpUntil(
      loop,
      [&callback] {
        CommonFiles::Ipc::CGuard<CommonFiles::Ipc::CMutex> lock(callback.mutex);
        return callback.done;
      },
      limitSeconds, file, line);
}

// The result callback that a blocking scan hands to the asynchronous scanner:
// it marks the result and passes it on to the caller's callback while the
// blocking call still waits for it.  Once the call has left (Detach), a late
// result is dropped.
class ScanCallback : public AvEngine::IScanCallback {
 public:
  explicit ScanCallback(AvEngine::IScanCallback& callback);

  void ObjectProcessed(std::shared_ptr<AvEngine::IScanObject> obj, AvEngine::ObjectProcessedReason::Type r) override;
  void ObjectNotProcessed(std::shared_ptr<AvEngine::IScanObject> obj,
                          AvEngine::ObjectNotProcessedReason::Type r) override;
  void ObjectError(std::shared_ptr<AvEngine::IScanObject> obj, AvEngine::ObjectProcessingErrorReason::Type r) override;
  void ObjectInfected(std::shared_ptr<AvEngine::IScanObject> obj, AvEngine::ThreatType::Type type,
                      AvEngine::DangerLevel::Type level, AvEngine::DetectCertainty::Type certainty,
                      AvEngine::ActionsSummary summary) override;
  void ObjectDisinfected(std::shared_ptr<AvEngine::IScanObject> obj) override;
  void ObjectDeleted(std::shared_ptr<AvEngine::IScanObject> obj) override;

  bool Done();
  void Detach();

 private:
  // Marks the result; returns the caller's callback, or null once detached or
  // after the first result.
  AvEngine::IScanCallback* Take();

  CommonFiles::Ipc::CMutex mutex;
  AvEngine::IScanCallback* callback;
  bool done = false;
};

class SyncScanner : public ScanEventRegistration<ISyncScanner, SyncScanner> {
 public:
  SyncScanner(std::shared_ptr<Net::Manager> netManager, std::shared_ptr<IAsyncScanner> scanner, int waitLimit = 0);
  ~SyncScanner() override;

  void ScanObject(std::shared_ptr<AvEngine::IScanObject> object, AvEngine::IScanCallback& callback) override;
  void CancelScan() override;

  void SetWaitLimit(int seconds) { waitLimit = seconds; }
  // Asked about once a second while a scan waits (PumpUntil): false gives up
  // on the scan as its limit would.  A caller that sets no limit on a long
  // scan can still notice that its server has stopped answering.
  void SetWatch(WaitWatch goOn) { watch = std::move(goOn); }
  std::shared_ptr<IAsyncScanner> Async() const { return scanner; }

 private:
  // Handlers go to the asynchronous scanner, which asks them.
  friend class ScanEventRegistration<ISyncScanner, SyncScanner>;
  template <class H>
  void StoreHandler(std::shared_ptr<H> handler) {
    scanner->Register(std::move(handler));
  }

  std::shared_ptr<Net::Manager> netManager;
  std::shared_ptr<IAsyncScanner> scanner;
  int waitLimit;
  WaitWatch watch;
};

class ReloadBasesCallback : public AvEngine::IReloadBasesCallback {
 public:
  ReloadBasesCallback();
  void LoadBasesSucceeded() override;
  void LoadBasesFailed(AvEngine::LoadBasesFailedReason::Type reason) override;

  CommonFiles::Ipc::CMutex mutex;
  bool done = false;
  bool failed = false;
  AvEngine::LoadBasesFailedReason::Type reason{};
};

class GetBasesInfoCallback : public IGetBasesInfoCallback {
 public:
  GetBasesInfoCallback();
  void GetBasesInfoSucceeded(AvEngine::BasesInfo const& info) override;
  void GetBasesInfoFailed() override;

  CommonFiles::Ipc::CMutex mutex;
  bool done = false;
  bool failed = false;
  AvEngine::BasesInfo basesInfo;
};

class SyncScanManager : public ISyncAttachedScanManager {
 public:
  SyncScanManager(std::shared_ptr<Net::Manager> netManager, std::shared_ptr<IAsyncAttachedScanManager> scanManager,
                  int waitLimit = 0);
  // The scan manager goes before its event loop.
  ~SyncScanManager() override;

  AvEngine::BasesInfo GetBasesInfo() override;
  std::shared_ptr<ISyncScanner> CreateScanner(std::shared_ptr<AvEngine::IPriorityCallback> priority) override;
  void ReloadBases(char const* basesPath) override;

  void SetWaitLimit(int seconds) { waitLimit = seconds; }
  std::shared_ptr<IAsyncAttachedScanManager> Async() const { return scanManager; }
  // Stops the server that the factory forked for this scan manager, as its
  // release would (AsyncScanManager::StopServer): the bound after which the
  // server was killed, in seconds, or 0.
  int StopServer();

 private:
  std::shared_ptr<AsyncScanManager> Concrete(unsigned line);

  std::shared_ptr<Net::Manager> netManager;
  std::shared_ptr<IAsyncAttachedScanManager> scanManager;
  int waitLimit;
};

struct CreateScanManagerCallback {
  CreateScanManagerCallback();
  void CreateSucceeded(std::shared_ptr<IAsyncAttachedScanManager> manager);
  void CreateFailed();

  CommonFiles::Ipc::CMutex mutex;
  bool done = false;
  bool failed = false;
  std::shared_ptr<IAsyncAttachedScanManager> manager;
};

class SyncScanManagerFactoryImp {
 public:
  SyncScanManagerFactoryImp();
  std::shared_ptr<ISyncAttachedScanManager> CreateAvServerScanManager(char const* address);
  std::shared_ptr<ISyncAttachedScanManager> CreateAttachedScanManager(char const* socketPath, char const* tempDir);

  int waitLimit = 0;
  int stopWaitLimit = -1;  // below 0: waitLimit

 private:
  template <class Begin>
  std::shared_ptr<ISyncAttachedScanManager> Create(Begin begin, unsigned line);

  std::shared_ptr<ScanManagerFactory> factory;
};

class SyncScanManagerFactory : public ISyncScanManagerFactory {
 public:
  SyncScanManagerFactory();
  std::shared_ptr<ISyncAttachedScanManager> CreateAvServerScanManager(char const* address) override;
  std::shared_ptr<ISyncAttachedScanManager> CreateAttachedScanManager(char const* socketPath,
                                                                      char const* tempDir) override;

  // Bounds every blocking wait of this factory and of the scan managers and
  // scanners that it makes from now on; 0 waits for good.
  void SetWaitLimit(int seconds) { imp->waitLimit = seconds; }
  // Bounds the waits at the stop of a server that this factory forks from
  // now on (its answer to the stop, then its end) apart from the other
  // waits, which the wait limit goes on bounding: a caller that tests the
  // stop gives the start a bound of its own.  0 leaves the server's own
  // bound; a value below 0 gives the stop the wait limit again.
  void SetStopWaitLimit(int seconds) { imp->stopWaitLimit = seconds; }

 private:
  std::shared_ptr<SyncScanManagerFactoryImp> imp;
};

}  // namespace Client
}  // namespace AvEngine
