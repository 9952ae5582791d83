// The synchronous scanner and the scan callback that ends its wait.
#include "avengine/client/sync.h"
#include "libnet/manager.h"
#include "names.h"
#include "trace.h"

namespace AvEngine {
namespace Client {

// Runs a scan as a blocking call. ScanObject wraps the caller's callback in a relay, starts the
// asynchronous scan and pumps the loop until the relay is done. Each result method of the relay
// goes through Take, so one result at most reaches the caller.
ScanCallback::ScanCallback(AvEngine::IScanCallback& cb) : mutex(CMutexAttr::Recursive), callback(&cb) {}

// Tests and sets done under one lock, so of two results, say infected and then processed, the
// first gets the callback and the second null. The lock is released on return, before the caller's
// handler runs. After Detach the first result gets null as well.
AvEngine::IScanCallback* ScanCallback::Take() {
  CGuard<CMutex> lock(mutex);
  if (done) return nullptr;
  done = true;
  return callback;
}

bool ScanCallback::Done() {
  CGuard<CMutex> lock(mutex);
  return done;
}

void ScanCallback::Detach() {
  CGuard<CMutex> lock(mutex);
  callback = nullptr;
}

void ScanCallback::ObjectProcessed(std::shared_ptr<AvEngine::IScanObject> obj,
                                   AvEngine::ObjectProcessedReason::Type r) {
  if (auto* c = Take()) c->ObjectProcessed(obj, r);
}
void ScanCallback::ObjectNotProcessed(std::shared_ptr<AvEngine::IScanObject> obj,
                                      AvEngine::ObjectNotProcessedReason::Type r) {
  if (auto* c = Take()) c->ObjectNotProcessed(obj, r);
}
void ScanCallback::ObjectError(std::shared_ptr<AvEngine::IScanObject> obj,
                               AvEngine::ObjectProcessingErrorReason::Type r) {
  if (auto* c = Take()) c->ObjectError(obj, r);
}
void ScanCallback::ObjectInfected(std::shared_ptr<AvEngine::IScanObject> obj, AvEngine::ThreatType::Type type,
                                  AvEngine::DangerLevel::Type level, AvEngine::DetectCertainty::Type certainty,
                                  AvEngine::ActionsSummary summary) {
  if (auto* c = Take()) c->ObjectInfected(obj, type, level, certainty, summary);
}
void ScanCallback::ObjectDisinfected(std::shared_ptr<AvEngine::IScanObject> obj) {
  if (auto* c = Take()) c->ObjectDisinfected(obj);
}
void ScanCallback::ObjectDeleted(std::shared_ptr<AvEngine::IScanObject> obj) {
  if (auto* c = Take()) c->ObjectDeleted(obj);
}

SyncScanner::SyncScanner(std::shared_ptr<Net::Manager> loop, std::shared_ptr<IAsyncScanner> async, int limit)
    : netManager(std::move(loop)), scanner(std::move(async)), waitLimit(limit) {}

SyncScanner::~SyncScanner() {
  // The scanner is released while the loop is still held, in case its teardown needs it.
  scanner.reset();
  netManager.reset();
}

void SyncScanner::ScanObject(std::shared_ptr<AvEngine::IScanObject> object, AvEngine::IScanCallback& callback) {
  auto relay = std::make_shared<ScanCallback>(callback);
  // The caller's callback is a reference that lives only as long as this
  // call: whichever way the call leaves, a result that comes later is
  // dropped instead of reaching it.
  struct Detacher {
    std::shared_ptr<ScanCallback> relay;
    ~Detacher() { relay->Detach(); }
  } detacher{relay};
  scanner->ScanObject(std::move(object), relay);
  // With a limit of 0 and no watch the wait has no bound. A watch is asked about once a second;
  // its false, or the limit running out, throws the network error, and the detacher still runs.
  PumpUntil(
      *netManager, [&relay] { return relay->Done(); }, waitLimit, CLIENT_SOURCE("sync_scanner"), __LINE__, watch);
}

// Does not end the wait itself: a ScanObject under way goes on until a result reaches the relay or
// its wait gives up.
void SyncScanner::CancelScan() { scanner->CancelScan(); }

}  // namespace Client
}  // namespace AvEngine
