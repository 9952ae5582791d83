/*
 * Opens a listening Unix or IPv4 socket and hands accepted connections, wrapped as message
 * transports, to an IAcceptResult sink. The Acceptor constructor lets the address object call back
 * into AcceptorImp for its own family; that method listens and installs create_transport as the
 * accept handler. A listen failure reaches the sink as AcceptFailed from inside the constructor,
 * before the caller holds the Acceptor. Shutdown works by dropping the implementation object.
 */
#include "avengine/network/acceptor.h"

#include "avengine/network/transport.h"
#include "libnet/acceptor.h"
#include "libnet/error.h"
#include "libnet/sockets.h"
#include "libnet/transport.h"
#include "sockaddr_util.h"

namespace AvEngine {
namespace Network {

// The length is counted without the closing NUL, so a path of exactly kMaxSocketPath bytes still
// passes.
bool FitsSunPath(char const* path) {
  if (path == nullptr || *path == '\0') return false;
  return std::strlen(path) <= kMaxSocketPath;
}

AcceptorImp::AcceptorImp(std::weak_ptr<Net::IPoller> poller, std::shared_ptr<IAcceptResult> result)
    : poller_(std::move(poller)), result_(std::move(result)) {}

AcceptorImp::~AcceptorImp() = default;

namespace {

template <class Socket, class Addr>
std::shared_ptr<Net::Acceptor<Socket>> Listen(Addr const& addr, std::weak_ptr<Net::IPoller> const& poller,
                                              std::shared_ptr<IAcceptResult> const& result,
                                              std::shared_ptr<Socket>* keep = nullptr) {
  // The listening socket cannot be registered with a loop that is gone.
  if (poller.expired()) throw AcceptorListenError();
  auto socket = std::make_shared<Socket>(std::shared_ptr<Net::IHandler>(), -1, -1, -1, false);
  if (socket->Listen(addr, 128) != 0) throw AcceptorListenError();
  if (keep) *keep = socket;
  std::shared_ptr<IAcceptResult> sink = result;
  // The handler captures the sink alone, not the AcceptorImp, so a pending accept neither needs
  // that object nor keeps it alive.
  std::function<void(std::shared_ptr<Socket>, std::weak_ptr<Net::IPoller>)> fn = [sink](std::shared_ptr<Socket> s,
                                                                                        std::weak_ptr<Net::IPoller> p) {
    AcceptorImp::create_transport(std::move(s), std::move(p), sink);
  };
  return std::make_shared<Net::Acceptor<Socket>>(socket, poller, fn);
}

}  // namespace

void AcceptorImp::unix_local(char const* path) {
  Net::Net_addr<1> addr;
  if (!FitsSunPath(path)) throw AcceptorListenError();
  detail::FillUnixAddr(addr, path);
  local_ = Listen<Net::LocalSocket>(addr, poller_, result_);
}

void AcceptorImp::ipv4(char const* host, short port) {
  Net::Net_addr<2> addr;
  detail::FillIpv4Addr(addr, host, port);
  inet_ = Listen<Net::NetSocket>(addr, poller_, result_, &inet_socket_);
}

// Asks the kernel for the port, which is how a caller that listened on port 0 learns the one it
// was given. A result of 0 means there is no IPv4 listener or the query failed.
uint16_t AcceptorImp::BoundPort() const {
  if (!inet_socket_) return 0;
  Net::Net_addr<2> addr;
  if (inet_socket_->SockName(addr) != 0) return 0;
  return addr.Port();
}

void AcceptorImp::create_transport(std::shared_ptr<Net::Fd_IO> socket, std::weak_ptr<Net::IPoller> poller,
                                   std::shared_ptr<IAcceptResult> result) {
  // Only the making of the transport is guarded: what the sink itself throws
  // passes on and never turns into a second, failed outcome.
  std::shared_ptr<IAsyncTransport> transport;
  try {
    transport = std::make_shared<AsyncTransport>(Net::CreateAsyncServerTransport(socket, poller));
  } catch (Net::Error const&) {
    result->AcceptFailed();
    return;
  }
  result->ConnectionAccepted(transport);
}

Acceptor::Acceptor(std::weak_ptr<Net::IPoller> poller, ISockAddr const& address,
                   std::shared_ptr<IAcceptResult> result) {
  // Both kinds of failure drop impl_ before the sink is told, so no half-made listener remains
  // while AcceptFailed runs.
  try {
    impl_ = std::make_shared<AcceptorImp>(poller, result);
    address.Get(*impl_);
  } catch (Net::Error const&) {
    impl_.reset();
    result->AcceptFailed();
  } catch (AcceptorListenError const&) {
    impl_.reset();
    result->AcceptFailed();
  }
}

Acceptor::~Acceptor() = default;

void Acceptor::Shutdown() { impl_.reset(); }

}  // namespace Network
}  // namespace AvEngine
