#pragma once
// Server half of the two-channel connection: a listener on the main socket
// path, and for every client a session that hands it two helper sockets.

#include <sys/types.h>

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
}

namespace AvEngine {

// The directory part of a socket path, without a trailing slash ("." for a
// bare name, "/" directly under the root).
std::string GetPathPrefix(std::string const& path);

namespace Network {

using IsParentQuery = std::function<void(bool*)>;
using FdCallback = std::function<void(std::shared_ptr<Net::Fd_IO>)>;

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
  // each helper connection must come from the same process.  A value of 0
  // means the peer could not be identified, and no helper is accepted.
  DoubleAcceptorSession(Succeeded succeeded, Failed failed,
                        std::shared_ptr<CommonFiles::Transport::IAsyncTransport> transport, pid_t mainPeer);
  ~DoubleAcceptorSession();

  void Start(std::string const& prefix, std::weak_ptr<Net::IPoller> poller, IsParentQuery isParent);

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
  // The main connection, shut down when the session goes: a receive still
  // armed on it would otherwise keep it open in the loop.
  std::shared_ptr<CommonFiles::Transport::IAsyncTransport> transport_;
};

class DoubleAcceptorImp : public std::enable_shared_from_this<DoubleAcceptorImp> {
 public:
  using Connected = std::function<void(std::shared_ptr<Net::Fd_IO>, std::shared_ptr<Net::Fd_IO>)>;

  DoubleAcceptorImp(std::string path, std::weak_ptr<Net::IPoller> poller, IsParentQuery isParent, Connected connected,
                    std::function<void()> error);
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
};

class DoubleAcceptor {
 public:
  DoubleAcceptor(std::string const& path, std::weak_ptr<Net::IPoller> poller, IsParentQuery isParent,
                 DoubleAcceptorImp::Connected connected, std::function<void()> error);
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
};

}  // namespace Network
}  // namespace AvEngine
