// The scan-manager side of the client library against a scripted scan
// manager: start outcome, announced scanner address, commands and their
// callbacks, and the blocking wrappers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "avengine/client/scan_manager.h"
#include "avengine/client/scan_manager_factory.h"
#include "avengine/client/sync.h"
#include "avengine/errors.h"
#include "avengine/network/net_factory.h"
#include "avengine/network/socket_dir.h"
#include "libnet/manager.h"
#include "recorders.h"
#include "recording_factory.h"
#include "scripted_peer.h"
#include "vxtest/address_forms.h"

using namespace clienttest;
using AvEngine::Client::AsyncScanManager;
using AvEngine::Client::AsyncScanManagerSession;

namespace {

// Client and scripted server share one loop on the test's own thread, so nothing moves between
// them unless the test runs it, and no locking is needed. The factory holds the loop weakly; the
// fixture's pointer keeps it alive.
class ScanManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Net::Manager> loop = std::make_shared<Net::Manager>();
  std::shared_ptr<AvEngine::Network::INetFactory> factory =
      std::make_shared<AvEngine::Network::NetFactory>(std::weak_ptr<Net::IPoller>(loop));
  TempDir dir;

  // Counts instead of flags, so an outcome reported twice shows as 2 and a start reported both
  // ways shows in both.
  struct Outcome {
    int succeeded = 0;
    int failed = 0;
  };

  // Starts a scan manager on `address` and runs until its outcome.
  std::shared_ptr<AsyncScanManager> Started(std::string const& address, Outcome& out,
                                            std::function<void()> onSuccess = nullptr,
                                            std::shared_ptr<AsyncScanManager>* made = nullptr) {
    auto m = std::make_shared<AsyncScanManager>(factory, nullptr);
    // Handed out before Start, because onSuccess runs while this method has yet to return and may
    // need the manager.
    if (made) *made = m;
    // The callbacks keep a reference to `out`, so the caller's Outcome has to outlive every report
    // of this start.
    m->Start(
        address,
        [&out, onSuccess] {
          ++out.succeeded;
          if (onSuccess) onSuccess();
        },
        [&out] { ++out.failed; });
    // Stops at the first report of either kind and checks nothing itself. If none comes, both
    // counts stay 0 and the caller's expectations fail.
    RunUntil(*loop, [&] { return out.succeeded + out.failed > 0; });
    return m;
  }
};

TEST_F(ScanManagerTest, StartSucceedsAtInitManagerWithBasesAndAddressAlreadyStored) {
  ManagerConfig config;
  config.info = SampleInfo("sample", 4);
  ScriptedManager peer(loop, dir.path(), config);
  Outcome out;
  std::shared_ptr<AsyncScanManager> m;
  std::string seenName, seenAddress;
  // The values are read inside the success callback and not after it: that proves the bases and
  // the address are stored before the program hears of the success.
  Started(
      peer.path(), out,
      [&] {
        seenName = m->GetBasesInfo().Name();
        seenAddress = m->Session()->ScannerAddress();
      },
      &m);
  ASSERT_EQ(out.succeeded, 1);
  EXPECT_EQ(out.failed, 0);
  EXPECT_EQ(seenName, "sample");
  EXPECT_EQ(seenAddress, peer.scannerAddress());
  // Day, month and second all differ, so a mix-up of two date fields on the wire would show.
  AvEngine::BasesInfo info = m->GetBasesInfo();
  EXPECT_EQ(info.RecordCount(), 4);
  EXPECT_EQ(info.VirusCount(), 2);
  EXPECT_EQ(info.LatestUpdate().year, 2026);
  EXPECT_EQ(info.LatestUpdate().day, 14);
  EXPECT_EQ(info.LatestUpdate().month, 12);
  EXPECT_EQ(info.LatestUpdate().second, 5);
}

// Nothing listens at this path. The failure is counted before the loop has run at all, so callers
// must be ready for the callback from within Start.
TEST_F(ScanManagerTest, RefusedConnectionFailsBeforeStartReturns) {
  auto m = std::make_shared<AsyncScanManager>(factory, nullptr);
  Outcome out;
  m->Start(
      dir / "nobody", [&] { ++out.succeeded; }, [&] { ++out.failed; });
  EXPECT_EQ(out.failed, 1);
  // The condition never holds, so the loop runs for its whole bound. This gives a second report
  // the chance to appear before the counts are checked again.
  RunUntil(
      *loop, [] { return false; }, 1);
  EXPECT_EQ(out.failed, 1);
  EXPECT_EQ(out.succeeded, 0);
}

TEST_F(ScanManagerTest, PeerThatClosesBeforeInitManagerFailsTheStartOnce) {
  ManagerConfig config;
  // Without the init message the start can neither succeed nor fail by itself, which leaves it
  // pending until the drop below.
  config.sendInit = false;
  ScriptedManager peer(loop, dir.path(), config);
  auto m = std::make_shared<AsyncScanManager>(factory, nullptr);
  Outcome out;
  m->Start(
      peer.path(), [&] { ++out.succeeded; }, [&] { ++out.failed; });
  ASSERT_TRUE(RunUntil(*loop, [&] { return peer.connections() == 1; }));
  // Time for the client to get as far as it can without the init message, so that the drop meets a
  // start that waits for nothing else.
  RunUntil(
      *loop, [] { return false; }, 1);
  peer.DropAll();
  ASSERT_TRUE(RunUntil(*loop, [&] { return out.failed > 0; }));
  RunUntil(
      *loop, [] { return false; }, 1);
  EXPECT_EQ(out.failed, 1);
  EXPECT_EQ(out.succeeded, 0);
}

// The check of an announced scanner address against the directory of the
// server's address, resolved: the address may be typed in any spelling,
// and the announced path is resolved too.
TEST(ScannerAddress, MustLieDirectlyInTheDirectoryUnderThePrefix) {
  TempDir tmp;
  std::string const base = tmp.path();
  // Each form pairs a spelling of the socket's address with the working directory in which it is
  // valid. The table below must give the same answers for all of them.
  std::vector<vxtest::AddressForm> const forms = vxtest::AddressForms(base, "s.sock");
  std::string const d = vxtest::FormsDir(base);
  ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0700), 0);
  // Each refused address breaks the rule in its own way: a wrong directory, a wrong start of the
  // name, or nothing after the prefix. "/sub/../da0abc" passes while "/../da0abc" does not, so it
  // is the resolved place that counts and not the presence of dots.
  struct Case {
    std::string address;
    bool ok;
  } const cases[] = {
      {d + "/da0abc", true},
      {d + "/da01", true},
      {d + "/da0", false},            // the prefix alone
      {d + "/xda0abc", false},        // prefix not at the start
      {d + "/sub/da0abc", false},     // deeper
      {d + "/../da0abc", false},      // climbs out
      {d + "da0abc", false},          // a sibling directory's name
      {d + "/sub/../da0abc", true},   // back in the directory
      {base + "/link/da0abc", true},  // the directory through its link
      {"/etc/passwd", false},
      {"da0abc", false},  // relative to this test's working directory
      {"", false},
      {d + "/", false},
      {d + "/.", false},
      {d + "/..", false},
  };
  for (vxtest::AddressForm const& form : forms) {
    SCOPED_TRACE("the server's address typed " + form.what);
    std::string dir;
    {
      // A relative spelling has a meaning only from its own directory, so that directory is in
      // force just for the resolution. The checks come after this scope and work with the resolved
      // result.
      vxtest::WorkingDirectory cwd(form.cwd);
      dir = AvEngine::Network::ResolvedSocketDir(form.typed);
    }
    EXPECT_FALSE(dir.empty());
    for (auto const& c : cases) {
      EXPECT_EQ(AvEngine::Client::ScannerAddressAcceptable(c.address, dir, "da0"), c.ok) << c.address;
    }
  }
  // The length is given because a plain C string would end at the NUL and leave "/da0a", which is
  // acceptable. All 7 characters have to reach the check for the refusal to mean anything.
  std::string withNul = d + std::string("/da0a\0b", 7);
  EXPECT_FALSE(AvEngine::Client::ScannerAddressAcceptable(withNul, d, "da0"));
  // The root is the one directory whose path already ends in a slash; a comparison that simply
  // adds another would refuse this address.
  EXPECT_TRUE(AvEngine::Client::ScannerAddressAcceptable("/da0x", "/", "da0"));
  // An address whose directory cannot be resolved accepts nothing.
  EXPECT_EQ(AvEngine::Network::ResolvedSocketDir(base + "/absent/s.sock"), "");
  // The address is one the table accepts for the real directory. With the empty result of a failed
  // resolution as the directory, it has to be refused.
  EXPECT_FALSE(AvEngine::Client::ScannerAddressAcceptable(d + "/da0abc", "", "da0"));
}

// A scan manager reached through any spelling of its address starts: the
// helper sockets of the handshake and the announced scanner address lie in
// its directory.  One announcing a scanner address outside it still fails.
TEST_F(ScanManagerTest, StartsWhateverSpellingOfTheAddressIsGiven) {
  std::string const base = dir.path();
  std::vector<vxtest::AddressForm> const forms = vxtest::AddressForms(base, "");
  std::string const d = vxtest::FormsDir(base);
  // The empty string leaves the scripted server to announce its own address. The other one has the
  // right prefix but lies one level above the server's directory, so only the directory rule can
  // refuse it.
  for (std::string const& announced : {std::string(), base + "/da0outside"}) {
    ManagerConfig config;
    config.scannerAddress = announced;
    ScriptedManager peer(loop, d, config);
    // The bare socket name, without the directory and the slash. The forms were made with an empty
    // name, so adding this one gives the full address in each spelling.
    std::string const name = peer.path().substr(d.size() + 1);
    for (vxtest::AddressForm const& form : forms) {
      SCOPED_TRACE("typed " + form.what + (announced.empty() ? "" : ", scanner outside"));
      Outcome out;
      std::shared_ptr<AsyncScanManager> m;
      {
        // Held for Start alone. The rest of the handshake runs from the loop after this scope, so
        // it has to work without the directory that a relative address was typed in.
        vxtest::WorkingDirectory cwd(form.cwd);
        m = std::make_shared<AsyncScanManager>(factory, nullptr);
        m->Start(
            form.typed + name, [&out] { ++out.succeeded; }, [&out] { ++out.failed; });
      }
      RunUntil(*loop, [&] { return out.succeeded + out.failed > 0; });
      EXPECT_EQ(out.succeeded, announced.empty() ? 1 : 0);
      EXPECT_EQ(out.failed, announced.empty() ? 0 : 1);
      // A refused address is not stored either: the session still shows an empty one after the
      // failed start.
      EXPECT_EQ(m->Session()->ScannerAddress(), announced.empty() ? peer.scannerAddress() : "");
    }
  }
}

// Scanners connect to the scanner address as it was checked: the resolved
// directory of the server's address and the announced name, never the
// announced spelling with its links.  A resolved path longer than a socket
// address holds is reached through its directory, opened for the connect.
// A recording factory shows every path the client asks to connect to.
TEST_F(ScanManagerTest, ScannersConnectAtTheScannerAddressAsChecked) {
  std::string const base = dir.path();
  vxtest::AddressForms(base, "");  // base/d and base/link, a link to it
  // The name makes the path too long wherever the temporary directory is: 100 characters, the
  // slash before them and the 11 of "/da0scanner" give 112, while a Linux socket address holds 108
  // bytes.
  std::string const deep = base + "/" + std::string(100, 'q');
  // Gives the server a short spelling of the deep directory, which it can use for its own sockets
  // although the resolved path does not fit.
  std::string const shortLink = base + "/s";
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(deep.c_str(), shortLink.c_str()), 0);
  struct Case {
    std::string name;
    std::string serverDir;    // the spelling the server is given and announces
    std::string resolvedDir;  // what the client connects in
    bool throughDirectory;
  } const cases[] = {
      {"announced through a link", base + "/link", std::filesystem::canonical(vxtest::FormsDir(base)).string(), false},
      {"announced through a link, resolved longer than a socket address", shortLink,
       std::filesystem::canonical(deep).string(), true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Ties the table to the real lengths. A very long temporary directory would make the first
    // case too long as well, and the test would then stop here instead of failing further down for
    // an unclear reason.
    ASSERT_EQ(c.throughDirectory, (c.resolvedDir + "/da0scanner").size() > AvEngine::Network::kMaxSocketPath);
    // Takes the place of the fixture's factory for this manager, one per case, so the requests
    // counted below belong to a single start and a single scan.
    auto recording = std::make_shared<nettest::RecordingFactory>(loop);
    ScriptedManager peer(loop, c.serverDir, ManagerConfig{});
    // Makes sure the announced address still contains the link; otherwise the later comparison
    // with the resolved one would prove nothing.
    ASSERT_EQ(peer.scannerAddress(), c.serverDir + "/da0scanner");
    ScriptedScanner scanner(loop, peer.scannerAddress(), [](ScanSeen const&) { return std::vector<Step>{{13, 0}}; });
    Outcome out;
    auto m = std::make_shared<AsyncScanManager>(recording, nullptr);
    m->Start(
        peer.path(), [&out] { ++out.succeeded; }, [&out] { ++out.failed; });
    RunUntil(*loop, [&] { return out.succeeded + out.failed > 0; });
    ASSERT_EQ(out.succeeded, 1);
    // The session keeps the resolved spelling, not the announced one. This is the address the
    // scanner made below connects to.
    EXPECT_EQ(m->Session()->ScannerAddress(), c.resolvedDir + "/da0scanner");
    auto results = std::make_shared<ResultLog>();
    auto s = m->CreateScanner(std::make_shared<Priority>());
    s->ScanObject(
        std::make_shared<AvEngine::FileScanObject>("/data/a", 0, 30, AvEngine::HeuristicLevel::Recommended, 4),
        results);
    // One result means the scanner's connection and its helpers have all been made, so the list of
    // requests is complete when it is read.
    ASSERT_TRUE(RunUntil(*loop, [&] { return results->lines.size() == 1; }));
    EXPECT_EQ(scanner.scans().size(), 1u);
    // The manager's address as given, its two helpers, the scanner address,
    // the scanner's two helpers.
    std::vector<std::string> const reached = recording->Reached();
    ASSERT_EQ(reached.size(), 6u);
    // The raw request is compared here, because the manager's address has to be passed on just as
    // the program typed it.
    EXPECT_EQ(recording->requests[0].path, peer.path());
    EXPECT_EQ(reached[3], c.resolvedDir + "/da0scanner");
    // Entries 1 and 2 are the manager's helpers, 4 and 5 the scanner's; the first of each pair
    // starts with "/da1", the second with "/da2". Only the start is compared, since the rest of a
    // helper's name is not fixed here. Entry 3 was checked above.
    for (std::size_t i : {1u, 2u, 4u, 5u}) {
      EXPECT_EQ(reached[i].rfind(c.resolvedDir + (i == 1 || i == 4 ? "/da1" : "/da2"), 0), 0u) << reached[i];
    }
    // Starts at 1 because entry 0 is the address as typed. The others must fit into a socket
    // address, and they go through the opened directory exactly when the resolved path is too
    // long: never in the first case, each time in the second.
    for (std::size_t i = 1; i < recording->requests.size(); ++i) {
      std::string const& asked = recording->requests[i].path;
      EXPECT_LE(asked.size(), AvEngine::Network::kMaxSocketPath) << asked;
      EXPECT_EQ(asked.rfind("/proc/self/fd/", 0) == 0, c.throughDirectory) << asked;
    }
  }
}

TEST_F(ScanManagerTest, AnnouncedScannerAddressOutsideTheServersDirectoryFailsTheStart) {
  // In turn: another directory, a path that climbs out, a name that does not start with the
  // prefix, and the prefix with nothing after it.
  for (std::string const& bad : {std::string("/tmp/da0elsewhere"), dir / "../da0up", dir / "notda0", dir / "da0"}) {
    SCOPED_TRACE(bad);
    ManagerConfig config;
    config.scannerAddress = bad;
    ScriptedManager peer(loop, dir.path(), config);
    Outcome out;
    auto m = Started(peer.path(), out);
    EXPECT_EQ(out.failed, 1);
    EXPECT_EQ(out.succeeded, 0);
    // The refused address must not stay behind in the session, where a scanner could pick it up.
    EXPECT_EQ(m->Session()->ScannerAddress(), "");
  }
}

TEST_F(ScanManagerTest, ReloadOutcomesReachTheirOwnCallbacks) {
  // A flag other than 0 means success and the reason then plays no part. With flag 0 the reason
  // reaches the callback as the number it was sent as, 42 no less than 3, and the old bases
  // information stays.
  struct Case {
    int flag;
    int reason;
    std::string expected;
    std::string infoAfter;
  } const cases[] = {
      {1, 0, "ok", "reloaded"},
      {7, 0, "ok", "reloaded"},  // any non-zero flag is success
      {0, 3, "failed 3", "sample"},
      {0, 42, "failed 42", "sample"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.expected);
    ManagerConfig config;
    config.info = SampleInfo("sample", 4);
    config.reloaded = SampleInfo("reloaded", 8);
    config.reloadFlag = c.flag;
    config.reloadReason = c.reason;
    ScriptedManager peer(loop, dir.path(), config);
    Outcome out;
    auto m = Started(peer.path(), out);
    ASSERT_EQ(out.succeeded, 1);
    auto first = std::make_shared<ReloadLog>();
    auto second = std::make_shared<ReloadLog>();
    std::string insideName;
    // Runs inside the success callback, so the name seen there shows that the new information is
    // stored before the callback is called. A failed reload never runs it, which is why insideName
    // is checked only for "ok".
    first->during = [&] {
      insideName = m->GetBasesInfo().Name();
    };
    m->ReloadBases("/bases/one", first);
    // Sent before the loop runs again, so both reloads are pending together and each reply has to
    // find its own callback.
    m->ReloadBases("/bases/two", second);
    // Waits for two lines in total. The two comparisons that follow then prove that they are one
    // for each, not two for the same callback.
    ASSERT_TRUE(RunUntil(*loop, [&] { return first->lines.size() + second->lines.size() == 2; }));
    EXPECT_EQ(first->lines, std::vector<std::string>{c.expected});
    EXPECT_EQ(second->lines, std::vector<std::string>{c.expected});
    if (c.expected == "ok") {
      EXPECT_EQ(insideName, c.infoAfter);
    }
    EXPECT_EQ(std::string(m->GetBasesInfo().Name()), c.infoAfter);
    std::vector<std::string> reloads;
    // The log holds other entries too; only the reloads are picked out, and their order must be
    // the order of the calls.
    for (auto const& line : peer.log()) {
      if (line.rfind("reload ", 0) == 0) reloads.push_back(line);
    }
    EXPECT_EQ(reloads, (std::vector<std::string>{"reload /bases/one", "reload /bases/two"}));
  }
}

TEST_F(ScanManagerTest, BasesInformationRequestStoresTheReply) {
  ManagerConfig config;
  config.info = SampleInfo("asked", 6);
  ScriptedManager peer(loop, dir.path(), config);
  Outcome out;
  auto m = Started(peer.path(), out);
  auto cb = std::make_shared<InfoLog>();
  // With a callback this asks the server; without one, as in the last check, it returns what the
  // manager has stored. The two must agree after the reply.
  m->GetBasesInfo(cb);
  ASSERT_TRUE(RunUntil(*loop, [&] { return !cb->lines.empty(); }));
  EXPECT_EQ(cb->lines, std::vector<std::string>{"ok asked"});
  EXPECT_EQ(cb->last.RecordCount(), 6);
  EXPECT_TRUE(m->GetBasesInfo() == cb->last);
}

TEST_F(ScanManagerTest, ChannelLostAfterStartFailsEachCommandThroughItsCallback) {
  ManagerConfig config;
  // The server takes the commands but leaves them unanswered, so both are still pending when the
  // channel goes.
  config.answerCommands = false;
  ScriptedManager peer(loop, dir.path(), config);
  Outcome out;
  auto m = Started(peer.path(), out);
  ASSERT_EQ(out.succeeded, 1);
  auto reload = std::make_shared<ReloadLog>();
  auto info = std::make_shared<InfoLog>();
  m->ReloadBases("/bases", reload);
  m->GetBasesInfo(info);
  // Waits until the server has logged the commands, so the drop hits requests that have arrived.
  // The number is one more than the commands sent, as it is in the next test with its single
  // command.
  ASSERT_TRUE(RunUntil(*loop, [&] { return peer.log().size() >= 3; }));
  peer.DropAll();
  ASSERT_TRUE(RunUntil(*loop, [&] { return !reload->lines.empty() && !info->lines.empty(); }));
  // The same reason that a reload on a session never started gets, so a caller can treat both as
  // one case.
  EXPECT_EQ(reload->lines, std::vector<std::string>{"failed 1"});
  EXPECT_EQ(info->lines, std::vector<std::string>{"failed"});
  EXPECT_EQ(out.failed, 0);  // the start had been reported already
}

TEST_F(ScanManagerTest, ReleasedScanManagerNeverCallsAPendingRequestBack) {
  ManagerConfig config;
  config.answerCommands = false;
  ScriptedManager peer(loop, dir.path(), config);
  Outcome out;
  auto m = Started(peer.path(), out);
  auto info = std::make_shared<InfoLog>();
  m->GetBasesInfo(info);
  ASSERT_TRUE(RunUntil(*loop, [&] { return peer.log().size() >= 2; }));
  // Drops the test's reference while the request is pending. The loop then runs on, the channel is
  // cut and the loop runs again: neither the release nor the lost connection may call back into a
  // program that has let go of the manager.
  m.reset();
  RunUntil(
      *loop, [] { return false; }, 2);
  peer.DropAll();
  RunUntil(
      *loop, [] { return false; }, 1);
  EXPECT_TRUE(info->lines.empty());
}

// No loop exists here, so both failures have to come from within the calls themselves. A caller's
// callback may therefore run before ReloadBases or GetBasesInfo returns.
TEST(ScanManagerSession, CommandsBeforeStartFailThroughTheirOwnCallbacks) {
  auto session = std::make_shared<AsyncScanManagerSession>();
  auto reload = std::make_shared<ReloadLog>();
  auto info = std::make_shared<InfoLog>();
  session->ReloadBases("/bases", reload);
  session->GetBasesInfo(info);
  EXPECT_EQ(reload->lines, std::vector<std::string>{"failed 1"});
  EXPECT_EQ(info->lines, std::vector<std::string>{"failed"});
  AvEngine::BasesInfo defaults = session->GetBasesInfo();
  EXPECT_STREQ(defaults.Name(), "");
  // The counts are -1 until a server has reported some, which keeps "not known" apart from bases
  // that hold 0 records.
  EXPECT_EQ(defaults.VirusCount(), -1);
  EXPECT_EQ(defaults.RecordCount(), -1);
}

// Drives the session by hand over connected transports: the test calls the error and init handlers
// itself and never runs the loop, so it fixes their order, and every effect it checks happens
// within the call.
TEST(ScanManagerSession, ErrorsBeforeInitManagerFailTheStartOnceAndLaterInitCallsNothing) {
  auto loop = std::make_shared<Net::Manager>();
  auto events = TransportPair(loop);
  auto commands = TransportPair(loop);
  auto session = std::make_shared<AsyncScanManagerSession>();
  TempDir scanners;
  // Has to come before the init message, whose scanner address is judged against this directory
  // and prefix.
  session->SetScannerLocation(scanners.path(), "da0");
  int ok = 0, failed = 0;
  auto dispatcher = session->Start(
      events.first, commands.first, [&] { ++ok; }, [&] { ++failed; });
  // A "no error" report passes through the same handler and must not end the start.
  QXUF::protocol::Error none(QXUF::protocol::Error::NoError, "");
  session->OnErrorIPC(none);
  EXPECT_EQ(failed, 0);
  session->OnError(QXUF::protocol::Error(QXUF::protocol::Error::ConnectionClosed, "closed"));
  // A second error, of another kind and through the other handler. The count stays at 1 because
  // the start was settled by the first.
  session->OnErrorIPC(QXUF::protocol::Error(QXUF::protocol::Error::Timeout, "late"));
  EXPECT_EQ(failed, 1);
  AvEngine::IPC_InitManagerInfo init;
  init.scanner_path = scanners / "da0late";
  init.bases_info = SampleInfo("late", 2);
  // The init message comes after the failure was reported. Its address and bases are still stored,
  // but success is not called, so a program never hears both outcomes for one start.
  session->IPCEventInitManager(init);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(session->ScannerAddress(), scanners / "da0late");
  EXPECT_STREQ(session->GetBasesInfo().Name(), "late");
  int stops = 0;
  // Stopping a session whose start has failed still calls back, once and before the call returns,
  // so a caller waiting for the stop is not left waiting.
  session->CommandStop([&] { ++stops; });
  EXPECT_EQ(stops, 1);
  // The dispatcher refers to its server weakly, so the server is shut down only if it still
  // exists.
  if (auto s = dispatcher->server.lock()) s->Shutdown();
}

// ---- blocking wrappers -------------------------------------------------------------------

TEST(SyncScanManager, BlockingCallsAgainstAScriptedServer) {
  TempDir dir;
  std::string path;
  // Blocking calls hold the test's thread, so the server needs a thread and loop of its own. The
  // returned pointer hands the server over to that thread's owner.
  auto peer = std::make_unique<PeerThread>([&](std::shared_ptr<Net::Manager> const& loop) {
    ManagerConfig config;
    config.info = SampleInfo("first", 4);
    config.reloaded = SampleInfo("second", 10);
    auto m = std::make_shared<ScriptedManager>(loop, dir.path(), config);
    // Set while the server is being made and read as soon as the PeerThread exists; the factory
    // call below needs it filled in by then.
    path = m->path();
    return std::shared_ptr<void>(m);
  });
  AvEngine::Client::SyncScanManagerFactory factory;
  factory.SetWaitLimit(30);
  auto manager = factory.CreateAvServerScanManager(path.c_str());
  ASSERT_TRUE(manager);
  EXPECT_STREQ(manager->GetBasesInfo().Name(), "first");
  // A blocking reload has no callback: returning means success, and a failure arrives as an
  // exception, as the next test shows.
  manager->ReloadBases("/bases");
  EXPECT_STREQ(manager->GetBasesInfo().Name(), "first");  // asked anew: the scripted server still says so
  // The blocking manager wraps an asynchronous one. This reference keeps the inner manager beyond
  // the reset of its wrapper, which has to cope with not being the last owner.
  auto async = std::dynamic_pointer_cast<AsyncScanManager>(
      std::static_pointer_cast<AvEngine::Client::SyncScanManager>(manager)->Async());
  ASSERT_TRUE(async);
  // The client goes first, while the server still runs, so its shutdown does not depend on a peer
  // that has already left.
  manager.reset();
  peer.reset();
}

TEST(SyncScanManager, RefusedReloadThrowsItsReasonAndRefusedCreationThrowsCreateManagerError) {
  TempDir dir;
  std::string path;
  auto peer = std::make_unique<PeerThread>([&](std::shared_ptr<Net::Manager> const& loop) {
    ManagerConfig config;
    config.reloadFlag = 0;
    config.reloadReason = 3;
    auto m = std::make_shared<ScriptedManager>(loop, dir.path(), config);
    path = m->path();
    return std::shared_ptr<void>(m);
  });
  AvEngine::Client::SyncScanManagerFactory factory;
  auto manager = factory.CreateAvServerScanManager(path.c_str());
  // ADD_FAILURE records the missing exception without leaving the test, so the second half and the
  // resets at the end still run.
  try {
    manager->ReloadBases("/missing");
    ADD_FAILURE() << "no exception";
  } catch (AvEngine::AvBasesLoadError const& e) {
    // The reason the server was told to send, 3, comes out unchanged and also picks the text of
    // the description.
    EXPECT_EQ(e.Reason(), 3);
    EXPECT_STREQ(e.Description(), "AvBasesLoadError: Directory not found");
    EXPECT_STREQ(e.Subsystem(), "AvEngine::Client");
    EXPECT_STREQ(e.File(), "libs/avengine/src/client/sync_scan_manager");
  }
  try {
    // No server listens at this path, so the factory has no manager to return and throws instead
    // of giving back a null pointer.
    factory.CreateAvServerScanManager((dir / "nobody").c_str());
    ADD_FAILURE() << "no exception";
  } catch (AvEngine::Error const& e) {
    EXPECT_EQ(e.Reason(), AvEngine::Error::Reason::CreateManagerError);
    EXPECT_STREQ(e.File(), "libs/avengine/src/client/sync_scan_manager_factory");
  }
  manager.reset();
  peer.reset();
}

TEST(SyncScanManager, WaitLimitEndsAWaitForAServerThatNeverAnswers) {
  TempDir dir;
  std::string path;
  auto peer = std::make_unique<PeerThread>([&](std::shared_ptr<Net::Manager> const& loop) {
    ManagerConfig config;
    config.answerCommands = false;
    auto m = std::make_shared<ScriptedManager>(loop, dir.path(), config);
    path = m->path();
    return std::shared_ptr<void>(m);
  });
  // The connection is not the wait under test: its bound is generous.
  AvEngine::Client::SyncScanManagerFactory factory;
  factory.SetWaitLimit(30);
  auto manager = factory.CreateAvServerScanManager(path.c_str());
  // The limit of a single manager is set on the concrete class, hence the cast; the factory's
  // limit applied while the manager was being made.
  auto const sync = std::dynamic_pointer_cast<AvEngine::Client::SyncScanManager>(manager);
  ASSERT_TRUE(sync);
  sync->SetWaitLimit(1);
  try {
    // The server never replies, so only the limit can end this call. It comes back as a network
    // error, not as a failed load of the bases.
    manager->ReloadBases("/bases");
    ADD_FAILURE() << "no exception";
  } catch (AvEngine::Error const& e) {
    EXPECT_EQ(e.Reason(), AvEngine::Error::Reason::NetworkError);
  }
  try {
    // Throws although the start has already stored some information: the blocking call asks the
    // server each time and does not fall back on the stored copy. It also shows that a timed-out
    // manager still takes the next call and applies the limit anew.
    manager->GetBasesInfo();
    ADD_FAILURE() << "no exception";
  } catch (AvEngine::Error const& e) {
    EXPECT_EQ(e.Reason(), AvEngine::Error::Reason::NetworkError);
  }
  manager.reset();
  peer.reset();
}

}  // namespace
