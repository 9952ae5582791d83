// Acceptor, connector and factory over real sockets in a private directory.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "avengine/network/acceptor.h"
#include "avengine/network/connector.h"
#include "avengine/network/net_factory.h"
#include "avengine/network/transport.h"
#include "libnet/error.h"
#include "libnet/manager.h"
#include "loop_test.h"
#include "test_support.h"

using namespace AvEngine::Network;

namespace {

// Counts outcomes instead of flagging them, so that a connector reporting twice shows up. Holding
// the transport keeps the connection usable after its connector is gone.
struct ConnectSink : IConnectResult {
  int succeeded = 0, failed = 0;
  std::shared_ptr<IAsyncTransport> transport;
  void ConnectionSucceeded(std::shared_ptr<IAsyncTransport> t) override {
    ++succeeded;
    transport = t;
  }
  void ConnectionFailed() override { ++failed; }
};

// Owns each accepted transport; clearing the vector drops the sink's hold on the server ends.
struct AcceptSink : IAcceptResult {
  int failed = 0;
  std::vector<std::shared_ptr<IAsyncTransport>> accepted;
  void ConnectionAccepted(std::shared_ptr<IAsyncTransport> t) override { accepted.push_back(t); }
  void AcceptFailed() override { ++failed; }
};

struct RecvOnce : IAsyncRecvCallback {
  // An optional tells a received empty string from nothing received yet.
  std::optional<std::string> got;
  bool failed = false;
  void OnRecvSucceeded(unsigned char const* f, unsigned char const* l) override { got.emplace(f, l); }
  void OnRecvFailed() override { failed = true; }
};

struct SendOnce : IAsyncSendCallback {
  int ok = 0, failed = 0;
  void OnSendSucceeded() override { ++ok; }
  void OnSendFailed() override { ++failed; }
};

// Sends `text` from `a` and waits until `b` has received it.
void ExpectFrame(Net::Manager& loop, IAsyncTransport& a, IAsyncTransport& b, std::string const& text) {
  auto rx = std::make_shared<RecvOnce>();
  auto tx = std::make_shared<SendOnce>();
  // The receive is posted first, so the receiver is ready before the loop first runs.
  b.AsyncRecv(rx);
  auto p = reinterpret_cast<unsigned char const*>(text.data());
  // The pointers lead into the caller's text, which outlives both waits below.
  a.AsyncSend(p, p + text.size(), tx);
  // Ends on a failed receive too, so that the next assertion reports it instead of the wait
  // running out its time.
  ASSERT_TRUE(nettest::RunUntil(loop, [&] { return rx->got.has_value() || rx->failed; }));
  ASSERT_TRUE(rx->got.has_value());
  EXPECT_EQ(*rx->got, text);
  // The sender's completion may come in a later pass than the receipt, hence a wait of its own.
  EXPECT_TRUE(nettest::RunUntil(loop, [&] { return tx->ok == 1; }));
}

class ConnAcceptorConnector : public nettest::LoopTest {};

}  // namespace

// The connector against the kinds of place a path can name.
TEST_F(ConnAcceptorConnector, ConnectorOutcomeTable) {
  // A regular file exists at this path but is no socket, so the connect has to fail although the
  // name is found.
  std::string const plain = *dir_ / "plain-file";
  ::close(::open(plain.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  std::string const listening = *dir_ / "listening";
  auto acceptSink = std::make_shared<AcceptSink>();
  auto acceptor = factory_->CreateAcceptor(UnixLocalAddr(listening), acceptSink);
  // Binding happens inside the factory call, so a failure would already have been counted here.
  ASSERT_EQ(acceptSink->failed, 0);

  struct Case {
    char const* name;
    std::string path;
    bool connects;
  } const cases[] = {
      {"missing path", *dir_ / "nothing-here", false},
      {"file without listener", plain, false},
      {"listening socket", listening, true},
      {"empty path", "", false},
      {"109 bytes", nettest::PathOfLength(dir_->path(), 109), false},
      {"108 bytes", nettest::PathOfLength(dir_->path(), 108), false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<ConnectSink>();
    auto connector = factory_->CreateConnector(UnixLocalAddr(c.path), sink);
    // A Unix-domain outcome is known when the factory returns.
    EXPECT_EQ(sink->succeeded, c.connects ? 1 : 0);
    // Together with the check above this demands exactly one outcome, neither both nor none.
    EXPECT_EQ(sink->failed, c.connects ? 0 : 1);
    // Shutting down twice must be harmless, and after a failed connect as well as a successful
    // one.
    connector->Shutdown();
    connector->Shutdown();
    if (c.connects) {
      // The client can be connected while its connection still waits in the listener's backlog;
      // the acceptor takes it only when the loop runs.
      ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return acceptSink->accepted.size() == 1; }));
      // The transport outlives the connector's shutdown and carries frames both ways.
      ExpectFrame(*loop_, *sink->transport, *acceptSink->accepted[0], "to server");
      ExpectFrame(*loop_, *acceptSink->accepted[0], *sink->transport, "to client");
      // Starts the count again from zero, so that another connecting case could wait for one
      // accepted transport too.
      acceptSink->accepted.clear();
    }
  }
}

// A 107-byte path is the longest that fits sun_path with its NUL: it works both
// ways.  Longer ones are refused before anything is created, never cut short.
TEST_F(ConnAcceptorConnector, SocketPathLengthLimits) {
  struct Case {
    std::size_t length;
    bool works;
  } const cases[] = {{107, true}, {108, false}, {109, false}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.length);
    // Each length gets its own letter: 107 % 26 is 3, giving 'd', while 108 gives 'e' and 109 'f'.
    // The socket file of the 107-byte case can outlast its acceptor, and the checks for shortened
    // names would find it if the longer paths shared its letters.
    std::string const path = nettest::PathOfLength(dir_->path(), c.length, char('a' + c.length % 26));
    auto acceptSink = std::make_shared<AcceptSink>();
    auto acceptor = factory_->CreateAcceptor(UnixLocalAddr(path), acceptSink);
    EXPECT_EQ(acceptSink->failed, c.works ? 0 : 1);
    auto sink = std::make_shared<ConnectSink>();
    // The connector is dropped at once; the outcome is already in the sink, which holds the
    // transport.
    factory_->CreateConnector(UnixLocalAddr(path), sink);
    EXPECT_EQ(sink->succeeded, c.works ? 1 : 0);
    if (c.works) {
      EXPECT_TRUE(nettest::RunUntil(*loop_, [&] { return acceptSink->accepted.size() == 1; }));
    } else {
      // Nothing was bound under a shortened name.
      struct stat st;
      // Both possible cuts are looked for: 107 bytes leave room for the closing NUL, 108 fill
      // sun_path without one.
      EXPECT_NE(::stat(path.substr(0, 107).c_str(), &st), 0);
      EXPECT_NE(::stat(path.substr(0, 108).c_str(), &st), 0);
    }
  }
}

// Binding to a name that exists fails whatever kind of file it is. An acceptor that did not create
// the file must not remove it, neither on shutdown nor on destruction.
TEST_F(ConnAcceptorConnector, AcceptorOnExistingFileFailsAndLeavesItAlone) {
  std::string const path = *dir_ / "taken";
  {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    // The four bytes let the size check at the end notice a file that was truncated or created
    // anew.
    ASSERT_EQ(::write(fd, "keep", 4), 4);
    ::close(fd);
  }
  auto sink = std::make_shared<AcceptSink>();
  auto acceptor = factory_->CreateAcceptor(UnixLocalAddr(path), sink);
  EXPECT_EQ(sink->failed, 1);
  acceptor->Shutdown();
  acceptor->Shutdown();
  acceptor.reset();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 4);
  EXPECT_TRUE(sink->accepted.empty());
}

// Shutdown ends the accepting only: it neither unlinks the socket file nor closes connections
// already handed to the sink.
TEST_F(ConnAcceptorConnector, AcceptorShutdownKeepsFileAndConnections) {
  std::string const path = *dir_ / "sock";
  auto sink = std::make_shared<AcceptSink>();
  auto acceptor = factory_->CreateAcceptor(UnixLocalAddr(path), sink);
  ASSERT_EQ(sink->failed, 0);
  auto client = std::make_shared<ConnectSink>();
  factory_->CreateConnector(UnixLocalAddr(path), client);
  ASSERT_EQ(client->succeeded, 1);
  ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return sink->accepted.size() == 1; }));
  acceptor->Shutdown();
  ExpectFrame(*loop_, *client->transport, *sink->accepted[0], "still here");
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // The file stays, so a new acceptor fails until it is removed.
  auto again = std::make_shared<AcceptSink>();
  factory_->CreateAcceptor(UnixLocalAddr(path), again);
  // Nobody listens any more, yet the leftover name alone is enough to make the bind fail.
  EXPECT_EQ(again->failed, 1);
  ::unlink(path.c_str());
  auto third = std::make_shared<AcceptSink>();
  auto a3 = factory_->CreateAcceptor(UnixLocalAddr(path), third);
  EXPECT_EQ(third->failed, 0);
}

// A sink whose success callback throws gets no second, failed outcome.
TEST_F(ConnAcceptorConnector, ThrowingSuccessCallbackIsNotReportedAsFailure) {
  // Counts the success before throwing, so the test can see that the callback ran. The exception
  // is a Net::Error on purpose: a handler for connect errors that also covered the callback would
  // catch it and report a failure on top of the success.
  struct Throwing : ConnectSink {
    void ConnectionSucceeded(std::shared_ptr<IAsyncTransport> t) override {
      ConnectSink::ConnectionSucceeded(t);
      throw Net::Error("sink refused", 0);
    }
  };
  std::string const path = *dir_ / "sock";
  auto acceptSink = std::make_shared<AcceptSink>();
  auto acceptor = factory_->CreateAcceptor(UnixLocalAddr(path), acceptSink);
  auto sink = std::make_shared<Throwing>();
  // A Unix-domain success is reported inside the factory call, so the sink's exception comes out
  // of that call.
  EXPECT_THROW(factory_->CreateConnector(UnixLocalAddr(path), sink), Net::Error);
  EXPECT_EQ(sink->succeeded, 1);
  EXPECT_EQ(sink->failed, 0);
}

TEST_F(ConnAcceptorConnector, Ipv4LoopbackAndHostNames) {
  auto acceptSink = std::make_shared<AcceptSink>();
  // Port 0 lets the kernel choose a free port. The acceptor is built directly, not through the
  // factory, to have the concrete type from which BoundPort is read.
  auto acceptor = std::make_shared<Acceptor>(loop_, Ipv4Addr("127.0.0.1", 0), acceptSink);
  ASSERT_EQ(acceptSink->failed, 0);
  uint16_t const port = acceptor->BoundPort();
  ASSERT_NE(port, 0);

  auto sink = std::make_shared<ConnectSink>();
  auto connector = factory_->CreateConnector(Ipv4Addr("127.0.0.1", port), sink);
  // A TCP connect may complete only while the loop runs, and the two ends finish in either order,
  // so the wait covers both.
  ASSERT_TRUE(nettest::RunUntil(
      *loop_, [&] { return sink->succeeded + sink->failed > 0 && acceptSink->accepted.size() == 1; }));
  EXPECT_EQ(sink->succeeded, 1);
  EXPECT_EQ(sink->failed, 0);
  ExpectFrame(*loop_, *sink->transport, *acceptSink->accepted[0], "over tcp");
  ExpectFrame(*loop_, *acceptSink->accepted[0], *sink->transport, "and back");

  // Host names are never looked up; the broadcast address is no address.
  for (char const* host : {"localhost", "255.255.255.255", "256.1.1.1"}) {
    SCOPED_TRACE(host);
    auto bad = std::make_shared<ConnectSink>();
    factory_->CreateConnector(Ipv4Addr(host, port), bad);
    EXPECT_EQ(bad->failed, 1);
    EXPECT_EQ(bad->succeeded, 0);
    auto badAccept = std::make_shared<AcceptSink>();
    // With port 0 a port already in use cannot be the reason for the failure; only the host can.
    factory_->CreateAcceptor(Ipv4Addr(host, 0), badAccept);
    EXPECT_EQ(badAccept->failed, 1);
  }
}

TEST_F(ConnAcceptorConnector, Ipv4RefusedConnectFailsOnce) {
  // A port that was just free: bind one, note it, close it.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // The port stays 0 from the initialisation, so bind picks a free one and getsockname then reads
  // it back into the same structure.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  auto sink = std::make_shared<ConnectSink>();
  auto connector = factory_->CreateConnector(Ipv4Addr("127.0.0.1", ntohs(a.sin_port)), sink);
  // Waits for either outcome, so an unexpected success ends the wait and fails the checks below.
  ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return sink->failed + sink->succeeded > 0; }));
  EXPECT_EQ(sink->failed, 1);
  EXPECT_EQ(sink->succeeded, 0);
}

TEST_F(ConnAcceptorConnector, AcceptorAfterLoopIsGoneFailsInert) {
  auto sink = std::make_shared<AcceptSink>();
  // The factory gets only a weak reference to the poller. The loop dies with the inner block, so
  // the reference has expired before the factory is made.
  std::weak_ptr<Net::IPoller> gone;
  {
    auto loop = std::make_shared<Net::Manager>();
    gone = loop;
  }
  NetFactory factory(gone);
  auto acceptor = factory.CreateAcceptor(UnixLocalAddr(*dir_ / "sock"), sink);
  EXPECT_EQ(sink->failed, 1);
  struct stat st;
  // The failure has to come before the bind, or a socket file that no loop serves would be left
  // behind.
  EXPECT_NE(::stat((*dir_ / "sock").c_str(), &st), 0);
}
