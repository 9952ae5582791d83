// The client half of the two-channel connection, against the real server half
// and against a scripted server that sends chosen Subscribe commands.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "avengine/ipc_channels.h"
#include "avengine/network/double_acceptor.h"
#include "avengine/network/double_connector.h"
#include "avengine/network/net_factory.h"
#include "avengine/network/socket_dir.h"
#include "libnet/fd_io.h"
#include "libnet/manager.h"
#include "libnet/transport.h"
#include "qxuf/async_client.h"
#include "loop_test.h"
#include "recording_factory.h"
#include "test_support.h"
#include "vxtest/address_forms.h"

using namespace AvEngine::Network;
namespace CT = CommonFiles::Transport;
using Range = std::pair<unsigned char const*, unsigned char const*>;

namespace {

struct ClientOutcome {
  int succeeded = 0, failed = 0;
  TransportPtr first, second;
  SuccessCallback onSuccess() {
    return [this](TransportPtr a, TransportPtr b) {
      ++succeeded;
      first = a;
      second = b;
    };
  }
  FailureCallback onFailure() {
    return [this] {
      ++failed;
    };
  }
};

// Sends one message on `from` and returns what `to` receives.
std::optional<std::string> Exchange(Net::Manager& loop, CT::IAsyncTransport& from, CT::IAsyncTransport& to,
                                    std::string const& text) {
  std::optional<std::string> got;
  bool failed = false;
  to.AsyncRecv([&](CT::Error const& e, Range r) {
    if (e.reason == CT::ErrorReason::Success) got.emplace(r.first, r.second);
    else failed = true;
  });
  auto p = reinterpret_cast<unsigned char const*>(text.data());
  from.AsyncSend(Range(p, p + text.size()), [](CT::Error const&) {});
  nettest::RunUntil(loop, [&] { return got.has_value() || failed; });
  return got;
}

// Tests against a real server: StartServer() starts an acceptor at PATH whose
// sessions end in pairs_ and whose failures count in serverErrors_.
class ConnClient : public nettest::LoopTest {
 protected:
  std::shared_ptr<DoubleAcceptor> StartServer(std::string const& path) {
    auto acceptor = std::make_shared<DoubleAcceptor>(
        path, loop_, nettest::SetTrue,
        [this](std::shared_ptr<Net::Fd_IO> a, std::shared_ptr<Net::Fd_IO> b) { pairs_.emplace_back(a, b); },
        [this] { ++serverErrors_; });
    acceptor->Start();
    return acceptor;
  }

  std::vector<std::pair<std::shared_ptr<Net::Fd_IO>, std::shared_ptr<Net::Fd_IO>>> pairs_;
  int serverErrors_ = 0;
};

// A server that accepts main connections on a plain listening socket and
// speaks the handshake channel's sending side by hand.
struct ScriptedServer {
  std::shared_ptr<Net::Manager> loop;
  std::shared_ptr<SingleAcceptor> listener;
  std::shared_ptr<QXUF::protocol::AsyncClient> client;
  std::vector<int> replies;  // IPC_Bool values received, -1 for an error
  bool connected = false;

  ScriptedServer(std::shared_ptr<Net::Manager> l, std::string const& path) : loop(std::move(l)) {
    listener = std::make_shared<SingleAcceptor>(
        loop, path, nettest::SetTrue,
        [this](std::shared_ptr<Net::Fd_IO> fd) {
          connected = true;
          client = std::make_shared<QXUF::protocol::AsyncClient>(Net::CreateAsyncServerTransport(fd, loop));
        },
        [] {});
  }
  void Subscribe(std::string const& a, std::string const& b) {
    AvEngine::IPC_SockAddr2 paths;
    paths.first_path = a;
    paths.second_path = b;
    AvEngine::IPC_DoubleTransportIPCCommandsAsync sender(client);
    sender.Subscribe(
        paths, [this](AvEngine::IPC_Bool const& r) { replies.push_back(r.value); },
        [this](QXUF::protocol::Error const&) { replies.push_back(-1); });
  }
};

// A plain listening socket that counts the connections made to it.
struct CountingListener {
  int fd = -1;
  std::string path;
  explicit CountingListener(std::string p) : path(std::move(p)) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0)
      throw std::runtime_error("listen");
  }
  ~CountingListener() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  int Pending() {
    int n = 0;
    for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
    return n;
  }
};

}  // namespace

// The real client against the real server: both ends get the two channels in
// the same roles, and the main socket file stays.
TEST_F(ConnClient, RealConnectorAgainstRealAcceptor) {
  std::string const path = *dir_ / "main";
  auto acceptor = StartServer(path);
  ASSERT_EQ(serverErrors_, 0);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ClientOutcome out;
    auto connector = std::make_shared<DoubleConnector>(path, factory_, out.onSuccess(), out.onFailure());
    connector->Start();
    ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return out.succeeded + out.failed > 0 && pairs_.size() == 1u; }));
    EXPECT_EQ(out.succeeded, 1);
    EXPECT_EQ(out.failed, 0);
    EXPECT_EQ(serverErrors_, 0);
    EXPECT_EQ(acceptor->SessionCount(), 0u);

    auto s1 = Net::CreateAsyncServerTransport(pairs_[0].first, loop_);
    auto s2 = Net::CreateAsyncServerTransport(pairs_[0].second, loop_);
    // Helper #1 carries what the server starts, helper #2 what the client starts.
    EXPECT_EQ(Exchange(*loop_, *s1, *out.first, "server->client"), "server->client");
    EXPECT_EQ(Exchange(*loop_, *out.second, *s2, "client->server"), "client->server");
    EXPECT_EQ(Exchange(*loop_, *out.first, *s1, "1"), "1");
    EXPECT_EQ(Exchange(*loop_, *s2, *out.second, "2"), "2");

    // A second Start of the same connector only reports failure.
    connector->Start();
    EXPECT_EQ(out.failed, 1);
    EXPECT_EQ(out.succeeded, 1);

    connector.reset();
    Settle();
    pairs_.clear();
    s1.reset();
    s2.reset();
    out.first.reset();
    out.second.reset();
    Settle();
  }
  acceptor.reset();
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  // Only the main socket remains in the directory: every helper file went.
  int files = 0;
  for (auto const& e : std::filesystem::directory_iterator(dir_->path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

// Two clients that connect before either has finished get sessions of their
// own, each ending in its own pair.
TEST_F(ConnClient, TwoClientsHandshakeSideBySide) {
  std::string const path = *dir_ / "main";
  auto acceptor = StartServer(path);
  ClientOutcome a, b;
  auto ca = std::make_shared<DoubleConnector>(path, factory_, a.onSuccess(), a.onFailure());
  auto cb = std::make_shared<DoubleConnector>(path, factory_, b.onSuccess(), b.onFailure());
  ca->Start();
  cb->Start();
  ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return a.succeeded + b.succeeded == 2 && pairs_.size() == 2; }));
  EXPECT_EQ(a.failed + b.failed + serverErrors_, 0);
  EXPECT_EQ(acceptor->SessionCount(), 0u);
  // Each server pair belongs to exactly one client: a message on the first
  // pair's helper #1 reaches exactly one of the two clients.
  auto s1 = Net::CreateAsyncServerTransport(pairs_[0].first, loop_);
  std::optional<std::string> atA, atB;
  a.first->AsyncRecv([&](CT::Error const& e, Range r) {
    if (e.reason == CT::ErrorReason::Success) atA.emplace(r.first, r.second);
  });
  b.first->AsyncRecv([&](CT::Error const& e, Range r) {
    if (e.reason == CT::ErrorReason::Success) atB.emplace(r.first, r.second);
  });
  unsigned char const m[] = {'x'};
  s1->AsyncSend(Range(m, m + 1), [](CT::Error const&) {});
  ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return atA.has_value() || atB.has_value(); }));
  Settle();
  EXPECT_NE(atA.has_value(), atB.has_value());
  ca.reset();
  cb.reset();
  s1.reset();
  pairs_.clear();
  a.first.reset();
  a.second.reset();
  b.first.reset();
  b.second.reset();
  acceptor.reset();
  Settle();
}

TEST_F(ConnClient, MissingServerFailsOnceBeforeStartReturns) {
  ClientOutcome out;
  DoubleConnector connector(*dir_ / "absent", factory_, out.onSuccess(), out.onFailure());
  connector.Start();
  EXPECT_EQ(out.failed, 1);
  EXPECT_EQ(out.succeeded, 0);
  connector.Start();
  EXPECT_EQ(out.failed, 2);
}

// What the client answers to the helper paths a server names, for the
// server's address as given and in every other spelling of it: helpers are
// followed when their directory is the address's, both resolved.
TEST_F(ConnClient, SubscribePathTable) {
  std::string const base = dir_->path();
  std::string const other = base + "/other";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  std::vector<vxtest::AddressForm> const forms = vxtest::AddressForms(base, "main");
  std::string const d = vxtest::FormsDir(base);
  struct Case {
    std::string name;
    std::string first, second;
    int reply;
    bool success;
    int firstConnections, secondConnections;  // at listeners made at those paths
    bool listenFirst, listenSecond;
    vxtest::AddressForm main;  // the server's address as the client is given it
  };
  std::vector<Case> cases = {
      {"both valid", d + "/h1", d + "/h2", 1, true, 1, 1, true, true, forms[0]},
      {"first missing, second valid", d + "/h1", d + "/h2", 0, false, 0, 1, false, true, forms[0]},
      {"both missing", d + "/h1", d + "/h2", 0, false, 0, 0, false, false, forms[0]},
      {"first outside the server's directory", other + "/h1", d + "/h2", 0, false, 0, 0, true, true, forms[0]},
      {"second outside the server's directory", d + "/h1", other + "/h2", 0, false, 0, 0, true, true, forms[0]},
      {"relative escape", d + "/../h1", d + "/h2", 0, false, 0, 0, false, true, forms[0]},
      {"empty path", "", d + "/h2", 0, false, 0, 0, false, true, forms[0]},
      {"too long for sun_path", nettest::PathOfLength(d, 108), d + "/h2", 0, false, 0, 0, false, true, forms[0]},
      {"helpers named through the link", base + "/link/h1", d + "/./h2", 1, true, 1, 1, true, true, forms[0]},
  };
  for (vxtest::AddressForm const& form : forms) {
    cases.push_back(
        {"both valid, the address typed " + form.what, d + "/h1", d + "/h2", 1, true, 1, 1, true, true, form});
    cases.push_back(
        {"first outside, the address typed " + form.what, other + "/h1", d + "/h2", 0, false, 0, 0, true, true, form});
  }
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(loop_, d + "/main");
    std::optional<CountingListener> l1, l2;
    if (c.listenFirst) l1.emplace(c.first);
    if (c.listenSecond) l2.emplace(c.second);
    ClientOutcome out;
    {
      std::optional<DoubleConnector> connector;
      {
        vxtest::WorkingDirectory cwd(c.main.cwd);
        connector.emplace(c.main.typed, factory_, out.onSuccess(), out.onFailure());
        connector->Start();
      }
      ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return server.client != nullptr; }));
      server.Subscribe(c.first, c.second);
      ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return !server.replies.empty(); }));
      Settle();
      EXPECT_EQ(server.replies, std::vector<int>{c.reply});
      EXPECT_EQ(out.succeeded, c.success ? 1 : 0);
      EXPECT_EQ(out.failed, c.success ? 0 : 1);
      if (l1) {
        EXPECT_EQ(l1->Pending(), c.firstConnections);
      }
      if (l2) {
        EXPECT_EQ(l2->Pending(), c.secondConnections);
      }
      // A repeated Subscribe is answered 0 and changes nothing.
      server.Subscribe(c.first, c.second);
      ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return server.replies.size() == 2; }));
      EXPECT_EQ(server.replies[1], 0);
      EXPECT_EQ(out.succeeded + out.failed, 1);
      if (l1) {
        EXPECT_EQ(l1->Pending(), 0);
      }
      if (l2) {
        EXPECT_EQ(l2->Pending(), 0);
      }
    }
    out.first.reset();
    out.second.reset();
    Settle();
  }
}

// What the client connects to for the helper paths it accepts: the resolved
// directory and the announced name, never the announced spelling with its
// links.  Where that path is longer than a socket address holds, it is
// reached through the directory opened for the connect; a name too long even
// for that is not connected at all.  A recording factory shows every path it
// is asked to connect to.
TEST_F(ConnClient, HelpersAreConnectedAtTheCheckedPaths) {
  std::string const base = dir_->path();
  std::vector<vxtest::AddressForm> const forms = vxtest::AddressForms(base, "main");
  std::string const d = vxtest::FormsDir(base);
  std::string const resolvedD = std::filesystem::canonical(d).string();
  // A directory whose own path leaves no room for a socket name, and a short
  // link to it.
  std::string const deep = base + "/" + std::string(100, 'q');
  std::string const shortLink = base + "/s";
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(deep.c_str(), shortLink.c_str()), 0);
  std::string const resolvedDeep = std::filesystem::canonical(deep).string();
  ASSERT_GT((resolvedDeep + "/h1").size(), kMaxSocketPath);
  std::string const longName(105, 'n');  // fits alone, not after "/proc/self/fd/N/"

  struct Case {
    std::string name;
    vxtest::AddressForm main;  // the server's address as the client is given it
    std::string serverDir;     // where the server listens (a spelling that fits)
    std::string first, second;
    std::string cwd;                   // held for the whole case (empty: the test's own)
    std::vector<std::string> reached;  // the helper sockets the factory is asked for
    bool throughDirectory;             // those requests name an opened directory
    bool success;
  };
  std::vector<Case> cases;
  for (vxtest::AddressForm const& form : forms) {
    cases.push_back({"helpers named through the link, the address typed " + form.what,
                     form,
                     d,
                     base + "/link/h1",
                     base + "/link/h2",
                     "",
                     {resolvedD + "/h1", resolvedD + "/h2"},
                     false,
                     true});
  }
  cases.push_back({"helpers named with . and ..",
                   forms[0],
                   d,
                   d + "/./h1",
                   d + "/../d/h2",
                   "",
                   {resolvedD + "/h1", resolvedD + "/h2"},
                   false,
                   true});
  cases.push_back({"resolved helper paths longer than a socket address",
                   {"through a short link", "", shortLink + "/main"},
                   shortLink,
                   shortLink + "/h1",
                   shortLink + "/h2",
                   "",
                   {resolvedDeep + "/h1", resolvedDeep + "/h2"},
                   true,
                   true});
  cases.push_back({"a name too long even through the opened directory",
                   {"a bare name", "", "main"},
                   shortLink,
                   longName,
                   "h2",
                   shortLink,
                   {resolvedDeep + "/h2"},
                   true,
                   false});

  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto recording = std::make_shared<nettest::RecordingFactory>(loop_);
    vxtest::WorkingDirectory held(c.cwd);
    ScriptedServer server(loop_, c.serverDir + "/main");
    // The listeners are made through the spelling that fits.
    std::string const listenFirst = c.first == longName ? "" : c.serverDir + "/h1";
    std::optional<CountingListener> l1, l2;
    if (!listenFirst.empty()) l1.emplace(listenFirst);
    l2.emplace(c.serverDir + "/h2");
    ClientOutcome out;
    {
      std::optional<DoubleConnector> connector;
      {
        vxtest::WorkingDirectory cwd(c.main.cwd);
        connector.emplace(c.main.typed, recording, out.onSuccess(), out.onFailure());
        connector->Start();
      }
      ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return server.client != nullptr; }));
      server.Subscribe(c.first, c.second);
      ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return !server.replies.empty(); }));
      Settle();
      EXPECT_EQ(server.replies, std::vector<int>{c.success ? 1 : 0});
      EXPECT_EQ(out.succeeded, c.success ? 1 : 0);
      EXPECT_EQ(out.failed, c.success ? 0 : 1);
      ASSERT_FALSE(recording->requests.empty());
      EXPECT_EQ(recording->requests[0].path, c.main.typed);
      std::vector<std::string> const reached = recording->Reached();
      EXPECT_EQ(std::vector<std::string>(reached.begin() + 1, reached.end()), c.reached);
      for (std::size_t i = 1; i < recording->requests.size(); ++i) {
        std::string const& asked = recording->requests[i].path;
        EXPECT_LE(asked.size(), kMaxSocketPath) << asked;
        EXPECT_EQ(asked.rfind("/proc/self/fd/", 0) == 0, c.throughDirectory) << asked;
      }
      if (l1) {
        EXPECT_EQ(l1->Pending(), c.success ? 1 : 0);
      }
      EXPECT_EQ(l2->Pending(), 1);
    }
    out.first.reset();
    out.second.reset();
    Settle();
  }
}

// The path a socket is connected at: as it stands when it fits a socket
// address, through its directory opened once when it is longer, and none,
// with a cause that gives the lengths, when even that does not fit.
TEST(SocketConnectPath, LongPathsGoThroughTheirDirectoryOrAreRefusedWithTheirLength) {
  nettest::TempDir tmp;
  std::string const deep = tmp.path() + "/" + std::string(100, 'q');
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  std::string const longName = deep + "/" + std::string(105, 'n');
  std::string const absent = deep + "/absent/s.sock";
  auto bytes = [](std::string const& path) {
    return "socket path of " + std::to_string(path.size()) + " bytes";
  };
  int const before = nettest::OpenFdCount();
  struct Case {
    std::string path;
    std::string reached;  // empty: refused
    std::vector<std::string> cause;
  } const cases[] = {
      {nettest::PathOfLength(tmp.path(), 107), nettest::PathOfLength(tmp.path(), 107), {}},
      {deep + "/s.sock", deep + "/s.sock", {}},
      {longName, "", {bytes(longName), "more than a socket address holds (107)", "name of 105 bytes"}},
      {absent, "", {bytes(absent), "cannot open its directory: No such file"}},
      {std::string(108, 'b'), "", {"socket path of 108 bytes", "no socket name in a directory"}},
      {"", "", {"empty socket path"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.path);
    {
      SocketConnectPath const target(c.path);
      EXPECT_EQ(target.Usable(), !c.reached.empty());
      if (target.Usable()) {
        EXPECT_TRUE(target.Cause().empty());
        EXPECT_LE(target.Path().size(), kMaxSocketPath);
        std::string reached = target.Path();
        if (c.path.size() > kMaxSocketPath) {
          ASSERT_EQ(reached.rfind("/proc/self/fd/", 0), 0u) << reached;
          std::string::size_type const slash = reached.find('/', 14);
          reached = std::filesystem::read_symlink(reached.substr(0, slash)).string() + reached.substr(slash);
        }
        EXPECT_EQ(reached, c.reached);
      } else {
        EXPECT_TRUE(target.Path().empty());
        for (std::string const& part : c.cause)
          EXPECT_NE(target.Cause().find(part), std::string::npos) << target.Cause();
      }
    }
    EXPECT_EQ(nettest::OpenFdCount(), before) << "the opened directory is closed with the path";
  }
}

// After the handshake channel has failed, a first Subscribe is answered 0 at
// once and no helper is connected.
TEST_F(ConnClient, SubscribeAfterFailureIsAnsweredZero) {
  std::string const d = dir_->path();
  ScriptedServer server(loop_, d + "/main");
  CountingListener l1(d + "/h1"), l2(d + "/h2");
  ClientOutcome out;
  DoubleConnector connector(d + "/main", factory_, out.onSuccess(), out.onFailure());
  connector.Start();
  ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return server.client != nullptr; }));
  std::optional<QXUF::protocol::Error> eventStatus;
  server.client->SendIPCEvent(1, AvEngine::detail::NewContainer(),
                              [&](QXUF::protocol::Error const& e) { eventStatus = e; });
  ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return out.failed == 1; }));
  ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return eventStatus.has_value(); }));
  EXPECT_EQ(eventStatus->type, 7);
  server.Subscribe(d + "/h1", d + "/h2");
  ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return !server.replies.empty(); }));
  EXPECT_EQ(server.replies, std::vector<int>{0});
  EXPECT_EQ(l1.Pending(), 0);
  EXPECT_EQ(l2.Pending(), 0);
  EXPECT_EQ(out.succeeded, 0);
  EXPECT_EQ(out.failed, 1);
}

TEST_F(ConnClient, ServerClosingMainConnectionBeforeSubscribeFails) {
  std::string const d = dir_->path();
  auto server = std::make_unique<ScriptedServer>(loop_, d + "/main");
  ClientOutcome out;
  DoubleConnector connector(d + "/main", factory_, out.onSuccess(), out.onFailure());
  connector.Start();
  ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return server->client != nullptr; }));
  EXPECT_EQ(out.failed + out.succeeded, 0);
  server.reset();
  ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return out.failed == 1; }));
  Settle();
  EXPECT_EQ(out.succeeded, 0);
  EXPECT_EQ(out.failed, 1);
}

// Released while it waits for Subscribe: the main connection closes and no
// callback is ever made.
TEST_F(ConnClient, ReleasedWhileWaitingClosesMainConnectionSilently) {
  std::string const d = dir_->path();
  ScriptedServer server(loop_, d + "/main");
  ClientOutcome out;
  auto connector = std::make_unique<DoubleConnector>(d + "/main", factory_, out.onSuccess(), out.onFailure());
  connector->Start();
  ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return server.client != nullptr; }));
  connector.reset();
  server.Subscribe(d + "/h1", d + "/h2");
  ASSERT_TRUE(nettest::RunUntil(*loop_, [&] { return !server.replies.empty(); }));
  EXPECT_EQ(server.replies, std::vector<int>{-1});  // the connection is gone
  EXPECT_EQ(out.succeeded + out.failed, 0);
}
