#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "avengine/client/scan_manager_factory.h"
#include "avengine/client/sync.h"
#include "avengine/errors.h"
#include "avengine/server/attached_scan_manager.h"
#include "avs_qxava/archive_passwords.h"
#include "common_files/ipc/signal_cleanup.h"
#include "common_files/util/file.h"
#include "common_files/util/standard_output.h"
#include "engine_limits.h"
#include "vxscan.h"
#include "vxtools/path_checks.h"
#include "vxtools/printable.h"
#include "vxtools/scan_report.h"
#include "vxtools/scan_walk.h"

namespace vxscan {

namespace {

using Clock = std::chrono::steady_clock;
namespace Flags = AvEngine::Events::Flags;
namespace SignalCleanup = CommonFiles::Ipc::SignalCleanup;
namespace Out = CommonFiles::Util::StandardOutput;

// Where one scan's results and events go.  Detections, objects not
// processed and processing errors are always asked for: they are what the
// lines say.  The other kinds are asked for with -m and counted.
struct Sink : AvEngine::IScanCallback,
              AvEngine::Events::IThreatDetected,
              AvEngine::Events::IPackedDetected,
              AvEngine::Events::IObjectProcessBegin,
              AvEngine::Events::IObjectProcessed,
              AvEngine::Events::IObjectNotProcessed,
              AvEngine::Events::IObjectProcessingError,
              AvEngine::Events::IObjectDisinfected,
              AvEngine::Events::IObjectDeleted {
  explicit Sink(uint64_t m) : mask(m) {}
  uint64_t const mask;
  vxtools::ObjectReport* report = nullptr;
  bool scannerLost = false;  // the result says the scanner's session ended

  void ObjectProcessed(std::shared_ptr<AvEngine::IScanObject>, AvEngine::ObjectProcessedReason::Type) override {
    report->ResultClean();
  }
  void ObjectNotProcessed(std::shared_ptr<AvEngine::IScanObject>, AvEngine::ObjectNotProcessedReason::Type r) override {
    report->ResultNotProcessed(r);
  }
  void ObjectError(std::shared_ptr<AvEngine::IScanObject>, AvEngine::ObjectProcessingErrorReason::Type r) override {
    using R = AvEngine::ObjectProcessingErrorReason::Type;
    if (r == R::SessionEnded || r == R::SessionProtocolError) scannerLost = true;
    report->ResultError(r);
  }
  void ObjectInfected(std::shared_ptr<AvEngine::IScanObject>, AvEngine::ThreatType::Type, AvEngine::DangerLevel::Type,
                      AvEngine::DetectCertainty::Type, AvEngine::ActionsSummary) override {
    report->ResultInfected();
  }
  void ObjectDisinfected(std::shared_ptr<AvEngine::IScanObject>) override { report->ResultDisinfected(); }
  void ObjectDeleted(std::shared_ptr<AvEngine::IScanObject>) override { report->ResultDeleted(); }

  // vxscan only reports: a detected object is left as it is.
  uint64_t Handle(const char* o, const char* t, AvEngine::ThreatType::Type, AvEngine::DangerLevel::Type,
                  AvEngine::DetectCertainty::Type) override {
    if (report) report->Found(o, t);
    return AvEngine::ScanActionSkip;
  }
  void Handle(const char*, const char*, AvEngine::PackedType::Type) override { Count(Flags::PackedDetected); }
  uint64_t Handle(const char*, uint64_t) override {
    Count(Flags::ObjectProcessBegin);
    return 0;
  }
  void Handle(const char* o, AvEngine::ObjectProcessedReason::Type) override {
    if (report) report->Processed(o);
    Count(Flags::ObjectProcessed);
  }
  void Handle(const char* o, AvEngine::ObjectNotProcessedReason::Type r) override {
    if (report) report->NotProcessed(o, r);
    Count(Flags::ObjectNotProcessed);
  }
  void Handle(const char* o, AvEngine::ObjectProcessingErrorReason::Type r) override {
    if (report) report->Failed(o, r);
    Count(Flags::ObjectProcessingError);
  }
  void Handle(const char* o, const char*, AvEngine::ThreatType::Type, AvEngine::DangerLevel::Type) override {
    if (report) report->Disinfected(o);
    Count(Flags::ObjectDisinfected);
  }
  void Handle(const char* o) override {
    if (report) report->Deleted(o);
    Count(Flags::ObjectDeleted);
  }
  void Count(uint64_t bit) {
    if (report && (mask & bit)) report->Event();
  }
};

struct NormalPriority : AvEngine::IPriorityCallback {
  AvEngine::ScanPriority::Type GetPriority() override { return AvEngine::ScanPriority::Type(0); }
};

// A named memory object (a POSIX shared memory object) holding a file's
// bytes, removed again with the object.  The engine finds it by its name.
// The name is published to the signal cleanup before the object is made, so
// that a signal that ends vxscan removes it whenever it comes.
class MemoryCopy {
 public:
  explicit MemoryCopy(std::string const& path) {
    static std::atomic<unsigned> made{0};
    name_ = "vxscan." + std::to_string(::getpid()) + "." + std::to_string(made++);
    std::string const file = std::string(vxengine::kMemoryObjectDir) + "/" + name_;
    slot_ = SignalCleanup::Publish(file.c_str(), SignalCleanup::Kind::kFile);
    if (slot_ < 0) {
      error_ = SignalCleanup::Ending() ? "interrupted" : "cannot make a named memory object: too many at once";
      return;
    }
    int const fd = ::shm_open(("/" + name_).c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      error_ = std::string("cannot make a named memory object: ") + std::strerror(errno);
      SignalCleanup::Withdraw(slot_);
      return;
    }
    if (!SignalCleanup::Published(slot_)) {
      // A signal's handler took the name before the object existed.
      ::shm_unlink(("/" + name_).c_str());
      ::close(fd);
      error_ = "interrupted";
      return;
    }
    exists_ = true;
    int const in = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (in < 0) {
      error_ = std::string("cannot open file: ") + std::strerror(errno);
    } else {
      if (!vxtools::CopyStream(in, fd, size_, error_)) error_ = "cannot be copied into a named memory object: " + error_;
      ::close(in);
    }
    ::close(fd);
  }
  ~MemoryCopy() {
    if (exists_) SignalCleanup::Remove(slot_);
  }
  MemoryCopy(MemoryCopy const&) = delete;
  MemoryCopy& operator=(MemoryCopy const&) = delete;
  std::string const& error() const { return error_; }
  std::string const& name() const { return name_; }
  uint64_t size() const { return size_; }

 private:
  std::string name_, error_;
  uint64_t size_ = 0;
  int slot_ = -1;
  bool exists_ = false;
};

// Why no scan manager could be made at the socket `path`: what a look at the
// path and a connection of our own find.
std::string SocketTrouble(std::string const& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISSOCK(st.st_mode)) return "not a socket";
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return "socket path too long";
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Not blocking: a listener whose queue is full (one that never accepts)
  // is found listening, not waited for.
  int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::strerror(errno);
  int const r = ::connect(fd, reinterpret_cast<sockaddr const*>(&addr), sizeof addr);
  int const err = errno;
  ::close(fd);
  return r == 0 || err == EAGAIN ? "" : std::strerror(err);
}

// Removes the socket file at `path` when nobody listens on it: what a server
// that was killed before it answered left.
void RemoveUnheardSocket(std::string const& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  if (SocketTrouble(path) == std::strerror(ECONNREFUSED)) ::unlink(path.c_str());
}

// What a wait that ended after `waited` reads when it ran into its bound:
// -w (`limit`) when that bounded it, else the library's own `bound` (0:
// none); empty when it ended before.
std::string WaitedOut(char const* what, int limit, int bound, Clock::duration waited) {
  int const used = limit > 0 && (bound <= 0 || limit < bound) ? limit : bound;
  if (used <= 0 || waited < std::chrono::seconds(used)) return "";
  return std::string("no answer ") + what + "within " + std::to_string(used) + " s" + (used == limit ? " (-w)" : "");
}

// The end of the line that ends a run early: how many scans it leaves.
std::string NotScanned(std::size_t left) {
  return "; " + std::to_string(left) + (left == 1 ? " file" : " files") + " not scanned";
}

// The run's server as the workers share it.  Every request on its control
// channel goes through here, one at a time.  Once the server has not
// answered within -w, or has gone, the run is over: the first to find it
// ends the run with the cause.  A server of our own is killed at once, with
// the processes below it, and the sockets it bound go (as when a signal ends
// vxscan); one given with -a is left as it is.  Every worker then stops.
class RunServer {
 public:
  RunServer(Options const& o, bool own) : options_(o), own_(own) {}

  void Attach(std::string address, std::shared_ptr<AvEngine::Client::ISyncAttachedScanManager> manager) {
    address_ = std::move(address);
    manager_ = std::move(manager);
  }
  std::shared_ptr<AvEngine::Client::ISyncAttachedScanManager>& manager() { return manager_; }

  std::shared_ptr<AvEngine::Client::ISyncScanner> NewScanner(std::shared_ptr<AvEngine::IPriorityCallback> priority) {
    std::lock_guard<std::mutex> lock(mutex_);
    return manager_->CreateScanner(std::move(priority));
  }

  // Whether the server answers a request (for its bases information) within
  // -w.  When it does not, or has gone, the run is over.
  bool Answers() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (over_) return false;
    auto const asked = Clock::now();
    try {
      (void)manager_->GetBasesInfo();
      return true;
    } catch (...) {
      // Whatever the failure: the server did not answer.
    }
    EndLocked(Lost("from the server ", Clock::now() - asked));
    return false;
  }

  // Why the server was lost after a wait of `waited` for its answer `what`:
  // it ran into -w, else the server has gone.
  std::string Lost(char const* what, Clock::duration waited) const {
    std::string const late = WaitedOut(what, options_.waitLimit, 0, waited);
    return late.empty() ? "the server at " + vxtools::printable(address_) + " has gone" : late;
  }

  // Stops a server of our own at the end of the run: the stop, and then the
  // server's end, are each waited for within -w, never more than the
  // server's own bound of 30 s (which -w 0 leaves).  A server that does not
  // end within it is killed, and one line says so; what the run found
  // stays as its results give it.  A server killed so leaves the socket that
  // it made for our scanners, which goes while the path still names it.
  void Stop() {
    if (!own_ || !manager_) return;
    auto const sync = std::dynamic_pointer_cast<AvEngine::Client::SyncScanManager>(manager_);
    if (!sync) return;
    auto const async = std::dynamic_pointer_cast<AvEngine::Client::AsyncScanManager>(sync->Async());
    std::string const scanners = async ? async->Session()->ScannerAddress() : std::string();
    struct stat bound {};
    bool const known = !scanners.empty() && ::lstat(scanners.c_str(), &bound) == 0 && S_ISSOCK(bound.st_mode);
    int const killedAfter = sync->StopServer();
    if (killedAfter <= 0) return;
    std::fprintf(stderr, "vxscan: the server did not end within %d s of its stop and was killed\n", killedAfter);
    if (known) CommonFiles::Util::remove_socket_file(scanners.c_str(), bound.st_dev, bound.st_ino);
  }

  // Ends the run with `cause`; the first cause stays.
  void End(std::string const& cause) {
    std::lock_guard<std::mutex> lock(mutex_);
    EndLocked(cause);
  }
  bool Over() const { return over_; }
  std::string Cause() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cause_;
  }

 private:
  void EndLocked(std::string const& cause) {
    if (over_) return;
    cause_ = cause;
    over_ = true;
    // The scans under way fail at once, their scanners gone with it.
    if (own_) SignalCleanup::EndDescendants(0);
  }

  Options const& options_;
  bool const own_;
  std::string address_;
  std::shared_ptr<AvEngine::Client::ISyncAttachedScanManager> manager_;
  std::mutex mutex_;
  std::atomic<bool> over_{false};
  std::string cause_;
};

struct Shared {
  Options const* options = nullptr;
  RunServer* server = nullptr;
  std::vector<vxtools::ScanTarget> targets;
  vxtools::RunFiles run;      // the files of the targets
  std::string standardInput;  // the file that holds what came on standard input
  std::atomic<std::size_t> next{0};
  std::mutex out;
  vxtools::ScanTotals totals;
  std::size_t reported = 0;    // scans whose line has been given (under `out`)
  std::vector<double> millis;  // round trips (benchmark mode)
  int scanWait = 0;            // the bound of a scan's result, when -w was given
};

// What a scan that got no result reads, from the error that ended the wait
// after `waited`: a wait that ran into its bound `limit` (-w) says so.
std::string NoResult(AvEngine::Error const& e, Clock::duration waited, int limit) {
  if (e.Reason() == AvEngine::Error::Reason::NetworkError && limit > 0 && waited >= std::chrono::seconds(limit)) {
    return "no answer within " + std::to_string(limit) + " s (-w)";
  }
  return e.Description();
}

void Worker(Shared& shared) {
  Options const& o = *shared.options;
  RunServer& server = *shared.server;
  std::shared_ptr<AvEngine::Client::ISyncScanner> scanner;
  auto sink = std::make_shared<Sink>(o.mask);
  // When the server was last heard from, as far as the scan under way knows.
  Clock::time_point heard = Clock::now();
  auto renew = [&] {
    scanner.reset();
    scanner = server.NewScanner(std::make_shared<NormalPriority>());
    if (auto sync = std::dynamic_pointer_cast<AvEngine::Client::SyncScanner>(scanner)) {
      // Unless -w was given, the wait for a scan's result is bounded by the
      // scan's time-out (-t) and the server's watch of its scanners, not by
      // the wait for the server's answers: a long scan is not cut off.  The
      // server is asked meanwhile, every -w, whether it still answers (a new
      // scanner's start is its answer too).  Either way a scan ends once the
      // run is over.
      sync->SetWaitLimit(o.waitGiven ? shared.scanWait : 0);
      sync->SetWatch([&] {
        if (server.Over()) return false;
        if (o.waitGiven || o.waitLimit <= 0 || Clock::now() - heard < std::chrono::seconds(o.waitLimit)) return true;
        heard = Clock::now();
        return server.Answers();
      });
    }
    scanner->Register(std::static_pointer_cast<AvEngine::Events::IThreatDetected>(sink));
    scanner->Register(std::static_pointer_cast<AvEngine::Events::IObjectNotProcessed>(sink));
    scanner->Register(std::static_pointer_cast<AvEngine::Events::IObjectProcessingError>(sink));
    if (o.mask & Flags::PackedDetected) scanner->Register(std::static_pointer_cast<AvEngine::Events::IPackedDetected>(sink));
    if (o.mask & Flags::ObjectProcessBegin) scanner->Register(std::static_pointer_cast<AvEngine::Events::IObjectProcessBegin>(sink));
    if (o.mask & Flags::ObjectProcessed) scanner->Register(std::static_pointer_cast<AvEngine::Events::IObjectProcessed>(sink));
    if (o.mask & Flags::ObjectDisinfected) scanner->Register(std::static_pointer_cast<AvEngine::Events::IObjectDisinfected>(sink));
    if (o.mask & Flags::ObjectDeleted) scanner->Register(std::static_pointer_cast<AvEngine::Events::IObjectDeleted>(sink));
  };
  std::size_t const total = shared.targets.size() * static_cast<std::size_t>(o.repeat);
  std::vector<double> millis;
  for (std::size_t i; (i = shared.next++) < total;) {
    // Nobody reads what a scan would find once the report cannot be written,
    // and nothing more is scanned once the run is over.
    if (Out::Failed() || server.Over()) break;
    vxtools::ScanTarget const& target = shared.targets[i % shared.targets.size()];
    std::string const source = target.standardInput ? shared.standardInput : target.path;
    std::unique_ptr<MemoryCopy> copy;
    std::shared_ptr<AvEngine::IScanObject> object;
    std::vector<std::string> handed;
    if (target.failure.empty() && o.memory) {
      copy = std::make_unique<MemoryCopy>(source);
      handed = {copy->name(), std::string(vxengine::kMemoryObjectDir) + "/" + copy->name()};
      object = std::make_shared<AvEngine::ShmScanObject>(copy->name().c_str(), 0, static_cast<long long>(copy->size()),
                                                         0, o.timeout, AvEngine::HeuristicLevel::Recommended,
                                                         vxengine::kDefaultMaxNesting);
    } else if (target.failure.empty()) {
      std::string const path = vxtools::HandedPath(source);
      handed = vxtools::ReportedNames(path);
      object = std::make_shared<AvEngine::FileScanObject>(path.c_str(), 0, o.timeout,
                                                          AvEngine::HeuristicLevel::Recommended,
                                                          vxengine::kDefaultMaxNesting);
    }
    // The volumes of a named memory object's set would be its siblings in
    // the memory space, not files of the run.
    vxtools::ObjectReport report(target, handed, o.memory ? nullptr : &shared.run);
    auto const begin = Clock::now();
    if (!target.failure.empty()) {
      report.Failure(target.failure);
    } else if (copy && !copy->error().empty()) {
      report.Failure(copy->error());
    } else {
      sink->report = &report;
      sink->scannerLost = false;
      bool failed = false;  // the scan gave no result: `failure` says why
      std::string failure;
      // A scanner that is found broken before the object was sent to it (its
      // process ended since the last scan) is replaced and the object sent
      // again, once.
      for (bool retried = false;;) {
        auto const asked = Clock::now();
        heard = asked;
        try {
          if (!scanner) renew();
          scanner->ScanObject(object, *sink);
          // Counted as scanned only once the scan has ended.
          report.Handed(copy ? copy->size() : target.size);
        } catch (AvEngine::Error const& e) {
          scanner.reset();
          if (e.Reason() == AvEngine::Error::Reason::ScannerBroken && !retried) {
            retried = true;
            continue;
          }
          failed = true;
          failure = NoResult(e, Clock::now() - asked, shared.scanWait);
        } catch (AvEngine::Exception const& e) {
          // A scanner that stopped answering takes no more scans.
          scanner.reset();
          failed = true;
          failure = e.Description();
        }
        break;
      }
      // The session of a scanner whose process ended takes no more scans:
      // the next object gets a new scanner.
      if (sink->scannerLost) scanner.reset();
      sink->report = nullptr;
      // A scan that ended without a verdict of its own (no result, or its
      // scanner's end) is this file's failure only while the server still
      // answers; otherwise the run is over, and the file is one of those not
      // scanned.
      if ((failed || sink->scannerLost) && !server.Answers()) break;
      if (failed) report.Failure(failure);
      if (!report.HasResult()) report.Failure("no result");
      millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    copy.reset();
    // A signal is ending vxscan: what failed because of it is not reported.
    if (SignalCleanup::Ending()) return;
    std::lock_guard<std::mutex> lock(shared.out);
    shared.totals.Add(report);
    ++shared.reported;
    // A report that cannot be written (a full disk, a reader that has gone)
    // ends the run: every worker stops, and the server with them.
    if (!o.bench && !report.Print(o.infectedOnly)) break;
  }
  std::lock_guard<std::mutex> lock(shared.out);
  shared.millis.insert(shared.millis.end(), millis.begin(), millis.end());
}

// Which directories the configuration named, for the lines about them.
struct Origins {
  std::string config;
  bool bases, plugins, temp;
  // " (KEY in CONFIG)" when the configuration gave the value.
  std::string Of(bool given, char const* key) const {
    return given ? std::string(" (") + key + " in " + vxtools::printable(config) + ")" : std::string();
  }
};

// The library through which the server loads the kernel, in the plug-in
// directory.
constexpr char kLoader[] = "loader.so";
// The longest name of a socket that the server makes in its directory: the
// scanners' prefix, then at most 8 hexadecimal digits of the process id and
// 8 random ones; the server's own socket (ReserveSocket) is no longer.
constexpr std::size_t kLongestSocketName = 1 + sizeof AvEngine::Client::kScannerSocketPrefix - 1 + 16;

// Why the server's sockets would not fit below `dir`, with `below` more bytes
// of directory names between; "" when they fit.
std::string SocketRoom(std::string const& dir, std::size_t below = 0) {
  std::size_t const room = sizeof(sockaddr_un{}.sun_path) - 1 - kLongestSocketName - below;
  if (dir.size() <= room) return "";
  return "too long for the server's sockets (at most " + std::to_string(room) + " bytes)";
}

// How many names ReserveSocket tries before it gives up: a local user who
// would keep a run from starting must take all 65536 of the other names.
constexpr int kSocketNameAttempts = 256;

// A name for the server's socket in `dir` that no file has, reserved as the
// service reserves its socket names (made exclusively and removed again, for
// the server to bind): "vxscan.PID.sock", with vxscan's process id, or, when
// that is taken, "vxscan.PID.XXXX" with four random hexadecimal digits.
// Either fits the room of SocketRoom (a process id has at most 7 digits).
// Empty, with `error`, when no name can be had.
std::string ReserveSocket(std::string const& dir, std::string& error) {
  std::string const stem = dir + "/vxscan." + std::to_string(::getpid());
  std::random_device random;
  for (int attempt = 0; attempt < kSocketNameAttempts; ++attempt) {
    char tail[8];
    if (attempt == 0) {
      std::snprintf(tail, sizeof tail, ".sock");
    } else {
      std::snprintf(tail, sizeof tail, ".%04x", static_cast<unsigned>(random() & 0xffffu));
    }
    std::string const path = stem + tail;
    int fd;
    {
      // The file exists for a moment: no signal may end vxscan meanwhile.
      SignalCleanup::HeldSignals held;
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        ::unlink(path.c_str());
      }
    }
    if (fd >= 0) return path;
    if (errno != EEXIST) {
      error = "cannot reserve a socket name in " + vxtools::printable(dir) + ": " + std::strerror(errno);
      return "";
    }
  }
  error = "cannot reserve a socket name in " + vxtools::printable(dir) + ": every name tried is taken";
  return "";
}

// What a look at `path` finds after the server that was to listen there did
// not start (it refuses a path that another server listens on, or that a
// file which is no socket has taken); empty when it finds neither.
std::string PathTakenBy(std::string const& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "";
  if (!S_ISSOCK(st.st_mode)) return vxtools::printable(path) + " is taken by a file that is no socket";
  return SocketTrouble(path).empty() ? "a running server listens on " + vxtools::printable(path) : "";
}

// The directories that the server and the engine would otherwise find
// wanting with no more than "Unknown error" or "Create manager error", as
// far as they can be seen from here: false, with the line, when one will not
// do.  A server given with -a has its own plug-ins and directory.
bool CheckPaths(Options const& o, Origins const& from, std::string& error) {
  auto fails = [&error](char const* what, std::string const& dir, std::string const& origin, std::string const& cause) {
    if (cause.empty()) return false;
    error = std::string(what) + " " + vxtools::printable(dir) + origin + ": " + cause;
    return true;
  };
  // No bases are loaded into a server given with -a unless -b names them.
  if (!o.bases.empty() &&
      fails("cannot load the bases in", o.bases, from.Of(from.bases, "basespath"), vxtools::BasesCause(o.bases)))
    return false;
  if (!o.address.empty()) return true;
  std::string plugins = vxtools::DirectoryCause(o.pluginDir);
  if (plugins.empty() && ::access((o.pluginDir + "/" + kLoader).c_str(), R_OK) != 0) {
    plugins = errno == ENOENT ? std::string("no ") + kLoader : std::string(kLoader) + ": " + std::strerror(errno);
  }
  if (fails("plug-in directory", o.pluginDir, from.Of(from.plugins, "qxpluginspath"), plugins)) return false;
  if (o.tempDir.empty()) return true;
  std::string temp = vxtools::WritableCause(o.tempDir);
  if (temp.empty()) temp = SocketRoom(o.tempDir);
  return !fails("temporary directory", o.tempDir, from.Of(from.temp, "temppath"), temp);
}

// vxscan's private directory for the server's sockets and the engine's
// files, in $TMPDIR; removed with the object, and by the signal cleanup when
// a signal ends vxscan.
class OwnDirectory {
 public:
  OwnDirectory() = default;
  ~OwnDirectory() { SignalCleanup::Remove(slot_); }
  OwnDirectory(OwnDirectory const&) = delete;
  OwnDirectory& operator=(OwnDirectory const&) = delete;

  bool Make(std::string& error) {
    std::string const parent = vxtools::TempDirectory();
    std::string tmpl = parent + "/vxscanXXXXXX";
    std::string const room = SocketRoom(parent, tmpl.size() - parent.size());
    if (!room.empty()) {
      error = "temporary directory " + vxtools::printable(parent) + " (TMPDIR): " + room;
      return false;
    }
    {
      // Made and published before any signal can end vxscan.
      SignalCleanup::HeldSignals held;
      if (!::mkdtemp(tmpl.data())) {
        error = "cannot make a private directory in " + vxtools::printable(parent) + ": " + std::strerror(errno);
        return false;
      }
      slot_ = SignalCleanup::Publish(tmpl.c_str(), SignalCleanup::Kind::kDirectory);
    }
    if (slot_ < 0) {
      ::rmdir(tmpl.c_str());
      error = "cannot make a private directory in " + vxtools::printable(parent) + ": vxscan is ending";
      return false;
    }
    path_ = tmpl;
    return true;
  }
  std::string const& path() const { return path_; }

 private:
  std::string path_;
  int slot_ = -1;
};

double Percentile(std::vector<double> const& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t const at = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

int Run(Options const& options) {
  auto const start = Clock::now();
  Options o = options;
  std::string error;
  if (!o.config.empty() && !ApplyConfig(o.config, o, error)) {
    std::fprintf(stderr, "vxscan: %s\n", error.c_str());
    return 2;
  }
  // What the configuration gave, for the lines that name it.
  Origins const origins{o.config, options.bases.empty() && !o.bases.empty(), !o.pluginDir.empty(), !o.tempDir.empty()};
  // A server given with -a keeps the bases it has unless -b names others:
  // another client may be scanning with them.
  bool const own = o.address.empty();
  if (o.bases.empty() && own) o.bases = VXSCAN_SAMPLE_BASES;
  if (o.pluginDir.empty()) o.pluginDir = VXSCAN_PLUGIN_DIR;
  if (!CheckPaths(o, origins, error)) {
    std::fprintf(stderr, "vxscan: %s\n", error.c_str());
    return 2;
  }

  Shared shared;
  shared.options = &o;
  shared.targets = vxtools::WalkPaths(o.paths, o.recursive);
  shared.run = vxtools::RunFiles(shared.targets);
  std::unique_ptr<vxtools::SpooledInput> input;
  if (std::any_of(shared.targets.begin(), shared.targets.end(),
                  [](vxtools::ScanTarget const& t) { return t.standardInput; })) {
    input = std::make_unique<vxtools::SpooledInput>();
    for (auto& t : shared.targets) {
      if (!t.standardInput) continue;
      t.size = input->size();
      if (!input->ok()) t.failure = input->error();
    }
    shared.standardInput = input->path();
  }
  // A run that the server ends early says so in one line, with the scans it
  // leaves, and fails (unless something was found already).
  std::size_t const total = shared.targets.size() * static_cast<std::size_t>(o.repeat);
  auto endedEarly = [&](std::string const& cause) {
    std::fprintf(stderr, "vxscan: %s%s\n", cause.c_str(), NotScanned(total - shared.reported).c_str());
    return shared.totals.Status() == 1 ? 1 : 2;
  };

  // The bound of each wait: -w, unless a test bounds the waits before the
  // one that it tests apart.  o.waitLimit follows the run from wait to
  // wait, so that every line about a wait names its own bound.
  int const waitLimit = o.waitLimit;
  auto const boundOf = [&o, waitLimit](Wait w) { return w < o.tested && o.earlier > 0 ? o.earlier : waitLimit; };
  AvEngine::Client::SyncScanManagerFactory factory;
  o.waitLimit = boundOf(Wait::kStart);
  factory.SetWaitLimit(o.waitLimit);
  factory.SetStopWaitLimit(boundOf(Wait::kEnd));
  RunServer server(o, own);
  auto const reach = [&](Wait w) {
    if (boundOf(w) == o.waitLimit) return;
    o.waitLimit = boundOf(w);
    if (auto const sync = std::dynamic_pointer_cast<AvEngine::Client::SyncScanManager>(server.manager()))
      sync->SetWaitLimit(o.waitLimit);
  };
  shared.server = &server;
  // The server goes before its private directory, on every way out.
  OwnDirectory ownDir;
  struct Stopper {
    RunServer& server;
    // The socket that our own server bound, removed after it while the path
    // still names it (a server that was killed could not remove it).
    std::string socket;
    struct stat bound {};
    ~Stopper() {
      server.Stop();
      server.manager().reset();
      // The scanners that the server killed on its way out came here.
      SignalCleanup::EndDescendants(0);
      if (!socket.empty()) CommonFiles::Util::remove_socket_file(socket.c_str(), bound.st_dev, bound.st_ino);
    }
  } stopper{server, {}, {}};
  try {
    if (!own) {
      auto const asked = Clock::now();
      try {
        server.Attach(o.address, factory.CreateAvServerScanManager(o.address.c_str()));
      } catch (AvEngine::Exception const& e) {
        std::string const head = "cannot reach the server at " + vxtools::printable(o.address) + ": ";
        std::string const late = WaitedOut("", o.waitLimit, 0, Clock::now() - asked);
        if (!late.empty()) return endedEarly(head + late);
        std::string const why = SocketTrouble(o.address);
        std::fprintf(stderr, "vxscan: %s%s\n", head.c_str(), why.empty() ? e.Description() : why.c_str());
        return 2;
      }
    } else {
      // The forked server loads the plug-ins of this directory and offers
      // these passwords to encrypted entries.
      ::setenv("QX_PLUGINS_PATH", o.pluginDir.c_str(), 1);
      AvEngine::Server::SetArchivePasswords(o.passwords);
      if (o.tempDir.empty()) {
        if (!ownDir.Make(error)) {
          std::fprintf(stderr, "vxscan: %s\n", error.c_str());
          return 2;
        }
        o.tempDir = ownDir.path();
      }
      std::string const socket = ReserveSocket(o.tempDir, error);
      if (socket.empty()) {
        std::fprintf(stderr, "vxscan: %s\n", error.c_str());
        return 2;
      }
      auto const asked = Clock::now();
      try {
        server.Attach(socket, factory.CreateAttachedScanManager(socket.c_str(), o.tempDir.c_str()));
      } catch (AvEngine::Exception const& e) {
        // A server that did not answer in time was killed: the socket it
        // made is gone with it.
        RemoveUnheardSocket(socket);
        std::string const head = "cannot start a server at " + vxtools::printable(socket) + ": ";
        std::string const late = WaitedOut(
            "", o.waitLimit, AvEngine::Server::AttachedScanManagerImpl::StopWaitSeconds(), Clock::now() - asked);
        if (!late.empty()) return endedEarly(head + late);
        std::string const taken = PathTakenBy(socket);
        std::fprintf(stderr, "vxscan: %s%s\n", head.c_str(), taken.empty() ? e.Description() : taken.c_str());
        return 2;
      }
      if (::lstat(socket.c_str(), &stopper.bound) == 0 && S_ISSOCK(stopper.bound.st_mode)) stopper.socket = socket;
    }
    reach(Wait::kBasesLoad);
    if (!o.bases.empty()) {
      auto const asked = Clock::now();
      try {
        server.manager()->ReloadBases(o.bases.c_str());
      } catch (AvEngine::AvBasesLoadError const& e) {
        // A load that the server refused names the bases; one that got no
        // answer, or whose server went, ends the run.
        if (e.Reason() != AvEngine::LoadBasesFailedReason::NetworkError) {
          std::fprintf(stderr, "vxscan: cannot load the bases in %s: %s\n", vxtools::printable(o.bases).c_str(),
                       vxtools::BasesLoadText(e.Reason()));
          return 2;
        }
        server.End(server.Lost("to the bases load ", Clock::now() - asked));
      } catch (AvEngine::Error const& e) {
        if (e.Reason() != AvEngine::Error::Reason::NetworkError) throw;
        server.End(server.Lost("to the bases load ", Clock::now() - asked));
      }
      if (server.Over()) return endedEarly(server.Cause());
    }
  } catch (AvEngine::Exception const& e) {
    std::fprintf(stderr, "vxscan: %s\n", e.Description());
    return 2;
  }

  reach(Wait::kScanners);
  shared.scanWait = boundOf(Wait::kScans);
  auto const begin = Clock::now();
  if (!shared.targets.empty()) {
    std::vector<std::thread> workers;
    for (int i = 1; i < o.parallel; ++i) workers.emplace_back([&] { Worker(shared); });
    Worker(shared);
    for (auto& w : workers) w.join();
  }
  double const seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (server.Over()) return endedEarly(server.Cause());

  vxtools::ScanTotals const& t = shared.totals;
  if (o.bench) {
    std::sort(shared.millis.begin(), shared.millis.end());
    Out::Print("scans: %zu  scanners: %d  seconds: %.3f  scans/s: %.1f\n", t.files, o.parallel, seconds,
               seconds > 0 ? static_cast<double>(t.files) / seconds : 0.0);
    Out::Print("round trip ms: p50 %.3f  p90 %.3f  p99 %.3f  max %.3f\n", Percentile(shared.millis, 50),
               Percentile(shared.millis, 90), Percentile(shared.millis, 99),
               shared.millis.empty() ? 0.0 : shared.millis.back());
  }
  if (o.summary) {
    std::vector<std::string> extra;
    if (o.mask & ~static_cast<uint64_t>(Flags::ThreatDetected)) extra.push_back("Events: " + std::to_string(t.events));
    vxtools::PrintSummary(t, std::chrono::duration<double>(Clock::now() - start).count(), extra);
  }
  // Every file has its answer: the run's status is what they give, also
  // when our own server then has to be killed at its stop (Stopper).  A
  // failed write of the report fails the run (main).
  return t.Status();
}

}  // namespace vxscan
