// A fixed number of 16-byte round trips through two asynchronous transports,
// set up as the round-trip row of libnet_transport_bench sets them up (the
// caller on one loop, an echoing peer on its own loop and thread), for
// counting what a round trip costs with a deterministic tool:
//   valgrind --tool=callgrind bench/libnet_round_trip_count 2000
// and the same with fewer round trips; the difference over the difference of
// the counts is the cost of one round trip over both threads, set-up removed.
// Preloaded with bench/libnet_critical_path_preload.so, the same runs count
// only the part of it that the peer waits for (see that file).

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "libnet/manager.h"
#include "libnet/sockets.h"
#include "libnet/transport.h"

namespace {

using CommonFiles::Transport::Bytes;
using TError = CommonFiles::Transport::Error;
namespace Reason = CommonFiles::Transport::ErrorReason;

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  int fd[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) return 2;
  auto peer_loop = std::make_shared<Net::Manager>();
  auto peer =
      Net::CreateAsyncServerTransport(std::make_shared<Net::LocalSocket>(nullptr, -1, -1, fd[1], false), peer_loop);
  std::function<void(const TError&, Bytes)> on_recv = [&](const TError& e, Bytes b) {
    if (e.reason != Reason::Success) return;
    peer->AsyncSend(b, [](const TError&) {});
    peer->AsyncRecv(on_recv);
  };
  peer->AsyncRecv(on_recv);
  std::thread echo([&] { peer_loop->Start(false); });

  auto loop = std::make_shared<Net::Manager>();
  auto t = Net::CreateAsyncServerTransport(std::make_shared<Net::LocalSocket>(nullptr, -1, -1, fd[0], false), loop);
  const std::string payload(16, 'p');
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  bool replied = false, failed = false;
  std::function<void(const TError&, Bytes)> on_reply = [&](const TError& e, Bytes b) {
    if (e.reason != Reason::Success || b.second - b.first != 16) failed = true;
    replied = true;
  };
  for (long i = 0; i < rounds && !failed; ++i) {
    replied = false;
    t->AsyncSend(Bytes{p, p + payload.size()}, [&](const TError& e) {
      if (e.reason != Reason::Success) failed = true;
    });
    t->AsyncRecv(on_reply);
    loop->RunUntil([&] { return replied; });
  }
  peer_loop->Stop();
  echo.join();
  std::printf("%ld round trips%s\n", rounds, failed ? ", FAILED" : "");
  return failed ? 1 : 0;
}
