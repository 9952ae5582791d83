#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iterator>
#include <stdexcept>

#include "avengine/errors.h"
#include "avengine/network/double_acceptor.h"
#include "avengine/server/detached_scan_manager.h"
#include "avengine/server/detached_scanner.h"
#include "avengine/server/start_steps.h"
#include "common_files/exception.h"
#include "common_files/ipc/ipc.h"
#include "common_files/ipc/process.h"
#include "common_files/util/file.h"
#include "common_files/util/uptime.h"
#include "common_files/util/weak_call.h"
#include "libnet/error.h"
#include "qxuf/error.h"

#define VX_TRACE_FILE "detached_scan_manager_impl"
#include "trace.h"

namespace AvEngine {
namespace Server {

namespace {

// Room reserved in the registry so that ordinary use never reallocates it.
constexpr std::size_t kRegistryRoom = 10000;

using CommonFiles::Util::weak_call;

int32_t Uptime() { return static_cast<int32_t>(CommonFiles::Util::GetUpTime()); }

std::shared_ptr<Net::Fd_IO> Wrap(int fd) { return std::make_shared<Net::Fd_IO>(nullptr, -1, -1, fd, false); }

void CloseBoth(int (&pair)[2]) {
  for (int& fd : pair) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// A timed event that only makes the loop turn.
class WakeUp : public Net::Events::Callback {
 public:
  bool Fn(int, void*) override { return true; }
};

// The open descriptors, or nothing when they cannot be listed.
std::vector<int> OpenDescriptors() noexcept {
  try {
    return CommonFiles::Ipc::open_descriptors();
  } catch (...) {
    return {};
  }
}

}  // namespace

// What an engine call leaves open is the engine's: `held` keeps those it
// held before and still holds, and those that appeared during the call.
template <class Call>
auto DetachedScanManagerImpl::WatchEngine(Call&& call) {
  struct Watch {
    std::vector<int>& held;
    std::vector<int> before = OpenDescriptors();
    ~Watch() {
      const std::vector<int> after = OpenDescriptors();
      std::vector<int> kept, opened;
      std::set_intersection(held.begin(), held.end(), after.begin(), after.end(), std::back_inserter(kept));
      std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(opened));
      held.clear();
      std::set_union(kept.begin(), kept.end(), opened.begin(), opened.end(), std::back_inserter(held));
    }
  } watch{m_engineDescriptors};
  return call();
}

// ---- public class ---------------------------------------------------------------

DetachedScanManager::DetachedScanManager(std::shared_ptr<IScannerFactory> factory, const char* socketPath,
                                         const char* scannerSocketDir, const char* scannerSocketPrefix,
                                         SupervisionTimes times)
    : m_impl(
          std::make_shared<DetachedScanManagerImpl>(std::move(factory), scannerSocketDir, scannerSocketPrefix, times)) {
  m_impl->Init(socketPath);
}

DetachedScanManager::~DetachedScanManager() = default;

void DetachedScanManager::Start() { m_impl->Start(); }

void DetachedScanManager::Stop() { m_impl->Stop(); }

void DetachedScanManager::RemoveSocketFiles() noexcept {
  try {
    m_impl->RemoveSocketFiles();
  } catch (...) {
    VX_TRACE(4, "Detached manager: can't remove socket files");
  }
}

// ---- reload sink --------------------------------------------------------------------

void ReloadBasesHandler::LoadBasesSucceeded() {
  m_succeeded = true;
  m_reason = LoadBasesFailedReason::UnknownError;
  VX_TRACE(2, "Detached manager: load bases succeeded");
}

void ReloadBasesHandler::LoadBasesFailed(LoadBasesFailedReason::Type reason) {
  m_succeeded = false;
  m_reason = reason;
  VX_TRACE(4, "Detached manager: load bases failed");
}

// ---- construction, start, loop ------------------------------------------------------

DetachedScanManagerImpl::DetachedScanManagerImpl(std::shared_ptr<IScannerFactory> factory, const char* scannerSocketDir,
                                                 const char* scannerSocketPrefix, SupervisionTimes times)
    : m_scannerFactory(std::move(factory)),
      m_scannerSocketDir(scannerSocketDir ? scannerSocketDir : "/tmp"),
      m_scannerSocketPrefix(scannerSocketPrefix ? scannerSocketPrefix : ""),
      m_times(times),
      m_uid(::geteuid()) {
  if (m_times.timerPeriod < 1) m_times.timerPeriod = 1;
  if (m_times.flushLimitSeconds < 1) m_times.flushLimitSeconds = 1;
  m_times.flushSeconds = std::clamp(m_times.flushSeconds, 1, m_times.flushLimitSeconds);
  m_netManager = std::make_shared<Net::Manager>();
  m_signalHandler = std::make_shared<UnixSignalHandler>(static_cast<IUnixSignalHandlerObserver&>(*this));
  m_scanManagers.reserve(kRegistryRoom);
}

DetachedScanManagerImpl::~DetachedScanManagerImpl() {
  // The engine goes while everything else of the server still exists.
  m_basesManager.reset();
  // No SIGTERM may find the relay gone and be lost.
  if (m_handlesTerm && m_signalHandler) (void)m_signalHandler->SetSignalHandler(SIGTERM, SIG_DFL);
  VX_TRACE_AT("Detached manager: destructed");
}

void DetachedScanManagerImpl::Init(const char* socketPath) {
  std::shared_ptr<DetachedScanManagerImpl> self = shared_from_this();
  if (!socketPath || !*socketPath) throw Error(Error::Reason::Undefined, kSubsystem, kSource, __LINE__);

  if (auto events = m_netManager->GetEvents().lock()) {
    m_timerId = events->AddEvent(std::make_shared<TimerCallback>(weak_call(&DetachedScanManagerImpl::OnTimer, self)),
                                 m_times.timerPeriod, nullptr);
  }
  m_signals = std::make_shared<AVSignals>(weak_call(&DetachedScanManagerImpl::OnSignals, self),
                                          std::weak_ptr<Net::IPoller>(m_netManager));
  m_signals->Initialize();
  // From before the socket is bound, a SIGTERM stops the server the orderly
  // way, which removes its socket files; the first loop pass acts on one
  // that comes during the start.  One that the server's creator made it
  // ignore stays ignored.
  struct sigaction term {};
  if (::sigaction(SIGTERM, nullptr, &term) == 0 && term.sa_handler != SIG_IGN) {
    m_handlesTerm = m_signalHandler->SetSignalHandler(SIGTERM, &UnixSignalHandler::OnSignal);
  }

  // A socket left by a server that is gone goes; a server that still
  // listens there keeps its socket, and any other file of that name stays:
  // then this server cannot listen and does not start.
  int probeError = 0;
  char const* refusal = nullptr;
  switch (Network::ClearStaleSocket(socketPath, &probeError)) {
    case Network::SocketPathState::Free:
      break;
    case Network::SocketPathState::InUse:
      refusal = "a running server listens on ";
      probeError = EADDRINUSE;
      break;
    case Network::SocketPathState::Unknown:
      refusal = "cannot tell whether a server listens on ";
      break;
    case Network::SocketPathState::NotSocket:
      VX_TRACE(4, "Detached manager: socket path is taken by a file that is no socket: " << socketPath);
      throw Error(Error::Reason::Undefined, kSubsystem, kSource, __LINE__);
  }
  if (refusal) {
    VX_TRACE(4, "Detached manager: " << refusal << socketPath);
    throw CommonFiles::SystemException(std::string("Detached manager: ") + refusal + socketPath, probeError,
                                       "void DetachedScanManagerImpl::Init(const char*)", kSource, __LINE__,
                                       CommonFiles::capture_backtrace());
  }

  std::weak_ptr<DetachedScanManagerImpl> weak = self;
  m_acceptor = std::make_shared<Network::DoubleAcceptor>(
      socketPath, std::weak_ptr<Net::IPoller>(m_netManager), weak_call(&DetachedScanManagerImpl::IsParent, self),
      weak_call(&DetachedScanManagerImpl::ClientConnected, self),
      weak_call(&DetachedScanManagerImpl::ClientConnectionError, self), [weak](uid_t uid) {
        std::shared_ptr<DetachedScanManagerImpl> server = weak.lock();
        return server && server->AcceptsPeer(uid);
      });
  m_acceptorFailed = false;
  m_listening = true;
  RunStartStepHook(StartStep::kBeforeListen);
  m_acceptor->Start();
  m_listening = false;
  if (m_acceptorFailed) {
    m_acceptor.reset();
    throw Error(Error::Reason::Undefined, kSubsystem, kSource, __LINE__);
  }
  // The socket file is this server's to remove on its way out, while the
  // path still names it.
  struct stat st {};
  if (::lstat(socketPath, &st) == 0 && S_ISSOCK(st.st_mode)) {
    m_socketPath = socketPath;
    m_socketBound = true;
    m_socketDev = st.st_dev;
    m_socketIno = st.st_ino;
  }
  RunStartStepHook(StartStep::kListening);
  VX_TRACE_AT("Detached manager: was inited");
}

void DetachedScanManagerImpl::Start() {
  if (m_state != kStopped || !m_netManager || m_everStarted || !m_acceptor) {
    throw Error(Error::Reason::Undefined, kSubsystem, kSource, __LINE__);
  }
  m_reloadHandler = std::make_shared<ReloadBasesHandler>();
  m_basesManager = WatchEngine([this] { return m_scannerFactory->CreateBasesManager(); });
  if (!m_basesManager) throw Error(Error::Reason::Undefined, kSubsystem, kSource, __LINE__);
  if (!m_signalHandler->SetSignalHandler(SIGCHLD, &UnixSignalHandler::OnSignal)) {
    throw Error(Error::Reason::Undefined, kSubsystem, kSource, __LINE__);
  }
  if (!m_signalHandler->SetSignalHandler(SIGPIPE, SIG_IGN)) {
    throw Error(Error::Reason::Undefined, kSubsystem, kSource, __LINE__);
  }
  (void)m_signalHandler->SetSignalHandler(SIGINT, SIG_IGN);
  m_everStarted = true;
  m_state = kRunning;
  VX_TRACE(2, "Detached manager: started");
  // Children that ended before SIGCHLD was routed here are collected now.
  OnChildFinished();
  StartNetManager();
}

void DetachedScanManagerImpl::StartNetManager() {
  try {
    for (;;) {
      if (m_isChild) {
        StartDetachedScanner();
        return;
      }
      if (m_state == kStopping) {
        if (FlushDone()) {
          Shutdown();
          return;
        }
      } else if (m_state != kRunning) {
        return;
      }
      m_netManager->Start(true);
      VX_TRACE_AT("Detached manager: loop pass");
      if (m_state == kRunning) CreatePendingScanners();
    }
  } catch (NetManagerStoppingException&) {
    VX_TRACE_AT("Detached manager: StartNetManager NetManagerStoppingException");
    if (m_isChild) StartDetachedScanner();
  }
}

void DetachedScanManagerImpl::CreatePendingScanners() {
  for (std::size_t i = 0; i < m_scanManagers.size(); ++i) {
    std::shared_ptr<ScanManager> manager = m_scanManagers[i];
    if (manager && manager->HasPendingScanners()) manager->CreatePendingScanners();
  }
}

bool DetachedScanManagerImpl::FlushDone() {
  if (*m_pendingStops == 0 && m_leftScanners.empty()) return true;
  const int32_t now = Uptime();
  const std::size_t waiting = FlushWaiting();
  if (waiting < m_flushWaiting) m_flushDeadline = std::min(now + m_times.flushSeconds, m_flushLimit);
  m_flushWaiting = waiting;
  return now > m_flushDeadline;
}

std::size_t DetachedScanManagerImpl::FlushWaiting() const {
  std::size_t waiting = m_leftScanners.size();
  for (auto const& scanner : m_stoppingScanners) {
    if (scanner && scanner->eventSender && scanner->eventSender->client)
      waiting += scanner->eventSender->client->waiting();
  }
  return waiting;
}

void DetachedScanManagerImpl::OnTimer() {
  VX_TRACE_AT("Detached manager: timer");
  for (std::size_t i = 0; i < m_scanManagers.size(); ++i) {
    std::shared_ptr<ScanManager> manager = m_scanManagers[i];
    if (manager) manager->HandlePingIntervals();
  }
  KillSilentLeftScanners();
}

void DetachedScanManagerImpl::OnSignal(int signal) {
  if (signal == SIGTERM) m_stopRequested.store(true);
  if ((signal == SIGCHLD || signal == SIGTERM) && m_signals) m_signals->SendSignal();
}

void DetachedScanManagerImpl::OnSignals() {
  OnChildFinished();
  if (m_stopRequested.exchange(false)) {
    VX_TRACE(2, "Detached manager: SIGTERM received, stopping");
    Stop();
  }
}

void DetachedScanManagerImpl::IsParent(bool* parent) {
  if (parent) *parent = !m_isChild;
}

void DetachedScanManagerImpl::GetPoller(DetachedScanManagerImpl const& server, std::weak_ptr<Net::IPoller>& poller) {
  poller = server.m_netManager;
}

// ---- clients and the registry ------------------------------------------------------------

void DetachedScanManagerImpl::ClientConnected(std::shared_ptr<Net::Fd_IO> first, std::shared_ptr<Net::Fd_IO> second) {
  VX_TRACE_AT("Detached manager: client connected");
  if (m_state != kRunning || !m_basesManager) {
    ClientConnectionError();
    return;
  }
  int id;
  if (!m_freeIds.empty()) {
    id = m_freeIds.front();
    m_freeIds.pop_front();
  } else {
    id = static_cast<int>(m_scanManagers.size());
    m_scanManagers.push_back(nullptr);
  }
  std::shared_ptr<ScanManager> manager;
  try {
    BasesInfo info = WatchEngine([this] { return m_basesManager->GetBasesInfo(); });
    manager = std::make_shared<ScanManager>(id, *this, std::weak_ptr<Net::IPoller>(m_netManager), info,
                                            m_scannerSocketDir, m_scannerSocketPrefix, m_times.pingDeadline);
    std::shared_ptr<DetachedScanManagerImpl> self = shared_from_this();
    ScanManager::IsParentQuery query = weak_call(&DetachedScanManagerImpl::IsParent, self);
    manager->Start(first, second, query);
    m_scanManagers.at(static_cast<std::size_t>(id)) = manager;
    VX_TRACE(2, "Detached manager: new client connected, id=" << id);
  } catch (std::exception const& e) {
    VX_TRACE(4, "Detached manager: can't start scan manager: " << e.what());
  } catch (...) {
    VX_TRACE(4, "Detached manager: can't start scan manager");
  }
}

bool DetachedScanManagerImpl::AcceptsPeer(uid_t uid) {
  // Only the server's own user, or root, may use it.
  if (uid == m_uid || uid == 0) return true;
  VX_TRACE(4, "Detached manager: client refused, uid " << uid);
  return false;
}

void DetachedScanManagerImpl::ClientConnectionError() {
  if (m_listening) m_acceptorFailed = true;
  VX_TRACE(4, "Detached manager: client connection error");
}

void DetachedScanManagerImpl::OnError(int id) {
  if (id == -1) return;
  try {
    std::shared_ptr<ScanManager>& slot = m_scanManagers.at(static_cast<std::size_t>(id));
    if (!slot || slot->Active()) return;
    slot.reset();
    m_freeIds.push_back(id);
  } catch (std::out_of_range const&) {
    VX_TRACE(4, "Detached manager: undefined scan manager, id=" << id);
  }
}

unsigned int DetachedScanManagerImpl::ForeachScanManager(std::function<void(ScanManager&)> const& handle) {
  unsigned int active = 0;
  for (std::size_t i = 0; i < m_scanManagers.size(); ++i) {
    if (!m_scanManagers[i]) continue;
    {
      std::shared_ptr<ScanManager> manager = m_scanManagers[i];
      handle(*manager);
    }
    std::shared_ptr<ScanManager>& slot = m_scanManagers[i];
    if (!slot) continue;
    if (slot->Active()) {
      ++active;
    } else {
      slot.reset();
      m_freeIds.push_back(static_cast<int>(i));
    }
  }
  return active;
}

unsigned int DetachedScanManagerImpl::StopScanManagers() {
  std::shared_ptr<std::size_t> pending = m_pendingStops;
  std::vector<std::shared_ptr<ScanManager::ScannerDes>>* channels = &m_stoppingScanners;
  return ForeachScanManager([pending, channels](ScanManager& m) { m.Stop(pending, channels); });
}

bool DetachedScanManagerImpl::HasActiveScanManager() {
  const unsigned int count = ForeachScanManager([](ScanManager&) {});
  VX_TRACE_AT("Detached manager: active scan managers count: " << count);
  return count != 0;
}

unsigned int DetachedScanManagerImpl::RemoveScanner(int pid) {
  if (m_leftScanners.erase(pid) != 0) VX_TRACE_AT("Detached manager: left scanner removed, pid " << pid);
  return ForeachScanManager([pid](ScanManager& m) { m.RemoveScanner(pid); });
}

// ---- bases --------------------------------------------------------------------------------------

bool DetachedScanManagerImpl::OnReloadBases(int id, const char* path, LoadBasesFailedReason::Type& reason,
                                            BasesInfo& info) {
  if (!path || !m_basesManager || !m_reloadHandler) return false;
  // The engine may raise anything: the requesting client is answered that the
  // load failed, and every client goes on being served with the bases that
  // stay loaded.
  RunStartStepHook(StartStep::kLoadingBases);
  try {
    m_reloadHandler->Reset();
    WatchEngine([&] { m_basesManager->LoadBases(path, *m_reloadHandler); });
    if (!m_reloadHandler->BasesLoadResult(reason)) return false;
    info = WatchEngine([this] { return m_basesManager->GetBasesInfo(); });
  } catch (std::exception const& e) {
    VX_TRACE(4, "Detached manager: bases load raised an exception: " << e.what());
    reason = LoadBasesFailedReason::UnknownError;
    return false;
  } catch (...) {
    VX_TRACE(4, "Detached manager: bases load raised an exception");
    reason = LoadBasesFailedReason::UnknownError;
    return false;
  }
  std::shared_ptr<ScanManager> requester;
  if (id >= 0 && static_cast<std::size_t>(id) < m_scanManagers.size()) requester = m_scanManagers[id];
  for (std::size_t i = 0; i < m_scanManagers.size(); ++i) {
    std::shared_ptr<ScanManager> manager = m_scanManagers[i];
    if (!manager || manager == requester) continue;
    try {
      manager->UpdateBasesInfo(info);
    } catch (std::exception const& e) {
      VX_TRACE(4, "Detached manager: can't update bases info of scan manager " << i << ": " << e.what());
    } catch (...) {
      VX_TRACE(4, "Detached manager: can't update bases info of scan manager " << i);
    }
  }
  VX_TRACE_AT("Detached manager: bases was reloaded succsseded");
  return true;
}

// ---- stop ------------------------------------------------------------------------------------------

void DetachedScanManagerImpl::Stop() {
  if (m_state != kRunning) return;
  m_state = kStopping;
  StopScanManagers();
  HasActiveScanManager();
  // A stopping server takes no new client: its socket goes now, not after
  // the flush, so a client that comes meanwhile finds no server there.
  CloseListeningSocket();
  if (*m_pendingStops == 0 && m_leftScanners.empty()) {
    Shutdown();
    return;
  }
  // The stop events are queued, not written: the loop driver turns the loop
  // on until they have gone out and been answered and the scanners have
  // ended and been reaped (or the time is over), and shuts it down only
  // then.  A steady wake-up keeps it turning meanwhile, and every pass sees
  // whether answers came or scanners ended (FlushDone).
  const int32_t now = Uptime();
  m_flushDeadline = now + m_times.flushSeconds;
  m_flushLimit = now + m_times.flushLimitSeconds;
  m_flushWaiting = FlushWaiting();
  if (auto events = m_netManager ? m_netManager->GetEvents().lock() : nullptr) {
    m_flushTimerId = events->AddEvent(std::make_shared<WakeUp>(), 1, nullptr);
  }
}

void DetachedScanManagerImpl::Shutdown() {
  if (m_state == kStopped) return;
  VX_TRACE_AT("Detached manager: try shutdown");
  if (m_netManager) {
    if (auto events = m_netManager->GetEvents().lock()) {
      if (m_timerId >= 0) events->RemoveEvent(m_timerId);
      if (m_flushTimerId >= 0) events->RemoveEvent(m_flushTimerId);
    }
  }
  m_timerId = -1;
  m_flushTimerId = -1;
  for (std::size_t i = 0; i < m_scanManagers.size(); ++i) {
    std::shared_ptr<ScanManager> manager = m_scanManagers[i];
    if (manager) manager->Shutdown();
  }
  m_scanManagers.clear();
  KillLeftScanners();
  if (m_signalHandler) {
    m_signalHandler->SetSignalHandler(SIGCHLD, SIG_DFL);
    if (m_handlesTerm) m_signalHandler->SetSignalHandler(SIGTERM, SIG_DFL);
  }
  m_handlesTerm = false;
  RemoveSocketFiles();
  if (m_netManager) m_netManager->Shutdown();
  m_stoppingScanners.clear();
  m_state = kStopped;
  VX_TRACE(2, "Detached manager: shutdown");
}

void DetachedScanManagerImpl::RemoveSocketFiles() {
  if (m_isChild) return;
  // Each goes while IsParent still answers through this object.
  std::shared_ptr<DetachedScanManagerImpl> self = shared_from_this();
  m_scanManagers.clear();
  m_freeIds.clear();
  CloseListeningSocket();
}

void DetachedScanManagerImpl::CloseListeningSocket() {
  if (m_isChild) return;
  m_acceptor.reset();
  if (m_socketBound) {
    CommonFiles::Util::remove_socket_file(m_socketPath.c_str(), m_socketDev, m_socketIno);
    m_socketBound = false;
  }
}

// ---- scanners let go by their scan managers ------------------------------------------------------------

void DetachedScanManagerImpl::OnScannerLeft(int pid, int32_t pingDeadline) {
  if (pid <= 0) return;
  try {
    m_leftScanners[pid] = pingDeadline;
    VX_TRACE_AT("Detached manager: scanner " << pid << " left by its scan manager");
  } catch (...) {
    // Without room to note it the scanner cannot be supervised: it goes now.
    VX_TRACE(4, "Detached manager: can't keep left scanner " << pid << ", killed");
    ::kill(pid, SIGKILL);
  }
}

void DetachedScanManagerImpl::KillSilentLeftScanners() {
  const int32_t now = Uptime();
  for (auto const& [pid, deadline] : m_leftScanners) {
    if (now > deadline) {
      VX_TRACE(4, "Detached manager: left scanner ping timeout " << pid);
      ::kill(pid, SIGKILL);
    }
  }
}

void DetachedScanManagerImpl::KillLeftScanners() {
  // Those that have ended go first: what is left still runs.
  if (!m_leftScanners.empty()) OnChildFinished();
  if (m_leftScanners.empty()) return;
  // Every pid here is a child not reaped yet (the reaping drops it), so no
  // other process can have taken its number.
  for (auto const& entry : m_leftScanners) {
    VX_TRACE(3, "Detached manager: left scanner " << entry.first << " still runs, killed");
    ::kill(entry.first, SIGKILL);
  }
  // A killed process ends at once but for a system call that the kernel
  // does not interrupt; the wait for them is bounded all the same.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kReapSeconds);
  std::vector<int> pids;
  for (auto const& entry : m_leftScanners) pids.push_back(entry.first);
  for (int pid : pids) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    (void)CommonFiles::Ipc::wait_for_exit(pid, static_cast<int>(std::max<int64_t>(left.count(), 0)));
  }
  OnChildFinished();
  for (auto const& entry : m_leftScanners) VX_TRACE(4, "Detached manager: killed scanner " << entry.first << " not reaped");
  m_leftScanners.clear();
}

// ---- reaping -----------------------------------------------------------------------------------------

void DetachedScanManagerImpl::OnChildFinished() {
  VX_TRACE_AT("Detached manager: on child finished");
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid == 0) break;
    if (pid < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != ECHILD) VX_TRACE(4, "Detached manager: waitpid error = " << errno);
      break;
    }
    if (WIFEXITED(status)) {
      VX_TRACE(2, "Detached manager: child " << pid << " exited normally, return code " << WEXITSTATUS(status));
    } else {
      VX_TRACE(3, "Detached manager: child " << pid << " abnormal exited");
      if (WIFSIGNALED(status)) VX_TRACE(3, "Detached manager: unhandled signal number " << WTERMSIG(status));
    }
    // One failing unregistration must not leave the other children unreaped.
    try {
      RemoveScanner(pid);
    } catch (std::exception const& e) {
      VX_TRACE(4, "Detached manager: can't unregister child " << pid << ": " << e.what());
    } catch (...) {
      VX_TRACE(4, "Detached manager: can't unregister child " << pid);
    }
  }
}

// ---- scanner fork ----------------------------------------------------------------------------------------

void DetachedScanManagerImpl::OnCreateScanner(int& pid, std::shared_ptr<Net::Fd_IO> in1,
                                              std::shared_ptr<Net::Fd_IO> in2, std::shared_ptr<Net::Fd_IO>& out1,
                                              std::shared_ptr<Net::Fd_IO>& out2) {
  int events[2] = {-1, -1};
  int commands[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, events) != 0) {
    throw Error(Error::Reason::Undefined, kSubsystem, kSource, __LINE__);
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, commands) != 0) {
    CloseBoth(events);
    throw Error(Error::Reason::Undefined, kSubsystem, kSource, __LINE__);
  }
  // Buffered output must not be written twice, once by each process.
  std::fflush(nullptr);
  try {
    CommonFiles::Ipc::unix_fork();
  } catch (int child) {
    pid = child;
    ::close(events[1]);
    ::close(commands[0]);
    if (in1) in1->Close();
    if (in2) in2->Close();
    out1 = Wrap(events[0]);
    out2 = Wrap(commands[1]);
    VX_TRACE(2, "Detached manager: detached scanner process was created, pid=" << child);
    return;
  } catch (CommonFiles::Ipc::Exception const& e) {
    VX_TRACE(4, "Detached manager: can't create detached scanner process, CommonFiles IPC exception: " << e.what());
    CloseBoth(events);
    CloseBoth(commands);
    pid = -1;
    return;
  }
  // The child.  Nothing of the server's state may serve it any more, and any
  // failure here ends it at once: it must not go back into the server's loop.
  try {
    m_isChild = true;
    pid = 0;
    // The scanner keeps its four channels, the standard streams and what the
    // engine opened.  Every other descriptor is the server's (its loop and
    // relay pipes, its sockets, its control channel, other clients'
    // connections) and goes before anything of the server is released here,
    // so that nothing released can write into one of them.
    std::vector<int> keep = m_engineDescriptors;
    keep.insert(keep.end(), {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, in1 ? in1->get_fd() : -1,
                             in2 ? in2->get_fd() : -1, events[1], commands[0]});
    CommonFiles::Ipc::keep_only_descriptors(std::move(keep));
    ResetParentInfo();
    m_scannerToClient = std::move(in1);
    m_clientToScanner = std::move(in2);
    m_managerToScanner = Wrap(events[1]);
    m_scannerToManager = Wrap(commands[0]);
  } catch (...) {
    VX_TRACE(4, "Detached manager: detached scanner process, undefined error");
    ::_exit(1);
  }
}

void DetachedScanManagerImpl::ResetParentInfo() {
  if (!m_isChild) return;
  m_state = kStopped;
  m_signals.reset();
  if (m_signalHandler) {
    (void)m_signalHandler->SetSignalHandler(SIGCHLD, SIG_DFL);
    if (m_handlesTerm) (void)m_signalHandler->SetSignalHandler(SIGTERM, SIG_DFL);
    m_signalHandler.reset();
  }
  m_handlesTerm = false;
  // The descriptors of the server's objects are closed already: releasing
  // them closes nothing more, every socket file stays, since IsParent now
  // answers false, and nothing is written to any peer.
  m_scanManagers.clear();
  m_freeIds.clear();
  m_leftScanners.clear();  // the server's children, not this scanner's
  m_acceptor.reset();
}

void DetachedScanManagerImpl::ResetParentNetManager() {
  if (!m_isChild) return;
  // The server's loop came along with the fork, with every registration and
  // whatever was under way in it (another client's handshake, a queued
  // event).  Its descriptors were closed right after the fork; it is dropped
  // as it is, without a shutdown: a shutdown would wake it through its
  // wake-up pipe, which is the server's.
  m_netManager.reset();
}

void DetachedScanManagerImpl::StartDetachedScanner() {
  try {
    ResetParentNetManager();
    std::shared_ptr<IScanner> scanner = m_scannerFactory->CreateScanner(m_basesManager);
    auto detached = std::make_shared<DetachedScanner>(scanner);
    detached->Start(m_scannerToClient, m_clientToScanner, m_managerToScanner, m_scannerToManager);
  } catch (CommonFiles::Exception const& e) {
    VX_TRACE(4, "Detached manager: detached scanner process start, CommonFiles exception: " << e.what());
  } catch (Net::Error const& e) {
    VX_TRACE(4, "Detached manager: detached scanner process start, Net error: " << e.what()
                                                                                << ", error number: " << e.code());
  } catch (QXUF::protocol::Error const& e) {
    VX_TRACE(4, "Detached manager: detached scanner process start, Protocol error: " << e.text << ", error code: "
                                                                                     << static_cast<int>(e.type));
  } catch (std::exception const& e) {
    VX_TRACE(4, "Detached manager: detached scanner process start, error " << e.what());
  } catch (...) {
    VX_TRACE(4, "Detached manager: detached scanner process start, undefined error.");
  }
}

}  // namespace Server
}  // namespace AvEngine
