// Feeds arbitrary bytes, as a peer would send them, to both framed readers.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "libnet/async_transport.h"
#include "libnet/error.h"
#include "libnet/manager.h"
#include "libnet/sync_transport.h"
#include "libnet/transport.h"

namespace {

using CommonFiles::Transport::Bytes;
namespace Reason = CommonFiles::Transport::ErrorReason;

// The whole input is written before a reader exists, so it has to fit in the socket's buffer;
// otherwise the blocking write would never return.
constexpr size_t kMaxInput = 64 * 1024;

// A stream write may take only part of the data, so it repeats from where the last one stopped.
bool feed(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t w = ::write(fd, data, size);
    if (w <= 0) return false;
    data += w;
    size -= static_cast<size_t>(w);
  }
  return true;
}

void run_async(const uint8_t* data, size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
  int big = 1 << 20;
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  // With the peer end closed right after this, the reader meets exactly these bytes and then end
  // of stream.
  const bool ok = feed(sv[1], data, size);
  ::close(sv[1]);
  if (!ok) {
    ::close(sv[0]);
    return;
  }
  auto loop = std::make_shared<Net::Manager>();
  auto io = std::make_shared<Net::Fd_IO>(nullptr, -1, -1, sv[0], false);
  auto t = Net::CreateAsyncServerTransport(io, loop);
  bool finished = false;
  size_t frames = 0;
  std::function<void(const CommonFiles::Transport::Error&, Bytes)> cb = [&](const CommonFiles::Transport::Error& e,
                                                                            Bytes b) {
    if (e.reason != Reason::Success) {
      finished = true;
      return;
    }
    if (b.second < b.first) __builtin_trap();
    ++frames;
    // Asking again from inside a delivery does not recurse: the transport serves this receive once
    // the callback returns.
    t->AsyncRecv(cb);
  };
  t->AsyncRecv(cb);
  // Every turn consumes input or ends the stream, so this bound is generous.
  for (size_t turn = 0; !finished && turn < size + 16; ++turn) loop->Start(true);
  if (!finished) __builtin_trap();
  // Each frame costs at least its 4-byte length field, so 11 bytes of input can yield two frames
  // at most.
  if (frames > size / 4) __builtin_trap();
}

void run_sync(const uint8_t* data, size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
  int big = 1 << 20;
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  const bool ok = feed(sv[1], data, size);
  ::close(sv[1]);
  if (!ok) {
    ::close(sv[0]);
    return;
  }
  auto t = Net::CreateSyncServerTransport(std::make_shared<Net::Fd_IO>(nullptr, -1, -1, sv[0], false));
  size_t consumed = 0;
  try {
    for (;;) {
      Bytes b = t->Recv();
      // Counts payload plus length field: payloads of 3 and 0 bytes add 7 and 4, so 11 bytes must
      // have been fed.
      consumed += static_cast<size_t>(b.second - b.first) + 4;
      if (consumed > size) __builtin_trap();
    }
  } catch (const Net::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  // Runs once per process, before the first transport is built. The limit exceeds kMaxInput, so a
  // length within it can still promise more than the input holds.
  static const bool configured = [] {
    Net::SetMaxFrameSize(1 << 20);
    return true;
  }();
  (void)configured;
  run_async(data, size);
  run_sync(data, size);
  // Every receiver has given back what it leased for its storage.
  if (Net::LeasedReceiveBytes() != 0) __builtin_trap();
  return 0;
}
