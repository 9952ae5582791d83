// The framed transports against bare socket calls on the same kind of
// connection, in the same run:
//   - round trip of one 16-byte message: two asynchronous transports (one
//     echoing on its own loop and thread) against a bare write/read ping-pong,
//     and against the same ping-pong on non-blocking sockets that wait in
//     poll before each read: the least any poll loop does;
//   - one frame one way (64 KiB, 16 MiB), answered by an empty frame:
//     through the asynchronous transports, through the synchronous
//     transports, and bare writes and reads of the same bytes into a buffer
//     the reader keeps.
// The bare peers move exactly the bytes of the frames (the 4-byte length
// included) with blocking calls on the same kind of connection.
// The second argument of the one-way benchmarks is the socket buffer size
// set on both ends (0: the system's default, which is what the services
// run with).  Compare each transport line with the bare line of the same
// arguments.
// The two threads of every round-trip row (the caller's and the echoing
// one) run each on a CPU of its own: the first two CPUs of the process's
// affinity mask, so that where the scheduler puts them does not move the
// row from run to run (under `taskset -c A,B`: A for the caller, B for the
// echo).  The caller's mask is restored after the row.  With fewer than two
// CPUs allowed, the threads stay unpinned.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "libnet/fd_io.h"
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

// polled: the descriptor is non-blocking and each read waits in poll first;
// with a wake-up descriptor (not -1) that poll watches it too, as a loop that
// another thread can wake does.
bool full_read(int fd, char* p, size_t n, bool polled = false, int wakeup = -1) {
  while (n) {
    if (polled) {
      pollfd in[2] = {{fd, POLLIN, 0}, {wakeup, POLLIN, 0}};
      if (::poll(in, wakeup < 0 ? 1 : 2, -1) < 0) return false;
    }
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && polled && errno == EAGAIN) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A connected Unix-domain stream pair, both ends with the given buffer size
// (0: left at the default).
struct Pair {
  int fd[2] = {-1, -1};
  explicit Pair(int sockbuf) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) fd[0] = fd[1] = -1;
    if (sockbuf > 0)
      for (int s : fd) {
        ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sockbuf, sizeof sockbuf);
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &sockbuf, sizeof sockbuf);
      }
  }
  ~Pair() {
    for (int s : fd)
      if (s >= 0) ::close(s);
  }
  int release(int i) { return std::exchange(fd[i], -1); }
};

// A pipe, as a loop's wake-up is made.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (::pipe(fd) != 0) fd[0] = fd[1] = -1;
  }
  ~Pipe() {
    for (int s : fd)
      if (s >= 0) ::close(s);
  }
};

Bytes bytes_of(const std::string& s) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  return Bytes{p, p + s.size()};
}

// ---- round trip of a small message ------------------------------------------------

// Pins the caller's thread to the first CPU of the process's affinity mask
// for its life, and hands the second to the echoing thread (pin); restores
// the caller's mask at the end.  With fewer than two CPUs allowed it pins
// nothing.
class Pinning {
 public:
  Pinning() {
    CPU_ZERO(&saved_);
    if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    int found = 0;
    for (int c = 0; c < CPU_SETSIZE && found < 2; ++c)
      if (CPU_ISSET(c, &saved_)) cpu_[found++] = c;
    if (found < 2) return;
    active_ = set(::pthread_self(), cpu_[0]);
  }
  ~Pinning() {
    if (active_) ::pthread_setaffinity_np(::pthread_self(), sizeof saved_, &saved_);
  }
  Pinning(const Pinning&) = delete;
  Pinning& operator=(const Pinning&) = delete;

  // Pins the echoing thread.
  void pin(std::thread& echo) const {
    if (active_) set(echo.native_handle(), cpu_[1]);
  }

 private:
  static bool set(pthread_t thread, int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return ::pthread_setaffinity_np(thread, sizeof one, &one) == 0;
  }

  cpu_set_t saved_;
  int cpu_[2] = {-1, -1};
  bool active_ = false;
};

// wakeable: each side's poll also watches the read end of a pipe of its own
// that nobody writes.
void bare_ping_pong(benchmark::State& state, bool polled, bool wakeable = false) {
  Pair pair(0);
  if (polled)
    for (int s : pair.fd) ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
  Pipe wakeups[2];  // read, never written
  const int wakeup[2] = {wakeable ? wakeups[0].fd[0] : -1, wakeable ? wakeups[1].fd[0] : -1};
  const size_t n = 4 + 16;  // a frame of 16 bytes
  const Pinning pinning;
  std::thread echo([fd = pair.fd[1], n, polled, w = wakeup[1]] {
    char buf[64];
    while (full_read(fd, buf, n, polled, w) && full_write(fd, buf, n)) {
    }
  });
  pinning.pin(echo);
  char buf[64] = {0};
  for (auto _ : state) {
    full_write(pair.fd[0], buf, n);
    full_read(pair.fd[0], buf, n, polled, wakeup[0]);
  }
  ::shutdown(pair.fd[0], SHUT_RDWR);
  echo.join();
}

void BM_BarePingPong(benchmark::State& state) { bare_ping_pong(state, false); }
BENCHMARK(BM_BarePingPong)->UseRealTime();
void BM_BarePolledPingPong(benchmark::State& state) { bare_ping_pong(state, true); }
BENCHMARK(BM_BarePolledPingPong)->UseRealTime();
void BM_BarePolledWakeablePingPong(benchmark::State& state) { bare_ping_pong(state, true, true); }
BENCHMARK(BM_BarePolledWakeablePingPong)->UseRealTime();

// The answering side: its own loop on its own thread; answers every frame
// with the frame itself (echo) or with an empty frame.
struct EchoPeer {
  std::shared_ptr<Net::Manager> loop = std::make_shared<Net::Manager>();
  std::shared_ptr<CommonFiles::Transport::IAsyncTransport> t;
  std::function<void(const TError&, Bytes)> on_recv;
  std::thread thread;

  EchoPeer(int fd, bool echo, const Pinning* pinning) {
    t = Net::CreateAsyncServerTransport(std::make_shared<Net::LocalSocket>(nullptr, -1, -1, fd, false), loop);
    on_recv = [this, echo](const TError& e, Bytes b) {
      if (e.reason != Reason::Success) return;
      static const unsigned char nothing = 0;
      t->AsyncSend(echo ? b : Bytes{&nothing, &nothing}, [](const TError&) {});
      t->AsyncRecv(on_recv);
    };
    t->AsyncRecv(on_recv);
    thread = std::thread([this] { loop->Start(false); });
    if (pinning) pinning->pin(thread);
  }
  ~EchoPeer() {
    loop->Stop();
    thread.join();
  }
};

// One message out through an asynchronous transport, one answer back from
// an EchoPeer; `size` bytes each way when echoing, else an empty answer.
// pinned: the two threads as a round-trip row pins them.
void async_exchanges(benchmark::State& state, size_t size, int sockbuf, bool echo, bool pinned) {
  Pair pair(sockbuf);
  std::optional<Pinning> pinning;
  if (pinned) pinning.emplace();
  auto peer = std::make_unique<EchoPeer>(pair.release(1), echo, pinning ? &*pinning : nullptr);
  auto loop = std::make_shared<Net::Manager>();
  auto t = Net::CreateAsyncServerTransport(std::make_shared<Net::LocalSocket>(nullptr, -1, -1, pair.release(0), false),
                                           loop);
  const std::string payload(size, 'p');
  bool replied = false, failed = false;
  std::function<void(const TError&, Bytes)> on_reply = [&](const TError& e, Bytes) {
    if (e.reason != Reason::Success) failed = true;
    replied = true;
  };
  auto once = [&] {
    replied = false;
    t->AsyncSend(bytes_of(payload), [&](const TError& e) {
      if (e.reason != Reason::Success) failed = true;
    });
    t->AsyncRecv(on_reply);
    loop->RunUntil([&] { return replied; });
  };
  for (int i = 0; i < 3; ++i) once();  // warm buffers and allocator
  for (auto _ : state) once();
  if (failed) state.SkipWithError("transport failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  peer.reset();
}

void BM_AsyncTransportRoundTrip(benchmark::State& state) { async_exchanges(state, 16, 0, true, true); }
BENCHMARK(BM_AsyncTransportRoundTrip)->UseRealTime();

// ---- one frame one way -------------------------------------------------------------

void BM_AsyncTransportOneWay(benchmark::State& state) {
  async_exchanges(state, static_cast<size_t>(state.range(0)), static_cast<int>(state.range(1)), false, false);
}

// Both ends synchronous: the receiver on its own thread answers each frame
// with an empty one.
void BM_SyncTransportOneWay(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Pair pair(static_cast<int>(state.range(1)));
  auto near = Net::CreateSyncServerTransport(std::make_shared<Net::LocalSocket>(nullptr, -1, -1, pair.release(0), true));
  auto far = Net::CreateSyncServerTransport(std::make_shared<Net::LocalSocket>(nullptr, -1, -1, pair.release(1), true));
  std::atomic<bool> bad{false};
  std::thread sink([&] {
    try {
      for (;;) {
        Bytes got = far->Recv();
        if (static_cast<size_t>(got.second - got.first) != size) bad = true;
        static const unsigned char nothing = 0;
        far->Send(Bytes{&nothing, &nothing});
      }
    } catch (const Net::Error&) {
      // the near end closed
    }
  });
  const std::string payload(size, 'p');
  auto once = [&] {
    near->Send(bytes_of(payload));
    near->Recv();
  };
  for (int i = 0; i < 3; ++i) once();
  for (auto _ : state) once();
  near.reset();  // closes the near end: the sink's Recv ends
  sink.join();
  if (bad) state.SkipWithError("wrong frame size");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The same bytes with bare writes and reads; the reader keeps one buffer.
void BM_BareOneWay(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Pair pair(static_cast<int>(state.range(1)));
  std::thread sink([fd = pair.fd[1], size] {
    std::string buf(4 + size, '\0');
    const char empty_frame[4] = {0, 0, 0, 0};
    while (full_read(fd, buf.data(), 4 + size) && full_write(fd, empty_frame, 4)) {
    }
  });
  // The length word and the payload leave in one gathering write, as a
  // sender keeping them apart would write them.
  const std::string payload(size, 'p');
  unsigned char head[4];
  Net::put_be32(head, static_cast<uint32_t>(size));
  char answer[4];
  auto once = [&] {
    iovec parts[2] = {{head, 4}, {const_cast<char*>(payload.data()), size}};
    size_t left = 4 + size;
    while (left) {
      ssize_t w = ::writev(pair.fd[0], parts, 2);
      if (w <= 0) return;
      left -= static_cast<size_t>(w);
      for (iovec& p : parts) {
        const size_t used = std::min(p.iov_len, static_cast<size_t>(w));
        p.iov_base = static_cast<char*>(p.iov_base) + used;
        p.iov_len -= used;
        w -= static_cast<ssize_t>(used);
      }
    }
    full_read(pair.fd[0], answer, 4);
  };
  for (int i = 0; i < 3; ++i) once();
  for (auto _ : state) once();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  ::shutdown(pair.fd[0], SHUT_RDWR);
  sink.join();
}

void one_way_args(benchmark::internal::Benchmark* b) {
  b->Args({64 << 10, 0})->Args({16 << 20, 0})->Args({16 << 20, 4 << 20})->UseRealTime();
}
BENCHMARK(BM_BareOneWay)->Apply(one_way_args);
BENCHMARK(BM_AsyncTransportOneWay)->Apply(one_way_args);
BENCHMARK(BM_SyncTransportOneWay)->Apply(one_way_args);

}  // namespace

BENCHMARK_MAIN();
