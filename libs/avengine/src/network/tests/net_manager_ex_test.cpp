// The interruptible event loop: single pass, until-stop, nesting, and wake-ups
// from a real signal handler.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "avengine/errors.h"
#include "avengine/network/net_manager_ex.h"
#include "test_support.h"

using namespace AvEngine::Network;

namespace {

// A socket-pair end whose readiness runs a test function; re-armed by the test.
struct Probe : Net::Fd, Net::IHandler, std::enable_shared_from_this<Probe> {
  int fd = -1, peer = -1;
  int calls = 0;
  std::function<void()> on_read;
  std::weak_ptr<Net::IPoller> loop;

  static std::shared_ptr<Probe> Make(std::shared_ptr<Net::IPoller> const& l) {
    auto p = std::make_shared<Probe>();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) return nullptr;
    p->fd = sv[0];
    p->peer = sv[1];
    p->loop = l;
    return p;
  }
  ~Probe() override {
    ::close(fd);
    ::close(peer);
  }
  void Arm() { loop.lock()->SetPoll(std::weak_ptr<Net::Fd>(shared_from_this()), Net::POLL_READ); }
  void Poke() { ASSERT_EQ(::write(peer, "k", 1), 1); }

  std::shared_ptr<Net::IHandler> get_handler() override { return shared_from_this(); }
  void set_handler(std::shared_ptr<Net::IHandler>) override {}
  int32_t get_read_timeout() override { return -1; }
  int32_t get_write_timeout() override { return -1; }
  int32_t get_fd() override { return fd; }
  bool busy(std::weak_ptr<Net::Fd>) const override { return false; }
  void shutdown(std::weak_ptr<Net::Fd>) override {}
  void poll_in(std::weak_ptr<Net::Fd>) override {
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
    ++calls;
    if (on_read) on_read();
  }
  void poll_out(std::weak_ptr<Net::Fd>) override {}
  void poll_in_timeout(std::weak_ptr<Net::Fd>) override {}
  void poll_out_timeout(std::weak_ptr<Net::Fd>) override {}
};

class ConnNetManagerEx : public ::testing::Test {
 protected:
  void SetUp() override { before_ = nettest::OpenFdCount(); }
  void TearDown() override { EXPECT_EQ(nettest::OpenFdCount(), before_) << "descriptor leak"; }
  int before_ = 0;
};

PollInterrupter* g_interrupter = nullptr;
volatile sig_atomic_t g_alarms = 0;
volatile sig_atomic_t g_errnoKept = 0;

void OnAlarm(int) {
  int const saved = errno;
  errno = EDOM;  // Break must leave errno as it found it
  g_interrupter->Break();
  g_errnoKept = errno == EDOM;
  g_alarms = g_alarms + 1;
  errno = saved;
}

}  // namespace

TEST_F(ConnNetManagerEx, SinglePassReturnsAfterOneReadyDescriptor) {
  auto loop = std::make_shared<NetManagerEx>();
  auto probe = Probe::Make(loop);
  probe->Arm();
  probe->Poke();
  probe->Poke();
  loop->Start(true);
  EXPECT_EQ(probe->calls, 1);
  // A second single pass finds nothing armed but a wake-up: it is woken by Break.
  loop->Interrupter()->Break();
  loop->Start(true);
  EXPECT_EQ(probe->calls, 1);
}

TEST_F(ConnNetManagerEx, UntilStopCompletesThePassInWhichStopWasCalled) {
  auto loop = std::make_shared<NetManagerEx>();
  auto probe = Probe::Make(loop);
  probe->on_read = [&] {
    if (probe->calls < 3) {
      probe->Arm();
      probe->Poke();
    } else {
      loop->Stop();
    }
  };
  probe->Arm();
  probe->Poke();
  loop->Start(false);
  EXPECT_EQ(probe->calls, 3);
  // Stop on an idle loop does not keep a later Start from running.
  loop->Stop();
  probe->on_read = nullptr;
  probe->Arm();
  probe->Poke();
  loop->Start(true);
  EXPECT_EQ(probe->calls, 4);
}

TEST_F(ConnNetManagerEx, NestedStartReturnsAtOnce) {
  auto loop = std::make_shared<NetManagerEx>();
  auto probe = Probe::Make(loop);
  int nestedReturned = 0;
  probe->on_read = [&] {
    // Would block for ever if it ran a pass: nothing else is armed.
    loop->Start(false);
    loop->Start(true);
    ++nestedReturned;
  };
  probe->Arm();
  probe->Poke();
  loop->Start(true);
  EXPECT_EQ(nestedReturned, 1);
}

TEST_F(ConnNetManagerEx, HandlerExceptionLeavesLoopIdle) {
  auto loop = std::make_shared<NetManagerEx>();
  auto probe = Probe::Make(loop);
  probe->on_read = [] {
    throw std::runtime_error("handler failed");
  };
  probe->Arm();
  probe->Poke();
  EXPECT_THROW(loop->Start(false), std::runtime_error);
  // Idle again: a new Start runs a pass instead of returning at once.
  probe->on_read = nullptr;
  probe->Arm();
  probe->Poke();
  loop->Start(true);
  EXPECT_EQ(probe->calls, 2);
}

TEST_F(ConnNetManagerEx, EachBreakEndsOnePass) {
  auto interrupter = std::make_shared<PollInterrupter>();
  auto loop = std::make_shared<NetManagerEx>(interrupter);
  int const readEnd = interrupter->GetFd()->get_fd();
  interrupter->Break();
  interrupter->Break();
  interrupter->Break();
  loop->Start(true);  // each pass ends because a byte is waiting,
  loop->Start(true);  // and takes exactly one of them
  char c;
  EXPECT_EQ(::read(readEnd, &c, 1), 1);
  EXPECT_EQ(::read(readEnd, &c, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
}

// Break never blocks, even when the pipe is full.
TEST_F(ConnNetManagerEx, BreakOnFullPipeDoesNotBlockAndKeepsErrno) {
  PollInterrupter interrupter;
  auto fd = interrupter.GetFd();
  int const readEnd = fd->get_fd();
  ASSERT_TRUE(::fcntl(readEnd, F_GETFL) & O_NONBLOCK);
  for (int i = 0; i < 200000; ++i) {  // far more than a pipe holds
    errno = ERANGE;
    interrupter.Break();
    ASSERT_EQ(errno, ERANGE);
  }
  char buf[4096];
  ssize_t n = ::read(readEnd, buf, sizeof buf);
  EXPECT_GT(n, 0);
  EXPECT_EQ(buf[0], 'x');
}

TEST_F(ConnNetManagerEx, BreakFromSigalrmWakesABlockedPass) {
  auto interrupter = std::make_shared<PollInterrupter>();
  auto loop = std::make_shared<NetManagerEx>(interrupter);
  g_interrupter = interrupter.get();
  g_alarms = 0;
  struct sigaction sa {
  }, old{};
  sa.sa_handler = OnAlarm;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  itimerval timer{};
  timer.it_value.tv_usec = 20000;
  ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);
  errno = 0;
  loop->Start(true);  // nothing but the wake-up pipe is registered
  EXPECT_EQ(g_alarms, 1);
  EXPECT_EQ(g_errnoKept, 1);
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  g_interrupter = nullptr;
}

TEST_F(ConnNetManagerEx, ShutdownTakesTheWakeUpOutOfTheLoop) {
  auto loop = std::make_shared<NetManagerEx>();
  auto probe = Probe::Make(loop);
  probe->on_read = [&] {
    loop->Shutdown();
  };
  probe->Arm();
  probe->Poke();
  loop->Start(false);
  EXPECT_EQ(probe->calls, 1);
}

TEST_F(ConnNetManagerEx, EmptyInterrupterIsRefused) {
  try {
    NetManagerEx loop{std::shared_ptr<PollInterrupter>()};
    FAIL() << "constructed";
  } catch (AvEngine::Error const& e) {
    EXPECT_EQ(e.Reason(), AvEngine::Error::Reason::Undefined);
    EXPECT_STREQ(e.Description(), "Undefined error");
    EXPECT_EQ(e.Line(), 150u);
    EXPECT_STREQ(e.Subsystem(), "AvEngine::Server");
  }
}
