#pragma once
// The connection layer's own message transport: completions go to small
// callback objects with a success and a failure operation.

#include <memory>

namespace CommonFiles {
namespace Transport {
class IAsyncTransport;
struct Error;
}  // namespace Transport
}  // namespace CommonFiles

namespace AvEngine {
namespace Network {

class IAsyncSendCallback {
 public:
  virtual void OnSendSucceeded() = 0;
  virtual void OnSendFailed() = 0;
  virtual ~IAsyncSendCallback() = default;
};

class IAsyncRecvCallback {
 public:
  // The range is valid only while the call runs.
  virtual void OnRecvSucceeded(unsigned char const* first, unsigned char const* last) = 0;
  virtual void OnRecvFailed() = 0;
  virtual ~IAsyncRecvCallback() = default;
};

class IAsyncTransport {
 public:
  virtual void AsyncSend(unsigned char const* first, unsigned char const* last,
                         std::shared_ptr<IAsyncSendCallback> callback) = 0;
  virtual void AsyncRecv(std::shared_ptr<IAsyncRecvCallback> callback) = 0;
  virtual void Shutdown() = 0;
  virtual ~IAsyncTransport() = default;
};

// IAsyncTransport over one framed message transport of the I/O library.
class AsyncTransport : public IAsyncTransport {
 public:
  explicit AsyncTransport(std::shared_ptr<CommonFiles::Transport::IAsyncTransport> inner);
  ~AsyncTransport() override;

  void AsyncSend(unsigned char const* first, unsigned char const* last,
                 std::shared_ptr<IAsyncSendCallback> callback) override;
  void AsyncRecv(std::shared_ptr<IAsyncRecvCallback> callback) override;
  void Shutdown() override;

 private:
  std::shared_ptr<CommonFiles::Transport::IAsyncTransport> transport_;
};

}  // namespace Network
}  // namespace AvEngine
