// The scanner's tick runs inside the SIGALRM handler, where nothing may be
// allocated.  This program replaces the allocation functions with counting
// ones; a scanner child wraps the routed SIGALRM handler so that every
// allocation made while the handler runs is counted, and serves a scan with
// slow engine work and late client answers, then idles: the tick then takes
// each of its ways (counting scan time, breaking the nested loop's wait,
// waking the main loop for the ping and the priority query).  The tick runs
// at a tenth of its period; the work and the answers keep their parts of a
// tick.
#include <sys/time.h>

#include <climits>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "avengine/server/detached_scanner_impl.h"
#include "scanner_harness.h"

namespace {

volatile sig_atomic_t g_inHandler = 0;
volatile sig_atomic_t g_handlerCalls = 0;
volatile sig_atomic_t g_handlerAllocations = 0;
void (*g_routed)(int) = nullptr;
long g_tickMicroseconds = -1;  // the tick's interval while the scan ran

void* Allocate(std::size_t n) {
  if (g_inHandler) g_handlerAllocations = g_handlerAllocations + 1;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace AvEngine;
using namespace scannerharness;
using std::chrono::milliseconds;

void Watcher(int signal) {
  g_inHandler = 1;
  g_handlerCalls = g_handlerCalls + 1;
  if (g_routed) g_routed(signal);
  g_inHandler = 0;
}

void SleepFor(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000 * 1000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Puts the watcher in front of the handler that Start has routed, then
// works slowly (`pause` for each of six steps), reporting events in between.
class WatchedScanner : public Server::IScanner {
 public:
  explicit WatchedScanner(milliseconds pause) : pause_(pause) {}
  void ScanObject(std::shared_ptr<IScanObject> object, Server::IScanEvents& events,
                  Server::IResultScanCallback& results) override {
    struct sigaction current {};
    ::sigaction(SIGALRM, nullptr, &current);
    if (current.sa_handler != &Watcher) {
      g_routed = current.sa_handler;
      struct sigaction watched = current;
      watched.sa_handler = &Watcher;
      ::sigaction(SIGALRM, &watched, nullptr);
    }
    itimerval tick{};
    ::getitimer(ITIMER_REAL, &tick);
    g_tickMicroseconds = tick.it_interval.tv_sec * 1000000L + tick.it_interval.tv_usec;
    const std::string name = object->GetName();
    for (int i = 0; i < 6; ++i) {
      events.EventObjectProcessed(name.c_str(), ObjectProcessedReason::Clean);
      SleepFor(pause_.count());
      events.EventHeartbeat(name.c_str());
    }
    results.ObjectProcessed(name.c_str(), ObjectProcessedReason::Clean);
  }
  void ScanObjectCancel(bool) override {}

 private:
  milliseconds pause_;
};

TEST(TickHandler, AllocatesNothingOnAnyOfItsWays) {
  const ShortTick tick(100);
  ScannerChild child([&tick] { return std::make_shared<WatchedScanner>(tick.Ticks(0.6)); },
                     DetachedScanner::kRequestLimit, [] {
                       return std::vector<std::string>{"handler calls " + std::to_string(g_handlerCalls),
                                                       "handler allocations " + std::to_string(g_handlerAllocations),
                                                       "tick interval " + std::to_string(g_tickMicroseconds)};
                     });
  int answered = 0;
  child.answer = [&answered, &tick](Command const& c) {
    Answer a;
    // Every other event is answered late, so ticks also come during waits.
    if (c.id == Cmd::ObjectProcessed && answered++ % 2 == 0) a.delay = tick.Ticks(1.2);
    return a;
  };
  const size_t r = child.ScanFile("/watched", Events::Flags::ObjectProcessed);
  ASSERT_TRUE(child.RunUntil([&] { return child.Status(r) != -1; }, kPrompt)) << child.Dump();
  EXPECT_EQ(child.Status(r), 0);
  EXPECT_EQ(child.Ids(), (std::vector<uint64_t>{4, 4, 4, 4, 4, 4, 9}));
  // Idle: the tick wakes the main loop for pings.
  const int pings = child.pings;
  EXPECT_TRUE(child.RunUntil([&] { return child.pings >= pings + 2; }, kPrompt)) << child.Dump();
  child.SendStop();
  const ChildEnd end = child.Finish(kPrompt);
  ASSERT_TRUE(end.Clean()) << end.Dump();
  int calls = -1;
  for (auto const& l : end.report)
    if (l.rfind("handler calls ", 0) == 0) calls = std::atoi(l.c_str() + 14);
  EXPECT_GE(calls, 8) << end.Dump();
  EXPECT_TRUE(end.Reported("handler allocations 0")) << end.Dump();
  EXPECT_TRUE(end.Reported("tick interval 100000")) << "the tick ran at its own pace: " << end.Dump();
}

// A test shortens the tick's period through the library, within the bounds;
// anything else keeps the one-second tick.  The environment changes nothing,
// also the variable through which tests once shortened it.
TEST(ScannerTick, ATestShortensThePeriodButNeverLengthensItAndTheEnvironmentCannot) {
  using Server::DetachedScannerImpl;
  const int period = DetachedScannerImpl::kTickMilliseconds;
  ASSERT_EQ(period, 1000);
  ASSERT_EQ(DetachedScannerImpl::kMinTickMilliseconds, 20);
  ASSERT_EQ(::setenv("VX_SCANNER_TICK_MS", "100", 1), 0);
  EXPECT_EQ(DetachedScannerImpl::TickMilliseconds(), period) << "read from the environment";
  struct Case {
    int asked;
    int ms;
  } const cases[] = {{100, 100}, {20, 20},          {1000, 1000},        {19, period},  {0, period},
                     {-100, period}, {1001, period}, {5000, period}, {INT_MAX, period}, {INT_MIN, period}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.asked);
    DetachedScannerImpl::ShortenTick(50);
    DetachedScannerImpl::ShortenTick(c.asked);
    EXPECT_EQ(DetachedScannerImpl::TickMilliseconds(), c.ms);
  }
  DetachedScannerImpl::ShortenTick(period);
  EXPECT_EQ(DetachedScannerImpl::TickMilliseconds(), period);
  ::unsetenv("VX_SCANNER_TICK_MS");
}

}  // namespace
