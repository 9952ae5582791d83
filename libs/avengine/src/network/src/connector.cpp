#include "avengine/network/connector.h"

#include "avengine/network/transport.h"
#include "libnet/connector.h"
#include "libnet/connector_callback.h"
#include "libnet/error.h"
#include "libnet/sockets.h"
#include "libnet/transport.h"
#include "sockaddr_util.h"

namespace AvEngine {
namespace Network {

// One per connect attempt: turns the I/O library connector's outcome into the
// sink's.  Only the making of the transport is guarded, so a sink that throws
// from ConnectionSucceeded never also receives ConnectionFailed.
void ConnectorCallback::ConnectDone(std::shared_ptr<Net::Fd_IO> socket) {
  std::shared_ptr<IAsyncTransport> transport;
  try {
    transport = std::make_shared<AsyncTransport>(Net::CreateAsyncServerTransport(socket, poller));
  } catch (Net::Error const&) {
    result->ConnectionFailed();
    return;
  }
  result->ConnectionSucceeded(transport);
}

void ConnectorCallback::ConnectError(std::shared_ptr<Net::Fd_IO>) { result->ConnectionFailed(); }

namespace {

// Remembers that an outcome has reached the sink, so that an exception the
// sink itself throws is never mistaken for a failure to connect.
class ReportedResult : public IConnectResult {
 public:
  explicit ReportedResult(std::shared_ptr<IConnectResult> inner) : inner_(std::move(inner)) {}
  void ConnectionSucceeded(std::shared_ptr<IAsyncTransport> t) override {
    reported_ = true;
    inner_->ConnectionSucceeded(std::move(t));
  }
  void ConnectionFailed() override {
    reported_ = true;
    inner_->ConnectionFailed();
  }
  bool Reported() const { return reported_; }

 private:
  std::shared_ptr<IConnectResult> inner_;
  bool reported_ = false;
};

}  // namespace

ConnectorImp::ConnectorImp(std::weak_ptr<Net::IPoller> poller, std::shared_ptr<IConnectResult> result)
    : poller_(std::move(poller)), result_(std::make_shared<ReportedResult>(std::move(result))) {}

bool ConnectorImp::Reported() const { return static_cast<ReportedResult const&>(*result_).Reported(); }

ConnectorImp::~ConnectorImp() = default;

void ConnectorImp::unix_local(char const* path) {
  auto callback = std::make_shared<ConnectorCallback>(ConnectorCallback{poller_, result_});
  auto socket = std::make_shared<Net::LocalSocket>(std::shared_ptr<Net::IHandler>(), -1, -1, -1, false);
  auto connector = std::make_shared<Net::Connector<Net::LocalSocket, ConnectorCallback>>(poller_);
  local_ = connector;
  Net::Net_addr<1> addr;
  detail::FillUnixAddr(addr, path);  // throws Net::Error for a path that does not fit
  connector->Connect(socket, addr, callback);
}

void ConnectorImp::ipv4(char const* host, short port) {
  auto callback = std::make_shared<ConnectorCallback>(ConnectorCallback{poller_, result_});
  auto socket = std::make_shared<Net::NetSocket>(std::shared_ptr<Net::IHandler>(), -1, -1, -1, false);
  auto connector = std::make_shared<Net::Connector<Net::NetSocket, ConnectorCallback>>(poller_);
  inet_ = connector;
  Net::Net_addr<2> addr;
  detail::FillIpv4Addr(addr, host, port);
  connector->Connect(socket, reinterpret_cast<sockaddr const*>(&addr.addr), static_cast<int>(sizeof(sockaddr_in)),
                     callback);
}

Connector::Connector(std::weak_ptr<Net::IPoller> poller, ISockAddr const& address,
                     std::shared_ptr<IConnectResult> result) {
  try {
    impl_ = std::make_shared<ConnectorImp>(poller, result);
    address.Get(*impl_);
  } catch (Net::Error const&) {
    // A Net::Error thrown by the sink's own callback passes on unchanged.
    if (impl_ && impl_->Reported()) throw;
    impl_.reset();
    result->ConnectionFailed();
  }
}

Connector::~Connector() = default;

void Connector::Shutdown() { impl_.reset(); }

}  // namespace Network
}  // namespace AvEngine
