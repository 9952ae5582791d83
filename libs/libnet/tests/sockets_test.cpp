/*
 * Exercises the socket classes against real kernel sockets: Unix-domain streams under a temporary
 * directory, TCP and UDP on the loopback address. The stream tests run both ends in one thread,
 * which works because the kernel queues a finished connection on the listener until Accept takes
 * it. Checks cover the returned status and also what a call leaves behind: descriptor, mode flags,
 * error text and errno. The datagram tests share a fixture that binds both ends to ports the
 * system picks, and they must check its ok flag before using it.
 */
#include "libnet/sockets.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "test_util.h"

using namespace Net;

namespace {
// A path that does not fit is only recorded as a failure and the address is returned anyway:
// gtest's ASSERT macros need a function returning void.
Net_addr<1> local(const std::string& path) {
  Net_addr<1> a;
  EXPECT_TRUE(a.SetPath(path));
  return a;
}

// Two datagram sockets bound to the loopback address; the receiver blocking.
struct UdpPair {
  UdpSocket rx{nullptr, -1, -1, true}, tx{nullptr, -1, -1, false};
  Net_addr<2> rx_name, tx_name;
  bool ok = false;
  UdpPair() {
    Net_addr<2> lo;
    // Port 0 lets the system choose, so the real names can be read only after Bind. The chain
    // stops at the first failure and leaves ok false for the test to assert on.
    ok = lo.Set("127.0.0.1", 0) && rx.Create() == IoStatus::Ok && rx.Bind(lo) == IoStatus::Ok &&
         tx.Create() == IoStatus::Ok && tx.Bind(lo) == IoStatus::Ok && name(rx, rx_name) && name(tx, tx_name);
  }
  static bool name(UdpSocket& s, Net_addr<2>& a) {
    socklen_t l = sizeof a.addr;
    // The address is filled behind the class's back, so its empty mark has to be cleared by hand.
    a.empty = false;
    return ::getsockname(s.get_fd(), reinterpret_cast<sockaddr*>(&a.addr), &l) == 0;
  }
};
}  // namespace

TEST(LocalSocket, ListenAcceptConnectAndModes) {
  nettest::TempDir dir;
  const auto addr = local(dir.file("s"));
  // Both rounds bind the same path, and bind() refuses a path that exists, so a socket file left
  // by the first round is unlinked before the second.
  for (bool blocking : {false, true}) {
    ::unlink(dir.file("s").c_str());
    auto server = std::make_shared<LocalSocket>(nullptr, -1, -1, -1, blocking);
    ASSERT_EQ(server->Listen(addr, 5), IoStatus::Ok) << server->LastErrStr();
    // The mask yields the flag's bit value, not 1, hence the conversion to bool before comparing.
    EXPECT_EQ(bool(::fcntl(server->get_fd(), F_GETFL) & O_NONBLOCK), !blocking);
    Net_addr<1> name;
    ASSERT_EQ(server->SockName(name), IoStatus::Ok);
    EXPECT_EQ(name.Path(), dir.file("s"));

    auto client = std::make_shared<LocalSocket>();
    ASSERT_EQ(client->Connect(addr), IoStatus::Ok) << client->LastErrStr();
    EXPECT_FALSE(::fcntl(client->get_fd(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(client->get_fd(), F_GETFD) & FD_CLOEXEC);

    auto accepted = std::make_shared<LocalSocket>();
    ASSERT_EQ(server->Accept(accepted), IoStatus::Ok) << server->LastErrStr();
    // Built like the client, which is blocking, the accepted socket still ends up in the
    // listener's mode.
    EXPECT_EQ(bool(::fcntl(accepted->get_fd(), F_GETFL) & O_NONBLOCK), !blocking);
    EXPECT_TRUE(::fcntl(accepted->get_fd(), F_GETFD) & FD_CLOEXEC);
    int count = 0;
    ASSERT_EQ(client->Write("ping", 4, count), IoStatus::Ok);
    // In the non-blocking round read_exactly would stop at EAGAIN; the bytes are already queued
    // here, since a Unix-domain write delivers before it returns.
    EXPECT_EQ(nettest::read_exactly(accepted->get_fd(), 4), "ping");
  }
}

TEST(LocalSocket, Failures) {
  nettest::TempDir dir;
  const std::string path = dir.file("taken");
  ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));

  LocalSocket server;
  EXPECT_EQ(server.Listen(local(path), 5), IoStatus::Failed);
  EXPECT_EQ(std::string(server.LastErrStr()), "Cannot bind to address " + path + " : " + errno_str(EADDRINUSE));
  EXPECT_EQ(server.LastErrno(), EADDRINUSE);
  EXPECT_EQ(server.get_fd(), -1);

  LocalSocket never;
  // Without a descriptor the refusal carries its own text and an errno of 0.
  EXPECT_EQ(never.Accept(std::make_shared<LocalSocket>()), IoStatus::Failed);
  EXPECT_STREQ(never.LastErrStr(), "accept() cannot accept socket=-1");
  EXPECT_EQ(never.LastErrno(), 0);

  LocalSocket client;
  EXPECT_EQ(client.Connect(local(dir.file("nobody"))), IoStatus::Failed);
  EXPECT_EQ(std::string(client.LastErrStr()), "connect(): " + errno_str(ENOENT));
  EXPECT_EQ(client.get_fd(), -1);

  // Non-blocking, because a blocking listener with no client would hang in Accept. Only errno
  // tells this case from other failures.
  auto idle = std::make_shared<LocalSocket>(nullptr, -1, -1, -1, false);
  ASSERT_EQ(idle->Listen(local(dir.file("idle")), 5), IoStatus::Ok);
  EXPECT_EQ(idle->Accept(std::make_shared<LocalSocket>()), IoStatus::Failed);  // not Again
  EXPECT_EQ(idle->LastErrno(), EAGAIN);
}

TEST(LocalSocket, PathThatDoesNotFitIsRefusedNotTruncated) {
  nettest::TempDir dir;
  Net_addr<1> a;
  // One byte is kept for the terminator: where sun_path holds 108 bytes, 107 characters fit and
  // 108 are refused.
  const std::string longest(sizeof a.addr.sun_path - 1, 'p');
  EXPECT_TRUE(a.SetPath(longest));
  EXPECT_FALSE(a.SetPath(longest + "q"));

  // An address filled by hand without room for the terminator.
  Net_addr<1> raw;
  std::memset(raw.addr.sun_path, 'x', sizeof raw.addr.sun_path);
  LocalSocket s;
  EXPECT_EQ(s.Listen(raw, 5), IoStatus::Failed);
  EXPECT_EQ(s.LastErrno(), ENAMETOOLONG);
  EXPECT_EQ(s.get_fd(), -1);
  EXPECT_EQ(s.Connect(raw), IoStatus::Failed);
  EXPECT_EQ(s.LastErrno(), ENAMETOOLONG);
}

TEST(NetSocket, ListenOnLoopbackAcceptAndNames) {
  Net_addr<2> any;
  ASSERT_TRUE(any.Set("127.0.0.1", 0));
  auto server = std::make_shared<NetSocket>(nullptr, -1, -1, -1, true);
  ASSERT_EQ(server->Listen(any, 5), IoStatus::Ok) << server->LastErrStr();
  Net_addr<2> bound;
  ASSERT_EQ(server->SockName(bound), IoStatus::Ok);
  EXPECT_NE(bound.Port(), 0);

  NetSocket client;
  ASSERT_EQ(client.Connect(bound), IoStatus::Ok) << client.LastErrStr();
  auto accepted = std::make_shared<NetSocket>();
  ASSERT_EQ(server->Accept(accepted), IoStatus::Ok);
  Net_addr<2> peer;
  ASSERT_EQ(accepted->PeerName(peer), IoStatus::Ok);
  // The client's port is the system's choice, so only the start of the text is compared; rfind
  // with position 0 is a prefix test.
  EXPECT_EQ(peer.Text().rfind("127.0.0.1 : ", 0), 0u);

  NetSocket nowhere;
  EXPECT_EQ(nowhere.Connect(Net_addr<2>()), IoStatus::Failed);  // empty address: no address passed
  EXPECT_EQ(std::string(nowhere.LastErrStr()).rfind("connect(): ", 0), 0u);
}

TEST(UdpSocket, DatagramsKeepTheirDestinationAndSender) {
  UdpPair pair;
  ASSERT_TRUE(pair.ok) << pair.rx.LastErrStr() << pair.tx.LastErrStr();
  UdpSocket &rx = pair.rx, &tx = pair.tx;
  const Net_addr<2>&rx_name = pair.rx_name, &tx_name = pair.tx_name;
  bool done = false;
  ASSERT_EQ(tx.AsyncWrite(MemBuff(std::string("one")), rx_name, done), IoStatus::Ok);
  EXPECT_TRUE(done);
  int count = 0;
  // Write takes no address: the datagram goes where the preceding AsyncWrite was sent.
  ASSERT_EQ(tx.Write("two", 3, count), IoStatus::Ok);  // same destination

  MemBuff got;
  Net_addr<2> from;
  // The rest of a cut datagram is discarded, so the next Read yields "two" and not the leftover
  // "e".
  ASSERT_EQ(rx.Read(got, 2, from), IoStatus::Ok);  // cut at the length asked
  EXPECT_EQ(std::string(got.Get(), got.Length()), "on");
  EXPECT_EQ(from.Port(), ntohs(tx_name.addr.sin_port));
  got.Clear();
  ASSERT_EQ(rx.Read(got, 100, from), IoStatus::Ok);
  EXPECT_EQ(std::string(got.Get(), got.Length()), "two");

  UdpSocket clash(nullptr, -1, -1, false);
  ASSERT_EQ(clash.Create(), IoStatus::Ok);
  EXPECT_EQ(clash.Bind(rx_name), IoStatus::Failed);
  EXPECT_EQ(std::string(clash.LastErrStr()),
            "Cannot bind to address 127.0.0.1 : " + std::to_string(rx_name.Port()) + " : " + errno_str(EADDRINUSE));
}

// A write of two ranges is one datagram that carries both, through the
// plain and the loop-driven write alike.
TEST(UdpSocket, TwoRangesTravelInOneDatagram) {
  UdpPair pair;
  ASSERT_TRUE(pair.ok) << pair.rx.LastErrStr() << pair.tx.LastErrStr();
  UdpSocket &rx = pair.rx, &tx = pair.tx;
  bool done = false;
  ASSERT_EQ(tx.AsyncWrite(MemBuff(std::string("to")), pair.rx_name, done), IoStatus::Ok);  // names the destination
  struct Case {
    std::string head, body;
    bool async;
  };
  const Case cases[] = {{"head", "body", false}, {"head", "body", true}, {"", "body", false}, {"head", "", true}};
  MemBuff got;
  Net_addr<2> from;
  // Drains the datagram that set the destination, or the first case would read "to" instead of its
  // own.
  ASSERT_EQ(rx.Read(got, 100, from), IoStatus::Ok);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head + "|" + c.body + (c.async ? " async" : ""));
    const auto hl = static_cast<unsigned int>(c.head.size()), bl = static_cast<unsigned int>(c.body.size());
    if (c.async) {
      // Reset each time, so a true left by an earlier write cannot pass for this one's.
      done = false;
      ASSERT_EQ(tx.AsyncWriteParts(c.head.data(), hl, c.body.data(), bl, done), IoStatus::Ok);
      EXPECT_TRUE(done);
    } else {
      int count = 0;
      ASSERT_EQ(tx.WriteParts(c.head.data(), hl, c.body.data(), bl, count), IoStatus::Ok);
      EXPECT_EQ(count, static_cast<int>(hl + bl));
    }
    got.Clear();
    // One Read takes one datagram, so ranges sent separately would show up here as "head" alone
    // instead of "headbody".
    ASSERT_EQ(rx.Read(got, 100, from), IoStatus::Ok);
    EXPECT_EQ(std::string(got.Get(), static_cast<size_t>(got.Length())), c.head + c.body);
  }
}
