#include "libnet/manager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "libnet/error.h"
#include "libnet/signal.h"
#include "libnet/sockets.h"
#include "test_util.h"

using namespace Net;

namespace {

// A bare descriptor with chosen deadlines.
class TestFd : public Fd {
 public:
  TestFd(int fd, std::shared_ptr<IHandler> h, int rt = -1, int wt = -1) : fd_(fd), h_(std::move(h)), rt_(rt), wt_(wt) {}
  std::shared_ptr<IHandler> get_handler() override { return h_; }
  void set_handler(std::shared_ptr<IHandler> h) override { h_ = std::move(h); }
  int32_t get_read_timeout() override { return rt_; }
  int32_t get_write_timeout() override { return wt_; }
  int32_t get_fd() override { return fd_; }
  int fd_;

 private:
  std::shared_ptr<IHandler> h_;
  int rt_, wt_;
};

// Logs events; optional actions run inside them.
class LogHandler : public IHandler {
 public:
  explicit LogHandler(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
  bool busy(std::weak_ptr<Fd>) const override { return busy_turns > 0 ? (--busy_turns, true) : false; }
  void shutdown(std::weak_ptr<Fd>) override { log.push_back(name + ":shutdown"); }
  void poll_in(std::weak_ptr<Fd>) override {
    log.push_back(name + ":in");
    if (on_in) on_in();
  }
  void poll_out(std::weak_ptr<Fd>) override { log.push_back(name + ":out"); }
  void poll_in_timeout(std::weak_ptr<Fd>) override { log.push_back(name + ":in_timeout"); }
  void poll_out_timeout(std::weak_ptr<Fd>) override { log.push_back(name + ":out_timeout"); }
  std::vector<std::string>& log;
  std::string name;
  mutable int busy_turns = 0;
  std::function<void()> on_in;
};

// Runs `body` in a forked child that exits after it; true when it exited
// with 0.
bool ran_in_child(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(Manager, RejectsBadRegistrations) {
  auto loop = std::make_shared<Manager>();
  std::vector<std::string> log;
  nettest::Pipe p;
  auto fd = std::make_shared<TestFd>(p.r, std::make_shared<LogHandler>(log, "a"));
  try {
    loop->SetPoll(std::weak_ptr<Fd>(fd), 0);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Invalid poll type mask");
  }
  fd->fd_ = -1;
  EXPECT_THROW(loop->SetPoll(std::weak_ptr<Fd>(fd), POLL_READ), Error);
  EXPECT_EQ(loop->imp().RecordCount(), 0u);
  loop->SetPoll(std::weak_ptr<Fd>(), POLL_READ);  // expired: ignored
}

TEST(Manager, OneShotInterestAndCombinedMask) {
  auto loop = std::make_shared<Manager>();
  std::vector<std::string> log;
  nettest::SocketPair sp;
  auto fd = std::make_shared<TestFd>(sp.a, std::make_shared<LogHandler>(log, "a"));
  ASSERT_TRUE(nettest::write_all(sp.b, "x", 1));
  loop->SetPoll(std::weak_ptr<Fd>(fd), POLL_READ);
  loop->SetPoll(std::weak_ptr<Fd>(fd), POLL_WRITE);
  EXPECT_EQ(loop->imp().MaskOf(fd.get()), 6);
  loop->Start(true);
  EXPECT_EQ(log, (std::vector<std::string>{"a:out", "a:in"}));
  EXPECT_EQ(loop->imp().MaskOf(fd.get()), 0);

  // Still readable, but no interest is left: no further call.
  auto stopper = std::make_shared<LogHandler>(log, "t");
  nettest::Pipe p;
  auto timer = std::make_shared<TestFd>(p.r, stopper, 1);
  loop->SetPoll(std::weak_ptr<Fd>(timer), POLL_READ);
  loop->Start(true);  // ends with the 1 s deadline of the idle pipe
  EXPECT_EQ(nettest::count(log, "a:in"), 1u);
  EXPECT_EQ(nettest::count(log, "t:in_timeout"), 1u);
  loop->RemovePoll(std::weak_ptr<Fd>(fd));  // nothing left to remove
}

TEST(Manager, ReadDeadlineExpiresOnceAndClearsInterest) {
  auto loop = std::make_shared<Manager>();
  std::vector<std::string> log;
  nettest::Pipe p;
  auto fd = std::make_shared<TestFd>(p.r, std::make_shared<LogHandler>(log, "a"), 1, 1);
  loop->SetPoll(std::weak_ptr<Fd>(fd), POLL_READ);
  const int32_t start = ManagerImp::Global_time;
  while (log.empty()) loop->Start(true);
  EXPECT_EQ(log, std::vector<std::string>{"a:in_timeout"});
  EXPECT_GE(ManagerImp::Global_time - start, 1);
  EXPECT_FALSE(loop->imp().HasRecord(fd.get()));
}

TEST(Manager, StopFromAnotherThreadEndsTheWait) {
  auto loop = std::make_shared<Manager>();
  std::vector<std::string> log;
  nettest::Pipe p;
  auto fd = std::make_shared<TestFd>(p.r, std::make_shared<LogHandler>(log, "a"));
  loop->SetPoll(std::weak_ptr<Fd>(fd), POLL_READ);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    loop->Stop();
  });
  loop->Start(false);
  stopper.join();
  EXPECT_TRUE(log.empty());
  loop->Start(false);  // stopped for good: returns at once
}

// A Stop or a Shutdown that comes after the turn looked at the loop's state
// and before it waits (here from a hook that runs then) wakes the loop through
// the descriptor that registration changes use, which the turn drains just
// before it waits: the turn must still end the loop, not wait for the idle
// descriptor's deadline.  The deadline is 5 seconds: counted in whole seconds,
// it lapses 4 to 5 seconds after the registration, never in the one turn,
// however busy the machine.
TEST(Manager, AStopOrShutdownBetweenTheTurnsStartAndItsWaitEndsTheLoop) {
  struct Hook : Events::Callback1 {
    explicit Hook(std::function<void()> call) : call(std::move(call)) {}
    bool BeforePoll(int, void*) override {
      call();
      return true;
    }
    bool AfterPoll(int, void*) override { return true; }
    std::function<void()> call;
  };
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "Shutdown" : "Stop");
    auto loop = std::make_shared<Manager>();
    std::vector<std::string> log;
    Manager& l = *loop;
    loop->GetEvents().lock()->AddEvent(std::make_shared<Hook>([&l, shutdown] { shutdown ? l.Shutdown() : l.Stop(); }),
                                       nullptr);
    nettest::Pipe idle;
    auto fd = std::make_shared<TestFd>(idle.r, std::make_shared<LogHandler>(log, "a"), 5);
    loop->SetPoll(std::weak_ptr<Fd>(fd), POLL_READ);
    loop->Start(false);
    // No time-out: the turn did not wait for the deadline.
    EXPECT_EQ(log, shutdown ? std::vector<std::string>{"a:shutdown"} : std::vector<std::string>{});
  }
}

// A forked copy of the loop that is stopped writes into the wake-up pipe that
// it shares with this loop, whose own flag is unset: the loop drains the byte
// when the wait finds it, and the waits after it wait.  The deadline is 5
// seconds: counted in whole seconds, it lapses 4 to 5 seconds after the
// registration, never in the turn that the byte wakes, however long the
// fork and the child take on a busy machine.
TEST(Manager, AWakeUpByteFromAForkedCopyIsDrained) {
  auto loop = std::make_shared<Manager>();
  std::vector<std::string> log;
  nettest::Pipe idle;
  auto fd = std::make_shared<TestFd>(idle.r, std::make_shared<LogHandler>(log, "a"), 5);
  loop->SetPoll(std::weak_ptr<Fd>(fd), POLL_READ);
  ASSERT_TRUE(ran_in_child([&] { loop->Stop(); }));
  loop->RunUntil([&] { return !log.empty() || loop->imp().WaitCount() >= 50; });
  EXPECT_EQ(log, std::vector<std::string>{"a:in_timeout"});
  // The turn that the byte woke, then the wait that ran into the deadline.
  EXPECT_EQ(loop->imp().WaitCount(), 2u);
}

// A descriptor whose one-shot read was served is released by the turn that
// served it, as if its record were gone; registered again it is served after
// the descriptors registered before it, as a new record would be.
TEST(Manager, ADescriptorRegisteredAgainAfterItsReadComesBackInRegistrationOrder) {
  auto loop = std::make_shared<Manager>();
  std::vector<std::string> log;
  nettest::Pipe pa, pb;
  ASSERT_TRUE(nettest::write_all(pa.w, "a", 1));
  ASSERT_TRUE(nettest::write_all(pb.w, "b", 1));
  auto a = std::make_shared<TestFd>(pa.r, std::make_shared<LogHandler>(log, "a"));
  auto b = std::make_shared<TestFd>(pb.r, std::make_shared<LogHandler>(log, "b"));
  for (int round = 0; round < 3; ++round) {
    const bool a_first = round % 2 == 0;
    loop->SetPoll(std::weak_ptr<Fd>(a_first ? a : b), POLL_READ);
    loop->SetPoll(std::weak_ptr<Fd>(a_first ? b : a), POLL_READ);
    EXPECT_EQ(loop->imp().RecordCount(), 2u);
    log.clear();
    loop->Start(true);
    EXPECT_EQ(log, a_first ? (std::vector<std::string>{"a:in", "b:in"}) : (std::vector<std::string>{"b:in", "a:in"}));
    EXPECT_FALSE(loop->imp().HasRecord(a.get()));
    EXPECT_EQ(loop->imp().MaskOf(a.get()), 0);
    EXPECT_EQ(loop->imp().RecordCount(), 0u);
    EXPECT_EQ(a.use_count(), 1);  // the loop holds neither any more
    EXPECT_EQ(b.use_count(), 1);
  }
  // Dropped for good: nothing of them is left to serve.
  log.clear();
  loop->Post([] {});
  loop->Start(true);
  EXPECT_TRUE(log.empty());
}

TEST(Manager, ShutdownWaitsForBusyHandlers) {
  auto loop = std::make_shared<Manager>();
  std::vector<std::string> log;
  nettest::Pipe p;
  ASSERT_TRUE(nettest::write_all(p.w, "x", 1));
  auto h = std::make_shared<LogHandler>(log, "a");
  h->busy_turns = 3;
  auto fd = std::make_shared<TestFd>(p.r, h);
  // The busy handler keeps working: each readiness registers it again.
  h->on_in = [&] {
    loop->SetPoll(std::weak_ptr<Fd>(fd), POLL_READ);
  };
  loop->SetPoll(std::weak_ptr<Fd>(fd), POLL_READ);
  loop->Shutdown();
  EXPECT_EQ(log, std::vector<std::string>{"a:shutdown"});
  loop->Start(false);
  EXPECT_EQ(h->busy_turns, 0);
  EXPECT_EQ(nettest::count(log, "a:in"), 3u);
}

// A record withdrawn after the dispatch passed it and revived by an earlier
// handler in the next turn was never placed in that turn's poll array; it
// must not receive the readiness of whatever descriptor took its old slot.
TEST(Manager, RevivedRecordNeverSeesAnotherDescriptorsReadiness) {
  auto loop = std::make_shared<Manager>();
  std::vector<std::string> log;
  nettest::Pipe pr, pb, pa;
  ASSERT_TRUE(nettest::write_all(pr.w, "r", 1));
  ASSERT_TRUE(nettest::write_all(pa.w, "a", 1));
  auto hr = std::make_shared<LogHandler>(log, "R");
  auto hb = std::make_shared<LogHandler>(log, "B");
  auto ha = std::make_shared<LogHandler>(log, "A");
  auto r = std::make_shared<TestFd>(pr.r, hr);
  auto b = std::make_shared<TestFd>(pb.r, hb);  // never readable
  auto a = std::make_shared<TestFd>(pa.r, ha);
  int turn = 0;
  hr->on_in = [&] {
    loop->SetPoll(std::weak_ptr<Fd>(r), POLL_READ);
    if (turn == 2) loop->SetPoll(std::weak_ptr<Fd>(b), POLL_READ);
  };
  ha->on_in = [&] {
    loop->SetPoll(std::weak_ptr<Fd>(a), POLL_READ);
    if (turn == 1) loop->RemovePoll(std::weak_ptr<Fd>(b));
  };
  loop->SetPoll(std::weak_ptr<Fd>(r), POLL_READ);
  loop->SetPoll(std::weak_ptr<Fd>(b), POLL_READ);
  loop->SetPoll(std::weak_ptr<Fd>(a), POLL_READ);
  for (turn = 1; turn <= 3; ++turn) loop->Start(true);
  EXPECT_EQ(nettest::count(log, "B:in"), 0u);
  EXPECT_GE(nettest::count(log, "A:in"), 2u);
}

TEST(Manager, ThrowingHandlerReleasesBothMutexes) {
  auto loop = std::make_shared<Manager>();
  std::vector<std::string> log;
  nettest::Pipe p;
  ASSERT_TRUE(nettest::write_all(p.w, "x", 1));
  auto h = std::make_shared<LogHandler>(log, "a");
  h->on_in = [] {
    throw std::runtime_error("handler failed");
  };
  auto fd = std::make_shared<TestFd>(p.r, h);
  loop->SetPoll(std::weak_ptr<Fd>(fd), POLL_READ);
  EXPECT_THROW(loop->Start(true), std::runtime_error);
  // Another thread can register and run the loop: nothing stayed locked.
  h->on_in = nullptr;
  auto other = std::async(std::launch::async, [&] {
    loop->SetPoll(std::weak_ptr<Fd>(fd), POLL_READ);
    loop->Start(true);
    return true;
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(other.get());
  EXPECT_EQ(nettest::count(log, "a:in"), 2u);
}

// Turns that serve only listening sockets do not end a single pass of the
// loop, and the listening socket stays watched after each accept.  The pass
// ends on an event: the second accept makes a pipe readable, whose handler is
// the first that counts.  Its time-out only bounds a failing run (the loop
// returning early, or the second connection never accepted).
TEST(Manager, ListeningSocketKeepsItsInterest) {
  nettest::TempDir dir;
  Net_addr<1> addr;
  ASSERT_TRUE(addr.SetPath(dir.file("l")));
  auto server = std::make_shared<LocalSocket>(nullptr, -1, -1, -1, false);
  ASSERT_EQ(server->Listen(addr, 5), IoStatus::Ok);
  nettest::Pipe p;
  struct Accepting : ListenHandler {
    std::shared_ptr<LocalSocket> server;
    int done_fd = -1;
    int accepted = 0;
    void poll_in(std::weak_ptr<Fd>) override {
      auto s = std::make_shared<LocalSocket>();
      if (server->Accept(s) == IoStatus::Ok && ++accepted == 2) nettest::write_all(done_fd, "x", 1);
    }
  };
  auto h = std::make_shared<Accepting>();
  h->server = server;
  h->done_fd = p.w;
  auto listen = std::make_shared<ListenSocket>(h, server->get_fd());
  auto loop = std::make_shared<Manager>(listen);
  std::vector<std::shared_ptr<LocalSocket>> clients;
  std::vector<std::string> log;
  auto done = std::make_shared<TestFd>(p.r, std::make_shared<LogHandler>(log, "done"), 60);
  for (int i = 0; i < 2; ++i) {
    clients.push_back(std::make_shared<LocalSocket>());
    ASSERT_EQ(clients.back()->Connect(addr), IoStatus::Ok);
  }
  loop->SetPoll(std::weak_ptr<Fd>(done), POLL_READ);
  loop->Start(true);
  EXPECT_EQ(h->accepted, 2);
  EXPECT_EQ(log, std::vector<std::string>{"done:in"});
}

// A handler may run the loop again (a nested turn, as a process does that
// waits for its peer).  The nested turns drop and erase records, register new
// ones and poll again; the outer walk must go on over a consistent list and
// must not hand out the readiness of its own, older wait.
TEST(Manager, NestedTurnsFromAHandlerLeaveTheOuterWalkSound) {
  auto loop = std::make_shared<Manager>();
  std::vector<std::string> log;
  nettest::Pipe pa, pb, pc, pd;
  ASSERT_TRUE(nettest::write_all(pa.w, "a", 1));
  ASSERT_TRUE(nettest::write_all(pb.w, "b", 1));
  ASSERT_TRUE(nettest::write_all(pc.w, "c", 1));
  nettest::set_nonblocking(pb.r);
  auto ha = std::make_shared<LogHandler>(log, "A");
  auto hb = std::make_shared<LogHandler>(log, "B");
  auto hc = std::make_shared<LogHandler>(log, "C");
  auto hd = std::make_shared<LogHandler>(log, "D");
  auto a = std::make_shared<TestFd>(pa.r, ha);
  auto b = std::make_shared<TestFd>(pb.r, hb);
  auto c = std::make_shared<TestFd>(pc.r, hc);
  auto d = std::make_shared<TestFd>(pd.r, hd);  // never readable
  // B drains its pipe and watches again: a second call would be a stale one.
  hb->on_in = [&] {
    char buf[8];
    (void)::read(pb.r, buf, sizeof buf);
    loop->SetPoll(std::weak_ptr<Fd>(b), POLL_READ);
    loop->SetPoll(std::weak_ptr<Fd>(c), POLL_READ);  // new in the nested turn
    loop->RemovePoll(std::weak_ptr<Fd>(d));          // erased by the nested turn
  };
  int nested = 0;
  // Waits in nested turns until B has been served; the turn that served B
  // is the last one before the outer walk resumes.
  ha->on_in = [&] {
    while (nettest::count(log, "B:in") == 0 && nested < 50) {
      ++nested;
      loop->Start(true);
    }
  };
  loop->SetPoll(std::weak_ptr<Fd>(a), POLL_READ);
  loop->SetPoll(std::weak_ptr<Fd>(b), POLL_READ);
  loop->SetPoll(std::weak_ptr<Fd>(d), POLL_READ);
  loop->Start(true);
  EXPECT_EQ(log, (std::vector<std::string>{"A:in", "B:in"}));  // B once, in the nested turn
  EXPECT_FALSE(loop->imp().HasRecord(a.get()));
  EXPECT_FALSE(loop->imp().HasRecord(d.get()));
  EXPECT_TRUE(loop->imp().HasRecord(b.get()));
  EXPECT_TRUE(loop->imp().HasRecord(c.get()));
  // The loop goes on normally afterwards: what the nested turn registered
  // is served in the next turn, together with B once it has data again.
  ASSERT_TRUE(nettest::write_all(pb.w, "b", 1));
  loop->Start(true);
  EXPECT_EQ(nettest::count(log, "B:in"), 2u);
  EXPECT_EQ(nettest::count(log, "C:in"), 1u);
  EXPECT_EQ(nettest::count(log, "D:in"), 0u);
  EXPECT_FALSE(loop->imp().HasRecord(c.get()));
}

// The same for the walk over the listening sockets: a listening socket that
// withdraws itself and then runs a nested turn is erased only when no walk
// stands on its record any more.
TEST(Manager, NestedTurnFromAListenHandlerThatWithdrawsItself) {
  nettest::Pipe pl, pn, pafter;
  ASSERT_TRUE(nettest::write_all(pl.w, "l", 1));  // the "socket" stays readable
  ASSERT_TRUE(nettest::write_all(pn.w, "n", 1));
  ASSERT_TRUE(nettest::write_all(pafter.w, "a", 1));
  std::vector<std::string> log;
  struct Withdrawing : ListenHandler {
    std::weak_ptr<Manager> loop;
    std::weak_ptr<Fd> self, after;
    int calls = 0;
    void poll_in(std::weak_ptr<Fd>) override {
      ++calls;
      auto l = loop.lock();
      l->RemovePoll(self);
      l->Start(true);  // ends with the readable pipe N
      // A listen call alone does not end Start(true); this gives the
      // outer loop a descriptor to serve next.
      l->SetPoll(after, POLL_READ);
    }
  };
  auto h = std::make_shared<Withdrawing>();
  auto listen = std::make_shared<ListenSocket>(h, pl.r);
  auto loop = std::make_shared<Manager>(listen);
  auto other = std::make_shared<TestFd>(pn.r, std::make_shared<LogHandler>(log, "N"));
  auto after = std::make_shared<TestFd>(pafter.r, std::make_shared<LogHandler>(log, "After"));
  h->loop = loop;
  h->self = listen;
  h->after = after;
  loop->SetPoll(std::weak_ptr<Fd>(other), POLL_READ);
  loop->Start(true);
  EXPECT_EQ(h->calls, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"N:in", "After:in"}));
  EXPECT_EQ(listen.use_count(), 1);  // the loop let go of it
  // Withdrawn for good: a further turn does not call it again.
  ASSERT_TRUE(nettest::write_all(pn.w, "n", 1));
  loop->SetPoll(std::weak_ptr<Fd>(other), POLL_READ);
  loop->Start(true);
  EXPECT_EQ(h->calls, 1);
  EXPECT_EQ(nettest::count(log, "N:in"), 2u);
}

// A timed event or a poll hook may turn its own loop too.  Its callback is
// called once however deep the turns go; what the nested turn adds to the
// table waits until the walk of the table around it has finished.
TEST(Manager, NestedTurnsFromATimedEventOrAHookCallItOnce) {
  for (const bool as_hook : {false, true}) {
    SCOPED_TRACE(as_hook ? "hook" : "timed event");
    auto loop = std::make_shared<Manager>();
    auto events = loop->GetEvents().lock();
    std::vector<std::string> log;
    struct Added : Events::Callback {
      std::vector<std::string>* log = nullptr;
      bool Fn(int, void*) override {
        log->push_back("X");
        return false;
      }
    };
    auto nester = std::make_shared<nettest::Nesting>(log, [&] { loop->Start(true); });
    auto added = std::make_shared<Added>();
    added->log = &log;
    nettest::Pipe p;
    ASSERT_TRUE(nettest::write_all(p.w, "p", 1));
    auto handler = std::make_shared<LogHandler>(log, "pipe");
    handler->on_in = [&] { events->AddEvent(added, 0, nullptr); };
    auto fd = std::make_shared<TestFd>(p.r, handler);
    loop->SetPoll(std::weak_ptr<Fd>(fd), POLL_READ);
    nettest::add_nesting(*events, nester, as_hook);
    // The nested turn serves the pipe; the outer one, which waits no longer
    // than the event added meanwhile, fires that event after its wait.
    loop->Start(true);
    EXPECT_EQ(nester->calls, 1);
    if (as_hook) EXPECT_EQ(log, (std::vector<std::string>{"N:in", "pipe:in", "N:out", "N:after", "X"}));
    else EXPECT_EQ(log, (std::vector<std::string>{"N:in", "pipe:in", "N:out", "X"}));
    auto& table = static_cast<EventsImp&>(*events);
    EXPECT_EQ(table.ScheduledCount(), 0u);
    EXPECT_EQ(table.HookCount(), as_hook ? 1u : 0u);
  }
}

// ---- signal relay ------------------------------------------------------------

namespace {
int g_relay_fd = -1;
void on_usr1(int) { Signal::Notify(g_relay_fd); }

class CountingRelay : public Signal {
 public:
  using Signal::Signal;
  void OnSignal() override { ++signals; }
  void OnShutdown() override { ++shutdowns; }
  int signals = 0, shutdowns = 0;
};
}  // namespace

TEST(SignalRelay, WokenFromARealSignalHandler) {
  auto loop = std::make_shared<Manager>();
  auto relay = std::make_shared<CountingRelay>(loop);
  EXPECT_EQ(relay->WriteEnd(), -1);
  relay->Initialize();
  g_relay_fd = relay->WriteEnd();
  struct sigaction sa {
  }, old{};
  sa.sa_handler = on_usr1;
  ::sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  errno = 1234;
  ::raise(SIGUSR1);
  ::raise(SIGUSR1);
  EXPECT_EQ(errno, 1234);  // the handler leaves errno alone
  loop->Start(true);
  EXPECT_EQ(relay->signals, 1);  // two wake-ups, one call
  // A big backlog is drained within one call, and the relay watches again.
  for (int i = 0; i < 5000; ++i) Signal::Notify(relay->WriteEnd());
  loop->Start(true);
  EXPECT_EQ(relay->signals, 2);
  ::raise(SIGUSR1);
  loop->Start(true);
  EXPECT_EQ(relay->signals, 3);
  ::sigaction(SIGUSR1, &old, nullptr);
  g_relay_fd = -1;
  EXPECT_FALSE(relay->Busy(std::weak_ptr<Fd_IO>()));
  loop->Shutdown();
  EXPECT_EQ(relay->shutdowns, 1);
}

// ---- wake-ups ------------------------------------------------------------------

#include "libnet/interrupter.h"

TEST(Interrupter, AtMostOneBytePendingAndDrainedByOneRead) {
  auto loop = std::make_shared<Manager>();
  auto w = std::make_shared<Interrupter>(&loop->imp());
  EXPECT_TRUE(::fcntl(w->ReadEnd(), F_GETFL) & O_NONBLOCK);
  w->clear();  // nothing pending: nothing read, no error
  w->break_();
  w->break_();
  EXPECT_TRUE(w->Pending());
  char buf[4];
  int queued = 0;
  // Exactly one byte is in the pipe.
  ::ioctl(w->ReadEnd(), FIONREAD, &queued);
  EXPECT_EQ(queued, 1);
  w->clear();
  EXPECT_FALSE(w->Pending());
  EXPECT_EQ(::read(w->ReadEnd(), buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_THROW(w->WriteReady(0), Error);
  EXPECT_FALSE(w->busy(std::weak_ptr<Fd>()));
}

TEST(Interrupter, SetRegistersOnceUntilTheRecordIsDropped) {
  auto loop = std::make_shared<Manager>();
  auto w = std::make_shared<Interrupter>(&loop->imp());
  w->set();
  w->set();
  EXPECT_EQ(loop->imp().RecordCount(), 1u);  // the loop has not registered its own yet
  // Fired: the loop drops the record, and the next set registers anew.
  w->break_();
  loop->Start(true);
  EXPECT_FALSE(w->Pending());
  const size_t own = loop->imp().RecordCount();  // the loop's own wake-up has no record
  EXPECT_EQ(own, 0u);
  w->set();
  EXPECT_EQ(loop->imp().RecordCount(), own + 1);
}

namespace {
bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}
}  // namespace

// A clear() that finds the pipe already empty (another reader, or a break_
// whose byte was drained before its flag was set) must not leave the wake-up
// marked pending: every later break_ would then write nothing and the loop
// would never be woken again.
TEST(Interrupter, ClearOfAnEmptyPipeLeavesTheWakeUpUsable) {
  auto loop = std::make_shared<Manager>();
  auto w = std::make_shared<Interrupter>(&loop->imp());
  w->break_();
  char buf[4];
  ASSERT_EQ(::read(w->ReadEnd(), buf, sizeof buf), 1);  // drained behind its back
  w->clear();                                           // finds nothing to read
  EXPECT_FALSE(w->Pending());
  w->break_();
  EXPECT_TRUE(readable_now(w->ReadEnd()));
  w->clear();
  EXPECT_FALSE(readable_now(w->ReadEnd()));
}

// A forked copy of the loop shares the pipe but not the flag: the byte that
// the copy writes arrives while this process's flag is unset, and clear()
// must still take it out, or the read end stays readable for good.
TEST(Interrupter, ClearDrainsAByteWrittenWhileTheFlagWasUnset) {
  auto loop = std::make_shared<Manager>();
  auto w = std::make_shared<Interrupter>(&loop->imp());
  ASSERT_TRUE(ran_in_child([&] { w->break_(); }));
  EXPECT_FALSE(w->Pending());
  int queued = 0;
  ASSERT_EQ(::ioctl(w->ReadEnd(), FIONREAD, &queued), 0);
  ASSERT_EQ(queued, 1);
  w->clear();
  ASSERT_EQ(::ioctl(w->ReadEnd(), FIONREAD, &queued), 0);
  EXPECT_EQ(queued, 0);
  EXPECT_FALSE(readable_now(w->ReadEnd()));
  // The flag works on as before.
  w->break_();
  EXPECT_TRUE(readable_now(w->ReadEnd()));
  w->clear();
  EXPECT_FALSE(readable_now(w->ReadEnd()));
}

// Another thread breaks while the loop's thread breaks and clears, as Stop and
// Shutdown do against a running loop.  The other thread breaks without pause
// through each batch of the loop's thread's rounds; between batches it is
// held, and a break_ must then make the read end readable and a clear() must
// leave it empty.  The two threads wait for each other three times a batch,
// not twice a round: on a busy machine every wait costs a turn of the
// scheduler, and the number of rounds, which decides how often the calls
// overlap, must not decide how long the test takes there.  (With the
// earlier break_ and clear put back, which could leave wake-ups switched
// off, it failed in 20 runs of 20.)
TEST(Interrupter, ConcurrentBreaksNeverLoseLaterWakeUps) {
  auto loop = std::make_shared<Manager>();
  auto w = std::make_shared<Interrupter>(&loop->imp());
  constexpr int kBatches = 1000;
  constexpr int kRoundsPerBatch = 200;
  std::atomic<int> open{0}, started{0}, closing{0}, parked{0};
  auto await = [](std::atomic<int>& reached, int batch) {
    for (int spin = 0; spin < 20000 && reached.load() < batch; ++spin) {
    }
    for (int seen; (seen = reached.load()) < batch;) reached.wait(seen);
  };
  auto reach = [](std::atomic<int>& reached, int batch) {
    reached.store(batch);
    reached.notify_one();
  };
  std::thread other([&] {
    for (int batch = 1; batch <= kBatches; ++batch) {
      await(open, batch);
      reach(started, batch);
      while (closing.load() < batch) w->break_();
      reach(parked, batch);
    }
  });
  int lost = 0;
  for (int batch = 1; batch <= kBatches; ++batch) {
    reach(open, batch);
    await(started, batch);
    for (int round = 0; round < kRoundsPerBatch; ++round) {
      w->break_();
      w->clear();
    }
    reach(closing, batch);
    await(parked, batch);
    w->clear();
    w->break_();
    if (!readable_now(w->ReadEnd())) ++lost;
    w->clear();
    if (readable_now(w->ReadEnd())) ++lost;
  }
  other.join();
  EXPECT_EQ(lost, 0);
}

// Posted calls are made at the start of the next turn, in order, before the
// loop looks at its descriptors; a Start(true) that made calls returns
// without blocking on them.  Calls posted meanwhile wait for the next turn.
TEST(Manager, PostedCallsRunAtTheStartOfTheNextTurn) {
  auto loop = std::make_shared<Manager>();
  std::vector<std::string> log;
  struct Hook : Events::Callback1 {
    explicit Hook(std::vector<std::string>& log) : log(log) {}
    bool BeforePoll(int, void*) override {
      log.push_back("wait");
      return true;
    }
    bool AfterPoll(int, void*) override { return true; }
    std::vector<std::string>& log;
  };
  loop->GetEvents().lock()->AddEvent(std::make_shared<Hook>(log), nullptr);
  nettest::Pipe idle;  // registered, never ready: a blocking wait would not end
  auto fd = std::make_shared<TestFd>(idle.r, std::make_shared<LogHandler>(log, "idle"));
  loop->SetPoll(std::weak_ptr<Fd>(fd), POLL_READ);
  loop->Post([&] {
    log.push_back("one");
    loop->Post([&] { log.push_back("three"); });
  });
  loop->Post([&] { log.push_back("two"); });
  EXPECT_TRUE(loop->Busy());
  EXPECT_TRUE(log.empty());
  loop->Start(true);
  EXPECT_EQ(log, (std::vector<std::string>{"one", "two", "wait"}));
  loop->Start(true);
  EXPECT_EQ(log, (std::vector<std::string>{"one", "two", "wait", "three", "wait"}));
  EXPECT_FALSE(loop->Busy());
}

// A single turn that made posted calls still looks at its descriptors: a
// caller that sends and then turns the loop once (the scanner asking its
// client) has the answers that came meanwhile served in that turn.
TEST(Manager, ASingleTurnWithPostedCallsAlsoServesReadyDescriptors) {
  auto loop = std::make_shared<Manager>();
  std::vector<std::string> log;
  nettest::Pipe ready;
  ASSERT_TRUE(nettest::write_all(ready.w, "r", 1));
  auto fd = std::make_shared<TestFd>(ready.r, std::make_shared<LogHandler>(log, "ready"));
  loop->SetPoll(std::weak_ptr<Fd>(fd), POLL_READ);
  loop->Post([&] { log.push_back("posted"); });
  loop->Start(true);
  EXPECT_EQ(log, (std::vector<std::string>{"posted", "ready:in"}));
}

// RunUntil turns the loop as `while (!done()) Start(true)` does, but a turn
// whose posted calls leave done() false goes on to wait instead of looking
// at the descriptors without waiting first: an answer that comes only once
// the loop waits costs one wait.  Calls that bring done() end the run as a
// single turn would, without blocking on the idle descriptor.
TEST(Manager, RunUntilWaitsOnceForAnAnswerThatFollowsPostedCalls) {
  auto loop = std::make_shared<Manager>();
  std::vector<std::string> log;
  nettest::Pipe answer;
  auto handler = std::make_shared<LogHandler>(log, "answer");
  bool answered = false;
  handler->on_in = [&] { answered = true; };
  auto fd = std::make_shared<TestFd>(answer.r, handler);
  loop->SetPoll(std::weak_ptr<Fd>(fd), POLL_READ);
  std::thread peer([&] {
    // Counted before the wait begins: the byte comes while the loop waits
    // or is about to, never before its first look.
    while (loop->imp().WaitCount() < 1) std::this_thread::yield();
    nettest::write_all(answer.w, "a", 1);
  });
  loop->Post([&] { log.push_back("sent"); });
  loop->RunUntil([&] { return answered; });
  peer.join();
  EXPECT_EQ(log, (std::vector<std::string>{"sent", "answer:in"}));
  EXPECT_EQ(loop->imp().WaitCount(), 1u);

  bool done = false;
  loop->Post([&] { done = true; });
  loop->RunUntil([&] { return done; });  // the pipe is idle: a blocking wait would not end
  EXPECT_EQ(loop->imp().WaitCount(), 2u);
  loop->RunUntil([&] { return done; });  // done already: no turn
  EXPECT_EQ(loop->imp().WaitCount(), 2u);
}

TEST(Manager, ThrowingPostedCallKeepsTheRestForTheNextTurn) {
  auto loop = std::make_shared<Manager>();
  std::vector<std::string> log;
  loop->Post([&] { log.push_back("a"); });
  loop->Post([&] { throw std::runtime_error("boom"); });
  loop->Post([&] { log.push_back("c"); });
  loop->Post([&] { log.push_back("d"); });
  EXPECT_THROW(loop->Start(true), std::runtime_error);
  EXPECT_EQ(log, std::vector<std::string>{"a"});
  loop->Start(true);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "c", "d"}));
}

TEST(Manager, PostFromAnotherThreadEndsTheWait) {
  auto loop = std::make_shared<Manager>();
  nettest::Pipe idle;
  std::vector<std::string> log;
  auto fd = std::make_shared<TestFd>(idle.r, std::make_shared<LogHandler>(log, "idle"));
  loop->SetPoll(std::weak_ptr<Fd>(fd), POLL_READ);
  std::atomic<bool> ran{false};
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    loop->Post([&] {
      ran = true;
      loop->Stop();
    });
  });
  loop->Start(false);  // only the posted call ends it
  poster.join();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(log.empty());
}

// A timed event that turns the loop (a blocking call made from it) waits in
// that nested turn without the loop's lock: a call posted from another thread
// gets in and ends the wait.  Were the lock kept over the event, the post
// would wait for the lock, and the nested wait, with nothing else to end it,
// for the post.
TEST(Manager, PostFromAnotherThreadEndsTheWaitOfATurnNestedInATimedEvent) {
  Manager loop;
  struct Nest : Events::Callback {
    std::function<void()> body;
    bool Fn(int, void*) override {
      body();
      return false;
    }
  };
  auto nest = std::make_shared<Nest>();
  bool ran = false;
  std::thread poster;
  nest->body = [&] {
    poster = std::thread([&] { loop.Post([&] { ran = true; }); });
    loop.RunUntil([&] { return ran; });
    // The outer turn goes on to its own wait: a call due makes it look only.
    loop.Post([] {});
  };
  loop.GetEvents().lock()->AddEvent(nest, 0, nullptr);
  loop.RunUntil([&] { return ran; });
  poster.join();
  EXPECT_TRUE(ran);
}

TEST(Manager, ShutdownMakesThePostedCallsFirst) {
  auto loop = std::make_shared<Manager>();
  int made = 0;
  loop->Post([&] { ++made; });
  loop->Shutdown();
  loop->Start(false);
  EXPECT_EQ(made, 1);
}

// Calls still posted when the loop goes are dropped with it.
TEST(Manager, PostedCallsDieWithTheLoop) {
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  {
    Manager loop;
    loop.Post([owned] { FAIL() << "made after the loop went"; });
    owned.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}
