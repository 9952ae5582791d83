// The server half of the two-channel connection: the single acceptor of one
// socket path, the per-client session and the two-channel acceptor.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "avengine/ipc_channels.h"
#include "avengine/network/double_acceptor.h"
#include "libnet/fd_io.h"
#include "libnet/manager.h"
#include "libnet/transport.h"
#include "loop_test.h"
#include "test_support.h"

using namespace AvEngine::Network;
using AvEngine::GetPathPrefix;

namespace {

bool Exists(std::string const& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Shortens the handshake deadline for one test.
struct ShortHandshakes {
  explicit ShortHandshakes(int seconds) { SetHandshakeSeconds(seconds); }
  ~ShortHandshakes() { SetHandshakeSeconds(kHandshakeSeconds); }
};

// The helper socket files in `dir`.
std::size_t HelperFiles(std::string const& dir) {
  return nettest::NamesWithPrefix(dir, "da1").size() + nettest::NamesWithPrefix(dir, "da2").size();
}

AvEngine::IPC_Bool Bool(unsigned short v) {
  AvEngine::IPC_Bool b;
  b.value = v;
  return b;
}

class ConnServer : public nettest::LoopTest {
 protected:
  // An acceptor at PATH that drops the pairs it makes and counts its failures in ERRORS.
  std::unique_ptr<DoubleAcceptor> CountingAcceptor(std::string const& path, int& errors) {
    return std::make_unique<DoubleAcceptor>(
        path, loop_, nettest::SetTrue, [](std::shared_ptr<Net::Fd_IO>, std::shared_ptr<Net::Fd_IO>) {},
        [&errors] { ++errors; });
  }
};

}  // namespace

TEST(ConnPathPrefix, DirectoryPartWithoutTrailingSlash) {
  struct Case {
    char const* path;
    char const* prefix;
  } const cases[] = {
      {"/tmp/srv/sock", "/tmp/srv"},
      {"/tmp/srv/sock/", "/tmp/srv"},
      {"sock", "."},
      {"/sock", "/"},
      {"", "."},
      {"a/b", "a"},
  };
  for (auto const& c : cases) EXPECT_EQ(GetPathPrefix(c.path), c.prefix) << c.path;
}

// ---------------------------------------------------------------------------
// SingleAcceptor

TEST_F(ConnServer, SingleAcceptorSocketModeIs0660AndFileGoesWithOwner) {
  std::string const path = *dir_ / "main";
  mode_t const old = ::umask(0);  // even a permissive umask gives 0660
  int errors = 0;
  std::vector<std::shared_ptr<Net::Fd_IO>> accepted;
  {
    SingleAcceptor a(
        loop_, path, nettest::SetTrue, [&](std::shared_ptr<Net::Fd_IO> fd) { accepted.push_back(fd); },
        [&] { ++errors; });
    ::umask(old);
    EXPECT_TRUE(a.Listening());
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    int c = nettest::ConnectUnix(path);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return accepted.size() == 1; }));
    ::close(c);
  }
  EXPECT_EQ(errors, 0);
  EXPECT_FALSE(Exists(path));
  accepted.clear();
}

TEST_F(ConnServer, SingleAcceptorRemovalRules) {
  struct Case {
    char const* name;
    bool parent;       // what the is-parent query answers
    bool preexisting;  // a regular file is at the path before
    bool replaced;     // the socket file is replaced by another file while listening
    bool listening;
    bool existsAfter;
  } const cases[] = {
      {"owner removes its socket", true, false, false, true, false},
      {"inheriting child leaves it", false, false, false, true, true},
      {"existing file is never removed", true, true, false, false, true},
      {"a file that replaced the socket stays", true, false, true, true, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const path = *dir_ / "sock";
    if (c.preexisting) ::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    int errors = 0;
    {
      SingleAcceptor a(
          loop_, path, [&](bool* f) { *f = c.parent; }, [](std::shared_ptr<Net::Fd_IO>) {}, [&] { ++errors; });
      EXPECT_EQ(a.Listening(), c.listening);
      EXPECT_EQ(errors, c.listening ? 0 : 1);
      if (c.replaced) {
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
      }
    }
    EXPECT_EQ(Exists(path), c.existsAfter);
    ::unlink(path.c_str());
  }
}

TEST_F(ConnServer, SingleAcceptorRefusesPathsThatDoNotFit) {
  for (std::size_t len : {108u, 109u, 200u}) {
    SCOPED_TRACE(len);
    std::string const path = nettest::PathOfLength(dir_->path(), len);
    int errors = 0;
    {
      SingleAcceptor a(
          loop_, path, nettest::SetTrue, [](std::shared_ptr<Net::Fd_IO>) {}, [&] { ++errors; });
      EXPECT_FALSE(a.Listening());
    }
    EXPECT_EQ(errors, 1);
    // Nothing was bound under a shortened name.
    EXPECT_FALSE(Exists(path.substr(0, 107)));
    EXPECT_FALSE(Exists(path.substr(0, 108)));
  }
}

TEST_F(ConnServer, SingleAcceptorInMissingDirectoryReportsError) {
  int errors = 0;
  SingleAcceptor a(
      loop_, *dir_ / "no/such/dir/sock", nettest::SetTrue, [](std::shared_ptr<Net::Fd_IO>) {}, [&] { ++errors; });
  EXPECT_EQ(errors, 1);
  EXPECT_FALSE(a.Listening());
}

// ---------------------------------------------------------------------------
// DoubleAcceptorSession, driven by a client made of plain sockets and the
// handshake channel's real dispatcher.

namespace {

// The client end of the handshake channel: keeps the Subscribe it receives.
struct ClientHandlers : AvEngine::IIPC_DoubleTransportAsyncHandlers {
  std::optional<AvEngine::IPC_SockAddr2> paths;
  std::function<void(AvEngine::IPC_Bool)> reply;
  int errors = 0;
  void CommandStop(std::function<void()> const& done) override { done(); }
  void IPCCommandSubscribe(AvEngine::IPC_SockAddr2 const& p,
                           std::function<void(AvEngine::IPC_Bool)> const& r) override {
    paths = p;
    reply = r;
  }
  void OnError(QXUF::protocol::Error const&) override { ++errors; }
};

struct SessionRig {
  std::shared_ptr<DoubleAcceptorSession> session;
  std::shared_ptr<ClientHandlers> client = std::make_shared<ClientHandlers>();
  std::shared_ptr<CommonFiles::Transport::IAsyncTransport> clientTransport;
  std::shared_ptr<AvEngine::IPC_DoubleTransport<QXUF::protocol::AsyncServer>> dispatcher;
  int clientEnd = -1;
  int succeeded = 0, failed = 0;
  std::shared_ptr<Net::Fd_IO> fd1, fd2;

  SessionRig(std::shared_ptr<Net::Manager> const& loop, std::string const& dir, pid_t peer) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    clientEnd = sv[1];
    auto serverFd = std::make_shared<Net::Fd_IO>(std::shared_ptr<Net::IHandler>(), -1, -1, sv[0], false);
    auto clientFd = std::make_shared<Net::Fd_IO>(std::shared_ptr<Net::IHandler>(), -1, -1, sv[1], false);
    clientTransport = Net::CreateAsyncServerTransport(clientFd, loop);
    dispatcher = AvEngine::IPC_DoubleTransport<QXUF::protocol::AsyncServer>::Start(clientTransport, client);
    session = std::make_shared<DoubleAcceptorSession>(
        [this](std::shared_ptr<DoubleAcceptorSession>, std::shared_ptr<Net::Fd_IO> a, std::shared_ptr<Net::Fd_IO> b) {
          ++succeeded;
          fd1 = a;
          fd2 = b;
        },
        [this](std::shared_ptr<DoubleAcceptorSession>) { ++failed; }, Net::CreateAsyncServerTransport(serverFd, loop),
        peer);
    session->Start(dir, loop, nettest::SetTrue);
  }
  // The kept reply callback holds the client's dispatcher, which holds the
  // handlers that keep it: break the circle.
  ~SessionRig() { client->reply = nullptr; }
  int outcomes() const { return succeeded + failed; }
};

enum Step { Reply, Connect1, Connect2 };

}  // namespace

// The three awaited events may come in any of the six orders; the third one
// completes the handshake, with helper #1's descriptor first.
TEST_F(ConnServer, SessionSucceedsInAnyArrivalOrder) {
  std::array<Step, 3> order{Reply, Connect1, Connect2};
  std::sort(order.begin(), order.end());
  int permutations = 0;
  do {
    ++permutations;
    SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
    SessionRig rig(loop_, dir_->path(), ::getpid());
    ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return rig.client->paths.has_value(); }));
    std::string const p1 = rig.client->paths->first_path, p2 = rig.client->paths->second_path;
    EXPECT_EQ(GetPathPrefix(p1), dir_->path());
    EXPECT_EQ(p1.rfind(dir_->path() + "/da1", 0), 0u) << p1;
    EXPECT_EQ(p2.rfind(dir_->path() + "/da2", 0), 0u) << p2;
    int c1 = -1, c2 = -1;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(rig.outcomes(), 0);
      switch (order[i]) {
        case Reply:
          rig.client->reply(Bool(1));
          break;
        case Connect1:
          c1 = nettest::ConnectUnix(p1);
          ASSERT_GE(c1, 0);
          break;
        case Connect2:
          c2 = nettest::ConnectUnix(p2);
          ASSERT_GE(c2, 0);
          break;
      }
      if (i < 2) {
        // A helper socket stops listening, and its file goes, once it delivered.
        if (order[i] == Connect1) ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return !Exists(p1); }));
        else if (order[i] == Connect2) ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return !Exists(p2); }));
        else Settle();
      }
    }
    ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return rig.outcomes() > 0; }));
    EXPECT_EQ(rig.succeeded, 1);
    EXPECT_EQ(rig.failed, 0);
    // fd1 is helper #1's connection: a byte sent on it arrives at c1.
    ASSERT_TRUE(rig.fd1 && rig.fd2);
    ASSERT_EQ(::write(rig.fd1->get_fd(), "1", 1), 1);
    char got = 0;
    ASSERT_EQ(::read(c1, &got, 1), 1);
    EXPECT_EQ(got, '1');
    ASSERT_EQ(::write(c2, "2", 1), 1);
    struct pollfd pfd {
      rig.fd2->get_fd(), POLLIN, 0
    };
    ASSERT_EQ(::poll(&pfd, 1, 2000), 1);
    ASSERT_EQ(::read(rig.fd2->get_fd(), &got, 1), 1);
    EXPECT_EQ(got, '2');
    Settle();
    EXPECT_EQ(rig.outcomes(), 1);
    ::close(c1);
    ::close(c2);
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(permutations, 6);
}

TEST_F(ConnServer, SessionFailures) {
  struct Case {
    char const* name;
    std::function<void(SessionRig&, std::string const&, std::string const&, std::vector<int>&)> act;
  } const cases[] = {
      {"false reply after both helpers",
       [](SessionRig& r, std::string const& p1, std::string const& p2, std::vector<int>& socks) {
         socks.push_back(nettest::ConnectUnix(p1));
         socks.push_back(nettest::ConnectUnix(p2));
         r.client->reply(Bool(0));
       }},
      {"main connection closed before the reply",
       [](SessionRig& r, std::string const&, std::string const&, std::vector<int>&) {
         r.dispatcher.reset();
         r.clientTransport->Shutdown();
         r.clientTransport.reset();
       }},
      {"second connection on helper #1",
       [](SessionRig& r, std::string const&, std::string const&, std::vector<int>& socks) {
         for (int i = 0; i < 2; ++i) {
           int sv[2];
           ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
           socks.push_back(sv[1]);
           r.session->Accepted1(std::make_shared<Net::Fd_IO>(std::shared_ptr<Net::IHandler>(), -1, -1, sv[0], false));
         }
       }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> socks;
    std::string p1, p2;
    {
      SessionRig rig(loop_, dir_->path(), ::getpid());
      ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return rig.client->paths.has_value(); }));
      p1 = rig.client->paths->first_path;
      p2 = rig.client->paths->second_path;
      c.act(rig, p1, p2, socks);
      ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return rig.outcomes() > 0; }));
      Settle();
      EXPECT_EQ(rig.failed, 1);
      EXPECT_EQ(rig.succeeded, 0);
    }
    // Released: its helper files are gone.
    EXPECT_FALSE(Exists(p1));
    EXPECT_FALSE(Exists(p2));
    for (int s : socks) ::close(s);
  }
}

// A helper connection made by any process but the one behind the main
// connection fails the session; the handshake's wire is unchanged.
TEST_F(ConnServer, HelperFromAnotherProcessIsRefused) {
  SessionRig rig(loop_, dir_->path(), ::getpid());
  ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return rig.client->paths.has_value(); }));
  std::string const p1 = rig.client->paths->first_path;
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(gate[1]);
    int s = nettest::ConnectUnix(p1);
    char c;
    (void)!::read(gate[0], &c, 1);  // hold the connection until the parent has looked
    ::_exit(s >= 0 ? 0 : 1);
  }
  ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return rig.outcomes() > 0; }));
  EXPECT_EQ(rig.failed, 1);
  EXPECT_EQ(rig.succeeded, 0);
  ::close(gate[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(gate[0]);
}

TEST_F(ConnServer, SessionReleasedWhileWaitingReportsNothing) {
  std::string p1, p2;
  int succeeded = 0, failed = 0;
  {
    SessionRig rig(loop_, dir_->path(), ::getpid());
    ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return rig.client->paths.has_value(); }));
    p1 = rig.client->paths->first_path;
    p2 = rig.client->paths->second_path;
    EXPECT_TRUE(Exists(p1));
    EXPECT_TRUE(Exists(p2));
    rig.session.reset();
    // The main connection is closed, though the Subscribe still awaited its
    // reply there: the client reads its end.
    EXPECT_TRUE(nettest::RunUntil(*loop_, [&] { return rig.client->errors > 0; }));
    Settle();
    // A late reply reaches nobody.
    rig.client->reply(Bool(1));
    Settle();
    succeeded = rig.succeeded;
    failed = rig.failed;
  }
  EXPECT_EQ(succeeded + failed, 0);
  EXPECT_FALSE(Exists(p1));
  EXPECT_FALSE(Exists(p2));
}

TEST_F(ConnServer, SessionInUnwritableDirectoryFailsAtStart) {
  SessionRig rig(loop_, dir_->path() + "/missing", ::getpid());
  EXPECT_EQ(rig.failed, 1);
  Settle();
  EXPECT_FALSE(rig.client->paths.has_value());  // no Subscribe was sent
}

// A client that stalls anywhere in its handshake is given up at the
// deadline: the session fails once, and its helper files go with it.  The
// loop counts whole seconds: a deadline of 4 s falls 3 to 4 s after the
// session began, which leaves the steps of the client before its stall
// (connecting helper #1, the answer) to a busy machine.
TEST_F(ConnServer, SessionFailsAtTheDeadlineWhereverTheClientStalls) {
  ShortHandshakes shorter(4);
  struct Case {
    char const* name;
    bool connect1;
    bool reply;
  } const cases[] = {
      {"nothing after the Subscribe", false, false},
      {"helper #1 connected, no answer", true, false},
      {"answered, helper #2 never connected", true, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p1, p2;
    int socket1 = -1;
    {
      SessionRig rig(loop_, dir_->path(), ::getpid());
      ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return rig.client->paths.has_value(); }));
      p1 = rig.client->paths->first_path;
      p2 = rig.client->paths->second_path;
      if (c.connect1) {
        socket1 = nettest::ConnectUnix(p1);
        ASSERT_GE(socket1, 0);
        ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return !Exists(p1); }));
      }
      if (c.reply) rig.client->reply(Bool(1));
      // The time limit only keeps a broken session from hanging the test.
      ASSERT_TRUE(nettest::RunUntil(
          *loop_, [&] { return rig.outcomes() > 0; }, 20000));
      Settle();
      EXPECT_EQ(rig.failed, 1);
      EXPECT_EQ(rig.succeeded, 0);
    }
    EXPECT_FALSE(Exists(p1));
    EXPECT_FALSE(Exists(p2));
    if (socket1 >= 0) {
      // The helper connection that was accepted is closed with the session.
      EXPECT_TRUE(nettest::DrainUntilClosed(socket1));
      ::close(socket1);
    }
  }
}

// ---------------------------------------------------------------------------
// DoubleAcceptor

TEST_F(ConnServer, DoubleAcceptorOnExistingFileReportsEachStart) {
  std::string const path = *dir_ / "main";
  ::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  int errors = 0, connected = 0;
  {
    DoubleAcceptor a(
        path, loop_, nettest::SetTrue, [&](std::shared_ptr<Net::Fd_IO>, std::shared_ptr<Net::Fd_IO>) { ++connected; },
        [&] { ++errors; });
    a.Start();
    EXPECT_EQ(errors, 1);
    a.Start();
    EXPECT_EQ(errors, 2);
  }
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(connected, 0);
}

TEST_F(ConnServer, DoubleAcceptorNeverRemovesItsMainSocket) {
  std::string const path = *dir_ / "main";
  int errors = 0;
  {
    auto a = CountingAcceptor(path, errors);
    a->Start();
    EXPECT_EQ(errors, 0);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    a->Start();
    EXPECT_EQ(errors, 1);  // a second Start only reports
  }
  EXPECT_TRUE(Exists(path));
}

// Handshakes in progress are bounded: each new connection beyond the bound
// makes the oldest silent one fail (its connection closes), and the files
// and descriptors held stay bounded however many connect.
TEST_F(ConnServer, HandshakesInProgressAreBoundedOldestFirst) {
  std::string const path = *dir_ / "main";
  int errors = 0;
  auto a = CountingAcceptor(path, errors);
  a->Start();
  std::size_t const extra = 5;
  std::vector<int> silent;
  for (std::size_t i = 0; i < kMaxHandshakes + extra; ++i) {
    silent.push_back(nettest::ConnectUnix(path));
    ASSERT_GE(silent.back(), 0);
  }
  // Every connection has been taken once each has its Subscribe or its end.
  std::vector<std::size_t> got(silent.size(), 0);
  std::vector<bool> closed(silent.size(), false);
  auto settled = [&] {
    for (std::size_t i = 0; i < silent.size(); ++i) {
      if (!closed[i]) closed[i] = nettest::DrainUntilClosed(silent[i], &got[i]);
      if (!closed[i] && got[i] == 0) return false;
    }
    return true;
  };
  ASSERT_TRUE(nettest::RunUntil(*loop_, settled, 20000));
  Settle();
  settled();
  for (std::size_t i = 0; i < silent.size(); ++i) {
    EXPECT_GT(got[i], 0u) << i << ": every connection was sent its Subscribe";
    EXPECT_EQ(closed[i], i < extra) << i;
  }
  EXPECT_EQ(errors, static_cast<int>(extra));
  EXPECT_EQ(a->SessionCount(), kMaxHandshakes);
  EXPECT_EQ(HelperFiles(dir_->path()), 2 * kMaxHandshakes);
  for (int s : silent) ::close(s);
}

// A peer that may not use the socket is refused as it is accepted: it is
// told nothing, no helper socket file is made for it, and no session.
TEST_F(ConnServer, AForeignPeerIsRefusedBeforeAnyHelperSocketExists) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  uid_t const other = 65534;
  std::string const path = *dir_ / "main";
  std::vector<uid_t> asked;
  int errors = 0, connected = 0;
  DoubleAcceptor a(
      path, loop_, nettest::SetTrue, [&](std::shared_ptr<Net::Fd_IO>, std::shared_ptr<Net::Fd_IO>) { ++connected; },
      [&] { ++errors; },
      [&](uid_t uid) {
        asked.push_back(uid);
        return uid == ::geteuid();
      });
  a.Start();
  int report[2], gate[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  std::fflush(nullptr);
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::close(gate[1]);
    // Another effective uid, with root's file access kept so that only the
    // acceptor's check can refuse it.
    if (::setresuid(0, other, 0) != 0) ::_exit(2);
    ::setfsuid(0);
    int const s = nettest::ConnectUnix(path);
    if (s < 0) ::_exit(3);
    timeval limit{20, 0};  // only keeps a broken server from hanging the child
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char c = 0;
    ssize_t const n = ::read(s, &c, 1);
    char const verdict = n == 0 ? 'E' : n > 0 ? 'D' : 'T';
    (void)!::write(report[1], &verdict, 1);
    (void)!::read(gate[0], &c, 1);  // hold the connection while the parent looks
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(gate[0]);
  char verdict = 0;
  bool const reported = nettest::RunUntil(
      *loop_, [&] { return ::read(report[0], &verdict, 1) == 1; }, 30000);
  // Looked at while the refused peer still holds its connection.
  std::size_t const helpers = HelperFiles(dir_->path());
  std::size_t const sessions = a.SessionCount();
  ::close(gate[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(report[0]);
  ASSERT_TRUE(reported);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(verdict, 'E') << "the refused peer was sent something";
  EXPECT_EQ(helpers, 0u);
  EXPECT_EQ(sessions, 0u);
  EXPECT_EQ(asked, std::vector<uid_t>{other});
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(connected, 0);
}

// ---------------------------------------------------------------------------
// The way clear for a new listener

TEST_F(ConnServer, ClearStaleSocketRemovesOnlyWhatNobodyListensOn) {
  enum Kind { kNothing, kRegularFile, kStaleSocket, kListener, kFullBacklog };
  struct Case {
    char const* name;
    Kind kind;
    SocketPathState state;
    bool stays;  // the file is still there, the same one
  } const cases[] = {
      {"nothing there", kNothing, SocketPathState::Free, false},
      {"a file that is no socket", kRegularFile, SocketPathState::NotSocket, true},
      {"a socket nobody listens on", kStaleSocket, SocketPathState::Free, false},
      {"a live listener", kListener, SocketPathState::InUse, true},
      {"a live listener with a full backlog", kFullBacklog, SocketPathState::InUse, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const path = *dir_ / "sock";
    std::vector<int> fds;
    if (c.kind == kRegularFile) ::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    if (c.kind == kStaleSocket || c.kind == kListener || c.kind == kFullBacklog) {
      int const l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(l, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.data(), path.size());
      ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      if (c.kind == kStaleSocket) {
        ::close(l);
      } else {
        ASSERT_EQ(::listen(l, 0), 0);
        fds.push_back(l);
        // A backlog of 0 holds one connection; the probe finds no room.
        if (c.kind == kFullBacklog) fds.push_back(nettest::ConnectUnix(path));
      }
    }
    struct stat before {};
    bool const existed = ::lstat(path.c_str(), &before) == 0;
    int error = -1;
    EXPECT_EQ(ClearStaleSocket(path, &error), c.state);
    struct stat after {};
    bool const exists = ::lstat(path.c_str(), &after) == 0;
    EXPECT_EQ(exists, c.stays);
    if (existed && exists) {
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    for (int fd : fds) ::close(fd);
    ::unlink(path.c_str());
  }
}
