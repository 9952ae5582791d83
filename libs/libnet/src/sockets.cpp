/*
 * Opens, binds, connects and accepts Unix-domain and IPv4 stream sockets, and sends and receives
 * IPv4 datagrams. LocalSocket and NetSocket pass the shared steps to SockCommon and ConnectCommon,
 * which work on the socket behind owner_. Listening, connecting and UdpSocket::Create go through
 * open_socket, so each of them first closes the descriptor the socket held. UdpSocket keeps its
 * addresses in members: Read and AsyncWrite set them, and read_data, write_data and write_parts
 * use them. Operations that fail return IoStatus::Failed, and the details stay in the socket's
 * error state.
 */
#include "libnet/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <unistd.h>

namespace Net {

// ---- addresses ----------------------------------------------------------

bool Net_addr<1>::SetPath(const std::string& path) {
  // Clearing first supplies the terminating NUL, so the path must be shorter than sun_path: with
  // Linux's 108 bytes, 107 characters pass and 108 are refused. An embedded NUL is refused because
  // the name would end there. After a refusal the address holds an empty path.
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

bool Net_addr<1>::Valid() const { return std::memchr(addr.sun_path, 0, sizeof addr.sun_path) != nullptr; }

std::string Net_addr<1>::Path() const {
  const void* end = std::memchr(addr.sun_path, 0, sizeof addr.sun_path);
  // Without a NUL the whole array is taken as the path, so the string never runs past sun_path.
  size_t n = end ? static_cast<size_t>(static_cast<const char*>(end) - addr.sun_path) : sizeof addr.sun_path;
  return std::string(addr.sun_path, n);
}

bool Net_addr<2>::Set(const std::string& dotted, uint16_t port) {
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Text that does not parse marks the address empty, though the family and port are already
  // stored; users of the address test `empty` first.
  if (::inet_pton(AF_INET, dotted.c_str(), &addr.sin_addr) != 1) {
    empty = true;
    return false;
  }
  empty = false;
  return true;
}

namespace {
std::string dotted(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}
}  // namespace

std::string Net_addr<2>::Text() const { return dotted(addr) + " : " + std::to_string(ntohs(addr.sin_port)); }

// ---- common stream-socket steps -----------------------------------------

template <class Addr>
constexpr int family_of() {
  // Every type other than sockaddr_un counts as IPv4, so a third address type needs its own branch
  // here.
  return std::is_same_v<Addr, sockaddr_un> ? AF_UNIX : AF_INET;
}

namespace {
// What `s` held is closed and a new socket of the family and type takes its
// place; then `set_up(fd)` makes it ready.  A step that fails leaves `s`
// closed, with that step's error.
template <class Sock, class SetUp>
IoStatus open_socket(Sock& s, int family, int type, SetUp set_up) {
  s.reset_errno();
  s.Close();
  int fd = ::socket(family, type, 0);
  if (fd < 0) {
    s.fail_with("Cannot create socket: ");
    return IoStatus::Failed;
  }
  // The descriptor is handed over before set_up runs, because set_up calls members such as Block
  // and CloseExec that need it, and because Close below must release it on failure.
  s.set_descriptor(fd);
  if (set_up(fd)) return IoStatus::Ok;
  s.Close();
  return IoStatus::Failed;
}
}  // namespace

template <class Addr, class Sock>
IoStatus SockCommon<Addr, Sock>::Listen(const Addr& address, const std::string& address_text, int backlog) {
  Sock& s = *owner_;
  return open_socket(s, family_of<Addr>(), SOCK_STREAM, [&](int fd) {
    if (!s.blocking_flag() && s.Block(false) != IoStatus::Ok) return false;
    int one = 1;
    // Has to come before bind to have an effect: it lets a restarted listener take a port whose
    // old connections are still in TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      s.fail_with("setsockopt(): ");
      return false;
    }
    // Built before bind so that the string work cannot change the errno a failing call leaves.
    const std::string prefix = "Cannot bind to address " + address_text + " : ";
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(Addr)) != 0 || ::listen(fd, backlog) != 0) {
      s.fail_with(prefix.c_str());
      return false;
    }
    return true;
  });
}

template <class Addr, class Sock>
IoStatus SockCommon<Addr, Sock>::Accept(std::shared_ptr<Sock> socket) {
  Sock& s = *owner_;
  s.reset_errno();
  if (s.get_fd() == -1) {
    s.set_error_text("accept() cannot accept socket=-1");
    return IoStatus::Failed;
  }
  Addr peer{};
  socklen_t len = sizeof peer;
  int fd = ::accept(s.get_fd(), reinterpret_cast<sockaddr*>(&peer), &len);
  if (fd < 0) {
    s.fail_with("accept():");
    return IoStatus::Failed;
  }
  // From here on `socket` holds the new descriptor, even when one of the next two steps returns
  // Failed.
  socket->set_descriptor(fd);
  if (socket->CloseExec(true) != IoStatus::Ok) return IoStatus::Failed;
  // Linux does not pass the listener's non-blocking mode on to an accepted descriptor, so it is
  // set again here.
  if (!s.blocking_flag() && socket->Block(false) != IoStatus::Ok) return IoStatus::Failed;
  return IoStatus::Ok;
}

template <class Addr, class Sock>
IoStatus ConnectCommon<Addr, Sock>::Connect(const sockaddr* address, socklen_t length) {
  Sock& s = *owner_;
  return open_socket(s, family_of<Addr>(), SOCK_STREAM, [&](int fd) {
    // Blocking mode makes ::connect wait for the outcome. The socket is left blocking afterwards,
    // whatever its mode was before.
    if (s.CloseExec(true) != IoStatus::Ok || s.Block(true) != IoStatus::Ok) return false;
    if (::connect(fd, address, length) != 0) {
      s.fail_with("connect(): ");
      return false;
    }
    return true;
  });
}

template <class Addr, class Sock>
IoStatus ConnectCommon<Addr, Sock>::Async_connect(const sockaddr* address, socklen_t length) {
  Sock& s = *owner_;
  // Cleared before anything can fail, so a value from an earlier attempt does not survive. Ok from
  // this method means either connected or merely started; in_progress_ tells the two apart.
  in_progress_ = false;
  return open_socket(s, family_of<Addr>(), SOCK_STREAM, [&](int fd) {
    if (s.CloseExec(true) != IoStatus::Ok) return false;
    if (!s.blocking_flag() && s.Block(false) != IoStatus::Ok) return false;
    // The outcome is judged from connect()'s own result: done, in progress
    // (EINPROGRESS, or EINTR, after which the connect goes on by itself),
    // or failed with its errno.
    if (::connect(fd, address, length) == 0) return true;
    // Copied at once, since the trace and string calls below may change errno.
    const int e = errno;
    if (e == EINPROGRESS || e == EINTR || e == EAGAIN || e == EALREADY) {
      trace("connection is not established yet fd=%d", fd);
      in_progress_ = true;
      return true;
    }
    s.set_error_text("connect():" + errno_str(e));
    s.set_error_number(e);
    trace("connection error fd=%d: %s", fd, s.LastErrStr());
    return false;
  });
}

template <class Addr, class Sock>
bool ConnectCommon<Addr, Sock>::continue_(bool& failed) const {
  Sock& s = *owner_;
  // Three outcomes: true means still connecting; false with `failed` unset means connected; false
  // with `failed` set means the attempt is over. A refused connection, for example, yields
  // ECONNREFUSED from SO_ERROR, which is recorded on the socket, and ends in the third.
  failed = false;
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR also clears it, so the code must be used now; a second query would return 0.
  if (::getsockopt(s.get_fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  trace("connect error code = %d", err);
  if (err == EINPROGRESS || err == EAGAIN || err == EALREADY) return true;
  if (err == 0) {
    // No pending error: connected only if the socket has a peer.
    Addr peer{};
    socklen_t plen = sizeof peer;
    if (::getpeername(s.get_fd(), reinterpret_cast<sockaddr*>(&peer), &plen) == 0) return false;
    // No error and no peer: the errno of getpeername, such as ENOTCONN, becomes the reported
    // failure.
    err = errno;
  }
  s.set_error_text("connect():" + errno_str(err));
  s.set_error_number(err);
  failed = true;
  return false;
}

// The member templates are defined in this source file, so each address and socket pair used
// elsewhere must be instantiated here or it will not link.
template class SockCommon<sockaddr_un, LocalSocket>;
template class SockCommon<sockaddr_in, NetSocket>;
template class ConnectCommon<sockaddr_un, LocalSocket>;
template class ConnectCommon<sockaddr_in, NetSocket>;

// ---- Stream sockets -------------------------------------------------------

int StreamSocket::write_data(const char* data, unsigned int length) {
  // With MSG_NOSIGNAL, writing to a peer that has closed returns EPIPE instead of raising SIGPIPE,
  // which would end the process by default.
  return static_cast<int>(::send(get_fd(), data, length, MSG_NOSIGNAL));
}

// ---- Unix-domain stream socket ------------------------------------------

bool LocalSocket::check_path(const Net_addr<1>& address, const char* prefix) {
  if (address.Valid()) return true;
  // A path that fills sun_path without its terminating NUL would be cut
  // short by the system: refuse it instead.
  reset_errno();
  // Matches open_socket, which also drops the old descriptor before trying the new address. errno
  // is set after the close, because closing may overwrite it.
  Close();
  errno = ENAMETOOLONG;
  fail_with(prefix);
  return false;
}

IoStatus LocalSocket::Listen(const Net_addr<1>& address, int backlog) {
  if (!check_path(address, "Cannot bind to address : ")) return IoStatus::Failed;
  return common_.Listen(address.addr, address.Path(), backlog);
}

IoStatus LocalSocket::Accept(std::shared_ptr<LocalSocket> socket) { return common_.Accept(std::move(socket)); }

IoStatus LocalSocket::SockName(Net_addr<1>& address) {
  socklen_t len = sizeof address.addr;
  if (::getsockname(get_fd(), reinterpret_cast<sockaddr*>(&address.addr), &len) != 0) {
    fail_with("getsockname(): ");
    return IoStatus::Failed;
  }
  return IoStatus::Ok;
}

IoStatus LocalSocket::Connect(const Net_addr<1>& address) {
  if (!check_path(address, "connect(): ")) return IoStatus::Failed;
  return connect_.Connect(reinterpret_cast<const sockaddr*>(&address.addr), sizeof address.addr);
}

// ---- IPv4 stream socket ---------------------------------------------------

IoStatus NetSocket::Listen(const Net_addr<2>& address, int backlog) {
  return common_.Listen(address.addr, address.Text(), backlog);
}

IoStatus NetSocket::Accept(std::shared_ptr<NetSocket> socket) { return common_.Accept(std::move(socket)); }

namespace {
// The socket's own address or its peer's (`get`: getsockname or getpeername).
IoStatus name_into(NetSocket& s, int (*get)(int, sockaddr*, socklen_t*), Net_addr<2>& address, const char* prefix) {
  socklen_t len = sizeof address.addr;
  int r = get(s.get_fd(), reinterpret_cast<sockaddr*>(&address.addr), &len);
  address.empty = false;
  if (r != 0) {
    s.fail_with(prefix);
    return IoStatus::Failed;
  }
  return IoStatus::Ok;
}
}  // namespace

IoStatus NetSocket::SockName(Net_addr<2>& address) { return name_into(*this, ::getsockname, address, "getsockname(): "); }
IoStatus NetSocket::PeerName(Net_addr<2>& address) { return name_into(*this, ::getpeername, address, "getpeername(): "); }

IoStatus NetSocket::Connect(const Net_addr<2>& address) {
  // An empty address goes in as null with length 0, which the system refuses, so the caller gets
  // Failed rather than a connection to whatever the structure holds.
  if (address.empty) return connect_.Connect(nullptr, 0);
  return connect_.Connect(reinterpret_cast<const sockaddr*>(&address.addr), sizeof address.addr);
}

// ---- IPv4 datagram socket ---------------------------------------------------

int UdpSocket::read_data(char* buffer, unsigned int length) {
  if (!recv_addr_) return static_cast<int>(::recvfrom(get_fd(), buffer, length, 0, nullptr, nullptr));
  socklen_t len = sizeof recv_addr_->addr;
  int n =
      static_cast<int>(::recvfrom(get_fd(), buffer, length, 0, reinterpret_cast<sockaddr*>(&recv_addr_->addr), &len));
  // A datagram of length 0 is valid and has a sender too, hence >= 0; a failed receive leaves the
  // flag alone.
  if (n >= 0) recv_addr_->empty = false;
  return n;
}

int UdpSocket::write_data(const char* data, unsigned int length) {
  // Without a destination the datagram goes to the connected peer; on an unconnected socket the
  // call fails.
  if (send_addr_.empty) return static_cast<int>(::sendto(get_fd(), data, length, 0, nullptr, 0));
  return static_cast<int>(
      ::sendto(get_fd(), data, length, 0, reinterpret_cast<const sockaddr*>(&send_addr_.addr), sizeof send_addr_.addr));
}

// Both ranges travel in one datagram, sent whole or not at all.
int UdpSocket::write_parts(const char* head, unsigned int head_length, const char* body, unsigned int body_length) {
  if (send_addr_.empty) return send_parts(head, head_length, body, body_length, nullptr, 0, 0);
  return send_parts(head, head_length, body, body_length, &send_addr_.addr, sizeof send_addr_.addr, 0);
}

IoStatus UdpSocket::Create() {
  // Creates the socket without binding it. Call this before Bind, which uses the current
  // descriptor and does not open one.
  return open_socket(*this, AF_INET, SOCK_DGRAM, [this](int) {
    return CloseExec(true) == IoStatus::Ok && (blocking_flag() || Block(false) == IoStatus::Ok);
  });
}

IoStatus UdpSocket::Bind(const Net_addr<2>& address) {
  int r = address.empty ? ::bind(get_fd(), nullptr, 0)
                        : ::bind(get_fd(), reinterpret_cast<const sockaddr*>(&address.addr), sizeof address.addr);
  if (r != 0) {
    const std::string prefix = "Cannot bind to address " + dotted(address.addr) + " : " +
                               std::to_string(address.empty ? 0 : address.Port()) + " : ";
    fail_with(prefix.c_str());
    return IoStatus::Failed;
  }
  return IoStatus::Ok;
}

IoStatus UdpSocket::Read(MemBuff buffer, int length, Net_addr<2>& from) {
  // The pointer is kept after the call, and later reads write the sender through it, so `from`
  // must outlive them.
  recv_addr_ = &from;
  // A negative length becomes 0; a plain cast would turn -1 into 4294967295.
  return Fd_IO::Read(buffer, length < 0 ? 0u : static_cast<unsigned int>(length));
}

IoStatus UdpSocket::AsyncWrite(MemBuff buffer, const Net_addr<2>& to, bool& done) {
  // The destination is copied, so `to` need not outlive the call, and it stays in force for later
  // writes. The test skips assigning the member to itself.
  if (&to != &send_addr_) send_addr_ = to;
  return Fd_IO::AsyncWrite(buffer, done);
}

}  // namespace Net
