#pragma once
// The client-side owner of a scan-manager server process.
//
// Start forks the calling process and builds the server (DetachedScanManager)
// in the child, which listens on the socket path; the parent waits on its end
// of a socket pair until the server answers ManagerReady.  Stop, and the
// destructor, send StopManager over the same pair and wait until that server
// process has ended.  Only Start in the parent returns: the child, and every
// scanner process that the server forks from it, ends inside Start, with
// exit status 0 after the server (or scanner) has finished and 1 after a
// failure.  Right after the fork the server keeps of the client's
// descriptors only the standard streams and its end of the pair: the
// client's listening sockets, connections and pipes stay the client's.
//
//   auto manager = std::make_shared<AttachedScanManager>(factory, socketPath,
//                                                         socketDir, "da0");
//   manager->Start();              // returns once the server answers
//   if (!manager->Started()) ...   // the start failed; nothing is left over
//   ... connect to socketPath with the two-channel connector ...
//   manager.reset();               // stops the server and waits for it

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "avengine/ipc_channels.h"
#include "avengine/server/detached_scan_manager.h"
#include "avs_qxava/interfaces.h"

namespace AvEngine {
namespace Server {

// Serves the control channel in the server process.
class IPCAttachedScanManagerHandlers : public IIPC_AttachedScanManagerAsyncHandlers {
 public:
  explicit IPCAttachedScanManagerHandlers(std::function<void()> onStop) : m_onStop(std::move(onStop)) {}

  void CommandStop(std::function<void()> const& stop) override { stop(); }
  // Answers, then stops the server.
  void IPCCommandStopManager(std::function<void()> const& reply) override;
  void IPCCommandManagerReady(std::function<void()> const& reply) override;
  // Any failure of the channel (the client's end closed among them) stops the
  // server.
  void OnError(QXUF::protocol::Error const& error) override;

 private:
  std::function<void()> m_onStop;
};

class AttachedScanManagerImpl : public std::enable_shared_from_this<AttachedScanManagerImpl> {
 public:
  // How long Stop waits for the server process to end before it kills it.
  static constexpr int kStopWaitSeconds = 30;
  // kStopWaitSeconds, unless a test has shortened the wait.
  static int StopWaitSeconds();
  // For tests of a hung server, so that they need not wait out the bound:
  // scan managers made after this call wait `seconds` when that lies from 1
  // to kStopWaitSeconds; any other value restores kStopWaitSeconds.
  static void ShortenStopWait(int seconds);

  AttachedScanManagerImpl(std::shared_ptr<IScannerFactory> factory, const char* socketPath,
                          const char* scannerSocketDir, const char* scannerSocketPrefix,
                          SupervisionTimes times = SupervisionTimes());
  ~AttachedScanManagerImpl();
  AttachedScanManagerImpl(AttachedScanManagerImpl const&) = delete;
  AttachedScanManagerImpl& operator=(AttachedScanManagerImpl const&) = delete;

  void Start();
  void Stop();
  void OnStop();
  // Bounds the wait of Start for the server's answer to `seconds` when that
  // lies from 1 to the stop wait; any other value restores the stop wait.
  void SetStartWait(int seconds);
  // Bounds the wait of Stop for the server's answer to the stop command in
  // the same way, for a server started after the call, and the wait for a
  // server that answered to end.
  void SetStopWait(int seconds);

  bool Started() const { return m_started; }
  // The bound, in seconds, within which the server did not answer its stop
  // or did not end, so that Stop killed it; 0 while no stop has killed it.
  int KilledAfter() const { return m_killedAfter; }
  pid_t Pid() const { return m_pid; }

 private:
  void RunServer(int childEnd);
  // Ends the server process after a failure.
  [[noreturn]] void ExitAfterFailure();
  // After a failed start: closes the channel, kills and reaps the server.
  void AbandonServer();
  // Waits up to `seconds` for the server to end, then kills it; true when it
  // had to be killed.
  bool WaitForServer(int seconds);

  std::shared_ptr<DetachedScanManager> m_detachedManager;
  std::shared_ptr<IPC_AttachedScanManager<QXUF::protocol::SyncClient>> m_controlClient;
  std::shared_ptr<IScannerFactory> m_scannerFactory;
  std::shared_ptr<IPC_AttachedScanManager<QXUF::protocol::AsyncServer>> m_controlServer;
  std::string m_socketPath;
  std::string m_scannerSocketDir;
  std::string m_scannerSocketPrefix;
  bool m_isChild = false;
  pid_t m_pid = -1;
  bool m_started = false;
  SupervisionTimes m_times;
  int m_stopWaitSeconds = StopWaitSeconds();
  int m_startWaitSeconds = m_stopWaitSeconds;
  int m_stopAnswerSeconds = m_stopWaitSeconds;
  int m_killedAfter = 0;
};

class AttachedScanManager {
 public:
  // Keeps the arguments; starts nothing.  `times` serves tests that need a
  // quicker supervision than the default 5 and 180 seconds.
  AttachedScanManager(std::shared_ptr<IScannerFactory> factory, const char* socketPath, const char* scannerSocketDir,
                      const char* scannerSocketPrefix, SupervisionTimes times = SupervisionTimes());
  // Stops the server process and waits for it; never throws.
  virtual ~AttachedScanManager();
  AttachedScanManager(AttachedScanManager const&) = delete;
  AttachedScanManager& operator=(AttachedScanManager const&) = delete;

  // Forks the server and returns when it has answered ManagerReady.  Throws
  // AvEngine::Error (reason -1) when already started or when the socket pair
  // cannot be made, and the transport's Net::Error when the server ends
  // before it answers; a failed fork or a protocol failure returns with
  // Started() false.  After any failure no server process is left.
  void Start();
  void Stop();
  // The caller's bound of the wait of Start, in seconds: used when it lies
  // from 1 to the stop wait (30 s), which bounds that wait otherwise.
  void SetStartWait(int seconds) { m_impl->SetStartWait(seconds); }
  // The caller's bound, alike, of the wait of Stop for the server's answer to
  // the stop command; set before Start.  A server that answers (it replies,
  // or ends) is given the same bound to end, and killed when it has not
  // ended by then; one that does not answer within the bound is killed at
  // once.
  void SetStopWait(int seconds) { m_impl->SetStopWait(seconds); }
  bool Started() const { return m_impl->Started(); }
  // The bound, in seconds, after which Stop killed the server (it did not
  // answer its stop, or did not end, within it); 0 while no stop has.
  int KilledAfter() const { return m_impl->KilledAfter(); }
  // The server process's id; -1 before the first fork.
  pid_t Pid() const { return m_impl->Pid(); }

 private:
  std::shared_ptr<AttachedScanManagerImpl> m_impl;
};

}  // namespace Server
}  // namespace AvEngine
