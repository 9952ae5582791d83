/*
 * Runs the server side of a handshake that turns one client connection into a pair of connected
 * sockets. DoubleAcceptorImp listens on the main path and makes a session for an admitted peer.
 * The session opens two helper sockets in the same directory, sends their paths over the main
 * connection, and waits for a connection on both and a positive reply, in whatever order they
 * come. It reports at most one outcome, guarded by reported_, and DoubleAcceptorImp then drops it.
 * Sessions and DoubleAcceptorImp must be owned by a shared_ptr before Start, because their
 * callbacks are bound to weak_from_this().
 */
#include "avengine/network/double_acceptor.h"

#include <cerrno>
#include <cstring>
#include <libgen.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "avengine/network/address.h"
#include "common_files/util/file.h"
#include "libnet/acceptor.h"
#include "libnet/error.h"
#include "libnet/events.h"
#include "libnet/manager.h"
#include "libnet/transport.h"
#include "sockaddr_util.h"
#include "trace.h"
#include "weak_call.h"

namespace AvEngine {

// dirname may write into its argument, so it gets a NUL-terminated copy. "/run/av/s.sock" gives
// "/run/av", and a bare "s.sock" gives ".".
std::string GetPathPrefix(std::string const& path) {
  std::vector<char> buffer(path.begin(), path.end());
  buffer.push_back('\0');
  return std::string(::dirname(buffer.data()));
}

namespace Network {

using detail::WeakBind;

namespace {

// Shared by the whole process and read when a session starts, so a change affects later handshakes
// and leaves running deadlines as they are.
int g_handshakeSeconds = kHandshakeSeconds;

// A handshake's deadline: fails the session once, if it still exists.
class HandshakeDeadline : public Net::Events::Callback {
 public:
  explicit HandshakeDeadline(std::weak_ptr<DoubleAcceptorSession> session) : session_(std::move(session)) {}
  bool Fn(int, void*) override {
    if (std::shared_ptr<DoubleAcceptorSession> session = session_.lock()) session->Abandon(" handshake timed out");
    return false;
  }

 private:
  // Weak, so that a pending timer does not keep a finished session, with its sockets, alive until
  // the deadline.
  std::weak_ptr<DoubleAcceptorSession> session_;
};

}  // namespace

// The limit can only be shortened. A value outside 1 to kHandshakeSeconds, such as 0 or -5, is not
// clamped to the nearer bound but selects the full kHandshakeSeconds.
void SetHandshakeSeconds(int seconds) {
  g_handshakeSeconds = seconds >= 1 && seconds <= kHandshakeSeconds ? seconds : kHandshakeSeconds;
}

int HandshakeSeconds() { return g_handshakeSeconds; }

// The kernel recorded these credentials when the peer connected, so they tell who made the
// connection, not who holds the descriptor now. On failure pid and uid keep the values the caller
// gave them.
bool PeerCredentials(int fd, pid_t& pid, uid_t& uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  pid = cred.pid;
  uid = cred.uid;
  return true;
}

// Tells whether a path is free to bind, clearing away a socket file that nobody listens on. The
// error number is written only when the result is Unknown.
SocketPathState ClearStaleSocket(std::string const& path, int* error) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link to a socket counts as NotSocket and is
  // neither probed nor removed.
  if (::lstat(path.c_str(), &st) != 0) return SocketPathState::Free;
  if (!S_ISSOCK(st.st_mode)) return SocketPathState::NotSocket;
  // Only a refused connect proves that nobody listens: a connect that is
  // taken, or that waits for room in a full backlog, finds a live server.
  Net::Net_addr<1> addr;
  if (!FitsSunPath(path.c_str()) || !addr.SetPath(path)) {
    if (error) *error = ENAMETOOLONG;
    return SocketPathState::Unknown;
  }
  // Non-blocking, because a connect to a Unix socket with a full backlog would otherwise wait for
  // the server; here it returns EAGAIN at once.
  int const probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    if (error) *error = errno;
    return SocketPathState::Unknown;
  }
  int const rc = ::connect(probe, reinterpret_cast<sockaddr const*>(&addr.addr), sizeof addr.addr);
  // Saved before the close below, which may overwrite errno.
  int const err = rc == 0 ? 0 : errno;
  ::close(probe);
  switch (err) {
    case 0:
    case EAGAIN:
    case EINPROGRESS:
      return SocketPathState::InUse;
    case ECONNREFUSED:
      // The device and inode come from the lstat made before the probe, so they identify the
      // socket that was examined, not one bound under the same name since.
      CommonFiles::Util::remove_socket_file(path.c_str(), st.st_dev, st.st_ino);
      return SocketPathState::Free;
    case ENOENT:  // gone meanwhile
      return SocketPathState::Free;
    default:
      if (error) *error = err;
      return SocketPathState::Unknown;
  }
}

// ---------------------------------------------------------------------------
// SingleAcceptor

SingleAcceptor::SingleAcceptor(std::weak_ptr<Net::IPoller> poller, std::string const& path, IsParentQuery isParent,
                               FdCallback accepted, std::function<void()> error)
    : path_(path), isParent_(std::move(isParent)) {
  // Each failure caught here ends in the shared clean-up below, which calls error() while the
  // constructor is still running. The caller's pointer to this object is not assigned yet at that
  // moment, so the callback must not rely on it.
  try {
    auto socket = std::make_shared<Net::LocalSocket>(std::shared_ptr<Net::IHandler>(), -1, -1, -1, false);
    // A path that does not fit sun_path is refused, never cut short.
    if (!FitsSunPath(path_.c_str()) || poller.expired()) throw SingleAcceptorError();
    Net::Net_addr<1> addr;
    detail::FillUnixAddr(addr, path_.c_str());
    // The socket file never exists with a mode wider than its final 0660.
    mode_t const old = ::umask(0);
    ::umask(old | 0117);
    // The umask belongs to the whole process, so it is put back right after the bind, before the
    // result is looked at. With an old mask of 022 the combined mask is 0137, and the file starts
    // as 0777 & ~0137 = 0640.
    int const rc = socket->Listen(addr, 128);
    ::umask(old);
    if (rc != 0) throw SingleAcceptorError();
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) throw SingleAcceptorError();
    // From here on a failure has a file to remove. The identity stored with the flag lets this
    // constructor and the destructor name the exact socket that was bound.
    bound_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    // Adds the bits that a stricter old umask took away: a file made as 0640 becomes 0660, and the
    // group needs write permission to connect.
    if (::chmod(path_.c_str(), 0660) != 0) throw SingleAcceptorError();
    std::string p = path_;
    // The handler owns copies of the path and the callback and does not capture this, so it stays
    // valid independently of the SingleAcceptor.
    std::function<void(std::shared_ptr<Net::LocalSocket>, std::weak_ptr<Net::IPoller>)> handler =
        [p, accepted](std::shared_ptr<Net::LocalSocket> s, std::weak_ptr<Net::IPoller> l) {
          consume_fd(std::move(s), std::move(l), p, accepted);
        };
    acceptor_ = std::make_shared<Net::Acceptor<Net::LocalSocket>>(socket, poller, handler);
    return;
  } catch (Net::Error const& e) {
    NETWORK_TRACE_AT(1, "double_acceptor", 75,
                     "Acceptor : got Libnet error " << (e.what() ? e.what() : "") << ", " << path_);
  } catch (SingleAcceptorError const&) {
    NETWORK_TRACE_AT(1, "double_acceptor", 80, "Acceptor : cannot open local socket " << path_);
  }
  // Whatever was bound before the failure goes again.
  if (bound_) {
    CommonFiles::Util::remove_socket_file(path_.c_str(), dev_, ino_);
    bound_ = false;
  }
  acceptor_.reset();
  if (error) error();
}

SingleAcceptor::~SingleAcceptor() {
  // Starts as false, so the file stays in place when there is no query or the query leaves the
  // flag alone. The question is asked at destruction, so the answer is the one that holds then,
  // not at the time of the bind.
  bool owner = false;
  if (isParent_) isParent_(&owner);
  // Only the socket this object bound is removed, and only while the path
  // still names it (not a file that replaced it since).
  if (owner && bound_) CommonFiles::Util::remove_socket_file(path_.c_str(), dev_, ino_);
  isParent_ = nullptr;
  acceptor_.reset();
}

void SingleAcceptor::consume_fd(std::shared_ptr<Net::Fd_IO> fd, std::weak_ptr<Net::IPoller>, std::string path,
                                FdCallback accepted) {
  NETWORK_TRACE_AT(1, "double_acceptor", 47, "Acceptor : accept on local socket " << path);
  if (accepted) accepted(std::move(fd));
}

// ---------------------------------------------------------------------------
// DoubleAcceptorSession

#define SESSION_TRACE(line, text) \
  NETWORK_TRACE_AT(1, "double_acceptor", line, "DoubleAcceptorSession " << static_cast<void const*>(this) << text)

// Members are initialised in the order the class declares them. client_ must be declared before
// transport_, since it copies the parameter that transport_ then moves from, and before sender_,
// which is built from it.
DoubleAcceptorSession::DoubleAcceptorSession(Succeeded succeeded, Failed failed,
                                             std::shared_ptr<CommonFiles::Transport::IAsyncTransport> transport,
                                             pid_t mainPeer, PeerCheck acceptsPeer)
    : succeeded_(std::move(succeeded)),
      failed_(std::move(failed)),
      client_(std::make_shared<QXUF::protocol::AsyncClient>(transport)),
      sender_(client_),
      mainPeer_(mainPeer),
      acceptsPeer_(std::move(acceptsPeer)),
      transport_(std::move(transport)) {
  SESSION_TRACE(160, " Construct");
}

DoubleAcceptorSession::~DoubleAcceptorSession() {
  SESSION_TRACE(165, " Destruct");
  if (transport_) transport_->Shutdown();
  // Stays -1 when no timer was set. The event is removed here so that a finished handshake leaves
  // no entry behind, unless the event list itself has gone.
  if (deadline_ >= 0) {
    if (std::shared_ptr<Net::Events> events = events_.lock()) events->RemoveEvent(deadline_);
  }
}

void DoubleAcceptorSession::Start(std::string const& prefix, std::weak_ptr<Net::IPoller> poller,
                                  IsParentQuery isParent) {
  SESSION_TRACE(170, " Start");
  std::string path1, path2;
  try {
    path1 = CommonFiles::Util::create_unique_file(prefix.c_str(), "da1");
    path2 = CommonFiles::Util::create_unique_file(prefix.c_str(), "da2");
  } catch (std::exception const& e) {
    SESSION_TRACE(182, " got CommonFiles error " << e.what());
    ReportFailed();
    return;
  }
  SESSION_TRACE(187, " helper socket #1 is " << path1);
  SESSION_TRACE(189, " helper socket #2 is " << path2);

  // The session owns the acceptors and the sender, and these hold callbacks to the session. Strong
  // pointers in them would form a cycle and the session would never be destroyed.
  std::weak_ptr<DoubleAcceptorSession> self = weak_from_this();
  acceptor1_ =
      std::make_shared<SingleAcceptor>(poller, path1, isParent, WeakBind(&DoubleAcceptorSession::Accepted1, self),
                                       WeakBind(&DoubleAcceptorSession::AcceptFailed, self));
  acceptor2_ =
      std::make_shared<SingleAcceptor>(poller, path2, isParent, WeakBind(&DoubleAcceptorSession::Accepted2, self),
                                       WeakBind(&DoubleAcceptorSession::AcceptFailed, self));
  // A session that already failed does not invite the client to helper
  // sockets that are not there.
  if (reported_) return;

  // The client has HandshakeSeconds() from here to connect both helpers and
  // answer.  A loop that keeps no timed events (no Net::Manager) sets none.
  if (auto manager = std::dynamic_pointer_cast<Net::Manager>(poller.lock())) {
    // Kept weakly, so a session does not prolong the life of the loop's event list.
    events_ = manager->GetEvents();
    if (std::shared_ptr<Net::Events> events = events_.lock())
      deadline_ = events->AddEvent(std::make_shared<HandshakeDeadline>(self), HandshakeSeconds(), nullptr);
  }

  // The paths go out last, when both helpers are already listening; a client that connects the
  // moment it reads them is therefore not turned away.
  AvEngine::IPC_SockAddr2 paths;
  paths.first_path = path1;
  paths.second_path = path2;
  sender_.Subscribe(paths, WeakBind(&DoubleAcceptorSession::OnDoubleConnectDone, self),
                    WeakBind(&DoubleAcceptorSession::OnErrorIPC, self));
}

// Does nothing once an outcome has been reported, so a deadline or an eviction that comes late
// cannot undo a success. Otherwise it takes the normal failure route and the owner is told.
void DoubleAcceptorSession::Abandon(char const* why) {
  if (reported_) return;
  SESSION_TRACE(140, why);
  ReportFailed();
}

void DoubleAcceptorSession::Accepted1(std::shared_ptr<Net::Fd_IO> fd) {
  SESSION_TRACE(222, " got connection on helper socket #1");
  Accepted(1, std::move(fd));
}

void DoubleAcceptorSession::Accepted2(std::shared_ptr<Net::Fd_IO> fd) {
  SESSION_TRACE(238, " got connection on helper socket #2");
  Accepted(2, std::move(fd));
}

void DoubleAcceptorSession::Accepted(int which, std::shared_ptr<Net::Fd_IO> fd) {
  std::shared_ptr<Net::Fd_IO>& slot = which == 1 ? fd1_ : fd2_;
  if (slot) {  // a second connection on a helper socket that already delivered one
    ReportFailed();
    return;
  }
  // Both helpers must be connected by the process that made the main
  // connection, with a uid that may use the socket; anyone else who reaches
  // the socket first is refused.
  pid_t peer = 0;
  uid_t uid = 0;
  // A mainPeer_ of 0 or less identifies no process and is refused outright, since comparing it
  // could let another unidentified peer match. With no acceptsPeer_ set, the process comparison
  // alone decides.
  if (mainPeer_ <= 0 || !fd || !PeerCredentials(fd->get_fd(), peer, uid) || peer != mainPeer_ ||
      (acceptsPeer_ && !acceptsPeer_(uid))) {
    SESSION_TRACE(240, " helper socket #" << which << " connected by another process or user");
    ReportFailed();
    return;
  }
  // Filling the slot marks this helper as done. Its acceptor is then released, and its destructor
  // removes the helper file if isParent names this process as owner.
  slot = std::move(fd);
  (which == 1 ? acceptor1_ : acceptor2_).reset();
  CheckIfSucceeded();
}

void DoubleAcceptorSession::AcceptFailed() {
  SESSION_TRACE(254, " got acceptor error");
  ReportFailed();
}

void DoubleAcceptorSession::OnDoubleConnectDone(AvEngine::IPC_Bool const& reply) {
  if (reply.value != 0) {
    SESSION_TRACE(262, " remote DoubleConnector succeeded");
    reply_ = true;
    CheckIfSucceeded();
  } else {
    SESSION_TRACE(268, " remote DoubleConnector failed");
    ReportFailed();
  }
}

// Type 0 is the callback's way of carrying no error, so it must not end the handshake.
void DoubleAcceptorSession::OnErrorIPC(QXUF::protocol::Error const& error) {
  if (error.type == 0) return;
  SESSION_TRACE(277, " got IPC error " << error.what());
  ReportFailed();
}

// Called after each of the three events, so the last one to arrive completes the handshake. If the
// reply comes first, then helper 2, then helper 1, the first two calls return at the first test
// and the third reports success.
void DoubleAcceptorSession::CheckIfSucceeded() {
  if (!reply_ || !fd1_ || !fd2_) return;
  SESSION_TRACE(146, " succeeded");
  if (reported_) return;
  // Set before the callback runs, so that a failure raised from within it is ignored.
  // shared_from_this() passes an owning reference, which keeps the session alive while its owner
  // drops it.
  reported_ = true;
  if (succeeded_) succeeded_(shared_from_this(), fd1_, fd2_);
}

// The first caller wins. Later errors, such as a broken main connection after a timeout, return
// here, so the owner does not hear of the same session twice.
void DoubleAcceptorSession::ReportFailed() {
  if (reported_) return;
  SESSION_TRACE(136, " failed");
  reported_ = true;
  if (failed_) failed_(shared_from_this());
}

// ---------------------------------------------------------------------------
// DoubleAcceptorImp

DoubleAcceptorImp::DoubleAcceptorImp(std::string path, std::weak_ptr<Net::IPoller> poller, IsParentQuery isParent,
                                     Connected connected, std::function<void()> error, PeerCheck acceptsPeer)
    : path_(std::move(path)),
      poller_(std::move(poller)),
      isParent_(std::move(isParent)),
      connected_(std::move(connected)),
      error_(std::move(error)),
      acceptsPeer_(std::move(acceptsPeer)) {}

DoubleAcceptorImp::~DoubleAcceptorImp() = default;

// Serves as the ownership query of the main socket. It leaves the flag false, so destroying that
// acceptor keeps the main socket file, whereas the helper sockets get the real isParent_ query.
void DoubleAcceptorImp::SetFalse(bool*) {}

void DoubleAcceptorImp::Start() {
  std::weak_ptr<DoubleAcceptorImp> self = weak_from_this();
  acceptor_ = std::make_shared<SingleAcceptor>(poller_, path_, &DoubleAcceptorImp::SetFalse,
                                               WeakBind(&DoubleAcceptorImp::ConnectionAccepted, self),
                                               WeakBind(&DoubleAcceptorImp::AcceptFailed, self));
}

void DoubleAcceptorImp::ConnectionAccepted(std::shared_ptr<Net::Fd_IO> fd) {
  if (!fd) return;
  // Who connected is settled first: a peer that may not use the socket gets
  // nothing made for it, no session, no helper socket, and its connection
  // is closed at once.
  pid_t peer = 0;
  uid_t uid = 0;
  if (!PeerCredentials(fd->get_fd(), peer, uid) || (acceptsPeer_ && !acceptsPeer_(uid))) {
    // A uid of 0 in this trace may also mean that the credentials could not be read, as the
    // variable then keeps its initial value.
    NETWORK_TRACE_AT(1, "double_acceptor", 290, "DoubleAcceptor : refused a connection on " << path_ << ", uid " << uid);
    fd->Close();
    return;
  }
  // Room for the new handshake: the oldest still in progress gives way.
  while (sessions_.size() >= kMaxHandshakes) {
    // This reference keeps the session alive while its failure callback removes it from the list.
    // The Drop that follows is then harmless, and it guarantees that the loop makes progress even
    // if the session had already reported.
    std::shared_ptr<DoubleAcceptorSession> oldest = sessions_.front();
    oldest->Abandon(" gives way to a newer handshake");
    Drop(oldest);
  }
  std::shared_ptr<CommonFiles::Transport::IAsyncTransport> transport;
  try {
    transport = Net::CreateAsyncServerTransport(fd, poller_);
  } catch (Net::Error const&) {
    if (error_) error_();
    return;
  }
  // Helper sockets go beside the main one because the client refuses paths in another directory.
  std::string const prefix = GetPathPrefix(path_);
  std::weak_ptr<DoubleAcceptorImp> self = weak_from_this();
  auto session =
      std::make_shared<DoubleAcceptorSession>(WeakBind(&DoubleAcceptorImp::SessionSucceeded, self),
                                              WeakBind(&DoubleAcceptorImp::SessionFailed, self), transport, peer,
                                              acceptsPeer_);
  // Listed before Start, which can fail before it returns. SessionFailed must find the entry to
  // remove it; added afterwards, a dead session would take up one of the kMaxHandshakes places.
  sessions_.push_back(session);
  session->Start(prefix, poller_, isParent_);
}

void DoubleAcceptorImp::Drop(std::shared_ptr<DoubleAcceptorSession> const& session) { std::erase(sessions_, session); }

void DoubleAcceptorImp::SessionSucceeded(std::shared_ptr<DoubleAcceptorSession> session,
                                         std::shared_ptr<Net::Fd_IO> fd1, std::shared_ptr<Net::Fd_IO> fd2) {
  // Calling a local copy keeps the function object whole during the call, whatever happens to the
  // member meanwhile.
  Connected connected = connected_;
  if (connected) connected(fd1, fd2);
  Drop(session);
}

void DoubleAcceptorImp::SessionFailed(std::shared_ptr<DoubleAcceptorSession> session) {
  std::function<void()> error = error_;
  if (error) error();
  Drop(session);
}

void DoubleAcceptorImp::AcceptFailed() {
  std::function<void()> error = error_;
  if (error) error();
}

// ---------------------------------------------------------------------------
// DoubleAcceptor

DoubleAcceptor::DoubleAcceptor(std::string const& path, std::weak_ptr<Net::IPoller> poller, IsParentQuery isParent,
                               DoubleAcceptorImp::Connected connected, std::function<void()> error,
                               PeerCheck acceptsPeer)
    : path_(path),
      poller_(std::move(poller)),
      isParent_(std::move(isParent)),
      connected_(std::move(connected)),
      error_(std::move(error)),
      acceptsPeer_(std::move(acceptsPeer)) {}

DoubleAcceptor::~DoubleAcceptor() = default;

// Works once per object. A second call reports an error and leaves the first listener untouched,
// and impl_ stays set even when listening failed, so a retry needs a new DoubleAcceptor.
void DoubleAcceptor::Start() {
  if (impl_) {
    if (error_) error_();
    return;
  }
  impl_ = std::make_shared<DoubleAcceptorImp>(path_, poller_, isParent_, connected_, error_, acceptsPeer_);
  impl_->Start();
}

}  // namespace Network
}  // namespace AvEngine
