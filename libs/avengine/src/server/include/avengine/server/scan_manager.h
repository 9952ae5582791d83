#pragma once
// The per-client scan manager of the scan-manager server process, and the two
// handler objects that connect its inbound channels to it.
//
// A scan manager owns everything of one client: the event channel to the
// client (InitManager, UpdateBasesInfo), the client's command channel
// (ReloadBases, GetBasesInfo), a scanner socket of its own, and the registry
// of the scanner processes forked for that client.  It lives in the server's
// registry, which holds its one strong reference; every callback that it
// hands out refers to it weakly.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "avengine/bases_info.h"
#include "avengine/enums.h"
#include "avengine/ipc_channels.h"
#include "libnet/fd_io.h"
#include "libnet/interfaces.h"

namespace AvEngine {
namespace Network {
class DoubleAcceptor;
}
namespace Server {

// What a scan manager asks of the server that owns it.
class IScanManagerObserver {
 public:
  // Forks a scanner process for the scanner connection (in1, in2).  In the
  // server: pid > 0, out1 the server's end of the event pair, out2 of the
  // command pair.  In the new scanner process: pid 0, outs untouched.  A
  // failure that forked nothing, or whose child is gone, leaves pid -1.
  virtual void OnCreateScanner(int& pid, std::shared_ptr<Net::Fd_IO> in1, std::shared_ptr<Net::Fd_IO> in2,
                               std::shared_ptr<Net::Fd_IO>& out1, std::shared_ptr<Net::Fd_IO>& out2) = 0;
  // Loads the bases for the scan manager `id`; true on success with `info`
  // filled, false with `reason` set.
  virtual bool OnReloadBases(int id, const char* path, LoadBasesFailedReason::Type& reason, BasesInfo& info) = 0;
  // The scan manager `id` stopped because one of its client channels failed.
  virtual void OnError(int id) = 0;
  // A stopping scan manager lets go of a scanner process that has not been
  // reaped yet, whose last ping set `pingDeadline` (seconds of uptime): the
  // server supervises it from now on until it is reaped.  Never throws.
  virtual void OnScannerLeft(int pid, int32_t pingDeadline) = 0;

 protected:
  ~IScanManagerObserver() = default;
};

// Serves the client's command channel of one scan manager.
class IPCServerManagerHandlers : public IIPC_Server_ManagerAsyncHandlers {
 public:
  using ReloadBases = std::function<void(const char*, BasesInfo*, bool*, LoadBasesFailedReason::Type*)>;
  using GetBasesInfo = std::function<void(BasesInfo*)>;
  using OnErrorFn = std::function<void(QXUF::protocol::Error const&)>;

  IPCServerManagerHandlers(ReloadBases reloadBases, GetBasesInfo getBasesInfo, OnErrorFn onError)
      : m_onReloadBases(std::move(reloadBases)),
        m_onGetBasesInfo(std::move(getBasesInfo)),
        m_onError(std::move(onError)) {}

  void CommandStop(std::function<void()> const& stop) override { stop(); }
  void IPCCommandReloadBases(IPC_BasesPath const& request,
                             std::function<void(IPC_BasesReloadResult)> const& reply) override;
  void IPCCommandGetBasesInfo(IPC_Void const& request, std::function<void(IPC_BasesInfo)> const& reply) override;
  void OnError(QXUF::protocol::Error const& error) override {
    if (m_onError) m_onError(error);
  }

 private:
  ReloadBases m_onReloadBases;
  GetBasesInfo m_onGetBasesInfo;
  OnErrorFn m_onError;
};

// Serves one scanner's ping channel.
class IPCScannerToScanManagerServerHandlers : public IIPC_Scanner_ScanManagerAsyncHandlers {
 public:
  using Ping = std::function<void(int, bool*)>;
  using OnErrorFn = std::function<void(QXUF::protocol::Error const&, int)>;

  IPCScannerToScanManagerServerHandlers(int pid, Ping ping, OnErrorFn onError)
      : m_pid(pid), m_onPing(std::move(ping)), m_onError(std::move(onError)) {}

  void CommandStop(std::function<void()> const& stop) override { stop(); }
  void IPCCommandPing(IPC_Void const& request, std::function<void(IPC_ScanManagerStopped)> const& reply) override;
  void OnError(QXUF::protocol::Error const& error) override {
    if (m_onError) m_onError(error, m_pid);
  }

 private:
  int m_pid;
  Ping m_onPing;
  OnErrorFn m_onError;
};

class ScanManager : public std::enable_shared_from_this<ScanManager> {
 public:
  // Default allowed silence of a scanner, in seconds of uptime.
  static constexpr int kPingDeadline = 180;

  using IsParentQuery = std::function<void(bool*)>;

  // One registered scanner process; keyed by its pid in m_scanners.
  struct ScannerDes {
    ScannerDes() = default;
    // Shuts the ping channel's server down; the process is left alone.
    ~ScannerDes();
    ScannerDes(ScannerDes const&) = delete;
    ScannerDes& operator=(ScannerDes const&) = delete;

    std::shared_ptr<IPC_ScanManager_Scanner<QXUF::protocol::AsyncClient>> eventSender;
    std::shared_ptr<IPC_Scanner_ScanManager<QXUF::protocol::AsyncServer>> commandServer;
    int32_t pingDeadline = 0;
  };

  // `pingDeadline`: seconds of silence after which a scanner is killed.
  ScanManager(int id, IScanManagerObserver& observer, std::weak_ptr<Net::IPoller> poller, BasesInfo const& basesInfo,
              std::string const& scannerSocketDir, std::string const& scannerSocketPrefix,
              int pingDeadline = kPingDeadline);
  ~ScanManager();
  ScanManager(ScanManager const&) = delete;
  ScanManager& operator=(ScanManager const&) = delete;

  // Opens the session on the client's two channels: the scanner socket, the
  // command channel, and InitManager.  Only connections whose peer has the
  // client's uid are accepted on the scanner socket (AcceptsScannerPeer).  Throws when anything
  // fails, the scanner socket's listening included; nothing is sent then.
  void Start(std::shared_ptr<Net::Fd_IO> toClient, std::shared_ptr<Net::Fd_IO> fromClient, IsParentQuery isParent);
  // Queues the stop event to every scanner, hands each scanner's process to
  // the observer (OnScannerLeft), releases the client's command channel,
  // the scanner socket and the registry; not started afterwards.
  // `pendingStops`, when given, counts the stop events still unanswered.
  // `inFlight`, when given, receives the record of every scanner whose stop
  // event is queued: its channels stay open while the holder keeps it, so
  // that the scanner can read what is queued before the stop event and
  // answer, the answers can come back, and its pings are answered (not
  // stopped: the stop event will tell it) instead of failing on a closed
  // channel.  Without it the channels close once the last write is done.
  void Stop(std::shared_ptr<std::size_t> const& pendingStops = nullptr,
            std::vector<std::shared_ptr<ScannerDes>>* inFlight = nullptr);
  // SIGKILL to every registered scanner; nothing else changes.
  void Shutdown();
  bool Active() const { return m_started || !m_scanners.empty(); }
  bool Started() const { return m_started; }
  int Id() const { return m_id; }
  std::string const& ScannerAddress() const { return m_scannerAddress; }
  std::size_t ScannerCount() const { return m_scanners.size(); }

  // Bases (client's commands, and updates from the server).
  void OnReloadBases(const char* path, BasesInfo* info, bool* ok, LoadBasesFailedReason::Type* reason);
  void OnGetBasesInfo(BasesInfo* info);
  // New bases from a reload: the client gets UpdateBasesInfo, every scanner
  // the bases-updated event.
  void UpdateBasesInfo(BasesInfo const& info);
  // Only the bases-updated event to every scanner (the client already has
  // the new information in its reply).
  void NotifyScannersBasesUpdated();

  // Scanners.  A completed scanner connection is only queued here; the
  // server forks for it between two passes of its loop, so that the new
  // scanner process leaves no half-run handler of the loop behind.
  // Whether a peer of this uid may connect to the scanner socket: the
  // client's own uid only.  Asked by the acceptor for every connection.
  bool AcceptsScannerPeer(uid_t uid);
  void ScannerClientConnected(std::shared_ptr<Net::Fd_IO> fd1, std::shared_ptr<Net::Fd_IO> fd2);
  void ScannerClientConnectionError();
  bool HasPendingScanners() const { return !m_pendingScanners.empty(); }
  // Forks a scanner for every queued connection; in a new scanner process it
  // throws NetManagerStoppingException.
  void CreatePendingScanners();
  // Forks and registers a scanner for the connection; in the new scanner
  // process it throws NetManagerStoppingException.
  void CreateScanner(std::shared_ptr<Net::Fd_IO> fd1, std::shared_ptr<Net::Fd_IO> fd2);
  void OnPing(int pid, bool* stopped);
  // SIGKILL to every scanner whose deadline has passed.
  void HandlePingIntervals();
  bool RemoveScanner(int pid);
  void SendEventToScannerResult(QXUF::protocol::Error const& error, int pid);
  void OnScannerToScanManagerError(QXUF::protocol::Error const& error, int pid);

  // Client channels.
  void SendEventToClientResult(QXUF::protocol::Error const& error);
  void OnServerManagerError(QXUF::protocol::Error const& error);
  void HandleScanManagerError(int id);

 private:
  void Destroy();
  void SendScannerEvent(int pid, ScannerDes& des, uint64_t event);

  IScanManagerObserver& m_observer;
  std::shared_ptr<IPC_Client_Manager<QXUF::protocol::AsyncClient>> m_clientEvents;
  std::shared_ptr<CommonFiles::Transport::IAsyncTransport> m_clientEventsTransport;  // shut down by the destructor
  std::map<int, std::shared_ptr<ScannerDes>> m_scanners;
  std::vector<std::pair<std::shared_ptr<Net::Fd_IO>, std::shared_ptr<Net::Fd_IO>>> m_pendingScanners;
  std::shared_ptr<IPC_Server_Manager<QXUF::protocol::AsyncServer>> m_serverManager;
  BasesInfo m_basesInfo;
  std::shared_ptr<Network::DoubleAcceptor> m_scannerAcceptor;
  std::weak_ptr<Net::IPoller> m_poller;
  int m_id;
  std::string m_scannerAddress;
  std::string m_scannerSocketDir;
  std::string m_scannerSocketPrefix;
  bool m_started = false;
  IsParentQuery m_isParent;
  int m_pingDeadline;
  uid_t m_clientUid = 0;
  bool m_acceptorFailed = false;  // set by the acceptor's error callback while Start listens
  bool m_listening = false;
};

}  // namespace Server
}  // namespace AvEngine
