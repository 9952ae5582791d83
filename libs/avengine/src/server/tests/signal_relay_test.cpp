// The signal relay: observer hand-over, installed dispositions, and the
// self-pipe relay as the event loop sees it.
#include <cerrno>
#include <csignal>
#include <memory>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "avengine/server/unix_signal_handler.h"
#include "common_files/util/weak_call.h"
#include "libnet/manager.h"

namespace {

using AvEngine::Server::AVSignals;
using AvEngine::Server::IUnixSignalHandlerObserver;
using AvEngine::Server::UnixSignalHandler;

// Stands in for the real observer. OnSignal runs in signal context while the test reads the
// counters, hence volatile sig_atomic_t. With relay set it also forwards the signal to the event
// loop.
struct CountingObserver : IUnixSignalHandlerObserver {
  volatile sig_atomic_t calls = 0;
  volatile sig_atomic_t last = 0;
  bool clobber_errno = false;
  std::shared_ptr<AVSignals> relay;
  void OnSignal(int signal) override {
    calls = calls + 1;
    last = signal;
    if (relay) relay->SendSignal();
    // Done last, so EBADF is what errno holds when the callback returns.
    if (clobber_errno) errno = EBADF;
  }
};

// Routes SIGUSR1 to the relay for the test's lifetime and puts the previous
// disposition back afterwards.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &saved_), 0); }
  void TearDown() override { ::sigaction(SIGUSR1, &saved_, nullptr); }
  struct sigaction saved_ {};
};

TEST_F(RelayTest, NonPositiveSignalNumbersAreRefusedAndInstallNothing) {
  CountingObserver observer;
  UnixSignalHandler handler(observer);
  for (int bad : {0, -1, -14}) {
    EXPECT_FALSE(handler.SetSignalHandler(bad, &UnixSignalHandler::OnSignal)) << bad;
  }
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, saved_.sa_handler);
}

TEST_F(RelayTest, InstalledHandlerDoesNotRestartInterruptedCalls) {
  CountingObserver observer;
  UnixSignalHandler handler(observer);
  ASSERT_TRUE(handler.SetSignalHandler(SIGUSR1, &UnixSignalHandler::OnSignal));
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, &UnixSignalHandler::OnSignal);
  // Without SA_RESTART an interrupted blocking read fails with EINTR instead of resuming.
  // SA_SIGINFO must be clear too, because OnSignal takes just the signal number.
  EXPECT_EQ(now.sa_flags & (SA_RESTART | SA_SIGINFO), 0);
  EXPECT_NE(now.sa_flags & SA_NOCLDSTOP, 0);

  ASSERT_TRUE(handler.SetSignalHandler(SIGUSR1, SIG_IGN));
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

TEST_F(RelayTest, TheLastHandlerMadeDesignatesTheObserver) {
  CountingObserver first, second;
  UnixSignalHandler a(first);
  ASSERT_TRUE(a.SetSignalHandler(SIGUSR1, &UnixSignalHandler::OnSignal));
  ::raise(SIGUSR1);
  // raise returns only after the handler has run in this thread, so the counters can be read at
  // once.
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.last, SIGUSR1);
  {
    UnixSignalHandler b(second);
    ::raise(SIGUSR1);
    // b installed nothing. The disposition set through a still leads to the static OnSignal, and
    // constructing b was enough to redirect it to second.
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
  }
  // b forgot its own observer; nobody is called, nothing breaks.
  ::raise(SIGUSR1);
  // a is still alive, yet first stays at 1: destroying b does not bring the earlier observer back.
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
}

TEST_F(RelayTest, HandlerOfAnEarlierObserverDoesNotDropTheCurrentOne) {
  CountingObserver first, second;
  auto a = std::make_unique<UnixSignalHandler>(first);
  UnixSignalHandler b(second);
  ASSERT_TRUE(b.SetSignalHandler(SIGUSR1, &UnixSignalHandler::OnSignal));
  // a goes while b's observer is current, so its destructor may clear the shared observer only if
  // that is still its own.
  a.reset();
  ::raise(SIGUSR1);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(first.calls, 0);
}

TEST_F(RelayTest, ASignalAfterTheObserverDiedReachesNoFreedObject) {
  auto observer = std::make_unique<CountingObserver>();
  auto handler = std::make_unique<UnixSignalHandler>(*observer);
  ASSERT_TRUE(handler->SetSignalHandler(SIGUSR1, &UnixSignalHandler::OnSignal));
  handler.reset();
  observer.reset();
  // Before the handler forgot its observer this call went through a freed
  // object (caught by the address sanitizer).
  ::raise(SIGUSR1);
  // The default action of SIGUSR1 ends the process, so getting here also shows that destroying the
  // handler did not put the default back.
  SUCCEED();
}

TEST_F(RelayTest, TheHandlerKeepsErrno) {
  CountingObserver observer;
  observer.clobber_errno = true;
  UnixSignalHandler handler(observer);
  ASSERT_TRUE(handler.SetSignalHandler(SIGUSR1, &UnixSignalHandler::OnSignal));
  errno = ENOENT;
  // Called directly rather than raised, so no other call can touch errno between the assignment
  // and the check.
  UnixSignalHandler::OnSignal(SIGUSR1);
  EXPECT_EQ(errno, ENOENT);
  // Proves the observer ran and set EBADF; otherwise an unchanged ENOENT would mean nothing.
  EXPECT_EQ(observer.calls, 1);
}

struct Target {
  int runs = 0;
  void Run() { ++runs; }
};

// A relay wired to a real loop. The relay gets the loop as a weak pointer, so this struct keeps
// the loop alive, and the destructor shuts it down before the members go.
struct LoopRelay {
  std::shared_ptr<Net::Manager> loop = std::make_shared<Net::Manager>();
  std::shared_ptr<Target> target = std::make_shared<Target>();
  std::shared_ptr<AVSignals> relay;
  LoopRelay() {
    relay = std::make_shared<AVSignals>(CommonFiles::Util::weak_call(&Target::Run, target),
                                        std::weak_ptr<Net::IPoller>(loop));
    relay->Initialize();
  }
  ~LoopRelay() { loop->Shutdown(); }
  // One pass that cannot block: the pipe is expected to be readable.
  void Pass() { loop->Start(true); }
};

TEST(AVSignalsTest, ManySignalsBeforeThePassRunTheCallbackOnce) {
  for (int sends : {1, 10, 100000}) {  // the last one fills the pipe
    LoopRelay r;
    // Sender and loop share this thread, so a send that blocked on a full pipe would hang here.
    // Ten pending sends still give one run, not ten.
    for (int i = 0; i < sends; ++i) r.relay->SendSignal();
    r.Pass();
    EXPECT_EQ(r.target->runs, 1) << sends;
  }
}

TEST(AVSignalsTest, SendBeforeInitializeIsDropped) {
  auto loop = std::make_shared<Net::Manager>();
  int runs = 0;
  auto relay = std::make_shared<AVSignals>([&runs] { ++runs; }, std::weak_ptr<Net::IPoller>(loop));
  // A marker value: the dropped send must leave it as it was.
  errno = EINTR;
  relay->SendSignal();
  EXPECT_EQ(errno, EINTR);
  relay->Process();
  EXPECT_EQ(runs, 1);
}

TEST(AVSignalsTest, CallbackOfADeadTargetDoesNothing) {
  LoopRelay r;
  std::weak_ptr<Target> gone = r.target;
  // Drops the last strong reference, provided the relay's callback holds only a weak one; gone
  // checks that below.
  r.target.reset();
  r.relay->SendSignal();
  r.Pass();
  EXPECT_TRUE(gone.expired());
  r.relay->Process();  // would touch the freed target
}

TEST_F(RelayTest, ASignalBreaksTheLoopsWaitAndRunsTheCallback) {
  LoopRelay r;
  CountingObserver observer;
  observer.relay = r.relay;
  UnixSignalHandler handler(observer);
  ASSERT_TRUE(handler.SetSignalHandler(SIGALRM, &UnixSignalHandler::OnSignal));
  // The loop has nothing else to wait for: only the signal can end its poll.
  itimerval timer{};
  // it_interval stays zero, so a single SIGALRM comes after 20 ms and calls must end at 1.
  timer.it_value.tv_usec = 20000;
  ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);
  // Here the pipe starts empty and the pass really waits. A pass may end on the interruption
  // before the callback has run, so up to three are allowed.
  for (int pass = 0; pass < 3 && r.target->runs == 0; ++pass) r.Pass();
  // The fixture restores SIGUSR1 only, so SIGALRM is reset here.
  handler.SetSignalHandler(SIGALRM, SIG_DFL);
  EXPECT_EQ(observer.calls, 1);
  EXPECT_EQ(r.target->runs, 1);
}

}  // namespace
