#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "avengine/client/scan_manager_factory.h"
#include "avengine/client/sync.h"
#include "avengine/errors.h"
#include "avs_qxava/archive_passwords.h"
#include "vxscan.h"

namespace vxscan {

namespace {

using Clock = std::chrono::steady_clock;

// Where one scan's results and events go.
struct Sink : AvEngine::IScanCallback,
              AvEngine::Events::IThreatDetected,
              AvEngine::Events::IPackedDetected,
              AvEngine::Events::IObjectProcessBegin,
              AvEngine::Events::IObjectProcessed,
              AvEngine::Events::IObjectNotProcessed,
              AvEngine::Events::IObjectProcessingError,
              AvEngine::Events::IObjectDisinfected,
              AvEngine::Events::IObjectDeleted {
  Report* report = nullptr;

  void ObjectProcessed(std::shared_ptr<AvEngine::IScanObject>, AvEngine::ObjectProcessedReason::Type) override {
    report->Processed();
  }
  void ObjectNotProcessed(std::shared_ptr<AvEngine::IScanObject>, AvEngine::ObjectNotProcessedReason::Type r) override {
    report->NotProcessed(r);
  }
  void ObjectError(std::shared_ptr<AvEngine::IScanObject>, AvEngine::ObjectProcessingErrorReason::Type r) override {
    report->Error(r);
  }
  void ObjectInfected(std::shared_ptr<AvEngine::IScanObject>, AvEngine::ThreatType::Type, AvEngine::DangerLevel::Type,
                      AvEngine::DetectCertainty::Type, AvEngine::ActionsSummary) override {
    report->Infected();
  }
  void ObjectDisinfected(std::shared_ptr<AvEngine::IScanObject>) override { report->Disinfected(); }
  void ObjectDeleted(std::shared_ptr<AvEngine::IScanObject>) override { report->Deleted(); }

  // vxscan only reports: a detected object is left as it is.
  uint64_t Handle(const char* o, const char* t, AvEngine::ThreatType::Type, AvEngine::DangerLevel::Type,
                  AvEngine::DetectCertainty::Type) override {
    if (report) report->Detection(o ? o : "", t ? t : "");
    return AvEngine::ScanActionSkip;
  }
  void Handle(const char*, const char*, AvEngine::PackedType::Type) override { Count(); }
  uint64_t Handle(const char*, uint64_t) override {
    Count();
    return 0;
  }
  void Handle(const char*, AvEngine::ObjectProcessedReason::Type) override { Count(); }
  void Handle(const char*, AvEngine::ObjectNotProcessedReason::Type) override { Count(); }
  void Handle(const char*, AvEngine::ObjectProcessingErrorReason::Type) override { Count(); }
  void Handle(const char*, const char*, AvEngine::ThreatType::Type, AvEngine::DangerLevel::Type) override { Count(); }
  void Handle(const char*) override { Count(); }
  void Count() {
    if (report) report->Event();
  }
};

struct NormalPriority : AvEngine::IPriorityCallback {
  AvEngine::ScanPriority::Type GetPriority() override { return AvEngine::ScanPriority::Type(0); }
};

// A SysV shared memory segment holding a file's bytes, removed again when
// the object goes.
class SharedCopy {
 public:
  explicit SharedCopy(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_ = static_cast<long long>(bytes.size());
    for (int attempt = 0; attempt < 64 && id_ < 0; ++attempt) {
      key_ = static_cast<int>((static_cast<unsigned>(::getpid()) << 8) ^ static_cast<unsigned>(std::rand()));
      if (key_ == IPC_PRIVATE) continue;
      id_ = ::shmget(key_, bytes.empty() ? 1 : bytes.size(), IPC_CREAT | IPC_EXCL | 0600);
    }
    if (id_ < 0) return;
    void* at = ::shmat(id_, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) return;
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    ::shmdt(at);
    ok_ = true;
  }
  ~SharedCopy() {
    if (id_ >= 0) ::shmctl(id_, IPC_RMID, nullptr);
  }
  bool ok() const { return ok_; }
  int key() const { return key_; }
  long long size() const { return size_; }

 private:
  int id_ = -1;
  int key_ = 0;
  long long size_ = 0;
  bool ok_ = false;
};

struct Shared {
  Options const* options = nullptr;
  std::vector<std::string> files;
  std::atomic<std::size_t> next{0};
  std::mutex out;
  Totals totals;
  std::vector<double> millis;  // round trips (benchmark mode)
};

void Worker(AvEngine::Client::ISyncScanManager& manager, Shared& shared) {
  Options const& o = *shared.options;
  std::shared_ptr<AvEngine::Client::ISyncScanner> scanner;
  auto sink = std::make_shared<Sink>();
  auto renew = [&] {
    scanner = manager.CreateScanner(std::make_shared<NormalPriority>());
    scanner->Register(std::static_pointer_cast<AvEngine::Events::IThreatDetected>(sink));
    using namespace AvEngine::Events;
    if (o.mask & Flags::PackedDetected) scanner->Register(std::static_pointer_cast<IPackedDetected>(sink));
    if (o.mask & Flags::ObjectProcessBegin) scanner->Register(std::static_pointer_cast<IObjectProcessBegin>(sink));
    if (o.mask & Flags::ObjectProcessed) scanner->Register(std::static_pointer_cast<IObjectProcessed>(sink));
    if (o.mask & Flags::ObjectNotProcessed) scanner->Register(std::static_pointer_cast<IObjectNotProcessed>(sink));
    if (o.mask & Flags::ObjectProcessingError)
      scanner->Register(std::static_pointer_cast<IObjectProcessingError>(sink));
    if (o.mask & Flags::ObjectDisinfected) scanner->Register(std::static_pointer_cast<IObjectDisinfected>(sink));
    if (o.mask & Flags::ObjectDeleted) scanner->Register(std::static_pointer_cast<IObjectDeleted>(sink));
  };
  renew();
  std::size_t const total = shared.files.size() * static_cast<std::size_t>(o.repeat);
  std::vector<double> millis;
  for (std::size_t i; (i = shared.next++) < total;) {
    std::string const& path = shared.files[i % shared.files.size()];
    Report report(path);
    sink->report = &report;
    auto const begin = Clock::now();
    try {
      std::shared_ptr<AvEngine::IScanObject> object;
      std::unique_ptr<SharedCopy> copy;
      if (o.memory) {
        copy = std::make_unique<SharedCopy>(path);
        if (copy->ok()) {
          object = std::make_shared<AvEngine::ShmScanObject>(path.c_str(), copy->key(), copy->size(), 0, o.timeout,
                                                             AvEngine::HeuristicLevel::Recommended, 8);
        } else {
          report.Error("cannot be copied into shared memory");
        }
      } else {
        object = std::make_shared<AvEngine::FileScanObject>(path.c_str(), 0, o.timeout,
                                                            AvEngine::HeuristicLevel::Recommended, 8);
      }
      if (object) scanner->ScanObject(object, *sink);
    } catch (AvEngine::Exception const& e) {
      report.Error(e.Description());
      // A scanner that broke or stopped answering takes no more scans: the
      // next object gets a new one.
      try {
        renew();
      } catch (AvEngine::Exception const&) {
      }
    }
    sink->report = nullptr;
    if (!report.Done()) report.Error("no result");
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    report.Flush(shared.totals, shared.out, o.bench);
  }
  std::lock_guard<std::mutex> lock(shared.out);
  shared.millis.insert(shared.millis.end(), millis.begin(), millis.end());
}

double Percentile(std::vector<double> const& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t const at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

int Run(Options const& options) {
  Options o = options;
  std::string error;
  if (!o.config.empty() && !ApplyConfig(o.config, o, error)) {
    std::fprintf(stderr, "vxscan: %s\n", error.c_str());
    return 2;
  }
  if (o.bases.empty()) o.bases = VXSCAN_SAMPLE_BASES;
  if (o.pluginDir.empty()) o.pluginDir = VXSCAN_PLUGIN_DIR;

  AvEngine::Client::SyncScanManagerFactory factory;
  factory.SetWaitLimit(o.waitLimit);
  std::shared_ptr<AvEngine::Client::ISyncAttachedScanManager> manager;
  std::string ownDir;
  try {
    if (!o.address.empty()) {
      manager = factory.CreateAvServerScanManager(o.address.c_str());
    } else {
      // The forked server loads the plug-ins of this directory and offers
      // these passwords to encrypted entries.
      ::setenv("QX_PLUGINS_PATH", o.pluginDir.c_str(), 1);
      AvEngine::Server::SetArchivePasswords(o.passwords);
      if (o.tempDir.empty()) {
        char tmpl[] = "/tmp/vxscanXXXXXX";
        char* made = ::mkdtemp(tmpl);
        if (!made) {
          std::fprintf(stderr, "vxscan: no private temporary directory\n");
          return 2;
        }
        ownDir = o.tempDir = made;
      }
      std::string const socket = o.tempDir + "/vxscan.sock";
      manager = factory.CreateAttachedScanManager(socket.c_str(), o.tempDir.c_str());
    }
    manager->ReloadBases(o.bases.c_str());
  } catch (AvEngine::Exception const& e) {
    std::fprintf(stderr, "vxscan: %s\n", e.Description());
    manager.reset();
    if (!ownDir.empty()) std::filesystem::remove_all(ownDir);
    return 2;
  }

  Shared shared;
  shared.options = &o;
  shared.files = vxtools::scan_files(o.paths, o.recursive);
  auto const begin = Clock::now();
  {
    std::vector<std::thread> workers;
    for (int i = 1; i < o.parallel; ++i) workers.emplace_back([&] { Worker(*manager, shared); });
    Worker(*manager, shared);
    for (auto& w : workers) w.join();
  }
  double const seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  manager.reset();
  if (!ownDir.empty()) std::filesystem::remove_all(ownDir);

  Totals const& t = shared.totals;
  if (o.bench) {
    std::sort(shared.millis.begin(), shared.millis.end());
    std::printf("scans: %zu  scanners: %d  seconds: %.3f  scans/s: %.1f\n", t.files, o.parallel, seconds,
                seconds > 0 ? static_cast<double>(t.files) / seconds : 0.0);
    std::printf("round trip ms: p50 %.3f  p90 %.3f  p99 %.3f  max %.3f\n", Percentile(shared.millis, 50),
                Percentile(shared.millis, 90), Percentile(shared.millis, 99),
                shared.millis.empty() ? 0.0 : shared.millis.back());
  }
  vxtools::print_summary(t);
  if (o.mask & ~static_cast<uint64_t>(AvEngine::Events::Flags::ThreatDetected)) std::printf("Events: %zu\n", t.events);
  std::fflush(stdout);
  return t.Status();
}

}  // namespace vxscan
