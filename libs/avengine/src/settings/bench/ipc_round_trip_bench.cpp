// Round trip of EventThreatDetected -> IPC_ThreatActions between two processes
// over a socket pair, against the bare frame round trip (a 20-byte frame
// echoed back) on the same kind of connection.  Reports the median and the
// 99th percentile of the single round trips as counters (nanoseconds).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <vector>

#include "avengine/enums.h"
#include "avengine/ipc_channels.h"
#include "libnet/fd_io.h"
#include "libnet/manager.h"
#include "libnet/transport.h"

using namespace AvEngine;

namespace {

using Clock = std::chrono::steady_clock;

// Each process builds its own Connection after the fork, so no loop or transport is shared between
// the two. Members are initialised in declaration order: loop has to stay above transport, because
// the transport's initialiser already uses it.
struct Connection {
  std::shared_ptr<Net::Manager> loop = std::make_shared<Net::Manager>();
  std::shared_ptr<CommonFiles::Transport::IAsyncTransport> transport;
  explicit Connection(int fd)
      : transport(Net::CreateAsyncServerTransport(std::make_shared<Net::Fd_IO>(nullptr, -1, -1, fd, false), loop)) {}
};

template <class R>
R MakeReply() {
  return R();
}
// The threat reply needs a value the parent can recognise, so it carries ScanActionDisinfect; the
// other result records are sent as default-constructed ones.
template <>
IPC_ThreatActions MakeReply<IPC_ThreatActions>() {
  return IPC_ThreatActions(IPC_ScanObjectCanceled(), ScanActionDisinfect);
}

// The client's side of the scanner channel: answers every detection at once.
struct Client : IIPC_Client_ScannerAsyncHandlers {
  bool gone = false;
  void CommandStop(std::function<void()> const& done) override { done(); }
// Expands to one override per command of the channel, each replying before it returns. A command
// added to the channel table is therefore answered here without further edits.
#define BENCH_CMD(id, name, req, res) \
  void IPCCommand##name(req const&, std::function<void(res)> const& reply) override { reply(MakeReply<res>()); }
  AVE_CHANNEL_Client_Scanner(BENCH_CMD, AVE_NOTHING, AVE_NOTHING, AVE_NOTHING)
#undef BENCH_CMD
      void OnError(QXUF::protocol::Error const& e) override {
    // NoError is passed over; any other error ends the loop in ServeClient, which is how the child
    // learns that the parent has hung up.
    if (e.type != QXUF::protocol::Error::NoError) gone = true;
  }
};

// Runs in the forked child and must not return, or the child would carry on into the parent's
// benchmark code. _exit also skips the exit handlers and stdio buffers inherited from the parent.
[[noreturn]] void ServeClient(int fd) {
  Connection c(fd);
  auto handlers = std::make_shared<Client>();
  auto dispatcher = IPC_Client_Scanner<QXUF::protocol::AsyncServer>::Start(c.transport, handlers);
  while (!handlers->gone) c.loop->Start(true);
  _exit(0);
}

[[noreturn]] void Echo(int fd) {
  Connection c(fd);
  bool gone = false;
  std::function<void(CommonFiles::Transport::Error const&, CommonFiles::Transport::Bytes)> on_frame;
  // Captures by reference, which holds because the function stays in its loop until _exit. An
  // error only sets gone and sends nothing back.
  on_frame = [&](CommonFiles::Transport::Error const& e, CommonFiles::Transport::Bytes b) {
    if (e.reason != CommonFiles::Transport::ErrorReason::Success) {
      gone = true;
      return;
    }
    c.transport->AsyncSend(b, [](CommonFiles::Transport::Error const&) {});
  };
  while (!gone) {
    c.transport->AsyncRecv(on_frame);
    c.loop->Start(true);
  }
  _exit(0);
}

// Sorts the caller's samples in place and picks by index: with 20000 samples the median is element
// 10000 and the 99th percentile element 19800. An empty run adds no counters.
void Report(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["median_ns"] = samples[samples.size() / 2];
  state.counters["p99_ns"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// Gives the parent fds[0] and the child fds[1]. Each side closes the other's end, since a leftover
// copy would keep the socket open and hide the hang-up. SIGPIPE is ignored before the fork so that
// both processes get a write error instead of being killed. A failed socketpair returns -1, just
// like a failed fork.
pid_t Fork(int fds[2], void (*child)(int)) {
  ::signal(SIGPIPE, SIG_IGN);
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1]);
  }
  ::close(fds[1]);
  return pid;
}

void BM_ThreatDetectedRoundTrip(benchmark::State& state) {
  int fds[2];
  const pid_t pid = Fork(fds, ServeClient);
  if (pid < 0) {
    state.SkipWithError("fork failed");
    return;
  }
  std::vector<double> samples;
  {
    Connection c(fds[0]);
    IPC_Client_Scanner<QXUF::protocol::AsyncClient> end(c.transport);
    IPC_ThreatDetected threat;
    threat.object_name = "/var/spool/icap/object-000123";
    threat.threat_name = "EICAR-Test-File";
    threat.threat_type = 1;
    threat.danger_level = 2;
    threat.certainty = 1;
    for (auto _ : state) {
      // The callbacks write to these locals, so the iteration may not end before one of them has
      // run. An error also sets done but leaves actions at 0, which the check below then reports
      // as a wrong reply.
      bool done = false;
      uint64_t actions = 0;
      const auto t0 = Clock::now();
      end.commands.EventThreatDetected(
          threat,
          [&](IPC_ThreatActions const& a) {
            done = true;
            actions = a.actions;
          },
          [&](QXUF::protocol::Error const&) { done = true; });
      while (!done) c.loop->Start(true);
      samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
      if (actions != ScanActionDisinfect) {
        state.SkipWithError("wrong reply");
        break;
      }
    }
    // Has to come before waitpid: the child leaves its loop only when its transport reports an
    // error, so waiting first would block both processes.
    c.transport->Shutdown();
  }
  ::waitpid(pid, nullptr, 0);
  Report(state, samples);
}

void BM_BareFrameRoundTrip(benchmark::State& state) {
  int fds[2];
  const pid_t pid = Fork(fds, Echo);
  if (pid < 0) {
    state.SkipWithError("fork failed");
    return;
  }
  std::vector<double> samples;
  {
    Connection c(fds[0]);
    // Declared outside the loop so that the pointers handed to AsyncSend stay valid for the whole
    // run.
    const std::vector<unsigned char> frame(20, 1);
    for (auto _ : state) {
      bool done = false;
      const auto t0 = Clock::now();
      c.transport->AsyncSend({frame.data(), frame.data() + frame.size()}, [](CommonFiles::Transport::Error const&) {});
      c.transport->AsyncRecv([&](CommonFiles::Transport::Error const&, CommonFiles::Transport::Bytes) { done = true; });
      while (!done) c.loop->Start(true);
      samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    c.transport->Shutdown();
  }
  ::waitpid(pid, nullptr, 0);
  Report(state, samples);
}

// A fixed count keeps the library from calling the function repeatedly to find one, which would
// fork a new child each time.
BENCHMARK(BM_ThreatDetectedRoundTrip)->Iterations(20000);
BENCHMARK(BM_BareFrameRoundTrip)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
