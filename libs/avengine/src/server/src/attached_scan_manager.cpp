#include "avengine/server/attached_scan_manager.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "avengine/errors.h"
#include "avengine/server/start_steps.h"
#include "common_files/exception.h"
#include "common_files/ipc/process.h"
#include "common_files/util/weak_call.h"
#include "libnet/error.h"
#include "libnet/transport.h"
#include "qxuf/error.h"

#define VX_TRACE_FILE "attached_scan_manager"
#include "shortened_bound.h"
#include "trace.h"

namespace AvEngine {
namespace Server {

namespace {

constexpr uint64_t kStopManagerCommand = 1;
constexpr uint64_t kManagerReadyCommand = 2;

void TraceExit(pid_t pid, int status) {
  if (WIFEXITED(status)) {
    VX_TRACE(2, "Attached scan manager: child " << pid << " exited normally, return code " << WEXITSTATUS(status));
  } else {
    VX_TRACE(3, "Attached scan manager: child " << pid << " abnormal exited");
    if (WIFSIGNALED(status)) VX_TRACE(3, "Attached scan manager: unhandled signal number " << WTERMSIG(status));
  }
}

// The client's end of the control channel: its replies are awaited for
// `readTimeout` seconds, which the client changes between its commands.
struct ControlFd : Net::Fd_IO {
  ControlFd(int timeout, int fd) : Net::Fd_IO(nullptr, timeout, -1, fd, false), readTimeout(timeout) {}
  int32_t get_read_timeout() override { return readTimeout; }
  int32_t readTimeout;
};

// Whether `pid` is a child of ours that has not been reaped, ended or not.
// One that someone else has reaped (the caller's own clean-up, say) may have
// left its pid to another process by now.
bool UnreapedChild(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Reaps `pid`, blocking; true when it was reaped (or is no child of ours).
bool ReapBlocking(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) {
      TraceExit(r, status);
      return true;
    }
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0 && errno == ECHILD) return true;
    VX_TRACE(4, "Attached scan manager: waitpid error = " << errno);
    return false;
  }
}

}  // namespace

// ---- control channel, server side ------------------------------------------------

void IPCAttachedScanManagerHandlers::IPCCommandStopManager(std::function<void()> const& reply) {
  VX_TRACE_AT("Attached scan manager handlers: receive stop command");
  RunStartStepHook(StartStep::kStopAsked);
  reply();
  if (m_onStop) m_onStop();
  VX_TRACE_AT("Attached scan manager: stop command was handled");
}

void IPCAttachedScanManagerHandlers::IPCCommandManagerReady(std::function<void()> const& reply) {
  VX_TRACE_AT("Attached scan manager handlers: receive ready command");
  reply();
  VX_TRACE_AT("Attached scan manager: ready command was handled");
}

void IPCAttachedScanManagerHandlers::OnError(QXUF::protocol::Error const& error) {
  if (error.type == QXUF::protocol::Error::NoError) return;
  VX_TRACE(4, "Attached scan manager handlers: receive command error: " << error.text);
  if (m_onStop) m_onStop();
}

// ---- public class -------------------------------------------------------------------

AttachedScanManager::AttachedScanManager(std::shared_ptr<IScannerFactory> factory, const char* socketPath,
                                         const char* scannerSocketDir, const char* scannerSocketPrefix,
                                         SupervisionTimes times)
    : m_impl(std::make_shared<AttachedScanManagerImpl>(std::move(factory), socketPath, scannerSocketDir,
                                                       scannerSocketPrefix, times)) {}

AttachedScanManager::~AttachedScanManager() {
  try {
    m_impl->Stop();
  } catch (...) {
    // A destructor reports nothing: Stop has waited for or killed the server.
  }
}

void AttachedScanManager::Start() { m_impl->Start(); }

void AttachedScanManager::Stop() { m_impl->Stop(); }

// ---- implementation ----------------------------------------------------------------------

AttachedScanManagerImpl::AttachedScanManagerImpl(std::shared_ptr<IScannerFactory> factory, const char* socketPath,
                                                 const char* scannerSocketDir, const char* scannerSocketPrefix,
                                                 SupervisionTimes times)
    : m_scannerFactory(std::move(factory)),
      m_socketPath(socketPath ? socketPath : ""),
      m_scannerSocketDir(scannerSocketDir ? scannerSocketDir : ""),
      m_scannerSocketPrefix(scannerSocketPrefix ? scannerSocketPrefix : ""),
      m_times(times) {}

namespace {
ShortenedBound g_stopWait(1, AttachedScanManagerImpl::kStopWaitSeconds);
}  // namespace

int AttachedScanManagerImpl::StopWaitSeconds() { return g_stopWait.Get(); }

void AttachedScanManagerImpl::ShortenStopWait(int seconds) { g_stopWait.Shorten(seconds); }

AttachedScanManagerImpl::~AttachedScanManagerImpl() { VX_TRACE_AT("Attached scan manager: destructed"); }

void AttachedScanManagerImpl::SetStartWait(int seconds) {
  m_startWaitSeconds = seconds >= 1 && seconds <= m_stopWaitSeconds ? seconds : m_stopWaitSeconds;
}

void AttachedScanManagerImpl::SetStopWait(int seconds) {
  m_stopAnswerSeconds = seconds >= 1 && seconds <= m_stopWaitSeconds ? seconds : m_stopWaitSeconds;
}

void AttachedScanManagerImpl::Start() {
  VX_TRACE(2, "Attached scan manager: begin start");
  if (m_started) throw Error(Error::Reason::Undefined, kSubsystem, kSource, __LINE__);
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    throw Error(Error::Reason::Undefined, kSubsystem, kSource, __LINE__);
  }
  // Buffered output must not be written twice, once by each process.
  std::fflush(nullptr);
  try {
    CommonFiles::Ipc::unix_fork();
  } catch (int child) {
    ::close(pair[1]);
    m_pid = child;
    RunStartStepHook(StartStep::kForked);
    try {
      // Every reply on the control channel (ready, stop) is awaited for at
      // most m_stopWaitSeconds: a server that hangs cannot hang its client's
      // stop, which then kills the server (WaitForServer).  Each reply is
      // awaited for the caller's bound, when that is shorter.
      auto fd = std::make_shared<ControlFd>(m_startWaitSeconds, pair[0]);
      m_controlClient =
          std::make_shared<IPC_AttachedScanManager<QXUF::protocol::SyncClient>>(Net::CreateSyncServerTransport(fd));
      m_controlClient->client->SendIPCCommand(kManagerReadyCommand, detail::NewContainer());
      fd->readTimeout = m_stopAnswerSeconds;
    } catch (QXUF::protocol::Error const& e) {
      VX_TRACE(4, "Attached scan manager: can't send ready command to scan manager process, protocol error code - "
                      << static_cast<int>(e.type) << ", descr - " << e.text);
      VX_TRACE(2, "Attached scan manager: detached scan manager was created, pid=" << m_pid);
      AbandonServer();
      return;
    } catch (...) {
      AbandonServer();
      throw;
    }
    m_started = true;
    VX_TRACE(2, "Attached scan manager: detached scan manager was created, pid=" << m_pid);
    VX_TRACE(2, "Attached scan manager: started");
    return;
  } catch (CommonFiles::Exception const& e) {
    // Only the fork itself fails here: no process exists.
    VX_TRACE(4,
             "Attached scan manager: can't start attached scan manager process, CommonFiles exception: " << e.what());
    ::close(pair[0]);
    ::close(pair[1]);
    return;
  }
  m_isChild = true;
  // The server owns its end of the control pair and the standard streams;
  // every other descriptor is the client's (its listening sockets, its
  // connections, its pipes, the other end of the pair), and a copy kept here
  // would keep the client's peers waiting and its addresses taken.
  try {
    CommonFiles::Ipc::keep_only_descriptors({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, pair[1]});
  } catch (CommonFiles::Exception const& e) {
    VX_TRACE(4,
             "Attached scan manager: can't start attached scan manager process, CommonFiles exception: " << e.what());
    ::_exit(1);
  }
  RunServer(pair[1]);
}

void AttachedScanManagerImpl::RunServer(int childEnd) {
  try {
    m_detachedManager = std::make_shared<DetachedScanManager>(
        m_scannerFactory, m_socketPath.c_str(), m_scannerSocketDir.c_str(), m_scannerSocketPrefix.c_str(), m_times);
    std::weak_ptr<Net::IPoller> poller;
    DetachedScanManagerImpl::GetPoller(*m_detachedManager->Impl(), poller);
    auto fd = std::make_shared<Net::Fd_IO>(nullptr, -1, -1, childEnd, false);
    childEnd = -1;
    std::shared_ptr<AttachedScanManagerImpl> self = shared_from_this();
    auto handlers = std::make_shared<IPCAttachedScanManagerHandlers>(
        CommonFiles::Util::weak_call(&AttachedScanManagerImpl::OnStop, self));
    self.reset();
    m_controlServer = IPC_AttachedScanManager<QXUF::protocol::AsyncServer>::Start(
        Net::CreateAsyncServerTransport(fd, poller), handlers);
    m_started = true;
    m_detachedManager->Start();
    // What the server made is released here; then the process ends without
    // running the exit handlers and static destructors of the client process
    // that it is a copy of: those belong to the client.  A scanner ends as it
    // is: what it copied of the server holds descriptor numbers that it
    // closed right after its fork.
    if (!m_detachedManager->Impl()->IsChild()) {
      m_controlServer.reset();
      m_detachedManager.reset();
      RunStartStepHook(StartStep::kStopped);
    }
  } catch (Net::Error const& e) {
    VX_TRACE(4, "Attached scan manager: can't start attached scan manager process, Net error: "
                    << e.what() << ", error number: " << e.code());
    ExitAfterFailure();
  } catch (CommonFiles::Exception const& e) {
    VX_TRACE(4,
             "Attached scan manager: can't start attached scan manager process, CommonFiles exception: " << e.what());
    ExitAfterFailure();
  } catch (QXUF::protocol::Error const& e) {
    VX_TRACE(4, "Attached scan manager: can't start attached scan manager process, Protocol error: "
                    << e.text << ", error code: " << static_cast<int>(e.type));
    ExitAfterFailure();
  } catch (std::exception const& e) {
    VX_TRACE(4, "Attached scan manager: can't start attached scan manager process, std exception: " << e.what());
    ExitAfterFailure();
  } catch (...) {
    VX_TRACE(4, "Attached scan manager: can't start attached scan manager process");
    ExitAfterFailure();
  }
  std::fflush(nullptr);
  ::_exit(0);
}

void AttachedScanManagerImpl::ExitAfterFailure() {
  // A server that got as far as its socket takes its files with it; nothing
  // else of it runs any more (no destructor, no exit handler).
  if (m_detachedManager) m_detachedManager->RemoveSocketFiles();
  std::fflush(nullptr);
  ::_exit(1);
}

void AttachedScanManagerImpl::AbandonServer() {
  // Closing our end makes a server that still runs stop itself; the kill
  // covers one that cannot.  Either way nothing is left unreaped.
  m_controlClient.reset();
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    ReapBlocking(m_pid);
  }
}

void AttachedScanManagerImpl::OnStop() { Stop(); }

void AttachedScanManagerImpl::Stop() {
  VX_TRACE_AT("Attached scan manager: begin stop");
  if (!m_started) return;
  m_started = false;
  if (m_isChild) {
    if (m_detachedManager) {
      VX_TRACE_AT("Attached scan manager: begin stop for child process");
      m_detachedManager->Stop();
      if (m_controlServer) {
        if (auto server = m_controlServer->server.lock()) server->Shutdown();
      }
    }
  } else if (m_controlClient) {
    // The server answers the stop with its reply, written while it finishes
    // its scanners' work, or by ending, which closes its end of the channel.
    // One that does neither within the bound of the reply will not end by
    // itself: it is killed at once rather than waited for again.  One that
    // answers is given the same bound to end.
    auto const asked = std::chrono::steady_clock::now();
    bool answered = true;
    try {
      VX_TRACE_AT("Attached scan manager: begin send stop command");
      m_controlClient->client->SendIPCCommand(kStopManagerCommand, detail::NewContainer());
    } catch (...) {
      VX_TRACE(4, "Attached scan manager: can't stop detached scan manager");
      answered = std::chrono::steady_clock::now() - asked < std::chrono::seconds(m_stopAnswerSeconds);
    }
    if (WaitForServer(answered ? m_stopAnswerSeconds : 0)) m_killedAfter = m_stopAnswerSeconds;
  }
  VX_TRACE(2, "Attached scan manager: stopped");
}

bool AttachedScanManagerImpl::WaitForServer(int seconds) {
  if (m_pid <= 0) return false;
  // Only our own server is waited for, never another child of the caller;
  // and not forever: a server that does not end in time is killed.  The
  // wait wakes when the server ends, not on a timer.  A server that someone
  // else has reaped is neither waited for nor signalled.
  if (seconds > 0 && UnreapedChild(m_pid)) (void)CommonFiles::Ipc::wait_for_exit(m_pid, seconds * 1000);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      TraceExit(r, status);
      return false;
    }
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r == 0) {
      // Not ended: never left running, nor waited for unbounded.
      VX_TRACE(4, "Attached scan manager: server " << m_pid << " did not end, killed");
      ::kill(m_pid, SIGKILL);
      ReapBlocking(m_pid);
      return true;
    }
    if (errno != ECHILD) {
      VX_TRACE(4, "Attached scan manager: waitpid error = " << errno);
      ::kill(m_pid, SIGKILL);
      return true;
    }
    return false;
  }
}

}  // namespace Server
}  // namespace AvEngine
