#pragma once
// In-memory asynchronous transports for driving the protocol endpoints by
// hand.  A frame sent on one end waits in the other end's inbox; AsyncRecv
// delivers at once when a frame waits (as a real transport does when a whole
// frame is buffered), otherwise Pump delivers later.  Send completions run
// from Pump, never inside AsyncSend.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "libnet/transport.h"

namespace qxuf_test {

using TBytes = CommonFiles::Transport::Bytes;
using TError = CommonFiles::Transport::Error;
using TReason = CommonFiles::Transport::ErrorReason::Type;
using Frame = std::vector<unsigned char>;

class FakeTransport : public CommonFiles::Transport::IAsyncTransport {
 public:
  static std::pair<std::shared_ptr<FakeTransport>, std::shared_ptr<FakeTransport>> Pair() {
    auto a = std::make_shared<FakeTransport>();
    auto b = std::make_shared<FakeTransport>();
    a->peer = b;
    b->peer = a;
    return {a, b};
  }

  void AsyncSend(TBytes bytes, CommonFiles::Transport::SendCallback done) override {
    Frame f(bytes.first, bytes.second);
    sent.push_back(f);
    if (auto p = peer.lock()) p->inbox.push_back(f);
    completions.push_back({std::move(done), send_result});
  }

  void AsyncRecv(CommonFiles::Transport::RecvCallback done) override {
    ++recv_calls;
    ++depth;
    max_depth = std::max(max_depth, depth);
    receive = std::move(done);
    armed = true;
    if (!inbox.empty()) DeliverOne();
    --depth;
  }

  void Shutdown() override { shut_down = true; }

  // Hands the front frame to the armed receive.
  bool DeliverOne() {
    if (!armed || inbox.empty()) return false;
    armed = false;
    Frame f = std::move(inbox.front());
    inbox.pop_front();
    auto cb = receive;  // the receive may be re-armed from inside
    cb(TError{CommonFiles::Transport::ErrorReason::Success, ""}, TBytes(f.data(), f.data() + f.size()));
    return true;
  }

  // Fails the armed receive (error, time-out, end of data).
  bool FailReceive(TReason reason, const std::string& text) {
    if (!armed) return false;
    armed = false;
    auto cb = receive;
    cb(TError{reason, text}, TBytes(nullptr, nullptr));
    return true;
  }

  // Runs the oldest pending send completion.
  bool CompleteOne() {
    if (completions.empty()) return false;
    auto c = std::move(completions.front());
    completions.pop_front();
    c.first(TError{c.second, c.second == CommonFiles::Transport::ErrorReason::Success ? "" : "write(): broken"});
    return true;
  }

  std::weak_ptr<FakeTransport> peer;
  std::deque<Frame> inbox;
  std::vector<Frame> sent;
  std::deque<std::pair<CommonFiles::Transport::SendCallback, TReason>> completions;
  CommonFiles::Transport::RecvCallback receive;
  TReason send_result = CommonFiles::Transport::ErrorReason::Success;
  bool armed = false;
  bool shut_down = false;
  int recv_calls = 0;
  int depth = 0;
  int max_depth = 0;
};

// Runs completions and deliveries on the given transports until nothing is
// left to do (bounded).
inline void Pump(std::initializer_list<FakeTransport*> ends, int limit = 1000000) {
  bool progress = true;
  while (progress && limit-- > 0) {
    progress = false;
    for (FakeTransport* t : ends) {
      while (t->CompleteOne()) progress = true;
      if (t->DeliverOne()) progress = true;
    }
  }
}

// Little-endian header helpers for hand-made messages.
inline void Le32(Frame& f, uint32_t v) {
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
inline void Le64(Frame& f, uint64_t v) {
  for (int i = 0; i < 8; ++i) f.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
inline Frame Reply(uint32_t kind, uint64_t cmd_id, uint64_t unique_id, uint32_t status) {
  Frame f;
  Le32(f, kind);
  Le64(f, cmd_id);
  Le64(f, unique_id);
  Le32(f, status);
  return f;
}
inline Frame IPCRequest(uint32_t kind, uint64_t cmd_id, uint64_t unique_id) {
  Frame f;
  Le32(f, kind);
  Le64(f, cmd_id);
  Le64(f, unique_id);
  return f;
}
inline uint64_t ReadLe64(const Frame& f, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(f.at(at + i)) << (8 * i);
  return v;
}
inline uint32_t ReadLe32(const Frame& f, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(f.at(at + i)) << (8 * i);
  return v;
}

}  // namespace qxuf_test
