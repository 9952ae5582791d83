// The client library against a forked scan-manager server and the engine
// stand-in: verdicts through real sockets, every event kind of the engine at
// the program's handlers, cancels, time-outs and bases reloaded under a live
// scanner.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>

#include "attached_server.h"
#include "avengine/server/attached_scan_manager.h"
#include "avengine/server/start_steps.h"
#include "vxtest/engine_script.h"
#include "vxtest/spawn.h"

namespace {

using namespace attachedtest;

TEST_F(AttachedEndToEnd, TheTestFileIsInfectedAndAPlainFileClean) {
  auto scanner = manager_->CreateScanner(std::make_shared<NormalPriority>());
  ASSERT_TRUE(scanner);
  struct Case {
    char const* name;
    bool infected;
  } const cases[] = {{"eicar.com", true}, {"clean.txt", false}, {"eicar.com", true}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = std::make_shared<Verdicts>();
    scanner->Register(std::static_pointer_cast<AvEngine::Events::IThreatDetected>(v));
    scanner->ScanObject(File(c.name), *v);
    EXPECT_EQ(v->Total(), 1) << "one verdict per scan";
    EXPECT_EQ(v->infected.load(), c.infected ? 1 : 0);
    EXPECT_EQ(v->processed.load(), c.infected ? 0 : 1);
    EXPECT_EQ(v->detections.load(), c.infected ? 1 : 0);
    if (c.infected) {
      EXPECT_NE(v->lastThreat.find("EICAR"), std::string::npos) << v->lastThreat;
    }
  }
}

// Each fixture, scanned with a handler for every event kind: the handler
// calls in order, every argument, and the one result.  '@' stands for the
// fixture's path, '#' for its size.  An infected result ends with the
// summary's two flags, threat and cured: "11" for a detection that nobody
// was asked about, "01" for one whose disinfection the handler's skip declined.
TEST_F(AttachedEndToEnd, EveryEventKindOfTheEngineReachesTheProgramsHandlers) {
  struct Case {
    std::string name;
    std::string script;  // empty: the fixture is the test file itself
    uint64_t threatActions;
    std::vector<std::string> events;
    std::string result;
  };
  std::vector<Case> const cases = {
      {"packed",
       "status PACKED detect=UPX\nstatus ARCHIVE entry=inner.zip level=1 detect=ZIP\n",
       0,
       {"3 @ #", "2 @ UPX 1", "2 @/inner.zip ZIP 2"},
       "processed @ 3"},
      {"begin",
       "begin entry=inner level=1\nstatus OK entry=inner level=1\n",
       0,
       {"3 @ #", "3 @/inner #", "4 @/inner 3"},
       "processed @ 3"},
      {"notprocessed",
       "status ENCRYPTED entry=locked level=1\nstatus PASSWORD_PROTECTED entry=pw level=1\n"
       "status NOTPROCESSED entry=skipped level=1 reason=1\n",
       0,
       {"3 @ #", "5 @/locked 1", "5 @/pw 2", "5 @/skipped 0"},
       "notprocessed @ 1"},
      {"errors",
       "status CORRUPTED entry=broken level=1\nstatus DENIED entry=denied level=1\n"
       "status PROCESSING_ERROR entry=odd level=1\nstatus CANTBEDELETED entry=stuck level=1\n",
       0,
       {"3 @ #", "6 @/broken 2", "6 @/denied 3", "6 @/odd 0", "6 @/stuck 8"},
       "error @ 3"},
      {"cured", "status CURED entry=cured level=1 detect=Cured.Test type=2 danger=2\n", 0,
       {"3 @ #", "7 @/cured Cured.Test 2 2"}, "processed @ 3"},
      {"deleted", "status DELETED entry=gone level=1\n", 0, {"3 @ #", "8 @/gone"}, "processed @ 3"},
      {"infected",
       "status INFECTED entry=bad level=1 detect=Trojan.Test type=3 danger=8\n",
       AvEngine::ScanActionSkip,
       {"3 @ #", "1 @/bad Trojan.Test 3 4 1"},
       "infected @ 3 4 1 11"},
      {"suspicious",
       "status SUSPICION entry=sus level=1 detect=Heur.Test type=20 danger=4 certainty=2\n"
       "status SUSPICION entry=heur level=1 detect=Heur.Other type=21 danger=1 certainty=1\n",
       AvEngine::ScanActionSkip,
       {"3 @ #", "1 @/sus Heur.Test 7 3 2", "1 @/heur Heur.Other 8 1 3"},
       "infected @ 8 1 3 11"},
      {"disinfected", "status INFECTED detect=Cure.Me type=1 danger=1\nask disinfect\n",
       AvEngine::ScanActionDisinfect, {"3 @ #", "1 @ Cure.Me 1 1 1"}, "disinfected @"},
      {"deleted-result", "status INFECTED detect=Drop.Me type=1 danger=1\nask disinfect\n",
       AvEngine::ScanActionDelete, {"3 @ #", "1 @ Drop.Me 1 1 1", "8 @"}, "deleted @"},
      {"failed", "fail 0x80000045\n", 0, {"3 @ #"}, "error @ 3"},
      {"eicar", "", AvEngine::ScanActionSkip, {"3 @ #", "1 @ EICAR-Test-File 1 1 1"}, "infected @ 1 1 1 01"},
  };
  auto scanner = NewScanner();
  auto log = std::make_shared<EventLog>();
  log->fields = true;
  Register(*scanner, log, 0xFF);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const content = c.script.empty() ? kEicar : kScriptLine + c.script;
    std::string const path = Write(c.name, content);
    auto expand = [&](std::string s) {
      for (std::size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, path);
      for (std::size_t at; (at = s.find('#')) != std::string::npos;) s.replace(at, 1, std::to_string(content.size()));
      return s;
    };
    std::vector<std::string> expected;
    for (auto const& e : c.events) expected.push_back(expand(e));
    log->lines.clear();
    log->threatActions = c.threatActions;
    EXPECT_EQ(ScanOnce(*scanner, c.name), expand(c.result));
    EXPECT_EQ(log->lines, expected);
  }
}

// The event mask follows the registered handlers: the fixture that makes
// every kind of event reaches only the handlers that a scanner has.
TEST_F(AttachedEndToEnd, OnlyTheRegisteredKindsOfEventAreSent) {
  std::string const path = Script("all.txt", vxtest::kEveryEventKind);
  struct Case {
    uint64_t handlers;
    std::vector<std::string> events;  // ids and objects, '@' for the fixture's path
  };
  std::vector<Case> const cases = {
      {0xFF, {"3 @", "2 @", "3 @/inner", "4 @/inner", "5 @/locked", "6 @/broken", "7 @/cured", "8 @/gone", "1 @/bad"}},
      {0x00, {}},
      {0x01, {"1 @/bad"}},
      {0x04, {"3 @", "3 @/inner"}},
      {0x30, {"5 @/locked", "6 @/broken"}},
      {0xC2, {"2 @", "7 @/cured", "8 @/gone"}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.handlers);
    auto scanner = NewScanner();
    auto log = std::make_shared<EventLog>();
    log->threatActions = AvEngine::ScanActionSkip;
    Register(*scanner, log, c.handlers);
    std::vector<std::string> expected;
    for (std::string e : c.events) expected.push_back(e.replace(e.find('@'), 1, path));
    EXPECT_EQ(ScanOnce(*scanner, "all.txt"), "infected " + path + " 1 1 1 11");
    EXPECT_EQ(log->lines, expected);
  }
}

// A cancel reaches the scanner process in the answer to an event (made from
// inside a handler) or in the answer to its cancel query (made by the program
// before the scan, with no handler to answer); either way the scan ends
// canceled, its result arrives once, and the scanner goes on over a new
// connection without the cancel.
TEST_F(AttachedEndToEnd, ACanceledScanEndsOnceAndTheScannerGoesOn) {
  std::string const path = Script("slow.txt",
                                  "status OK entry=a level=1\n"
                                  "status OK entry=b level=1\n" +
                                      kEndless);
  std::string const clean = Path("clean.txt");
  struct Case {
    char const* name;
    bool fromHandler;
    uint64_t handlers;
    std::vector<std::string> events;  // of the canceled scan
  };
  std::vector<Case> const cases = {
      {"from a handler", true, AvEngine::Events::Flags::ObjectProcessed, {"4 " + path + "/a"}},
      {"by the program", false, 0, {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto scanner = NewScanner();
    auto log = std::make_shared<EventLog>();
    Register(*scanner, log, c.handlers);
    EXPECT_EQ(ScanOnce(*scanner, "clean.txt"), "processed " + clean + " 3");
    log->lines.clear();
    if (c.fromHandler) {
      log->during = [&] { scanner->CancelScan(); };
    } else {
      scanner->CancelScan();
    }
    EXPECT_EQ(ScanOnce(*scanner, "slow.txt"), "notprocessed " + path + " 3");
    EXPECT_EQ(log->lines, c.events);
    log->during = nullptr;
    log->lines.clear();
    // The next scans run to their end: the cancel went with the old session.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(ScanOnce(*scanner, "clean.txt"), "processed " + clean + " 3");
      EXPECT_EQ(ScanOnce(*scanner, "eicar.com"), "infected " + Path("eicar.com") + " 1 1 1 01");
    }
    if (c.handlers) {
      EXPECT_EQ(log->lines, std::vector<std::string>({"4 " + clean, "4 " + clean}));
    }
  }
}

// A scan that outlasts its time-out is canceled by the scanner process and
// reported so; the scanner then serves the next scans on a new process.  The
// time-out is one tick, which may fall at once: the clean file after them,
// whose scan on a busy machine may outlast that, has the default time-out.
TEST_F(AttachedEndToEnd, AScanPastItsTimeOutEndsCanceledByTheTimeOut) {
  std::string const path = Script("endless.txt", kEndless);
  Script("infected-then-endless.txt", "status INFECTED detect=V type=1 danger=1\n" + kEndless);
  auto scanner = NewScanner();
  EXPECT_EQ(ScanOnce(*scanner, "clean.txt"), "processed " + Path("clean.txt") + " 3");
  std::set<pid_t> const before = Scanners();
  EXPECT_EQ(ScanOnce(*scanner, "endless.txt", 1), "notprocessed " + path + " 4");
  EXPECT_EQ(ScanOnce(*scanner, "infected-then-endless.txt", 1),
            "infected " + Path("infected-then-endless.txt") + " 1 1 1 11");
  EXPECT_EQ(ScanOnce(*scanner, "clean.txt"), "processed " + Path("clean.txt") + " 3");
  std::set<pid_t> after = Scanners();
  for (pid_t p : before) after.erase(p);
  EXPECT_FALSE(after.empty()) << "a new scanner process serves the scans after a time-out";
}

// Bases reloaded through the scan manager while a scanner process is live:
// that process refuses its next request as outdated and ends, and the client
// scans the same object once more over a new scanner process.  The program
// sees one result and the events of one scan.
TEST_F(AttachedEndToEnd, AfterAReloadALiveScannerHasTheObjectScannedAgainOnce) {
  auto scanner = NewScanner();
  auto log = std::make_shared<EventLog>();
  log->threatActions = AvEngine::ScanActionSkip;
  Register(*scanner, log, AvEngine::Events::Flags::ObjectProcessBegin | AvEngine::Events::Flags::ThreatDetected);
  EXPECT_EQ(ScanOnce(*scanner, "eicar.com"), "infected " + Path("eicar.com") + " 1 1 1 01");
  std::set<pid_t> const before = Scanners();
  ASSERT_EQ(before.size(), 1u) << Dump(Descendants());
  manager_->ReloadBases(VX_TEST_SAMPLE_BASES);
  // The scanner process learns of the reload on its own channel: a request
  // that gets there first is still served by it, so the renewal is looked
  // for over two scans.  There is exactly one.
  std::set<pid_t> fresh;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    log->lines.clear();
    EXPECT_EQ(ScanOnce(*scanner, "eicar.com"), "infected " + Path("eicar.com") + " 1 1 1 01");
    EXPECT_EQ(log->lines, std::vector<std::string>({"3 " + Path("eicar.com"), "1 " + Path("eicar.com")}))
        << "the object is scanned once";
    for (pid_t p : Scanners())
      if (!before.count(p)) fresh.insert(p);
  }
  EXPECT_EQ(fresh.size(), 1u) << "one new scanner process after the reload: " << Dump(Descendants());
  EXPECT_TRUE(Eventually([&] { return Scanners() == fresh; }))
      << "the outdated scanner process ends: " << Dump(Descendants());
}

// A test shortens the stop bound through the library, within the default
// bound; anything else keeps the default.  The environment changes nothing,
// also the variable through which tests once shortened it.
TEST(AttachedStopWait, ATestShortensTheBoundButNeverLengthensItAndTheEnvironmentCannot) {
  using AvEngine::Server::AttachedScanManagerImpl;
  int const bound = AttachedScanManagerImpl::kStopWaitSeconds;
  ASSERT_EQ(::setenv("VX_STOP_WAIT_SECONDS", "5", 1), 0);
  EXPECT_EQ(AttachedScanManagerImpl::StopWaitSeconds(), bound) << "read from the environment";
  struct Case {
    int asked;
    int seconds;
  } const cases[] = {{5, 5}, {1, 1}, {30, bound}, {0, bound}, {-3, bound}, {31, bound}, {INT_MAX, bound}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.asked);
    AttachedScanManagerImpl::ShortenStopWait(2);
    AttachedScanManagerImpl::ShortenStopWait(c.asked);
    EXPECT_EQ(AttachedScanManagerImpl::StopWaitSeconds(), c.seconds);
  }
  AttachedScanManagerImpl::ShortenStopWait(bound);
  ::unsetenv("VX_STOP_WAIT_SECONDS");
}

// The release of a scan manager whose server a case stops, in a child that
// the alarm ends 14 s past twice the limit after the server has started, for
// a limit of 3 or 5 s before the server's own bound (30 s): the scan manager
// of a server forked with the factory's stop wait limit `limit` is handed to
// `stop` with the server's pid, then released, and the child ends with
// status 0 when `stop` said true and no child of it is left.  The server's
// start is not the wait under test: it has the server's own bound, which a
// loaded machine under the sanitizers does not reach.  The test, the
// subreaper of what is left below the child, then finds no process.
void ExpectStoppedInChild(int limit,
                          std::function<bool(AvEngine::Client::ISyncAttachedScanManager&, pid_t)> const& stop) {
  ASSERT_TRUE(vxtest::BecomeSubreaper());
  char tmpl[] = "/tmp/vx-stopXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string const dir = tmpl;
  ::setenv("QX_PLUGINS_PATH", VX_TEST_PLUGIN_DIR, 1);
  int const status = vxtest::InChild([&] {
    AvEngine::Client::SyncScanManagerFactory factory;
    factory.SetWaitLimit(AvEngine::Server::AttachedScanManagerImpl::kStopWaitSeconds);
    factory.SetStopWaitLimit(limit);
    auto manager = factory.CreateAttachedScanManager((dir + "/sm.sock").c_str(), dir.c_str());
    ::alarm(static_cast<unsigned>(2 * limit + 14));
    pid_t server = -1;
    for (auto const& [pid, parent] : vxtest::Descendants())
      if (parent == ::getpid()) server = pid;
    if (!manager || server <= 0 || !stop(*manager, server)) return false;
    manager.reset();
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << vxtest::DescribeStatus(status);
  std::map<pid_t, pid_t> const left = vxtest::LeftAfterReaping(100);
  EXPECT_TRUE(left.empty()) << vxtest::Describe(left);
  if (!left.empty()) vxtest::KillAndReapDescendants();
  std::filesystem::remove_all(dir);
}

// A server stopped (SIGSTOP) when its scan manager is released: the stop
// command gets no answer within the factory's wait limit, and the server is
// killed and reaped at once, without a second wait for its end, within the
// child's alarm (the stop waited the server's own bound before).
TEST(AttachedStopWait, AServerThatDoesNotAnswerItsStopWithinTheLimitIsKilledAtOnce) {
  ExpectStoppedInChild(
      5, [](AvEngine::Client::ISyncAttachedScanManager&, pid_t server) { return ::kill(server, SIGSTOP) == 0; });
}

// In the server: at the step of its stop that a test names, it stops itself
// (SIGSTOP), and stays so until it is killed.
AvEngine::Server::StartStep g_stopAt = AvEngine::Server::StartStep::kStopAsked;
void StopTheServerAt(AvEngine::Server::StartStep step) {
  if (step == g_stopAt) ::raise(SIGSTOP);
}

// The stop of a server that stops itself (SIGSTOP) just before it answers
// the stop command, or once it has answered and stopped, just before it
// ends, with the factory's wait limit of 3 s: the wait for the answer, and
// for the end of a server that answered, are each bounded by the limit (the
// latter waited the server's own 30 s before, past the child's alarm), and
// StopServer says after how many seconds it killed the server; a server
// that ends says 0, and the release does not stop it again.  The server
// that ends is not under test: its limit is the server's own bound, which a
// busy machine does not reach.
TEST(AttachedStopWait, AServerThatDoesNotEndWithinTheLimitOfItsStopIsKilledAndSaidSo) {
  using AvEngine::Server::StartStep;
  AvEngine::Server::SetStartStepHook(&StopTheServerAt);
  struct Unhook {
    ~Unhook() { AvEngine::Server::SetStartStepHook(nullptr); }
  } unhook;
  struct Case {
    char const* name;
    bool stopped;  // the server stops itself at `at`
    StartStep at;
    int limit;
    int killedAfter;
  } const cases[] = {
      {"ends", false, StartStep::kStopAsked, AvEngine::Server::AttachedScanManagerImpl::kStopWaitSeconds, 0},
      {"stopped before its answer", true, StartStep::kStopAsked, 3, 3},
      {"stopped after its answer", true, StartStep::kStopped, 3, 3},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the fork: the forked server has it too.
    g_stopAt = c.stopped ? c.at : StartStep::kPathReserved;
    ExpectStoppedInChild(c.limit, [&c](AvEngine::Client::ISyncAttachedScanManager& manager, pid_t) {
      auto* const sync = dynamic_cast<AvEngine::Client::SyncScanManager*>(&manager);
      return sync && sync->StopServer() == c.killedAfter;
    });
  }
}

// A watch on a blocking scan is asked about once a second while the scan
// waits: one that answers false ends the wait (AvEngine::Error 6, as a wait
// past its limit does) without a result; one that answers true leaves a
// scan of two seconds its verdict.  Counted in questions, not timed.
TEST_F(AttachedEndToEnd, AWatchOnAScanGivesUpOnItWhenItAnswersFalse) {
  Script("endless.txt", kEndless);
  Script("two-seconds.txt", "tick 20 sleep=100\n");
  auto watched = [this](std::function<bool()> watch) {
    auto scanner = NewScanner();
    auto sync = std::dynamic_pointer_cast<AvEngine::Client::SyncScanner>(scanner);
    EXPECT_TRUE(sync);
    if (sync) sync->SetWatch(std::move(watch));
    return scanner;
  };
  int asked = 0;
  auto stopping = watched([&] { return ++asked < 3; });
  ResultLog result;
  try {
    stopping->ScanObject(File("endless.txt"), result);
    ADD_FAILURE() << "the scan went on";
  } catch (AvEngine::Error const& e) {
    EXPECT_EQ(e.Reason(), AvEngine::Error::Reason::NetworkError);
  }
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(result.lines.empty());
  asked = 0;
  auto patient = watched([&] { return ++asked > 0; });
  EXPECT_EQ(ScanOnce(*patient, "two-seconds.txt"), "processed " + Path("two-seconds.txt") + " 3");
  EXPECT_GE(asked, 1);
}

// In the server: its bases load never begins, whatever signal comes, short
// of one that kills.
void HangTheLoad(AvEngine::Server::StartStep step) {
  if (step != AvEngine::Server::StartStep::kLoadingBases) return;
  for (;;) ::pause();
}

// A server that hangs in the bases load: the bounded wait gives up, and the
// release of the scan manager still returns; the server that never answers
// the stop command is killed and reaped.  The server's hook at the start of
// the load waits for good.
TEST(AttachedHungServer, ReleaseReturnsAndLeavesNoProcess) {
  char tmpl[] = "/tmp/vx-hungXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string const dir = tmpl;
  ::setenv("QX_PLUGINS_PATH", VX_TEST_PLUGIN_DIR, 1);
  // Set here, before the fork: the forked server has it too.  Taken away
  // again on every way out of the test.
  AvEngine::Server::SetStartStepHook(&HangTheLoad);
  struct Unhook {
    ~Unhook() { AvEngine::Server::SetStartStepHook(nullptr); }
  } unhook;
  // The load is given up after 5 s, and the stop waits 5 s for the reply
  // and then kills the server, instead of 30.  The server's start, which is
  // not under test, has the server's own bound, which a loaded machine under
  // the sanitizers does not reach.
  {
    AvEngine::Client::SyncScanManagerFactory factory;
    factory.SetWaitLimit(AvEngine::Server::AttachedScanManagerImpl::kStopWaitSeconds);
    factory.SetStopWaitLimit(5);
    auto manager = factory.CreateAttachedScanManager((dir + "/sm.sock").c_str(), dir.c_str());
    ASSERT_TRUE(manager);
    auto const sync = std::dynamic_pointer_cast<AvEngine::Client::SyncScanManager>(manager);
    ASSERT_TRUE(sync);
    sync->SetWaitLimit(5);
    EXPECT_THROW(manager->ReloadBases(VX_TEST_SAMPLE_BASES), AvEngine::Error);
    manager.reset();  // before the fix: waits for a stop reply for good
  }
  int status = 0;
  errno = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a server process is left";
  EXPECT_EQ(errno, ECHILD);
  std::filesystem::remove_all(dir);
}

}  // namespace
