// The client library against a forked scan-manager server and the engine
// stand-in: verdicts through real sockets, every event kind of the engine at
// the program's handlers, cancels, time-outs, bases reloaded under a live
// scanner, the scanner process's request limit, and scanners made, canceled
// and dropped many times without leaving descriptors or processes behind.
//
// The engine stand-in's object scripts are the fixtures: a scanned file that
// starts with the script line makes the engine report what its directives say.
// Nothing here is timed; every wait is bounded and fails with what it saw.
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "avengine/client/scan_manager_factory.h"
#include "avengine/client/sync.h"
#include "recorders.h"

namespace {

using clienttest::EventLog;
using clienttest::ResultLog;

std::string const kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
std::string const kScriptLine = "#!vxengine-script\n";
// Progress that would take far longer than any wait of these tests: a scan
// of it ends only through a cancel or a time-out.
std::string const kEndless = "tick 100000 sleep=10\n";

struct NormalPriority : AvEngine::IPriorityCallback {
  AvEngine::ScanPriority::Type GetPriority() override { return AvEngine::ScanPriority::Type(0); }
};

struct Verdicts : AvEngine::IScanCallback, AvEngine::Events::IThreatDetected {
  std::atomic<int> processed{0}, notProcessed{0}, errors{0}, infected{0}, detections{0};
  std::string lastThreat;

  void ObjectProcessed(std::shared_ptr<AvEngine::IScanObject>, AvEngine::ObjectProcessedReason::Type) override {
    ++processed;
  }
  void ObjectNotProcessed(std::shared_ptr<AvEngine::IScanObject>, AvEngine::ObjectNotProcessedReason::Type) override {
    ++notProcessed;
  }
  void ObjectError(std::shared_ptr<AvEngine::IScanObject>, AvEngine::ObjectProcessingErrorReason::Type) override {
    ++errors;
  }
  void ObjectInfected(std::shared_ptr<AvEngine::IScanObject>, AvEngine::ThreatType::Type, AvEngine::DangerLevel::Type,
                      AvEngine::DetectCertainty::Type, AvEngine::ActionsSummary) override {
    ++infected;
  }
  void ObjectDisinfected(std::shared_ptr<AvEngine::IScanObject>) override {}
  void ObjectDeleted(std::shared_ptr<AvEngine::IScanObject>) override {}
  uint64_t Handle(const char*, const char* threat, AvEngine::ThreatType::Type, AvEngine::DangerLevel::Type,
                  AvEngine::DetectCertainty::Type) override {
    ++detections;
    lastThreat = threat ? threat : "";
    return AvEngine::ScanActionSkip;
  }
  int Total() const { return processed + notProcessed + errors + infected; }
};

std::size_t Entries(char const* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Every process below this one, with its parent: the scan-manager server and
// the scanner processes that it forks.  Zombies count: a child that nobody
// reaps is a leak too.
std::map<pid_t, pid_t> Descendants() {
  std::map<pid_t, pid_t> parentOf;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long const pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
      std::string stat;
      std::getline(in, stat);
      // "pid (comm) state ppid ...": the name may hold blanks and brackets.
      std::size_t const close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      char state = 0;
      long ppid = 0;
      if (rest >> state >> ppid) parentOf[static_cast<pid_t>(pid)] = static_cast<pid_t>(ppid);
    }
    ::closedir(d);
  }
  std::map<pid_t, pid_t> out;
  std::set<pid_t> frontier{::getpid()};
  while (!frontier.empty()) {
    std::set<pid_t> next;
    for (auto const& [pid, ppid] : parentOf) {
      if (frontier.count(ppid) && !out.count(pid)) {
        out[pid] = ppid;
        next.insert(pid);
      }
    }
    frontier = std::move(next);
  }
  return out;
}

// The scanner processes: the descendants that the server forked.
std::set<pid_t> Scanners() {
  std::set<pid_t> out;
  for (auto const& [pid, ppid] : Descendants())
    if (ppid != ::getpid()) out.insert(pid);
  return out;
}

std::string Dump(std::map<pid_t, pid_t> const& tree) {
  std::string out;
  for (auto const& [pid, ppid] : tree) out += std::to_string(pid) + "<-" + std::to_string(ppid) + " ";
  return out;
}
std::string Dump(std::set<pid_t> const& pids) {
  std::string out;
  for (pid_t p : pids) out += std::to_string(p) + " ";
  return out;
}

// Polls `holds` every 20 ms for at most a minute.  Processes end and are
// reaped by their parents on their own time; this waits for that and nothing
// else, and says false when it never happened.
bool Eventually(std::function<bool()> const& holds) {
  for (int i = 0; i < 3000; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return holds();
}

class AttachedEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vx-e2eXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Write("eicar.com", kEicar);
    Write("clean.txt", "nothing to see here\n");
    ::setenv("QX_PLUGINS_PATH", VX_TEST_PLUGIN_DIR, 1);
    ::unsetenv("VX_ARCHIVE_PASSWORDS");
    // Every blocking call gives up, with an exception, after two minutes: a
    // fault makes a test fail instead of hanging it.
    factory_.SetWaitLimit(120);
    manager_ = factory_.CreateAttachedScanManager((dir_ + "/sm.sock").c_str(), dir_.c_str());
    ASSERT_TRUE(manager_);
    manager_->ReloadBases(VX_TEST_SAMPLE_BASES);
  }
  void TearDown() override {
    manager_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string Write(std::string const& name, std::string const& content) {
    std::string const path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string Script(std::string const& name, std::string const& directives) {
    return Write(name, kScriptLine + directives);
  }
  std::string Path(std::string const& name) const { return dir_ + "/" + name; }

  std::shared_ptr<AvEngine::IScanObject> File(std::string const& name, int timeout = 60) {
    return std::make_shared<AvEngine::FileScanObject>(Path(name).c_str(), 0, timeout,
                                                      AvEngine::HeuristicLevel::Recommended, 8);
  }

  std::shared_ptr<AvEngine::Client::ISyncScanner> NewScanner() {
    auto scanner = manager_->CreateScanner(std::make_shared<NormalPriority>());
    EXPECT_TRUE(scanner);
    return scanner;
  }

  // Registers `log` for the event kinds of `mask`.
  static void Register(AvEngine::Client::ISyncScanner& scanner, std::shared_ptr<EventLog> const& log, uint64_t mask) {
    using namespace AvEngine::Events;
    if (mask & Flags::ThreatDetected) scanner.Register(std::static_pointer_cast<IThreatDetected>(log));
    if (mask & Flags::PackedDetected) scanner.Register(std::static_pointer_cast<IPackedDetected>(log));
    if (mask & Flags::ObjectProcessBegin) scanner.Register(std::static_pointer_cast<IObjectProcessBegin>(log));
    if (mask & Flags::ObjectProcessed) scanner.Register(std::static_pointer_cast<IObjectProcessed>(log));
    if (mask & Flags::ObjectNotProcessed) scanner.Register(std::static_pointer_cast<IObjectNotProcessed>(log));
    if (mask & Flags::ObjectProcessingError) scanner.Register(std::static_pointer_cast<IObjectProcessingError>(log));
    if (mask & Flags::ObjectDisinfected) scanner.Register(std::static_pointer_cast<IObjectDisinfected>(log));
    if (mask & Flags::ObjectDeleted) scanner.Register(std::static_pointer_cast<IObjectDeleted>(log));
  }

  // Scans `name` and returns the one result line.
  std::string ScanOnce(AvEngine::Client::ISyncScanner& scanner, std::string const& name, int timeout = 60) {
    ResultLog result;
    scanner.ScanObject(File(name, timeout), result);
    EXPECT_EQ(result.lines.size(), 1u) << name;
    return result.lines.empty() ? std::string("(none)") : result.lines.front();
  }

  std::string dir_;
  AvEngine::Client::SyncScanManagerFactory factory_;
  std::shared_ptr<AvEngine::Client::ISyncAttachedScanManager> manager_;
};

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
  std::string const path = Script("all.txt",
                                  "status PACKED detect=UPX\n"
                                  "begin entry=inner level=1\n"
                                  "status OK entry=inner level=1\n"
                                  "status ENCRYPTED entry=locked level=1\n"
                                  "status CORRUPTED entry=broken level=1\n"
                                  "status CURED entry=cured level=1 detect=Cured.Test type=1 danger=1\n"
                                  "status DELETED entry=gone level=1\n"
                                  "status INFECTED entry=bad level=1 detect=Trojan.Test type=1 danger=1\n");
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
// reported so; the scanner then serves the next scans on a new process.
TEST_F(AttachedEndToEnd, AScanPastItsTimeOutEndsCanceledByTheTimeOut) {
  std::string const path = Script("endless.txt", kEndless);
  Script("infected-then-endless.txt", "status INFECTED detect=V type=1 danger=1\n" + kEndless);
  auto scanner = NewScanner();
  EXPECT_EQ(ScanOnce(*scanner, "clean.txt"), "processed " + Path("clean.txt") + " 3");
  std::set<pid_t> const before = Scanners();
  EXPECT_EQ(ScanOnce(*scanner, "endless.txt", 1), "notprocessed " + path + " 4");
  EXPECT_EQ(ScanOnce(*scanner, "infected-then-endless.txt", 1),
            "infected " + Path("infected-then-endless.txt") + " 1 1 1 11");
  EXPECT_EQ(ScanOnce(*scanner, "clean.txt", 1), "processed " + Path("clean.txt") + " 3");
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

// A scanner process serves a fixed number of file requests; the request after
// the last is refused as outdated and the client goes on over a new process,
// so a program sees every scan end once, however many it makes.
TEST_F(AttachedEndToEnd, ScansBeyondTheScannersRequestLimitAllReachTheProgram) {
  int const kLimit = 10000;  // file requests a scanner process serves
  int const kScans = kLimit + 50;
  auto scanner = NewScanner();
  auto v = std::make_shared<Verdicts>();
  scanner->ScanObject(File("clean.txt"), *v);
  std::set<pid_t> const first = Scanners();
  ASSERT_EQ(first.size(), 1u) << Dump(Descendants());
  for (int i = 1; i < kLimit; ++i) scanner->ScanObject(File("clean.txt"), *v);
  EXPECT_EQ(v->processed.load(), kLimit);
  EXPECT_EQ(Scanners(), first) << "the limit is not reached before " << kLimit << " requests";
  for (int i = kLimit; i < kScans; ++i) scanner->ScanObject(File("clean.txt"), *v);
  EXPECT_EQ(v->processed.load(), kScans) << "every scan has its one result";
  EXPECT_EQ(v->Total(), kScans);
  std::set<pid_t> fresh;
  EXPECT_TRUE(Eventually([&] {
    fresh = Scanners();
    return fresh.size() == 1 && !first.count(*fresh.begin());
  })) << "one scanner process, a new one: "
      << Dump(Descendants()) << "(first " << Dump(first) << ")";
  // The renewed scanner still finds what it should.
  EXPECT_EQ(ScanOnce(*scanner, "eicar.com"), "infected " + Path("eicar.com") + " 1 1 1 01");
}

TEST_F(AttachedEndToEnd, ScannersMadeAndDroppedLeaveDescriptorsAndProcessesFlat) {
  auto cycle = [&] {
    auto scanner = manager_->CreateScanner(std::make_shared<NormalPriority>());
    auto v = std::make_shared<Verdicts>();
    scanner->Register(std::static_pointer_cast<AvEngine::Events::IThreatDetected>(v));
    scanner->ScanObject(File("eicar.com"), *v);
    EXPECT_EQ(v->infected.load(), 1);
  };
  for (int i = 0; i < 5; ++i) cycle();  // let the pools settle
  std::size_t const fds = Entries("/proc/self/fd");
  std::size_t const tasks = Entries("/proc/self/task");
  for (int i = 0; i < 200; ++i) cycle();
  EXPECT_LE(Entries("/proc/self/fd"), fds + 2) << "descriptors grow with scanners made and dropped";
  EXPECT_LE(Entries("/proc/self/task"), tasks + 2) << "threads grow with scanners made and dropped";
  // Every dropped scanner's process ends and is reaped: the server alone stays.
  EXPECT_TRUE(Eventually([] { return Descendants().size() == 1; })) << Dump(Descendants());
}

// Canceled scans retire their scanner process each time; two hundred of them
// leave the client's descriptors and threads and the processes below it as
// they were.
TEST_F(AttachedEndToEnd, TwoHundredCanceledScansLeaveDescriptorsAndProcessesFlat) {
  Script("cancel.txt", "status OK entry=a level=1\n" + kEndless);
  auto scanner = NewScanner();
  auto log = std::make_shared<EventLog>();
  Register(*scanner, log, AvEngine::Events::Flags::ObjectProcessed);
  int canceled = 0;
  auto cycle = [&](int i) {
    // Odd cycles cancel from the handler, even ones before the scan.
    log->during = (i % 2) ? std::function<void()>([&] { scanner->CancelScan(); }) : nullptr;
    if (i % 2 == 0) scanner->CancelScan();
    ResultLog result;
    scanner->ScanObject(File("cancel.txt"), result);
    if (result.lines == std::vector<std::string>{"notprocessed " + Path("cancel.txt") + " 3"}) ++canceled;
  };
  for (int i = 0; i < 4; ++i) cycle(i);
  // The server and at most the scanner process of the current connection.
  auto flat = [] { return Descendants().size() <= 2; };
  ASSERT_TRUE(Eventually(flat)) << Dump(Descendants());
  std::size_t const fds = Entries("/proc/self/fd");
  std::size_t const tasks = Entries("/proc/self/task");
  for (int i = 0; i < 200; ++i) cycle(i);
  EXPECT_EQ(canceled, 204);
  EXPECT_LE(Entries("/proc/self/fd"), fds + 2) << "descriptors grow with canceled scans";
  EXPECT_LE(Entries("/proc/self/task"), tasks + 2) << "threads grow with canceled scans";
  EXPECT_TRUE(Eventually(flat)) << "processes grow with canceled scans: " << Dump(Descendants());
  log->during = nullptr;
  EXPECT_EQ(ScanOnce(*scanner, "clean.txt"), "processed " + Path("clean.txt") + " 3");
}

}  // namespace
