#pragma once
// Turns a transport of the connection layer back into a message transport of
// the I/O library, so that the request protocol can run over it.

#include <functional>
#include <memory>
#include <utility>

#include "avengine/network/transport.h"
#include "libnet/transport.h"

namespace AvEngine {
namespace Network {

class AsyncSendCallbackWrap : public IAsyncSendCallback {
 public:
  using Fn = std::function<void(CommonFiles::Transport::Error const&)>;
  explicit AsyncSendCallbackWrap(Fn fn) : fn_(std::move(fn)) {}
  void OnSendSucceeded() override;
  void OnSendFailed() override;

 private:
  Fn fn_;
};

class AsyncRecvCallbackWrap : public IAsyncRecvCallback {
 public:
  using Fn =
      std::function<void(CommonFiles::Transport::Error const&, std::pair<unsigned char const*, unsigned char const*>)>;
  explicit AsyncRecvCallbackWrap(Fn fn) : fn_(std::move(fn)) {}
  void OnRecvSucceeded(unsigned char const* first, unsigned char const* last) override;
  void OnRecvFailed() override;

 private:
  Fn fn_;
};

class TransportWrap : public CommonFiles::Transport::IAsyncTransport {
 public:
  explicit TransportWrap(std::shared_ptr<AvEngine::Network::IAsyncTransport> inner) : inner_(std::move(inner)) {}
  // Releases the inner transport without shutting it down.
  ~TransportWrap() override = default;

  void AsyncSend(std::pair<unsigned char const*, unsigned char const*> bytes,
                 std::function<void(CommonFiles::Transport::Error const&)> done) override;
  void AsyncRecv(
      std::function<void(CommonFiles::Transport::Error const&, std::pair<unsigned char const*, unsigned char const*>)>
          done) override;
  void Shutdown() override;

 private:
  std::shared_ptr<AvEngine::Network::IAsyncTransport> inner_;
};

}  // namespace Network
}  // namespace AvEngine
