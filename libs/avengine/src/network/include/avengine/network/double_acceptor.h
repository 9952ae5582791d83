#pragma once
// Server half of the two-channel connection: a listener on the main socket
// path, and for every client a session that hands it two helper sockets.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "avengine/ipc_channels.h"
#include "libnet/interfaces.h"
#include "libnet/sockets.h"
#include "qxuf/async_client.h"

namespace Net {
template <class Socket>
class Acceptor;
class Events;
}  // namespace Net

namespace AvEngine {

// The directory part of a socket path, without a trailing slash ("." for a
// bare name, "/" directly under the root).
std::string GetPathPrefix(std::string const& path);

namespace Network {

using IsParentQuery = std::function<void(bool*)>;
using FdCallback = std::function<void(std::shared_ptr<Net::Fd_IO>)>;
// Whether a peer of this effective uid may use the socket.
using PeerCheck = std::function<bool(uid_t)>;

// How long a client may take over its two-channel handshake, in seconds of
// loop time.  A handshake that has not succeeded by then fails: its main
// connection closes and its helper sockets go.
constexpr int kHandshakeSeconds = 30;
// Handshakes that one acceptor keeps in progress at most.  Each holds three
// descriptors and two socket files; a new connection beyond the bound makes
// the oldest handshake fail (an honest client's handshake takes a few turns
// of the loop, so it is the stalled ones that go).
constexpr std::size_t kMaxHandshakes = 16;

// The deadline of the handshakes that start from now on in this process and
// in the processes forked from it: `seconds` from 1 to kHandshakeSeconds;
// any other value restores kHandshakeSeconds.  Tests shorten it so that they
// need not wait out the whole deadline.
void SetHandshakeSeconds(int seconds);
int HandshakeSeconds();

// The process id and the effective uid of a connected Unix-domain socket's
// peer, as the kernel recorded them at the connect; false when unknown.
bool PeerCredentials(int fd, pid_t& pid, uid_t& uid);

// What a new listener finds at its socket path.
enum class SocketPathState {
  Free,       // nothing there, or a socket nobody listens on any more, removed here
  InUse,      // a socket on which someone accepts connections: left alone
  NotSocket,  // a file that is no socket: left alone
  Unknown,    // whether someone listens cannot be told (the connect failed otherwise): left alone
};
// Clears the way for a listener on `path`: a stale socket is removed, and
// only while the path still names the socket that was probed; anything else
// stays.  `error` receives the errno of a failed probe (Unknown).
SocketPathState ClearStaleSocket(std::string const& path, int* error = nullptr);

// The listening end of one Unix-domain socket path.  Never throws for a socket
// failure: it traces it and calls the error callback before the constructor
// returns.  The socket file is made with mode 0660 and removed by the
// destructor only when this object bound it, the is-parent query says so, and
// the path still names the socket that was bound.
class SingleAcceptor {
 public:
  struct SingleAcceptorError {};

  SingleAcceptor(std::weak_ptr<Net::IPoller> poller, std::string const& path, IsParentQuery isParent,
                 FdCallback accepted, std::function<void()> error);
  ~SingleAcceptor();

  SingleAcceptor(SingleAcceptor const&) = delete;
  SingleAcceptor& operator=(SingleAcceptor const&) = delete;

  bool Listening() const { return acceptor_ != nullptr; }

  static void consume_fd(std::shared_ptr<Net::Fd_IO> fd, std::weak_ptr<Net::IPoller> poller, std::string path,
                         FdCallback accepted);

 private:
  std::shared_ptr<Net::Acceptor<Net::LocalSocket>> acceptor_;
  std::string path_;
  IsParentQuery isParent_;
  bool bound_ = false;  // this object created the socket file
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

class DoubleAcceptorSession : public std::enable_shared_from_this<DoubleAcceptorSession> {
 public:
  using Succeeded = std::function<void(std::shared_ptr<DoubleAcceptorSession>, std::shared_ptr<Net::Fd_IO>,
                                       std::shared_ptr<Net::Fd_IO>)>;
  using Failed = std::function<void(std::shared_ptr<DoubleAcceptorSession>)>;

  // mainPeer: the process id of the main connection's peer (SO_PEERCRED);
  // each helper connection must come from the same process, and its uid
  // must pass `acceptsPeer` (when given).  A value of 0 means the peer could
  // not be identified, and no helper is accepted.
  DoubleAcceptorSession(Succeeded succeeded, Failed failed,
                        std::shared_ptr<CommonFiles::Transport::IAsyncTransport> transport, pid_t mainPeer,
                        PeerCheck acceptsPeer = nullptr);
  ~DoubleAcceptorSession();

  // Also arms the deadline (HandshakeSeconds()) when the poller is a
  // Net::Manager.
  void Start(std::string const& prefix, std::weak_ptr<Net::IPoller> poller, IsParentQuery isParent);

  // Ends a handshake that has not ended yet as failed, tracing `why`.
  void Abandon(char const* why);

  void Accepted1(std::shared_ptr<Net::Fd_IO> fd);
  void Accepted2(std::shared_ptr<Net::Fd_IO> fd);
  void AcceptFailed();
  void OnDoubleConnectDone(AvEngine::IPC_Bool const& reply);
  void OnErrorIPC(QXUF::protocol::Error const& error);

 private:
  void Accepted(int which, std::shared_ptr<Net::Fd_IO> fd);
  void CheckIfSucceeded();
  void ReportFailed();

  bool reported_ = false;
  Succeeded succeeded_;
  Failed failed_;
  std::shared_ptr<QXUF::protocol::AsyncClient> client_;
  AvEngine::IPC_DoubleTransportIPCCommandsAsync sender_;
  std::shared_ptr<SingleAcceptor> acceptor1_;
  std::shared_ptr<SingleAcceptor> acceptor2_;
  std::shared_ptr<Net::Fd_IO> fd1_;
  std::shared_ptr<Net::Fd_IO> fd2_;
  bool reply_ = false;
  pid_t mainPeer_;
  PeerCheck acceptsPeer_;
  std::weak_ptr<Net::Events> events_;
  int deadline_ = -1;  // the deadline's timed event, -1 when none
  // The main connection, shut down when the session goes: a receive still
  // armed on it would otherwise keep it open in the loop.
  std::shared_ptr<CommonFiles::Transport::IAsyncTransport> transport_;
};

class DoubleAcceptorImp : public std::enable_shared_from_this<DoubleAcceptorImp> {
 public:
  using Connected = std::function<void(std::shared_ptr<Net::Fd_IO>, std::shared_ptr<Net::Fd_IO>)>;

  DoubleAcceptorImp(std::string path, std::weak_ptr<Net::IPoller> poller, IsParentQuery isParent, Connected connected,
                    std::function<void()> error, PeerCheck acceptsPeer = nullptr);
  ~DoubleAcceptorImp();

  void Start();
  void ConnectionAccepted(std::shared_ptr<Net::Fd_IO> fd);
  void SessionSucceeded(std::shared_ptr<DoubleAcceptorSession> session, std::shared_ptr<Net::Fd_IO> fd1,
                        std::shared_ptr<Net::Fd_IO> fd2);
  void SessionFailed(std::shared_ptr<DoubleAcceptorSession> session);
  void AcceptFailed();
  static void SetFalse(bool*);

  std::size_t SessionCount() const { return sessions_.size(); }

 private:
  void Drop(std::shared_ptr<DoubleAcceptorSession> const& session);

  std::vector<std::shared_ptr<DoubleAcceptorSession>> sessions_;
  std::string path_;
  std::weak_ptr<Net::IPoller> poller_;
  IsParentQuery isParent_;
  Connected connected_;
  std::function<void()> error_;
  std::shared_ptr<SingleAcceptor> acceptor_;
  PeerCheck acceptsPeer_;
};

class DoubleAcceptor {
 public:
  // `acceptsPeer`, when given, is asked for the uid of every connection,
  // on the main socket before anything is made for it (a refused peer's
  // connection is closed at once, and no callback runs), and on the helper
  // sockets.
  DoubleAcceptor(std::string const& path, std::weak_ptr<Net::IPoller> poller, IsParentQuery isParent,
                 DoubleAcceptorImp::Connected connected, std::function<void()> error, PeerCheck acceptsPeer = nullptr);
  ~DoubleAcceptor();

  // A failure to listen is reported through the error callback before Start
  // returns; a second Start only calls the error callback.
  void Start();

  // Handshakes in progress (for diagnostics and tests).
  std::size_t SessionCount() const { return impl_ ? impl_->SessionCount() : 0; }

 private:
  std::shared_ptr<DoubleAcceptorImp> impl_;
  std::string path_;
  std::weak_ptr<Net::IPoller> poller_;
  IsParentQuery isParent_;
  DoubleAcceptorImp::Connected connected_;
  std::function<void()> error_;
  PeerCheck acceptsPeer_;
};

}  // namespace Network
}  // namespace AvEngine
