/*
 * Adapts two transport interfaces to each other in both directions. AsyncTransport serves callers
 * that pass callback objects and drives an inner transport that takes functions; TransportWrap
 * does the reverse, packing each function into a callback object. Callback objects learn only
 * success or failure, so an error's reason and text end at the completion helpers, and the wraps
 * supply a fixed text of their own.
 */
#include "avengine/network/transport.h"
#include "avengine/network/transport_wrap.h"

#include "libnet/error.h"
#include "libnet/transport.h"

namespace AvEngine {
namespace Network {

namespace {

using CommonFiles::Transport::Error;
using CommonFiles::Transport::ErrorReason::Type;
namespace Reason = CommonFiles::Transport::ErrorReason;
using Range = std::pair<unsigned char const*, unsigned char const*>;

void SendCompletion(Error const& error, std::shared_ptr<IAsyncSendCallback> const& callback) {
  if (error.reason == Reason::Success) callback->OnSendSucceeded();
  else callback->OnSendFailed();
}

void RecvCompletion(Error const& error, Range range, std::shared_ptr<IAsyncRecvCallback> const& callback) {
  if (error.reason == Reason::Success) callback->OnRecvSucceeded(range.first, range.second);
  else callback->OnRecvFailed();
}

}  // namespace

AsyncTransport::AsyncTransport(std::shared_ptr<CommonFiles::Transport::IAsyncTransport> inner)
    : transport_(std::move(inner)) {}

AsyncTransport::~AsyncTransport() = default;

void AsyncTransport::AsyncSend(unsigned char const* first, unsigned char const* last,
                               std::shared_ptr<IAsyncSendCallback> callback) {
  // The lambda holds its own reference to the callback, which keeps it alive while the send is
  // pending; the catch below still needs the original after done has been moved away.
  std::function<void(Error const&)> done = [callback](Error const& e) {
    SendCompletion(e, callback);
  };
  try {
    transport_->AsyncSend(Range(first, last), std::move(done));
  } catch (Net::Error const&) {
    callback->OnSendFailed();
  }
}

void AsyncTransport::AsyncRecv(std::shared_ptr<IAsyncRecvCallback> callback) {
  std::function<void(Error const&, Range)> done = [callback](Error const& e, Range r) {
    RecvCompletion(e, r, callback);
  };
  try {
    transport_->AsyncRecv(std::move(done));
  } catch (Net::Error const&) {
    callback->OnRecvFailed();
  }
}

void AsyncTransport::Shutdown() { transport_->Shutdown(); }

// ---------------------------------------------------------------------------

void AsyncSendCallbackWrap::OnSendSucceeded() {
  // Calling an empty std::function would throw, so a wrap made without one drops the outcome.
  if (fn_) fn_(Error{Reason::Success, std::string()});
}

void AsyncSendCallbackWrap::OnSendFailed() {
  if (fn_) fn_(Error{Reason::Failed, "WrapAsyncSendCallback::OnSendFailed"});
}

void AsyncRecvCallbackWrap::OnRecvSucceeded(unsigned char const* first, unsigned char const* last) {
  if (fn_) fn_(Error{Reason::Success, std::string()}, Range(first, last));
}

void AsyncRecvCallbackWrap::OnRecvFailed() {
  // A failure carries a null range, so the receiver must look at the error before the bytes.
  if (fn_) fn_(Error{Reason::Failed, "WrapAsyncRecvCallback::OnRecvFailed"}, Range(nullptr, nullptr));
}

void TransportWrap::AsyncSend(Range bytes, std::function<void(Error const&)> done) {
  inner_->AsyncSend(bytes.first, bytes.second, std::make_shared<AsyncSendCallbackWrap>(std::move(done)));
}

void TransportWrap::AsyncRecv(std::function<void(Error const&, Range)> done) {
  inner_->AsyncRecv(std::make_shared<AsyncRecvCallbackWrap>(std::move(done)));
}

void TransportWrap::Shutdown() { inner_->Shutdown(); }

}  // namespace Network
}  // namespace AvEngine
