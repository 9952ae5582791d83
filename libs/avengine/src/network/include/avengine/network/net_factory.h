/*
 * Hides the event loop behind an interface, so that code which listens or connects needs only an
 * address and a result sink, and another implementation can be put in its place.
 */
#pragma once
// Every stream connection of the connection layer is made through one factory
// bound to one event loop.

#include <memory>

#include "avengine/network/acceptor.h"
#include "avengine/network/address.h"
#include "avengine/network/connector.h"

namespace AvEngine {
namespace Network {

class INetFactory {
 public:
  virtual std::shared_ptr<IAcceptor> CreateAcceptor(ISockAddr const& address,
                                                    std::shared_ptr<IAcceptResult> result) = 0;
  virtual std::shared_ptr<IConnector> CreateConnector(ISockAddr const& address,
                                                      std::shared_ptr<IConnectResult> result) = 0;
  virtual ~INetFactory() = default;
};

class NetFactory : public INetFactory {
 public:
  explicit NetFactory(std::weak_ptr<Net::IPoller> poller) : poller_(std::move(poller)) {}

  std::shared_ptr<IAcceptor> CreateAcceptor(ISockAddr const& address, std::shared_ptr<IAcceptResult> result) override;
  std::shared_ptr<IConnector> CreateConnector(ISockAddr const& address,
                                              std::shared_ptr<IConnectResult> result) override;

 private:
  // Held weakly, so the factory does not keep the loop alive: whoever creates the loop must own it
  // for as long as connections are to be made.
  std::weak_ptr<Net::IPoller> poller_;
};

}  // namespace Network
}  // namespace AvEngine
