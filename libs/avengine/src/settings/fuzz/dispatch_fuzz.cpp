// Feeds arbitrary frames to an asynchronous protocol server under every
// channel's dispatcher.  Input: a sequence of frames, each a 16-bit
// little-endian length and that many payload bytes (a short tail is one last
// frame).  Every frame goes to all eight channels.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../../../../QXUF/tests/fake_transport.h"
#include "../tests/channel_harness.h"

namespace {

std::vector<qxuf_test::Frame> Split(const uint8_t* data, size_t size) {
  std::vector<qxuf_test::Frame> frames;
  size_t at = 0;
  while (at < size && frames.size() < 256) {
    if (size - at < 2) {
      frames.emplace_back(data + at, data + size);
      break;
    }
    size_t n = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
    at += 2;
    if (n > size - at) n = size - at;
    frames.emplace_back(data + at, data + at + n);
    at += n;
  }
  return frames;
}

template <class Dispatcher, class Handler>
void Serve(const std::vector<qxuf_test::Frame>& frames, bool hold) {
  auto p = qxuf_test::FakeTransport::Pair();
  auto handler = std::make_shared<Handler>();
  handler->answer = !hold;
  auto dispatcher = Dispatcher::Start(p.first, handler);
  for (const auto& f : frames) p.first->inbox.push_back(f);
  qxuf_test::Pump({p.first.get()}, 100000);
  // Replies given late, then again (each refused the second time), then after
  // the connection has gone.
  for (auto& reply : handler->held) reply();
  for (auto& reply : handler->held) reply();
  p.first->FailReceive(CommonFiles::Transport::ErrorReason::Eof, "Data EOF");
  p.first->completions.clear();
  p.first->receive = nullptr;
  p.first.reset();
  for (auto& reply : handler->held) reply();
  handler->held.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto frames = Split(data, size);
  const bool hold = size > 0 && (data[0] & 1);
#define FUZZ_ONE(ch, ending, sender) \
  channel_test::WithChannel(#ch, [&]<class D, class H>() { Serve<D, H>(frames, hold); });
  AVE_CHANNELS(FUZZ_ONE)
#undef FUZZ_ONE
  return 0;
}
