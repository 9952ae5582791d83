// Round-trip latency of one small frame through two asynchronous transports
// over a socket pair, against a bare write/read ping-pong on a socket pair,
// and frame throughput for 64 KiB and 16 MiB frames.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "libnet/manager.h"
#include "libnet/sockets.h"
#include "libnet/transport.h"

namespace {

using CommonFiles::Transport::Bytes;
using TError = CommonFiles::Transport::Error;
namespace Reason = CommonFiles::Transport::ErrorReason;

bool full_write(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool full_read(int fd, char* p, size_t n) {
  while (n) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void BM_BarePingPong(benchmark::State& state) {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  const size_t n = 16;
  std::thread echo([fd = sv[1], n] {
    char buf[64];
    while (full_read(fd, buf, n) && full_write(fd, buf, n)) {
    }
  });
  char buf[64] = {0};
  for (auto _ : state) {
    full_write(sv[0], buf, n);
    full_read(sv[0], buf, n);
  }
  ::shutdown(sv[0], SHUT_RDWR);
  echo.join();
  ::close(sv[0]);
  ::close(sv[1]);
}
BENCHMARK(BM_BarePingPong)->UseRealTime();

// The echo side: its own loop on its own thread; answers every frame with
// `reply` (or with the frame itself when reply is empty and echo is set).
struct EchoPeer {
  std::shared_ptr<Net::Manager> loop = std::make_shared<Net::Manager>();
  std::shared_ptr<CommonFiles::Transport::IAsyncTransport> t;
  std::function<void(const TError&, Bytes)> on_recv;
  std::thread thread;
  std::atomic<bool> stop{false};

  EchoPeer(int fd, bool echo) {
    t = Net::CreateAsyncServerTransport(std::make_shared<Net::LocalSocket>(nullptr, -1, -1, fd, false), loop);
    on_recv = [this, echo](const TError& e, Bytes b) {
      if (e.reason != Reason::Success) return;
      static const unsigned char nothing = 0;
      t->AsyncSend(echo ? b : Bytes{&nothing, &nothing}, [](const TError&) {});
      t->AsyncRecv(on_recv);
    };
    t->AsyncRecv(on_recv);
    thread = std::thread([this] { loop->Start(false); });
  }
  ~EchoPeer() {
    loop->Stop();
    thread.join();
  }
};

void round_trips(benchmark::State& state, size_t size, bool echo) {
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  int big = 4 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  auto peer = std::make_unique<EchoPeer>(sv[1], echo);
  auto loop = std::make_shared<Net::Manager>();
  auto t = Net::CreateAsyncServerTransport(std::make_shared<Net::LocalSocket>(nullptr, -1, -1, sv[0], false), loop);
  std::string payload(size, 'p');
  const Bytes bytes{reinterpret_cast<const unsigned char*>(payload.data()),
                    reinterpret_cast<const unsigned char*>(payload.data()) + payload.size()};
  bool replied = false;
  std::function<void(const TError&, Bytes)> on_reply = [&](const TError& e, Bytes) {
    if (e.reason != Reason::Success) state.SkipWithError("receive failed");
    replied = true;
  };
  auto once = [&] {
    replied = false;
    t->AsyncSend(bytes, [](const TError&) {});
    t->AsyncRecv(on_reply);
    while (!replied) loop->Start(true);
  };
  for (int i = 0; i < 3; ++i) once();  // warm buffers and allocator
  for (auto _ : state) once();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  peer.reset();
}

void BM_AsyncTransportRoundTrip(benchmark::State& state) { round_trips(state, 16, true); }
BENCHMARK(BM_AsyncTransportRoundTrip)->UseRealTime();

// One frame one way, answered by an empty frame.
void BM_AsyncTransportThroughput(benchmark::State& state) {
  round_trips(state, static_cast<size_t>(state.range(0)), false);
}
BENCHMARK(BM_AsyncTransportThroughput)->Arg(64 << 10)->Arg(16 << 20)->UseRealTime();

// The same one-way pattern with bare writes and reads, for reference.
void BM_BareThroughput(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  std::thread sink([fd = sv[1], size] {
    std::string buf(size, '\0');
    char ack = 'a';
    while (full_read(fd, buf.data(), size) && full_write(fd, &ack, 1)) {
    }
  });
  std::string payload(size, 'p');
  char ack;
  for (int i = 0; i < 3; ++i) {
    full_write(sv[0], payload.data(), size);
    full_read(sv[0], &ack, 1);
  }
  for (auto _ : state) {
    full_write(sv[0], payload.data(), size);
    full_read(sv[0], &ack, 1);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  ::shutdown(sv[0], SHUT_RDWR);
  sink.join();
  ::close(sv[0]);
  ::close(sv[1]);
}
BENCHMARK(BM_BareThroughput)->Arg(64 << 10)->Arg(16 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
