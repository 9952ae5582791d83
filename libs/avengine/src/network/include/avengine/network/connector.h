#pragma once
// One outgoing stream connection, reported once to an IConnectResult.

#include <memory>

#include "avengine/network/address.h"

namespace AvEngine {
namespace Network {

struct ConnectorCallback;

class IConnector {
 public:
  virtual void Shutdown() = 0;
  virtual ~IConnector() = default;
};

class ConnectorImp : public ISockAddrResult {
 public:
  ConnectorImp(std::weak_ptr<Net::IPoller> poller, std::shared_ptr<IConnectResult> result);
  ~ConnectorImp() override;

  void unix_local(char const* path) override;
  void ipv4(char const* host, short port) override;

  // True once an outcome has been handed to the sink.
  bool Reported() const;

 private:
  std::shared_ptr<void> local_;  // the stateless local connector
  std::shared_ptr<void> inet_;   // the asynchronous IPv4 connector
  std::weak_ptr<Net::IPoller> poller_;
  std::shared_ptr<IConnectResult> result_;
};

class Connector : public IConnector {
 public:
  // A failure is never thrown: ConnectionFailed is called instead.
  Connector(std::weak_ptr<Net::IPoller> poller, ISockAddr const& address, std::shared_ptr<IConnectResult> result);
  ~Connector() override;

  void Shutdown() override;

 private:
  std::shared_ptr<ConnectorImp> impl_;
};

}  // namespace Network
}  // namespace AvEngine
