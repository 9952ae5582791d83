// Two-channel handshakes between the real client and server halves, in one
// process over one event loop: throughput and the latency of one handshake.

#include <benchmark/benchmark.h>

#include <chrono>

#include "avengine/network/double_acceptor.h"
#include "avengine/network/double_connector.h"
#include "avengine/network/net_factory.h"
#include "libnet/manager.h"
#include "test_support.h"

using namespace AvEngine::Network;

namespace {

// Answers the is-parent query with yes, so the listeners remove the socket files they bound when
// they are destroyed.
void SetTrue(bool* flag) { *flag = true; }

void BM_Handshake(benchmark::State& state) {
  nettest::TempDir dir;
  auto loop = std::make_shared<Net::Manager>();
  nettest::Ticker ticker(loop, 50);
  auto factory = std::make_shared<NetFactory>(loop);
  std::string const path = dir / "main";
  int accepted = 0, errors = 0;
  DoubleAcceptor acceptor(
      path, loop, SetTrue, [&](std::shared_ptr<Net::Fd_IO>, std::shared_ptr<Net::Fd_IO>) { ++accepted; },
      [&] { ++errors; });
  acceptor.Start();
  double worst = 0;
  for (auto _ : state) {
    auto const t0 = std::chrono::steady_clock::now();
    int ok = 0, failed = 0;
    auto connector = std::make_shared<DoubleConnector>(
        path, factory, [&](TransportPtr, TransportPtr) { ++ok; }, [&] { ++failed; });
    // Taken before Start because `accepted` runs on over all iterations: in the third one it is 2,
    // and the wait below ends once the count reaches 3.
    int const before = accepted;
    connector->Start();
    // Client and server share this loop, so both outcomes are awaited; a client failure alone does
    // not end the wait.
    if (!nettest::RunUntil(
            *loop, [&] { return (ok + failed) > 0 && accepted > before; }, 10000) ||
        failed) {
      state.SkipWithError("handshake failed");
      break;
    }
    // Released before the clock is read, so tearing the connector down counts as part of the
    // latency.
    connector.reset();
    double const us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    worst = std::max(worst, us);
  }
  // kIsRate divides the count by the elapsed time: 5000 handshakes in 2 s give 2500.
  state.counters["handshakes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["worst_us"] = worst;
  if (errors) state.SkipWithError("server reported errors");
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
