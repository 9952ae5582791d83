// The asynchronous and synchronous scanners against a scripted scanner on
// the real two-channel connection: events, results, cancel, time-out,
// outdated bases, connection failures, restarts and the blocking wrapper.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "avengine/client/scanner.h"
#include "avengine/client/sync.h"
#include "avengine/network/net_factory.h"
#include "libnet/manager.h"
#include "recorders.h"
#include "scripted_peer.h"

using namespace clienttest;
using AvEngine::Client::AsyncScanner;
using State = AvEngine::Client::AsyncScannerSession::State;

namespace {

// The fixed 30 and 4 are the time-out and nesting limit that the first test expects to read back
// from the peer as seen.timeout and seen.nesting.
std::shared_ptr<AvEngine::FileScanObject> File(std::string const& name, unsigned long long flags = 0) {
  return std::make_shared<AvEngine::FileScanObject>(name.c_str(), flags, 30, AvEngine::HeuristicLevel::Recommended, 4);
}

// One loop drives both the client and the scripted peer on the test's own thread, so nothing
// happens between two statements of a test unless it runs the loop. The loop is declared first
// because the factory is built from it.
class ScannerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Net::Manager> loop = std::make_shared<Net::Manager>();
  std::shared_ptr<AvEngine::Network::INetFactory> factory =
      std::make_shared<AvEngine::Network::NetFactory>(std::weak_ptr<Net::IPoller>(loop));
  TempDir dir;
  std::shared_ptr<Priority> priority = std::make_shared<Priority>();
  std::shared_ptr<ResultLog> results = std::make_shared<ResultLog>();

  std::shared_ptr<AsyncScanner> Scanner(std::string const& address) {
    return std::make_shared<AsyncScanner>(factory, address, priority);
  }
  // Counts every result since the start of the test, not new ones, so a test passes a running
  // total: 1 after the first scan, 2 after the second.
  bool WaitResults(std::size_t n) {
    return RunUntil(*loop, [&] { return results->lines.size() >= n; });
  }
};

// Every step gets reason 0; a step that needs another is added by hand, as in Step{10, 3}. The id
// 0 halts the script and leaves the scan open.
std::vector<Step> Steps(std::initializer_list<int> ids) {
  std::vector<Step> out;
  for (int id : ids) out.push_back(Step{id, 0});
  return out;
}

// Events 1 to 8 are sent first, then the questions 17 and 18, and last the result 13. The log of
// answers then shows what the client sent back for each.
TEST_F(ScannerTest, EveryEventReachesItsHandlerAndTheResultItsCallback) {
  ScriptedScanner peer(loop, dir / "da0s", [](ScanSeen const&) { return Steps({1, 2, 3, 4, 5, 6, 7, 8, 17, 18, 13}); });
  auto scanner = Scanner(peer.path());
  auto events = std::make_shared<EventLog>();
  // These values return in the answers to events 1 and 3, the ones that carry actions: "1:0:2" and
  // "3:0:2", where the middle 0 means not canceled.
  events->threatActions = 0x2;
  events->beginActions = 2;
  // The cast picks the Register overload. A plain pointer to the log would convert to several
  // handler interfaces and the call would be ambiguous.
  scanner->Register(std::static_pointer_cast<AvEngine::Events::IThreatDetected>(events));
  scanner->Register(std::static_pointer_cast<AvEngine::Events::IPackedDetected>(events));
  scanner->Register(std::static_pointer_cast<AvEngine::Events::IObjectProcessBegin>(events));
  scanner->Register(std::static_pointer_cast<AvEngine::Events::IObjectProcessed>(events));
  scanner->Register(std::static_pointer_cast<AvEngine::Events::IObjectNotProcessed>(events));
  scanner->Register(std::static_pointer_cast<AvEngine::Events::IObjectProcessingError>(events));
  scanner->Register(std::static_pointer_cast<AvEngine::Events::IObjectDisinfected>(events));
  scanner->Register(std::static_pointer_cast<AvEngine::Events::IObjectDeleted>(events));
  // Set after the scanner was built but before the scan: the scanner shares this object, and the
  // peer's question 18 brings back "18:3".
  priority->value = 3;
  scanner->ScanObject(File("/data/a", 0x1234500000007ull), results);
  // Waits for the peer, not for the callback: the result reaches the callback before its
  // acknowledgement "13:done" is back at the peer, so waiting for the result alone could check the
  // answers too early.
  ASSERT_TRUE(RunUntil(*loop, [&] { return peer.scans().size() == 1 && peer.scans()[0].finished; }));
  EXPECT_EQ(results->lines, std::vector<std::string>{"infected /data/a 3 2 1 10"});
  EXPECT_EQ(events->lines, (std::vector<std::string>{"1 /data/a", "2 /data/a", "3 /data/a", "4 /data/a", "5 /data/a",
                                                     "6 /data/a", "7 /data/a", "8 /data/a"}));
  ASSERT_EQ(peer.scans().size(), 1u);
  ScanSeen const& seen = peer.scans()[0];
  EXPECT_EQ(seen.event, 2);
  // With all eight handlers registered all eight low bits are set, one for each event; event n has
  // bit n - 1.
  EXPECT_EQ(seen.mask, 0xffu);
  EXPECT_EQ(seen.flags, 7u);  // only the low 32 bits travel
  EXPECT_EQ(seen.timeout, 30);
  EXPECT_EQ(seen.nesting, 4u);
  EXPECT_EQ(seen.answers, (std::vector<std::string>{"1:0:2", "2:0", "3:0:2", "4:0", "5:0", "6:0", "7:0", "8:0", "17:0",
                                                    "18:3", "13:done"}));
  EXPECT_EQ(peer.connections(), 1);
}

TEST_F(ScannerTest, MaskFollowsTheHandlersRegisteredWhenEachScanIsSent) {
  ScriptedScanner peer(loop, dir / "da0s", [](ScanSeen const&) { return Steps({9}); });
  auto scanner = Scanner(peer.path());
  auto events = std::make_shared<EventLog>();
  std::vector<uint64_t> expected;
  // No handler is registered yet, so the mask is 0. Each scan must be waited for before the next,
  // since a scanner refuses a second one while the first runs.
  scanner->ScanObject(File("none"), results);
  expected.push_back(0);
  ASSERT_TRUE(WaitResults(1));
  scanner->Register(std::static_pointer_cast<AvEngine::Events::IObjectProcessBegin>(events));
  scanner->Register(std::static_pointer_cast<AvEngine::Events::IObjectDeleted>(events));
  scanner->ScanObject(File("two"), results);
  // 0x4 for the begin event, number 3, plus 0x80 for the deleted event, number 8.
  expected.push_back(0x84);
  ASSERT_TRUE(WaitResults(2));
  // An empty pointer takes the handler away again, which leaves 0x84 - 0x80 = 0x4. Its type still
  // decides which handler is meant.
  scanner->Register(std::shared_ptr<AvEngine::Events::IObjectDeleted>());
  scanner->ScanObject(File("one"), results);
  expected.push_back(0x4);
  ASSERT_TRUE(WaitResults(3));
  std::vector<uint64_t> masks;
  for (auto const& s : peer.scans()) masks.push_back(s.mask);
  EXPECT_EQ(masks, expected);
}

TEST_F(ScannerTest, NamedMemoryObjectTravelsWithKeyAndSize) {
  ScriptedScanner peer(loop, dir / "da0s", [](ScanSeen const&) { return Steps({9}); });
  auto scanner = Scanner(peer.path());
  // The size is larger than 32 bits can hold, so a cut on the way would show in the comparison
  // below.
  scanner->ScanObject(std::make_shared<AvEngine::ShmScanObject>("shm:1", 4242, 5000000000ll, 3, 9,
                                                                AvEngine::HeuristicLevel::Recommended, 2),
                      results);
  ASSERT_TRUE(WaitResults(1));
  ASSERT_EQ(peer.scans().size(), 1u);
  EXPECT_EQ(peer.scans()[0].event, 1);
  EXPECT_EQ(peer.scans()[0].key, 4242);
  EXPECT_EQ(peer.scans()[0].size, 5000000000ll);
  EXPECT_EQ(results->lines, std::vector<std::string>{"processed shm:1 0"});
}

TEST_F(ScannerTest, SecondScanWhileOneRunsIsRefusedBusy) {
  ScriptedScanner peer(loop, dir / "da0s", [](ScanSeen const&) { return Steps({9}); });
  auto scanner = Scanner(peer.path());
  // The loop does not run between the two calls, so the first scan is still open when the second
  // is tried, however quickly the peer would answer.
  scanner->ScanObject(File("first"), results);
  try {
    scanner->ScanObject(File("second"), results);
    ADD_FAILURE();
  } catch (AvEngine::Error const& e) {
    EXPECT_EQ(e.Reason(), AvEngine::Error::Reason::ScannerBusy);
  }
  ASSERT_TRUE(WaitResults(1));
  // The refused scan is reported by the exception alone, and the first goes on to its normal
  // result.
  EXPECT_EQ(results->lines, std::vector<std::string>{"processed first 0"});
}

TEST_F(ScannerTest, CancelRestartsOnANewConnectionBeforeTheResultArrives) {
  // The scanner reports begin, then asks whether to go on, then ends as
  // canceled when told so.
  ScriptedScanner peer(loop, dir / "da0s", [](ScanSeen const&) {
    std::vector<Step> s = Steps({3, 17});
    s.push_back(Step{10, 3});
    return s;
  });
  auto scanner = Scanner(peer.path());
  auto events = std::make_shared<EventLog>();
  // Canceling from inside the begin handler means that the flag is already set when the answer to
  // this same event is built.
  events->during = [&] {
    scanner->CancelScan();
  };
  scanner->Register(std::static_pointer_cast<AvEngine::Events::IObjectProcessBegin>(events));
  // Holding the first session keeps its memory in use, so the new session cannot get the same
  // address and the comparison of pointers below stays meaningful.
  auto firstSession = scanner->CurrentSession();
  std::shared_ptr<AvEngine::Client::AsyncScannerSession> sessionInCallback;
  // Runs for each result. The size check limits the follow-up scan to the first one; otherwise
  // every result would start another scan.
  results->during = [&] {
    sessionInCallback = scanner->CurrentSession();
    if (results->lines.size() == 1) {
      // Without this the begin event of the second scan would cancel that one too, and its answer
      // would be "3:1:0".
      events->during = nullptr;
      scanner->ScanObject(File("next"), results);  // taken by the new session
    }
  };
  scanner->ScanObject(File("canceled"), results);
  ASSERT_TRUE(WaitResults(2));
  // Both lines end in 3 because the script closes every scan with Step{10, 3}. Whether a scan was
  // really canceled shows only in the answers below.
  EXPECT_EQ(results->lines, (std::vector<std::string>{"notprocessed canceled 3", "notprocessed next 3"}));
  EXPECT_NE(sessionInCallback, firstSession);
  ASSERT_GE(peer.scans().size(), 2u);
  EXPECT_EQ(peer.scans()[0].answers[0], "3:1:0");  // the cancel travels in the handler's own answer
  EXPECT_EQ(peer.scans()[0].answers[1], "17:1");
  EXPECT_EQ(peer.scans()[1].answers[0], "3:0:0");  // the new session starts uncanceled
  EXPECT_EQ(peer.connections(), 2);
}

TEST_F(ScannerTest, TimeoutRestartsAndOutdatedBasesScanAgainOnce) {
  // Counts scans over all names: "slow" is 1, "old" is 2 and gets the outdated reply, and the
  // repeated "old" is 3 and gets a normal result.
  int scanCount = 0;
  ScriptedScanner peer(loop, dir / "da0s", [&](ScanSeen const& s) {
    ++scanCount;
    if (s.name == "slow") return std::vector<Step>{Step{10, 4}};
    if (s.name == "old" && scanCount == 2) return Steps({16});
    return Steps({9});
  });
  auto scanner = Scanner(peer.path());
  scanner->ScanObject(File("slow"), results);
  ASSERT_TRUE(WaitResults(1));
  EXPECT_EQ(results->lines, std::vector<std::string>{"notprocessed slow 4"});
  scanner->ScanObject(File("old"), results);
  ASSERT_TRUE(WaitResults(2));
  EXPECT_EQ(results->lines, (std::vector<std::string>{"notprocessed slow 4", "processed old 0"}));
  // Two results but three scans: the repeat is made by the client itself, and the callback hears
  // only of its outcome.
  ASSERT_EQ(peer.scans().size(), 3u);
  EXPECT_EQ(peer.scans()[1].name, "old");
  EXPECT_EQ(peer.scans()[2].name, "old");
  // The first connection, one after the time-out and one after the outdated bases.
  EXPECT_EQ(peer.connections(), 3);
}

TEST_F(ScannerTest, UnreachableScannerFailsTheQueuedScanAndRefusesLaterOnes) {
  auto scanner = Scanner(dir / "da0nobody");
  // The refused connection is reported during construction.
  try {
    scanner->ScanObject(File("x"), results);
    ADD_FAILURE();
  } catch (AvEngine::Error const& e) {
    EXPECT_EQ(e.Reason(), AvEngine::Error::Reason::ScannerBroken);
  }
  // The exception is the whole report; the callback is not called as well.
  EXPECT_TRUE(results->lines.empty());
}

TEST_F(ScannerTest, ScannerThatDiesMidScanEndsTheScanWithAProtocolError) {
  // Step 0 leaves the scan without a result after its begin event, so that the connection can be
  // dropped in the middle.
  ScriptedScanner peer(loop, dir / "da0s", [](ScanSeen const&) { return Steps({3, 0}); });
  auto scanner = Scanner(peer.path());
  auto events = std::make_shared<EventLog>();
  scanner->Register(std::static_pointer_cast<AvEngine::Events::IObjectProcessBegin>(events));
  scanner->ScanObject(File("dying"), results);
  // The begin event proves that the scan has reached the peer. Dropping earlier would test a
  // failed connection instead.
  ASSERT_TRUE(RunUntil(*loop, [&] { return !events->lines.empty(); }));
  peer.DropAll();
  ASSERT_TRUE(WaitResults(1));
  EXPECT_EQ(results->lines, std::vector<std::string>{"error dying 6"});
  // Cancel and time-out lead to a new connection, but a connection lost during a scan does not:
  // the scanner stays broken and refuses further work.
  try {
    scanner->ScanObject(File("after"), results);
    ADD_FAILURE();
  } catch (AvEngine::Error const& e) {
    EXPECT_EQ(e.Reason(), AvEngine::Error::Reason::ScannerBroken);
  }
}

TEST_F(ScannerTest, ManyScansWithRestartsEveryThousandKeepOneResultEach) {
  // Every thousandth request finds its scanner at its request limit: it
  // reports outdated bases and the scan goes on over a new connection.
  int const total = 10001;
  int served = 0;
  ScriptedScanner peer(loop, dir / "da0s", [&](ScanSeen const&) {
    ++served;
    return served % 1000 == 0 ? Steps({16}) : Steps({9});
  });
  auto scanner = Scanner(peer.path());
  int next = 0;
  // Each result starts the next scan from inside the callback. The counter goes from 1 to 10000,
  // which with f0 makes 10001 scans and f10000 the last.
  results->during = [&] {
    if (++next < total) scanner->ScanObject(File("f" + std::to_string(next)), results);
  };
  scanner->ScanObject(File("f0"), results);
  // The pass limit allows about 40 loop passes for each of the 10011 requests.
  ASSERT_TRUE(RunUntil(
      *loop, [&] { return results->lines.size() >= static_cast<std::size_t>(total); }, 400000));
  EXPECT_EQ(results->lines.size(), static_cast<std::size_t>(total));
  EXPECT_EQ(results->lines.back(), "processed f10000 0");
  // 10001 results plus 10 repeats make 10011 requests. The formula holds only while the repeats do
  // not reach another multiple of 1000: a total of 10990 would need 11001 requests, not 11000.
  // Check this before changing the total.
  EXPECT_EQ(served, total + total / 1000);
  EXPECT_EQ(peer.connections(), 1 + total / 1000);
}

TEST_F(ScannerTest, TwoHundredCancelCyclesLeaveTheDescriptorCountFlat) {
  ScriptedScanner peer(loop, dir / "da0s", [](ScanSeen const&) {
    std::vector<Step> s = Steps({17});
    s.push_back(Step{10, 3});
    return s;
  });
  auto scanner = Scanner(peer.path());
  // The condition is never true, so this makes exactly two loop passes, which gives pending closes
  // a chance to be handled.
  auto settle = [&] {
    RunUntil(
        *loop, [] { return false; }, 2);
  };
  int before = -1;
  for (int i = 0; i < 200; ++i) {
    scanner->ScanObject(File("c" + std::to_string(i)), results);
    // Canceled before the loop has run again, so the peer learns of it at the latest from the
    // answer to its question 17.
    scanner->CancelScan();
    ASSERT_TRUE(WaitResults(static_cast<std::size_t>(i) + 1));
    // The baseline is taken after ten cycles so that descriptors opened once at the start are part
    // of it. A leak of one per cycle would add 190 more by the end.
    if (i == 9) {
      settle();
      before = OpenFdCount();
    }
  }
  settle();
  peer.DropAll();
  settle();
  int const after = OpenFdCount();
  EXPECT_EQ(results->lines.back(), "notprocessed c199 3");
  // One connection at the start and one more after each of the 200 cancels.
  EXPECT_EQ(peer.connections(), 201);
  // The scripted scanner's own ends of the old connections are closed by
  // DropAll; what remains of the client is one connection at most.
  EXPECT_LE(after, before);
}

TEST_F(ScannerTest, ReleasedScannerCallsNothingForItsPendingScan) {
  ScriptedScanner peer(loop, dir / "da0s", [](ScanSeen const&) { return Steps({0}); });
  auto scanner = Scanner(peer.path());
  scanner->ScanObject(File("pending"), results);
  // Makes sure that the peer holds the scan, so that it is really pending when the scanner is
  // released.
  ASSERT_TRUE(RunUntil(*loop, [&] { return peer.scans().size() == 1; }));
  scanner.reset();
  peer.DropAll();
  RunUntil(
      *loop, [] { return false; }, 2);
  // The same loss of connection gives an error line while the scanner lives; after its release the
  // callback must stay silent.
  EXPECT_TRUE(results->lines.empty());
}

// ---- blocking scanner ----------------------------------------------------------------------

// An asynchronous scanner that only keeps what it is given.
struct HeldScanner : AvEngine::Client::IAsyncScanner {
  // Kept so that a test can deliver a result long after the blocking call has returned.
  std::shared_ptr<AvEngine::IScanCallback> callback;
  std::shared_ptr<AvEngine::IScanObject> object;
  void Register(std::shared_ptr<AvEngine::Events::IThreatDetected>) override {}
  void Register(std::shared_ptr<AvEngine::Events::IPackedDetected>) override {}
  void Register(std::shared_ptr<AvEngine::Events::IObjectProcessBegin>) override {}
  void Register(std::shared_ptr<AvEngine::Events::IObjectProcessed>) override {}
  void Register(std::shared_ptr<AvEngine::Events::IObjectNotProcessed>) override {}
  void Register(std::shared_ptr<AvEngine::Events::IObjectProcessingError>) override {}
  void Register(std::shared_ptr<AvEngine::Events::IObjectDisinfected>) override {}
  void Register(std::shared_ptr<AvEngine::Events::IObjectDeleted>) override {}
  // Never calls the callback, so a blocking scanner on top of this one can leave its wait only by
  // time-out.
  void ScanObject(std::shared_ptr<AvEngine::IScanObject> o, std::shared_ptr<AvEngine::IScanCallback> c) override {
    object = o;
    callback = c;
  }
  void CancelScan() override {}
};

TEST(SyncScanner, ResultArrivingAfterTheCallHasLeftReachesNobody) {
  auto loop = std::make_shared<Net::Manager>();
  auto held = std::make_shared<HeldScanner>();
  AvEngine::Client::SyncScanner scanner(loop, held, 1);
  auto object = File("late");
  {
    // Lives only in this block. The results delivered below would write to a destroyed object if
    // the blocking scanner still led to it.
    ResultLog callerCallback;
    try {
      scanner.ScanObject(object, callerCallback);
      ADD_FAILURE() << "no time-out";
    } catch (AvEngine::Error const& e) {
      EXPECT_EQ(e.Reason(), AvEngine::Error::Reason::NetworkError);
      EXPECT_STREQ(e.File(), "libs/avengine/src/client/sync_scanner");
    }
    EXPECT_TRUE(callerCallback.lines.empty());
  }
  // The caller's callback is gone; the result comes now.
  ASSERT_TRUE(held->callback);
  // Nothing is compared after these two calls: they must simply return without touching the
  // destroyed callback.
  held->callback->ObjectProcessed(object, AvEngine::ObjectProcessedReason::Type(0));
  held->callback->ObjectError(object, AvEngine::ObjectProcessingErrorReason::Type(5));
}

TEST(SyncScanner, ResultsEndTheWaitAndOnlyTheFirstIsPassedOn) {
  auto loop = std::make_shared<Net::Manager>();
  auto held = std::make_shared<HeldScanner>();
  ResultLog caller;
  // The relay works on a reference to the caller's callback. The first result sets Done and is
  // passed on; the second finds it set and is dropped, which leaves one line.
  AvEngine::Client::ScanCallback relay(caller);
  EXPECT_FALSE(relay.Done());
  relay.ObjectDeleted(File("x"));
  EXPECT_TRUE(relay.Done());
  relay.ObjectDeleted(File("x"));
  EXPECT_EQ(caller.lines, std::vector<std::string>{"deleted x"});
}

TEST(SyncScanner, BlockingScansThroughASyncScanManager) {
  TempDir dir;
  std::string path;
  std::shared_ptr<std::vector<ScanSeen>> seen;
  // The blocking calls occupy this thread, so the peers need a loop on another. The constructor
  // returns only after this setup has run, so path is set when it is read below.
  auto peer = std::make_unique<PeerThread>([&](std::shared_ptr<Net::Manager> const& loop) {
    struct Peers {
      std::shared_ptr<ScriptedManager> manager;
      std::shared_ptr<ScriptedScanner> scanner;
    };
    auto p = std::make_shared<Peers>();
    p->manager = std::make_shared<ScriptedManager>(loop, dir.path(), ManagerConfig());
    // Made after the manager because it listens on the address that the manager will announce to
    // the client.
    p->scanner = std::make_shared<ScriptedScanner>(loop, p->manager->scannerAddress(), [](ScanSeen const& s) {
      if (s.name == "hang") return Steps({0});
      if (s.name == "eicar") return Steps({1, 13});
      return Steps({9});
    });
    path = p->manager->path();
    return std::shared_ptr<void>(p);
  });
  AvEngine::Client::SyncScanManagerFactory factory;
  factory.SetWaitLimit(30);
  auto manager = factory.CreateAvServerScanManager(path.c_str());
  auto scanner = manager->CreateScanner(std::make_shared<Priority>());
  ResultLog callback;
  auto events = std::make_shared<EventLog>();
  scanner->Register(std::static_pointer_cast<AvEngine::Events::IThreatDetected>(events));
  // Both scans run one after the other on the same scanner, and each has its result in the
  // callback when the call returns.
  scanner->ScanObject(File("clean"), callback);
  scanner->ScanObject(File("eicar"), callback);
  EXPECT_EQ(callback.lines, (std::vector<std::string>{"processed clean 0", "infected eicar 3 2 1 10"}));
  EXPECT_EQ(events->lines, std::vector<std::string>{"1 eicar"});
  try {
    // An empty object is refused with an exception and adds no line to the callback, as the count
    // of 2 at the end confirms.
    scanner->ScanObject(std::shared_ptr<AvEngine::IScanObject>(), callback);
    ADD_FAILURE();
  } catch (AvEngine::Error const& e) {
    EXPECT_EQ(e.Reason(), AvEngine::Error::Reason::UnsupportedScanObject);
  }
  // Only the wait for the scan that never ends is under test: the waits
  // before it had a generous bound.
  auto const sync = std::dynamic_pointer_cast<AvEngine::Client::SyncScanner>(scanner);
  ASSERT_TRUE(sync);
  // The script answers "hang" with step 0, so only this limit ends the call.
  sync->SetWaitLimit(2);
  try {
    scanner->ScanObject(File("hang"), callback);
    ADD_FAILURE();
  } catch (AvEngine::Error const& e) {
    EXPECT_EQ(e.Reason(), AvEngine::Error::Reason::NetworkError);
  }
  EXPECT_EQ(callback.lines.size(), 2u);
  // The client side goes first, while the peer's thread still runs, and the peer is stopped last.
  scanner.reset();
  manager.reset();
  peer.reset();
}

}  // namespace
