/*
 * Serves one client: it opens a socket for that client's scanners, announces the address over an
 * event channel and keeps a registry of scanner processes by pid. Accepted connection pairs wait
 * in a queue until CreatePendingScanners passes them to the observer, whose pid and two channels
 * become a registry entry. Pings push an entry's deadline forward, HandlePingIntervals kills
 * processes that are past it, and RemoveScanner drops the record. Start must run on an object
 * already owned by a shared_ptr; it sets m_started last, and Stop clears it after telling the
 * scanners to stop and tearing down the session. A failure on either client channel leads to Stop
 * and then to the observer's OnError.
 */
#include "avengine/server/scan_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <exception>

#include "avengine/errors.h"
#include "avengine/network/double_acceptor.h"
#include "avengine/server/detached_scanner.h"
#include "common_files/exception.h"
#include "common_files/util/file.h"
#include "common_files/util/uptime.h"
#include "common_files/util/weak_call.h"
#include "libnet/error.h"
#include "libnet/transport.h"

#define VX_TRACE_FILE "scan_manager"
#include "trace.h"

namespace AvEngine {
namespace Server {

namespace {

// Events of the scan manager's channel to a scanner.
constexpr uint64_t kStopScannerEvent = 1;
// These numbers hold for scanner channels only. The client's channel counts separately: there 1
// carries the init info and 2 carries new bases info.
constexpr uint64_t kBasesUpdatedEvent = 2;

using CommonFiles::Util::weak_call;

}  // namespace

// ---- handler objects -------------------------------------------------------------

void IPCServerManagerHandlers::IPCCommandReloadBases(IPC_BasesPath const& request,
                                                     std::function<void(IPC_BasesReloadResult)> const& reply) {
  VX_TRACE(2, "Scan manager handlers: receive reload bases command");
  BasesInfo info;
  // Failure is preset, so a request that finds no callback set is still answered, with loaded 0
  // and UnknownError.
  bool ok = false;
  LoadBasesFailedReason::Type reason = LoadBasesFailedReason::UnknownError;
  if (m_onReloadBases) m_onReloadBases(request.path.c_str(), &info, &ok, &reason);
  IPC_BasesReloadResult result;
  result.loaded = ok ? 1 : 0;
  result.reason = reason;
  result.bases_info = ToIPC(info);
  reply(result);
  VX_TRACE(2, "Scan manager handlers: reload bases command was handled");
}

void IPCServerManagerHandlers::IPCCommandGetBasesInfo(IPC_Void const&,
                                                      std::function<void(IPC_BasesInfo)> const& reply) {
  VX_TRACE(2, "Scan manager handlers: receive get bases info command");
  BasesInfo info;
  if (m_onGetBasesInfo) m_onGetBasesInfo(&info);
  reply(ToIPC(info));
  VX_TRACE(2, "Scan manager handlers: get bases info command was handled");
}

void IPCScannerToScanManagerServerHandlers::IPCCommandPing(IPC_Void const&,
                                                           std::function<void(IPC_ScanManagerStopped)> const& reply) {
  VX_TRACE_AT("Scanner to ScanManager server handlers: receive ping");
  bool stopped = false;
  // The ping itself carries no data: the scanner is known by the pid its handler object was built
  // with. Without a callback the answer stays "not stopped".
  if (m_onPing) m_onPing(m_pid, &stopped);
  reply(IPC_ScanManagerStopped(stopped ? 1 : 0));
  VX_TRACE_AT("Scanner to ScanManager server handlers: ping was handled");
}

// ---- life --------------------------------------------------------------------------

ScanManager::ScannerDes::~ScannerDes() {
  if (commandServer) {
    // The command server is held only weakly here, so dropping the holder need not end it; it is
    // shut down explicitly first.
    if (auto server = commandServer->server.lock()) server->Shutdown();
  }
  commandServer.reset();
  eventSender.reset();
}

ScanManager::ScanManager(int id, IScanManagerObserver& observer, std::weak_ptr<Net::IPoller> poller,
                         BasesInfo const& basesInfo, std::string const& scannerSocketDir,
                         std::string const& scannerSocketPrefix, int pingDeadline)
    : m_observer(observer),
      m_basesInfo(basesInfo),
      m_poller(std::move(poller)),
      m_id(id),
      m_scannerSocketDir(scannerSocketDir),
      m_scannerSocketPrefix(scannerSocketPrefix),
      m_pingDeadline(pingDeadline) {
  VX_TRACE_AT("Scan manager " << static_cast<const void*>(this) << " :  id " << m_id << " constructed");
}

// Calls Destroy and not Stop, because Stop needs shared_from_this, which no longer works in a
// destructor. A manager dropped without Stop therefore sends its scanners no stop event and makes
// no OnScannerLeft call.
ScanManager::~ScanManager() {
  Destroy();
  // The event channel goes with its scan manager.  Its sender may still wait
  // for an answer from the client, and the loop would keep the channel open
  // for that answer until the client closed its end.
  if (m_clientEventsTransport) m_clientEventsTransport->Shutdown();
  VX_TRACE_AT("Scan manager " << static_cast<const void*>(this) << " :  id " << m_id << " destructed");
}

void ScanManager::Start(std::shared_ptr<Net::Fd_IO> toClient, std::shared_ptr<Net::Fd_IO> fromClient,
                        IsParentQuery isParent) {
  std::shared_ptr<ScanManager> self = shared_from_this();
  pid_t clientPid = 0;
  // m_clientUid must be known before the acceptor starts, since AcceptsScannerPeer compares each
  // scanner peer with it.
  if (!toClient || !fromClient || !Network::PeerCredentials(toClient->get_fd(), clientPid, m_clientUid)) {
    throw Error(Error::Reason::Undefined, kSubsystem, kSource, __LINE__);
  }
  // Set before the socket path is created, so that if a later step throws, Destroy can still ask
  // whether this process may unlink the path.
  m_isParent = std::move(isParent);
  m_scannerAddress = CommonFiles::Util::create_unique_file(m_scannerSocketDir.c_str(), m_scannerSocketPrefix.c_str());
  std::weak_ptr<ScanManager> weak = self;
  m_scannerAcceptor = std::make_shared<Network::DoubleAcceptor>(
      m_scannerAddress, m_poller, m_isParent, weak_call(&ScanManager::ScannerClientConnected, self),
      weak_call(&ScanManager::ScannerClientConnectionError, self), [weak](uid_t uid) {
        std::shared_ptr<ScanManager> manager = weak.lock();
        return manager && manager->AcceptsScannerPeer(uid);
      });
  // The acceptor reports a socket it cannot listen on through the error
  // callback before Start returns: such a scan manager would announce an
  // address that nobody can reach.
  m_acceptorFailed = false;
  // True only during the acceptor's Start call. ScannerClientConnectionError uses it to tell a
  // socket that cannot listen, which fails this whole Start, from a later failed connection, which
  // is only logged.
  m_listening = true;
  m_scannerAcceptor->Start();
  m_listening = false;
  if (m_acceptorFailed) throw Error(Error::Reason::Undefined, kSubsystem, kSource, __LINE__);

  // The two descriptors have fixed roles: toClient carries events out, and fromClient brings in
  // the client's commands. Swapping them would put the sender and the command server on the wrong
  // channels.
  auto eventTransport = Net::CreateAsyncServerTransport(toClient, m_poller);
  auto commandTransport = Net::CreateAsyncServerTransport(fromClient, m_poller);
  m_clientEventsTransport = eventTransport;
  m_clientEvents = std::make_shared<IPC_Client_Manager<QXUF::protocol::AsyncClient>>(eventTransport);
  auto handlers = std::make_shared<IPCServerManagerHandlers>(weak_call(&ScanManager::OnReloadBases, self),
                                                             weak_call(&ScanManager::OnGetBasesInfo, self),
                                                             weak_call(&ScanManager::OnServerManagerError, self));
  m_serverManager = IPC_Server_Manager<QXUF::protocol::AsyncServer>::Start(commandTransport, handlers);

  IPC_InitManagerInfo init;
  init.scanner_path = m_scannerAddress;
  init.bases_info = ToIPC(m_basesInfo);
  auto body = detail::NewContainer();
  QXUF::protocol::def_serialize(init, body);
  std::function<void(QXUF::protocol::Error const&)> done = weak_call(&ScanManager::SendEventToClientResult, self);
  m_clientEvents->client->SendIPCEvent(1, body, done);
  // Set only after the init event has been handed over. If a step above throws, the flag stays
  // false, Stop returns at once and cleaning up is left to the destructor.
  m_started = true;
  VX_TRACE_AT("Scan manager " << static_cast<const void*>(this) << " :  id " << m_id << " started "
                              << m_scannerAddress);
}

// An event that cannot be delivered ends the whole session, whichever event it was; a successful
// result needs no action.
void ScanManager::SendEventToClientResult(QXUF::protocol::Error const& error) {
  if (error.type == QXUF::protocol::Error::NoError) return;
  VX_TRACE(4,
           "Scan manager " << static_cast<const void*>(this)
                           << " : can't send event to client, protocol error, code: " << static_cast<int>(error.type));
  const int id = m_id;
  Stop();
  // The observer may drop this object: nothing of it is touched afterwards.
  m_observer.OnError(id);
}

// An error on the command channel is treated as the loss of the client. If the event channel fails
// too, the second Stop does nothing but OnError is called again, so the observer may get the same
// id twice.
void ScanManager::OnServerManagerError(QXUF::protocol::Error const& error) {
  if (error.type == QXUF::protocol::Error::NoError) return;
  VX_TRACE(4, "Scan manager " << static_cast<const void*>(this) << " : scan manager " << m_id
                              << " server protocol error, code: " << static_cast<int>(error.type)
                              << ", client disconnected");
  const int id = m_id;
  Stop();
  m_observer.OnError(id);
}

// Lets a caller end the session in the same way as a channel failure. The id is passed on as given
// and is not compared with m_id.
void ScanManager::HandleScanManagerError(int id) {
  Stop();
  m_observer.OnError(id);
}

// ---- bases ---------------------------------------------------------------------------

void ScanManager::OnReloadBases(const char* path, BasesInfo* info, bool* ok, LoadBasesFailedReason::Type* reason) {
  VX_TRACE(2, "Scan manager " << static_cast<const void*>(this) << " : reload bases request");
  if (!m_started) {
    *ok = false;
    *reason = LoadBasesFailedReason::UnknownError;
    VX_TRACE(2, "Scan manager: reload bases failed - scan managger was stopped");
    return;
  }
  // Holds the object through the observer's callback and the notifications after it.
  std::shared_ptr<ScanManager> self = shared_from_this();
  *ok = m_observer.OnReloadBases(m_id, path, *reason, *info);
  // On failure m_basesInfo keeps its former value, so later OnGetBasesInfo calls still return the
  // bases info from before the request.
  if (*ok) {
    m_basesInfo = *info;
    // This client's own scanners were forked with the bases of before the
    // reload: they must learn of it as every other client's do.
    NotifyScannersBasesUpdated();
  }
}

void ScanManager::OnGetBasesInfo(BasesInfo* info) { *info = m_basesInfo; }

// Pushes new bases info to the client as an event and then tells the scanners. OnReloadBases sends
// no such event, because its client gets the info in the command's reply.
void ScanManager::UpdateBasesInfo(BasesInfo const& info) {
  std::shared_ptr<ScanManager> self = shared_from_this();
  m_basesInfo = info;
  if (m_clientEvents) {
    auto body = detail::NewContainer();
    QXUF::protocol::def_serialize(ToIPC(m_basesInfo), body);
    std::function<void(QXUF::protocol::Error const&)> done = weak_call(&ScanManager::SendEventToClientResult, self);
    m_clientEvents->client->SendIPCEvent(2, body, done);
  }
  NotifyScannersBasesUpdated();
}

// Each scanner has its own try block, so one broken channel does not keep the rest from hearing of
// the update. The event has an empty body: it says that the bases changed, not what they are now.
void ScanManager::NotifyScannersBasesUpdated() {
  for (auto& entry : m_scanners) {
    try {
      SendScannerEvent(entry.first, *entry.second, kBasesUpdatedEvent);
    } catch (std::exception const& e) {
      VX_TRACE(3,
               "Scan manager " << static_cast<const void*>(this) << " : can't send bases updated event, " << e.what());
    } catch (...) {
      VX_TRACE(3, "Scan manager " << static_cast<const void*>(this) << " : can't send bases updated event");
    }
  }
}

void ScanManager::SendScannerEvent(int pid, ScannerDes& des, uint64_t event) {
  if (!des.eventSender) return;
  std::shared_ptr<ScanManager> self = shared_from_this();
  auto result = weak_call(&ScanManager::SendEventToScannerResult, self);
  // The completion callback receives only the error, so the pid is captured here to reach
  // SendEventToScannerResult.
  std::function<void(QXUF::protocol::Error const&)> done = [result, pid](QXUF::protocol::Error const& e) {
    result(e, pid);
  };
  des.eventSender->client->SendIPCEvent(event, detail::NewContainer(), done);
}

// ---- scanners ----------------------------------------------------------------------------

void ScanManager::ScannerClientConnected(std::shared_ptr<Net::Fd_IO> fd1, std::shared_ptr<Net::Fd_IO> fd2) {
  if (!m_started) {
    ScannerClientConnectionError();
    return;
  }
  VX_TRACE(2, "Scan manager " << static_cast<const void*>(this) << " : id " << m_id << " new scanner client connected");
  // Only queued here: CreateScanner throws when the observer sets the pid to 0, and that exception
  // should reach the caller of CreatePendingScanners, not pass through the acceptor's callback.
  m_pendingScanners.emplace_back(std::move(fd1), std::move(fd2));
}

bool ScanManager::AcceptsScannerPeer(uid_t uid) {
  // A scanner socket serves its own client only.
  if (uid == m_clientUid) return true;
  VX_TRACE(4, "Scan manager " << static_cast<const void*>(this) << " : scanner client refused, uid " << uid);
  return false;
}

void ScanManager::CreatePendingScanners() {
  std::shared_ptr<ScanManager> self = shared_from_this();
  // The loop works on a local copy of the queue, because a Stop during creation clears
  // m_pendingScanners and would break iteration over it.
  auto pending = std::move(m_pendingScanners);
  m_pendingScanners.clear();
  for (auto& connection : pending) {
    // The observer may stop this manager while a scanner is being created. The remaining
    // connections are then released together with the local queue.
    if (!m_started) break;
    CreateScanner(std::move(connection.first), std::move(connection.second));
  }
}

void ScanManager::ScannerClientConnectionError() {
  if (m_listening) m_acceptorFailed = true;
  VX_TRACE(4, "Scan manager " << static_cast<const void*>(this) << " : scanner client connection failed");
}

void ScanManager::CreateScanner(std::shared_ptr<Net::Fd_IO> fd1, std::shared_ptr<Net::Fd_IO> fd2) {
  // The preset matters if the observer throws before it sets a pid: the failure branch kills only
  // positive pids, and kill with -1 would signal every process that this one may signal.
  int pid = -1;
  std::shared_ptr<Net::Fd_IO> out1, out2;
  const void* const self_address = static_cast<const void*>(this);
  bool failed = true;
  try {
    m_observer.OnCreateScanner(pid, fd1, fd2, out1, out2);
    if (pid > 0) {
      // Both channels or nothing: a scanner without either cannot be stopped
      // or supervised.
      if (!out1 || !out2) throw Error(Error::Reason::Undefined, kSubsystem, kSource, __LINE__);
      std::shared_ptr<ScanManager> self = shared_from_this();
      auto des = std::make_shared<ScannerDes>();
      // out2 brings the scanner's commands, pings among them, and out1 carries events to it.
      auto commandTransport = Net::CreateAsyncServerTransport(out2, m_poller);
      auto handlers = std::make_shared<IPCScannerToScanManagerServerHandlers>(
          pid, weak_call(&ScanManager::OnPing, self), weak_call(&ScanManager::OnScannerToScanManagerError, self));
      des->commandServer = IPC_Scanner_ScanManager<QXUF::protocol::AsyncServer>::Start(commandTransport, handlers);
      auto eventTransport = Net::CreateAsyncServerTransport(out1, m_poller);
      des->eventSender = std::make_shared<IPC_ScanManager_Scanner<QXUF::protocol::AsyncClient>>(eventTransport);
      // The first deadline runs from registration, so a scanner that never pings is caught too.
      // With an uptime of 100 and m_pingDeadline of 30 it is 130; a ping at 120 moves it to 150.
      des->pingDeadline = static_cast<int32_t>(CommonFiles::Util::GetUpTime()) + m_pingDeadline;
      m_scanners.emplace(pid, des);
      VX_TRACE_AT("Scan manager " << self_address << " : registered scanner, pid: " << pid);
    }
    failed = false;
  } catch (QXUF::protocol::Error const& e) {
    SendEventToScannerResult(e, pid);
  } catch (Net::Error const& e) {
    VX_TRACE(4, "Scan manager " << self_address << " : can't register scanner, pid: " << pid
                                << " , Net error: " << e.what() << ", ErrNo: " << e.code());
  } catch (CommonFiles::Exception const& e) {
    VX_TRACE(4, "Scan manager " << self_address << " : can't register scanner, pid: " << pid
                                << ", CommonFiles exception: " << e.what());
  } catch (std::exception const& e) {
    VX_TRACE(4, "Scan manager " << self_address << " : can't register scanner, pid: " << pid
                                << ", std exception: " << e.what());
  } catch (...) {
    VX_TRACE(4, "Scan manager " << self_address << " : can't registered scanner, pid: " << pid << ", undefined error");
  }
  // A process that could not be registered would run without supervision, so it is killed. The
  // erase covers a throw after the entry was added and does nothing if there is none.
  if (failed) {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      m_scanners.erase(pid);
    }
    return;
  }
  out1.reset();
  out2.reset();
  // Zero is what fork returns in the child, which must leave the manager's code by this exception.
  // The throw stands outside the try block, as catch (...) would swallow it there.
  if (pid == 0) throw NetManagerStoppingException();
  if (pid < 0) VX_TRACE(4, "Scan manager " << self_address << " : can't create scanner");
}

void ScanManager::OnPing(int pid, bool* stopped) {
  VX_TRACE_AT("Scan manager " << static_cast<const void*>(this) << " : recived ping command from scanner " << pid);
  auto it = m_scanners.find(pid);
  // A ping from a pid that is not in the registry renews nothing and leaves the answer at the
  // caller's preset false.
  if (it == m_scanners.end()) return;
  it->second->pingDeadline = static_cast<int32_t>(CommonFiles::Util::GetUpTime()) + m_pingDeadline;
  *stopped = !m_started;
}

void ScanManager::HandlePingIntervals() {
  const int32_t now = static_cast<int32_t>(CommonFiles::Util::GetUpTime());
  for (auto const& entry : m_scanners) {
    // The comparison is strict: with a deadline of 130 a scanner survives the check at 130 and is
    // killed at 131. The entry stays until RemoveScanner or Destroy, so a later pass may signal
    // the same pid again.
    if (now > entry.second->pingDeadline) {
      VX_TRACE(4, "Scan manager: scanner ping timeout " << entry.first);
      ::kill(entry.first, SIGKILL);
    }
  }
}

// False means that this manager has no such pid. Otherwise erasing the entry also shuts down the
// scanner's command server, unless someone else still shares the record.
bool ScanManager::RemoveScanner(int pid) {
  if (m_scanners.erase(pid) == 0) return false;
  VX_TRACE_AT("Scan manager " << static_cast<const void*>(this) << " : id " << m_id << " scanner removed, pid " << pid);
  return true;
}

// Only logs: the scanner stays registered, and if it has really gone silent its ping deadline will
// deal with it.
void ScanManager::SendEventToScannerResult(QXUF::protocol::Error const& error, int) {
  if (error.type == QXUF::protocol::Error::NoError) return;
  VX_TRACE(4, "Scan manager " << static_cast<const void*>(this)
                              << " : can't send event to scanner, code: " << static_cast<int>(error.type));
}

void ScanManager::OnScannerToScanManagerError(QXUF::protocol::Error const& error, int pid) {
  if (error.type == QXUF::protocol::Error::NoError) return;
  VX_TRACE(4, "Scan manager " << static_cast<const void*>(this) << " : scanner connection error, code: "
                              << static_cast<int>(error.type) << ", pid " << pid);
}

// ---- stop --------------------------------------------------------------------------------

void ScanManager::Stop(std::shared_ptr<std::size_t> const& pendingStops,
                       std::vector<std::shared_ptr<ScannerDes>>* inFlight) {
  // Makes a repeated Stop harmless: scanners are not reported to the observer or sent the stop
  // event twice.
  if (!m_started) return;
  for (auto& entry : m_scanners) {
    // The process outlives its record here: a scanner that never reads its
    // stop event is the server's to kill once its deadline has passed.
    m_observer.OnScannerLeft(entry.first, entry.second->pingDeadline);
    try {
      ScannerDes& des = *entry.second;
      if (!des.eventSender) continue;
      std::shared_ptr<ScanManager> self = shared_from_this();
      auto result = weak_call(&ScanManager::SendEventToScannerResult, self);
      const int pid = entry.first;
      // The counter goes down when the exchange has ended, answered or
      // failed; the server keeps its loop turning until it reaches zero.
      std::function<void(QXUF::protocol::Error const&)> done = [result, pid,
                                                                pendingStops](QXUF::protocol::Error const& e) {
        if (pendingStops && *pendingStops > 0) --*pendingStops;
        result(e, pid);
      };
      // Counted before sending, so that a callback that runs during the send finds its own
      // exchange included. If the send throws, the step is undone: 2 goes to 3 and back to 2.
      if (pendingStops) ++*pendingStops;
      try {
        des.eventSender->client->SendIPCEvent(kStopScannerEvent, detail::NewContainer(), done);
      } catch (...) {
        if (pendingStops && *pendingStops > 0) --*pendingStops;
        throw;
      }
      // The registry goes below; the scanner's channels must not go with it
      // while the scanner has still to read the event and answer.
      if (inFlight) inFlight->push_back(entry.second);
    } catch (std::exception const& e) {
      VX_TRACE(3, "Scan manager " << static_cast<const void*>(this)
                                  << " : can't handle stop command for child process, " << e.what());
    } catch (...) {
      VX_TRACE(3,
               "Scan manager " << static_cast<const void*>(this) << " : can't handle stop command for child process");
    }
  }
  // Clears the registry, so channels that were not saved in inFlight are released here.
  Destroy();
  m_started = false;
  VX_TRACE_AT("Scan manager " << static_cast<const void*>(this) << " : id " << m_id << " stopped");
}

// Runs from Stop and again from the destructor; the second pass finds null pointers and empty
// containers. The event channel to the client is left alone and closes in the destructor.
void ScanManager::Destroy() {
  if (m_serverManager) {
    if (auto server = m_serverManager->server.lock()) server->Shutdown();
  }
  m_serverManager.reset();
  m_scannerAcceptor.reset();
  m_pendingScanners.clear();
  m_scanners.clear();
  // A forked child holds a copy of this object, and destroying that copy must not remove the
  // socket the parent still listens on. The preset false also leaves the path alone when no query
  // was set.
  bool parent = false;
  if (m_isParent) m_isParent(&parent);
  if (parent && !m_scannerAddress.empty()) {
    // Only a socket: the path may have been taken by something else since.
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this path is not taken for a socket even
    // if it points to one.
    if (::lstat(m_scannerAddress.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(m_scannerAddress.c_str());
  }
  VX_TRACE_AT("Scan manager " << static_cast<const void*>(this) << " : id " << m_id << " destroyed");
}

// Kills the scanners outright, with no stop event and no wait, and leaves their records in place.
// The registry holds only positive pids, so kill cannot address a process group here.
void ScanManager::Shutdown() {
  for (auto const& entry : m_scanners) ::kill(entry.first, SIGKILL);
  VX_TRACE_AT("Scan manager " << static_cast<const void*>(this) << " : scan manager id " << m_id << " shutdown");
}

}  // namespace Server
}  // namespace AvEngine
