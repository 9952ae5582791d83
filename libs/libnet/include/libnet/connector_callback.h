#pragma once
// The callback type with which the engine's connection layer instantiates the
// connectors of this library.  The record lives here so that the connection
// layer and this library's tests share one definition; its two operations
// belong to the connection layer, which defines them next to its outcome
// receiver (IConnectResult) and its own transport wrapper.

#include <memory>

namespace Net {
class IPoller;
class Fd_IO;
}  // namespace Net

namespace AvEngine {
namespace Network {

class IConnectResult;

struct ConnectorCallback {
  std::weak_ptr<Net::IPoller> poller;      // the event loop of the attempt
  std::shared_ptr<IConnectResult> result;  // the outcome receiver

  // Wraps the connected socket in an asynchronous message transport on the
  // loop and hands it to result->ConnectionSucceeded; if any step throws it
  // calls result->ConnectionFailed instead.  Lets no exception out.
  void ConnectDone(std::shared_ptr<Net::Fd_IO> socket);
  // Ignores the socket and calls result->ConnectionFailed.
  void ConnectError(std::shared_ptr<Net::Fd_IO> socket);
};

}  // namespace Network
}  // namespace AvEngine
