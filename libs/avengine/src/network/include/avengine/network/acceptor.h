#pragma once
// General listening endpoint of the connection layer: every accepted
// connection reaches the sink as an IAsyncTransport.

#include <cstdint>
#include <memory>

#include "avengine/network/address.h"

namespace Net {
template <class Socket>
class Acceptor;
}  // namespace Net

namespace AvEngine {
namespace Network {

class IAcceptor {
 public:
  virtual void Shutdown() = 0;
  virtual ~IAcceptor() = default;
};

// Thrown and caught inside the acceptor only.
struct AcceptorListenError {};

class AcceptorImp : public ISockAddrResult {
 public:
  AcceptorImp(std::weak_ptr<Net::IPoller> poller, std::shared_ptr<IAcceptResult> result);
  ~AcceptorImp() override;

  void unix_local(char const* path) override;
  void ipv4(char const* host, short port) override;

  static void create_transport(std::shared_ptr<Net::Fd_IO> socket, std::weak_ptr<Net::IPoller> poller,
                               std::shared_ptr<IAcceptResult> result);

  // The local port of an IPv4 listener, 0 otherwise.
  uint16_t BoundPort() const;

 private:
  std::shared_ptr<Net::NetSocket> inet_socket_;
  std::shared_ptr<Net::Acceptor<Net::LocalSocket>> local_;
  std::shared_ptr<Net::Acceptor<Net::NetSocket>> inet_;
  std::weak_ptr<Net::IPoller> poller_;
  std::shared_ptr<IAcceptResult> result_;
};

class Acceptor : public IAcceptor {
 public:
  // A listening failure is never thrown: the sink's AcceptFailed is called
  // before the constructor returns and the acceptor stays inert.
  Acceptor(std::weak_ptr<Net::IPoller> poller, ISockAddr const& address, std::shared_ptr<IAcceptResult> result);
  ~Acceptor() override;

  void Shutdown() override;

  // The local port of an IPv4 listener (useful after listening on port 0);
  // 0 for a Unix-domain or inert acceptor.
  uint16_t BoundPort() const { return impl_ ? impl_->BoundPort() : 0; }

 private:
  std::shared_ptr<AcceptorImp> impl_;
};

}  // namespace Network
}  // namespace AvEngine
