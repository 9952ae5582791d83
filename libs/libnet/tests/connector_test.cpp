/*
 * Tests Connector and Acceptor against real loopback and Unix-domain sockets, driven by a Manager
 * loop. The connector tests check that each attempt reports one outcome and leaves the socket in
 * the expected state. The acceptor tests count accepted connections, first by calling the handler
 * directly and then through the loop, and force one accept to fail to watch the back-off. Counters
 * updated in callbacks carry the results back to the test bodies.
 */
#include "libnet/connector.h"

#include <cerrno>
#include <string>
#include <vector>

#include "libnet/acceptor.h"
#include "libnet/manager.h"
#include "libnet/transport.h"
#include "test_util.h"

// Stand-in for the connection layer's side of its connector callback: the
// outcome receiver and the two operations, as that layer defines them.
namespace AvEngine {
namespace Network {
class IConnectResult {
 public:
  virtual ~IConnectResult() = default;
  virtual void ConnectionSucceeded(std::shared_ptr<CommonFiles::Transport::IAsyncTransport> t) = 0;
  virtual void ConnectionFailed() = 0;
};
// Reports exactly one outcome. ConnectionSucceeded is called outside the try block, so an
// exception thrown by the receiver is not followed by ConnectionFailed as well.
void ConnectorCallback::ConnectDone(std::shared_ptr<Net::Fd_IO> socket) {
  std::shared_ptr<CommonFiles::Transport::IAsyncTransport> t;
  try {
    t = Net::CreateAsyncServerTransport(socket, poller);
  } catch (...) {
    result->ConnectionFailed();
    return;
  }
  result->ConnectionSucceeded(t);
}
void ConnectorCallback::ConnectError(std::shared_ptr<Net::Fd_IO>) { result->ConnectionFailed(); }
}  // namespace Network
}  // namespace AvEngine

using namespace Net;
using AvEngine::Network::ConnectorCallback;

namespace {

// Counts calls instead of setting flags, so a missing report and a doubled one both show up. It
// also holds the transport, which keeps it alive until the checks are done.
struct Outcome : AvEngine::Network::IConnectResult {
  int succeeded = 0, failed = 0;
  std::shared_ptr<CommonFiles::Transport::IAsyncTransport> transport;
  void ConnectionSucceeded(std::shared_ptr<CommonFiles::Transport::IAsyncTransport> t) override {
    ++succeeded;
    transport = std::move(t);
  }
  void ConnectionFailed() override { ++failed; }
};

// Does nothing when called; the test only compares its address, to see that the socket gets back
// the handler it started with.
class MarkerHandler : public ListenHandler {
 public:
  void poll_in(std::weak_ptr<Fd>) override {}
};

std::shared_ptr<NetSocket> loopback_listener(Net_addr<2>& bound) {
  Net_addr<2> any;
  // Port 0 lets the system pick a free port, so parallel runs do not collide; SockName below reads
  // back the port that was chosen.
  EXPECT_TRUE(any.Set("127.0.0.1", 0));
  auto s = std::make_shared<NetSocket>(nullptr, -1, -1, -1, false);
  EXPECT_EQ(s->Listen(any, 16), IoStatus::Ok);
  EXPECT_EQ(s->SockName(bound), IoStatus::Ok);
  return s;
}

}  // namespace

TEST(Ipv4Connector, ListeningAndClosedPortsOnLoopback) {
  struct Case {
    bool listening;
  } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    auto loop = std::make_shared<Manager>();
    Net_addr<2> bound;
    auto listener = loopback_listener(bound);
    // The port was free a moment ago and now has no listener, so connecting to it is refused.
    if (!c.listening) listener->Close();  // the port is closed now
    auto outcome = std::make_shared<Outcome>();
    auto callback = std::make_shared<ConnectorCallback>(ConnectorCallback{loop, outcome});
    auto original = std::make_shared<MarkerHandler>();
    auto socket = std::make_shared<NetSocket>(original, -1, -1, -1, false);
    auto connector = std::make_shared<Connector<NetSocket, ConnectorCallback>>(loop);
    connector->Connect(socket, reinterpret_cast<const sockaddr*>(&bound.addr), sizeof bound.addr, callback);
    // Stops as soon as either counter moves. The limit of 100 turns lets a lost callback show up
    // as a failed count below.
    for (int i = 0; i < 100 && outcome->succeeded + outcome->failed == 0; ++i) loop->Start(true);
    EXPECT_EQ(outcome->succeeded, c.listening ? 1 : 0);
    EXPECT_EQ(outcome->failed, c.listening ? 0 : 1);
    // Holds for both outcomes: connecting may borrow the handler slot but has to give it back.
    EXPECT_EQ(socket->get_handler(), original);
    if (c.listening) {
      // Accepting on the listener shows that a real connection was made and not just a callback
      // fired.
      auto accepted = std::make_shared<NetSocket>();
      EXPECT_EQ(listener->Accept(accepted), IoStatus::Ok);
      ASSERT_TRUE(outcome->transport);
      EXPECT_GE(socket->get_fd(), 0);
    } else {
      // The error has to remain readable on the socket after the failure callback has run.
      EXPECT_EQ(std::string(socket->LastErrStr()), "connect():" + errno_str(ECONNREFUSED));
      EXPECT_EQ(socket->LastErrno(), ECONNREFUSED);
    }
  }
}

TEST(LocalConnector, OneCallbackEitherWay) {
  nettest::TempDir dir;
  Net_addr<1> addr;
  ASSERT_TRUE(addr.SetPath(dir.file("sock")));
  auto loop = std::make_shared<Manager>();
  int done = 0, errors = 0;
  using P = Proxy::ConnectCallback_Proxy<LocalSocket>;
  auto cb = std::make_shared<P>([&](std::shared_ptr<LocalSocket>) { ++done; },
                                [&](std::shared_ptr<LocalSocket>) { ++errors; });
  Connector<LocalSocket, P> connector(loop);
  auto s1 = std::make_shared<LocalSocket>();
  // No socket file exists yet, so the connect fails at once and the callback has run by the time
  // Connect returns; the loop is not started in this test.
  connector.Connect(s1, addr, cb);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(done, 0);

  LocalSocket server(nullptr, -1, -1, -1, true);
  ASSERT_EQ(server.Listen(addr, 5), IoStatus::Ok);
  auto s2 = std::make_shared<LocalSocket>();
  // Now a listener exists. The system completes a Unix-domain connect when it queues it in the
  // backlog, so success is also reported without an accept or a loop turn.
  connector.Connect(s2, addr, cb);
  EXPECT_EQ(done, 1);
  // The connected socket must stay non-blocking, as it is meant for use with the loop.
  EXPECT_TRUE(::fcntl(s2->get_fd(), F_GETFL) & O_NONBLOCK);
}

TEST(Acceptor, OneConnectionPerReadinessAndDeregistration) {
  nettest::TempDir dir;
  Net_addr<1> addr;
  ASSERT_TRUE(addr.SetPath(dir.file("acc")));
  auto loop = std::make_shared<Manager>();
  auto socket = std::make_shared<LocalSocket>(nullptr, -1, -1, -1, false);
  ASSERT_EQ(socket->Listen(addr, 16), IoStatus::Ok);
  std::vector<std::shared_ptr<LocalSocket>> accepted;
  auto acceptor = std::make_unique<Acceptor<LocalSocket>>(
      socket, loop, [&](std::shared_ptr<LocalSocket> s, std::weak_ptr<IPoller> p) {
        EXPECT_FALSE(p.expired());
        accepted.push_back(std::move(s));
        // Ends the Start(false) call further down, which would otherwise keep running; the three
        // direct calls before it do not reach this count.
        if (accepted.size() == 4) loop->Stop();
      });
  std::vector<std::shared_ptr<LocalSocket>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_shared<LocalSocket>());
    // These blocking connects return before anything is accepted, because the backlog of 16 has
    // room for all three.
    ASSERT_EQ(clients.back()->Connect(addr), IoStatus::Ok);
  }
  // Each readiness report takes one connection.
  auto& imp = loop->imp();
  (void)imp;
  auto listen = acceptor->GetListenSocket();
  // Calling the handler directly gives one readiness report per step, so the count must rise by
  // exactly one each time: 1, 2, 3. A handler that accepted until the queue was empty would reach
  // 3 on the first call.
  auto h = listen->get_handler();
  for (int i = 1; i <= 3; ++i) {
    h->poll_in(listen);
    EXPECT_EQ(accepted.size(), static_cast<size_t>(i));
    EXPECT_TRUE(::fcntl(accepted.back()->get_fd(), F_GETFL) & O_NONBLOCK);
  }
  // Through the loop as well.
  clients.push_back(std::make_shared<LocalSocket>());
  ASSERT_EQ(clients.back()->Connect(addr), IoStatus::Ok);
  // The fourth connection arrives by the loop's own polling, and its callback stops the loop.
  loop->Start(false);
  EXPECT_EQ(accepted.size(), 4u);

  const int fd = socket->get_fd();
  std::weak_ptr<LocalSocket> weak = socket;
  socket.reset();
  acceptor.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // the last reference closed it

  // Destroying the loop first leaves the acceptor's destruction harmless.
  auto loop2 = std::make_shared<Manager>();
  auto s2 = std::make_shared<LocalSocket>(nullptr, -1, -1, -1, false);
  Net_addr<1> addr2;
  ASSERT_TRUE(addr2.SetPath(dir.file("acc2")));
  ASSERT_EQ(s2->Listen(addr2, 4), IoStatus::Ok);
  auto a2 =
      std::make_unique<Acceptor<LocalSocket>>(s2, loop2, [](std::shared_ptr<LocalSocket>, std::weak_ptr<IPoller>) {});
  loop2.reset();
  a2.reset();
}

namespace {
// A listening socket whose accepts fail as if the descriptor table were full
// for the first `failures` attempts.
class FullTableSocket : public LocalSocket {
 public:
  FullTableSocket() = default;
  FullTableSocket(std::shared_ptr<IHandler> h, int rt, int wt, int fd, bool blocking)
      : LocalSocket(h, rt, wt, fd, blocking) {}
  // The first `failures` calls set errno and record it through fail_with, as a real failed accept
  // does, without touching the queue. With failures = 1, attempt 1 reports EMFILE and attempt 2
  // reaches the real accept.
  IoStatus Accept(std::shared_ptr<LocalSocket> s) override {
    ++attempts;
    if (attempts <= failures) {
      errno = EMFILE;
      fail_with("accept():");
      return IoStatus::Failed;
    }
    return LocalSocket::Accept(std::move(s));
  }
  // Counts failed and real attempts alike, which is how the test tells a back-off from repeated
  // retries.
  int attempts = 0;
  int failures = 0;
};
}  // namespace

TEST(Acceptor, DescriptorExhaustionBacksOffInsteadOfSpinning) {
  nettest::TempDir dir;
  Net_addr<1> addr;
  ASSERT_TRUE(addr.SetPath(dir.file("full")));
  auto loop = std::make_shared<Manager>();
  auto socket = std::make_shared<FullTableSocket>(nullptr, -1, -1, -1, false);
  // Set before the loop first runs, so the first accept is the one that fails.
  socket->failures = 1;
  ASSERT_EQ(socket->Listen(addr, 16), IoStatus::Ok);
  int callbacks = 0;
  Acceptor<FullTableSocket> acceptor(socket, loop, [&](std::shared_ptr<FullTableSocket>, std::weak_ptr<IPoller>) {
    ++callbacks;
    loop->Stop();
  });
  LocalSocket client;
  // The client connects once. Its connection stays in the backlog through the failed accept, so
  // the second attempt can take it without a new connect.
  ASSERT_EQ(client.Connect(addr), IoStatus::Ok);
  // The listen interest is withdrawn after the failure, so the turn ends by
  // the back-off timer instead of spinning on a socket that stays readable.
  loop->Start(true);
  // Exactly one attempt shows that the still readable socket was not tried again within the turn.
  EXPECT_EQ(socket->attempts, 1);
  EXPECT_EQ(socket->LastErrno(), EMFILE);
  EXPECT_EQ(callbacks, 0);
  // Interest comes back after the back-off and the waiting connection is taken.
  loop->Start(false);
  // One callback from two attempts: the failed accept delivered no socket, and the retry delivered
  // the waiting client, whose callback stopped the loop.
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(socket->attempts, 2);
}
