/*
 * Binds each acceptor or connector it makes to the factory's one poller and hands over the result
 * sink, which for a Unix-domain address hears its outcome before the call returns.
 */
#include "avengine/network/net_factory.h"

namespace AvEngine {
namespace Network {

std::shared_ptr<IAcceptor> NetFactory::CreateAcceptor(ISockAddr const& address, std::shared_ptr<IAcceptResult> result) {
  return std::make_shared<Acceptor>(poller_, address, std::move(result));
}

std::shared_ptr<IConnector> NetFactory::CreateConnector(ISockAddr const& address,
                                                        std::shared_ptr<IConnectResult> result) {
  return std::make_shared<Connector>(poller_, address, std::move(result));
}

}  // namespace Network
}  // namespace AvEngine
