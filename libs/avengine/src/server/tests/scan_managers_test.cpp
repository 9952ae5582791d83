// The scan managers end to end: the test process is the tool; its attached
// scan manager forks the scan-manager server, which listens in a private
// directory and forks real scanner processes over the engine stand-in.  The
// test drives both channels of every client and scanner itself
// (scan_manager_harness.h) and watches the processes through /proc, the
// directory and a trace file that every process appends to.
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "avengine/errors.h"
#include "avengine/network/double_acceptor.h"
#include "avengine/server/attached_scan_manager.h"
#include "avengine/server/detached_scan_manager.h"
#include "avengine/server/detached_scanner_impl.h"
#include "avengine/server/scan_manager.h"
#include "avs_qxava/avs_bases_manager.h"
#include "scan_manager_harness.h"
#include "libnet/transport.h"
#include "test_support.h"
#include "vxtest/processes.h"
#include "vxtest/proc_status.h"

namespace {

using namespace AvEngine;
using namespace AvEngine::Server;
using namespace smtest;

// The bound of a wait for what follows at once (a scanner reaped, a line
// traced, a socket gone), as long as the harness's for a peer's answer.
constexpr double kSoon = kPrompt;

// The scanners of a server forked while it lives tick every 0.1 s, and so
// ping every 0.2 s.
struct ShortTick {
  ShortTick() { DetachedScannerImpl::ShortenTick(100); }
  ~ShortTick() { DetachedScannerImpl::ShortenTick(DetachedScannerImpl::kTickMilliseconds); }
};

// Times for a server whose scanners are told to stop and answer: as long as
// the server waits in all at its stop between one answer and the next, so
// that a scanner that a busy machine lets answer late is still waited for
// and not killed before it reads its stop event.
SupervisionTimes PatientStop() {
  SupervisionTimes times{1, 180};
  times.flushSeconds = times.flushLimitSeconds;
  return times;
}

// The test string of the sample bases, assembled so this file carries no
// complete copy of it.
std::string TestString() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

const char* kDetect =
    "detect EICAR-Test-File 58354f2150254041505b345c505a58353428505e2937434329377d2445494341522d5354414e444152442d41"
    "4e544956495255532d544553542d46494c452124482b482a\n";

// ---- engine stand-in with one more failure ------------------------------------------
// The real factory; its bases manager raises an exception for a bases
// directory whose name ends in "/explode", as an engine may, the factory
// itself can be made to fail (a server that cannot start), and the bases
// manager can keep a file of its own open, as an engine may.
class ExplodingBasesManager : public IBasesManager {
 public:
  explicit ExplodingBasesManager(std::shared_ptr<IBasesManager> inner) : inner(std::move(inner)) {}
  ~ExplodingBasesManager() override {
    if (held >= 0) ::close(held);
  }
  void LoadBases(const char* path, IReloadBasesCallback& callback) override {
    std::string p = path ? path : "";
    if (p.size() >= 8 && p.compare(p.size() - 8, 8, "/explode") == 0) throw std::runtime_error("engine exploded");
    inner->LoadBases(path, callback);
  }
  BasesInfo GetBasesInfo() override { return inner->GetBasesInfo(); }
  std::shared_ptr<IBasesManager> inner;
  int held = -1;  // a file that this engine keeps open
};

class TestFactory : public IScannerFactory {
 public:
  TestFactory(const std::string& tmp, bool failBasesManager = false, std::string heldFile = "")
      : inner_(std::make_shared<AVSScannerFactory>(tmp.c_str())), fail_(failBasesManager), held_(std::move(heldFile)) {}
  std::shared_ptr<IScanner> CreateScanner(std::shared_ptr<IBasesManager> bm) override {
    auto e = std::dynamic_pointer_cast<ExplodingBasesManager>(bm);
    return inner_->CreateScanner(e ? e->inner : bm);
  }
  std::shared_ptr<IBasesManager> CreateBasesManager() override {
    if (fail_) throw std::runtime_error("no engine");
    auto manager = std::make_shared<ExplodingBasesManager>(inner_->CreateBasesManager());
    if (!held_.empty()) manager->held = ::open(held_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    return manager;
  }

 private:
  std::shared_ptr<AVSScannerFactory> inner_;
  bool fail_;
  std::string held_;
};

// Runs `body` in a forked child and returns its exit status (-1 when it did
// not end normally or overstayed `seconds`).
int RunInChild(const std::function<int()>& body, double seconds = 60) {
  std::fflush(nullptr);
  pid_t c = ::fork();
  if (c == 0) {
    int rc = 100;
    try {
      rc = body();
    } catch (...) {
      rc = 101;
    }
    std::fflush(nullptr);
    ::_exit(rc);
  }
  int status = 0;
  bool ended = WaitFor([&] { return ::waitpid(c, &status, WNOHANG) == c; }, seconds);
  if (!ended) {
    ::kill(c, SIGKILL);
    ::waitpid(c, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Infected(int result) { return result == kResultInfected || result == kResultNotProcessedInfected; }

class ScanManagersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vx_sm_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    ::setenv("QX_PLUGINS_PATH", VX_TEST_PLUGIN_DIR, 1);
    tracePath_ = dir_ + "/trace.log";
    cctrace::TraceManager::GetInstance().Init(std::make_shared<FileConfigurator>(tracePath_));
    cctrace::TraceManager::m_isEnabled = true;

    basesA_ = MakeBases("basesA", std::string("base daily.avc\ndate 2026-12-10 06:30:00\nrecords 1200\n") + kDetect +
                                      "base main.avc\ndate 2026-11-02 12:00:00\nrecords 13\n");
    basesB_ = MakeBases("basesB", std::string("base daily.avc\ndate 2026-12-12 06:30:00\nrecords 700\n") + kDetect);
    badBases_ = MakeBases("badBases", std::string("base daily.avc\ndate 2026-12-13 06:30:00\nrecords 9\n") + kDetect);
    WriteFile(badBases_ + "/engine.script",
              "#!vxengine-script\nfail SetSettings 0x80000040\nfail CreateSession 0x80000040\n"
              "fail Update 0x80000040\n");
    eicar_ = dir_ + "/eicar.com";
    WriteFile(eicar_, TestString());
    clean_ = dir_ + "/clean.txt";
    WriteFile(clean_, "nothing to see here\n");
    socket_ = dir_ + "/sm.sock";
  }

  void TearDown() override {
    manager_.reset();
    cctrace::TraceManager::m_isEnabled = false;
    cctrace::TraceManager::GetInstance().Init(nullptr);
    if (!dir_.empty() && !std::getenv("VX_SM_KEEP")) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  std::string MakeBases(const std::string& name, const std::string& description) {
    std::string desc = dir_ + "/" + name + ".txt";
    WriteFile(desc, description);
    std::string out = dir_ + "/" + name;
    std::string cmd = std::string("'") + VX_TEST_MKBASES + "' '" + desc + "' '" + out + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }

  void StartServer(SupervisionTimes times = SupervisionTimes{1, 180}, std::shared_ptr<TestFactory> factory = nullptr) {
    factory_ = factory ? std::move(factory) : std::make_shared<TestFactory>(dir_);
    manager_ = std::make_shared<AttachedScanManager>(factory_, socket_.c_str(), dir_.c_str(), "da0", times);
    manager_->Start();
    ASSERT_TRUE(manager_->Started());
    server_ = manager_->Pid();
    ASSERT_GT(server_, 0);
  }

  // A new client is served in full: it connects, loads bases, and a scanner
  // of its detects the test file.
  void ExpectServed() {
    Client a;
    ASSERT_NO_FATAL_FAILURE(Connect(a));
    auto reloaded = a.Reload(basesA_);
    ASSERT_TRUE(reloaded.has_value());
    ASSERT_EQ(reloaded->loaded, 1);
    ScannerClient s;
    ASSERT_TRUE(s.Connect(a.ScannerAddress()));
    EXPECT_TRUE(Infected(s.ScanFile(eicar_)));
  }

  // Starts a server on socket_ that must fail to start; `whileHeld` runs
  // while its attached scan manager still exists.  Returns the server's pid.
  pid_t StartRefused(std::shared_ptr<IScannerFactory> factory, const std::function<void(pid_t)>& whileHeld = {}) {
    AttachedScanManager m(std::move(factory), socket_.c_str(), dir_.c_str(), "da0");
    try {
      m.Start();
    } catch (...) {
    }
    EXPECT_FALSE(m.Started());
    if (whileHeld) whileHeld(m.Pid());
    return m.Pid();
  }

  void Connect(Client& c) {
    ASSERT_TRUE(c.Connect(socket_));
    ASSERT_TRUE(c.WaitInit());
  }

  std::string Trace() { return ReadFile(tracePath_); }
  // The server traces a client's id after it has sent the client InitManager:
  // the trace may come a moment after the client has its answer.
  int WaitTraceCount(const std::string& text, int count) {
    WaitFor([&] { return CountOf(Trace(), text) >= count; }, kSoon);
    return CountOf(Trace(), text);
  }
  // Lines of `pid` that contain `text`.
  int TraceCount(pid_t pid, const std::string& text) {
    std::istringstream in(Trace());
    std::string line;
    int n = 0;
    const std::string head = std::to_string(pid) + " ";
    while (std::getline(in, line)) {
      if (line.compare(0, head.size(), head) == 0 && line.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  // The scanner processes of the server that are not in `known`.
  std::vector<pid_t> NewScanners(const std::set<pid_t>& known) {
    std::vector<pid_t> out;
    for (pid_t p : ChildrenOf(server_)) {
      if (!known.count(p) && ProcState(p) != 'Z') out.push_back(p);
    }
    return out;
  }
  pid_t ScannerOf(ScannerClient& s, const std::set<pid_t>& known) {
    // The fork is done when the connection's first request can be served:
    // one scan makes sure of it.
    EXPECT_NE(s.ScanFile(clean_), 0);
    auto fresh = NewScanners(known);
    return fresh.size() == 1 ? fresh[0] : -1;
  }
  // Connects `a` to the server and `s` to a's scanner address; the process
  // id of s's scanner, -1 when a step failed.
  pid_t ConnectWithScanner(Client& a, ScannerClient& s) {
    if (!a.Connect(socket_) || !a.WaitInit() || !s.Connect(a.ScannerAddress())) return -1;
    return ScannerOf(s, {});
  }

  std::string dir_, tracePath_, basesA_, basesB_, badBases_, eicar_, clean_, socket_;
  std::shared_ptr<TestFactory> factory_;
  std::shared_ptr<AttachedScanManager> manager_;
  pid_t server_ = -1;
};

// ---- clients, ids, scanner sockets ----------------------------------------------------------

TEST_F(ScanManagersTest, TwoClientsGetDistinctScannerSocketsInTheDirectory) {
  StartServer();
  mode_t mode = 0;
  ASSERT_TRUE(IsSocket(socket_, &mode));
  EXPECT_EQ(mode, 0660u);
  Client a, b;
  Connect(a);
  Connect(b);
  ASSERT_EQ(a.events->inits.size(), 1u);
  ASSERT_EQ(b.events->inits.size(), 1u);
  const std::string sa = a.ScannerAddress(), sb = b.ScannerAddress();
  EXPECT_NE(sa, sb);
  for (const std::string& s : {sa, sb}) {
    EXPECT_EQ(s.compare(0, dir_.size() + 4, dir_ + "/da0"), 0) << s;
    ASSERT_TRUE(IsSocket(s, &mode)) << s;
    EXPECT_EQ(mode, 0660u) << s;
  }
  // Before any load the clients learn the empty bases information.
  EXPECT_EQ(a.events->inits[0].bases_info.record_count, -1);
  EXPECT_EQ(WaitTraceCount("Detached manager: new client connected, id=0", 1), 1);
  EXPECT_EQ(WaitTraceCount("Detached manager: new client connected, id=1", 1), 1);
}

TEST_F(ScanManagersTest, DisconnectFreesTheIdAndRemovesTheScannerSocket) {
  StartServer();
  Client a, b, c, d;
  Connect(a);
  Connect(b);
  const std::string sa = a.ScannerAddress();
  ASSERT_TRUE(IsSocket(sa));
  a.Disconnect();
  EXPECT_TRUE(WaitFor([&] { return !IsSocket(sa); }, kSoon)) << "the scanner socket of a gone client stays";
  Connect(c);
  Connect(d);
  EXPECT_EQ(WaitTraceCount("Detached manager: new client connected, id=0", 2), 2) << "id 0 is reused";
  EXPECT_EQ(WaitTraceCount("Detached manager: new client connected, id=2", 1), 1) << "then the registry grows";
  EXPECT_EQ(CountOf(Trace(), "Detached manager: new client connected, id=3"), 0);
  EXPECT_TRUE(IsSocket(b.ScannerAddress()));
  EXPECT_TRUE(c.GetInfo().has_value());
}

// ---- bases reloads ------------------------------------------------------------------------

TEST_F(ScanManagersTest, ReloadReachesEveryOtherClientOnce) {
  StartServer();
  Client a, b, c;
  Connect(a);
  Connect(b);
  Connect(c);
  auto r = a.Reload(basesA_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->loaded, 1);
  EXPECT_EQ(r->reason, 0);
  EXPECT_EQ(r->bases_info.record_count, 1213);
  EXPECT_EQ(r->bases_info.virus_count, 1);
  for (Client* other : {&b, &c}) {
    ASSERT_TRUE(other->loop.Pump([&] { return !other->events->updates.empty(); }, kSoon));
    EXPECT_EQ(other->events->updates[0].record_count, 1213);
    EXPECT_EQ(other->events->updates[0].name, r->bases_info.name);
    auto info = other->GetInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->record_count, 1213);
  }
  auto own = a.GetInfo();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->record_count, 1213);
  // A second reload, by c, of other bases: the server sends its updates
  // behind anything the first reload sent, on the same channels, so once
  // they are in, whatever the first reload sent is in too.
  auto second = c.Reload(basesB_);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->loaded, 1);
  auto counts = [](Client& k) {
    std::vector<int64_t> out;
    for (auto const& u : k.events->updates) out.push_back(u.record_count);
    return out;
  };
  auto hasSecond = [&](Client& k) {
    return k.loop.Pump([&] { return !k.events->updates.empty() && k.events->updates.back().record_count == 700; }, kSoon);
  };
  ASSERT_TRUE(hasSecond(a));
  ASSERT_TRUE(hasSecond(b));
  EXPECT_EQ(counts(b), (std::vector<int64_t>{1213, 700})) << "each reload reaches every other client once";
  EXPECT_EQ(counts(a), (std::vector<int64_t>{700})) << "the requester learns from its reply";
}

TEST_F(ScanManagersTest, ScannersOfEveryClientLearnOfAReloadTheRequestersToo) {
  StartServer();
  Client a, b;
  Connect(a);
  Connect(b);
  ScannerClient sa, sb;
  ASSERT_TRUE(sa.Connect(a.ScannerAddress()));
  ASSERT_TRUE(sb.Connect(b.ScannerAddress()));
  ASSERT_NE(sa.ScanFile(clean_), 0);
  ASSERT_NE(sb.ScanFile(clean_), 0);
  auto r = a.Reload(basesA_);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->loaded, 1);
  // Both scanners were forked with the bases of before: each answers its
  // next request as outdated, the requester's own scanner as well.
  EXPECT_EQ(sb.ScanFile(eicar_), kResultBasesOutdated);
  EXPECT_EQ(sa.ScanFile(eicar_), kResultBasesOutdated);
  // A scanner made after the reload scans with the new bases.
  ScannerClient fresh;
  ASSERT_TRUE(fresh.Connect(a.ScannerAddress()));
  EXPECT_TRUE(Infected(fresh.ScanFile(eicar_)));
  EXPECT_EQ(fresh.ScanFile(clean_), kResultProcessed);
}

TEST_F(ScanManagersTest, FailedReloadIsAnsweredFailedAndTheOldBasesServe) {
  StartServer();
  Client a, b;
  Connect(a);
  Connect(b);
  auto good = a.Reload(basesA_);
  ASSERT_TRUE(good.has_value());
  ASSERT_EQ(good->loaded, 1);
  ASSERT_TRUE(b.loop.Pump([&] { return b.events->updates.size() == 1; }, kSoon));

  // A scanner forked with the good bases.
  ScannerClient s;
  ASSERT_TRUE(s.Connect(a.ScannerAddress()));
  ASSERT_TRUE(Infected(s.ScanFile(eicar_)));

  auto bad = a.Reload(badBases_);
  ASSERT_TRUE(bad.has_value()) << "a failed reload is answered";
  EXPECT_EQ(bad->loaded, 0);
  EXPECT_EQ(bad->bases_info.record_count, -1) << "a failure carries the default information";
  for (Client* c : {&a, &b}) {
    auto info = c->GetInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->record_count, 1213);
  }
  // It was told of nothing and goes on detecting with them.
  EXPECT_TRUE(Infected(s.ScanFile(eicar_))) << "the old bases go on detecting";
  EXPECT_TRUE(Infected(s.ScanFile(eicar_)));
  // A good reload of other bases: its update reaches b behind anything the
  // failed one sent, on the same channel.
  auto next = a.Reload(basesB_);
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(next->loaded, 1);
  ASSERT_TRUE(b.loop.Pump([&] { return b.events->updates.back().record_count == 700; }, kSoon));
  ASSERT_EQ(b.events->updates.size(), 2u) << "nobody is told of a failed reload";
  EXPECT_EQ(b.events->updates[0].record_count, 1213);
}

TEST_F(ScanManagersTest, AnEngineExceptionDuringAReloadIsAnsweredFailedAndTheServerServesOn) {
  StartServer();
  Client a, b;
  Connect(a);
  Connect(b);
  ASSERT_EQ(a.Reload(basesA_)->loaded, 1);
  auto r = a.Reload(dir_ + "/explode");
  ASSERT_TRUE(r.has_value()) << "the reload was never answered";
  EXPECT_EQ(r->loaded, 0);
  EXPECT_EQ(r->reason, 0);
  for (Client* c : {&a, &b}) {
    auto info = c->GetInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->record_count, 1213);
  }
  Client late;
  Connect(late);
  EXPECT_EQ(late.events->inits[0].bases_info.record_count, 1213);
  EXPECT_NE(ProcState(server_), 0);
}

// ---- supervision and reaping ----------------------------------------------------------------

TEST_F(ScanManagersTest, AKilledScannerIsReapedAndUnregistered) {
  StartServer();
  Client a;
  Connect(a);
  ScannerClient s1, s2;
  ASSERT_TRUE(s1.Connect(a.ScannerAddress()));
  const pid_t p1 = ScannerOf(s1, {});
  ASSERT_GT(p1, 0);
  ASSERT_TRUE(s2.Connect(a.ScannerAddress()));
  const pid_t p2 = ScannerOf(s2, {p1});
  ASSERT_GT(p2, 0);
  ASSERT_EQ(::kill(p1, SIGKILL), 0);
  EXPECT_TRUE(WaitFor([&] { return ProcState(p1) == 0; }, kSoon)) << "the killed scanner is not reaped";
  EXPECT_TRUE(WaitFor([&] { return TraceCount(server_, "scanner removed, pid " + std::to_string(p1)) == 1; }, kSoon));
  EXPECT_TRUE(s1.WaitClosed(kSoon));
  // The other scanner goes on.
  EXPECT_NE(s2.ScanFile(clean_), 0);
  EXPECT_NE(ProcState(p2), 0);
}

// The scanner pings every 0.2 s until it is stopped (the tick at a tenth of
// its period), so that a busy machine that slows the connection and the
// first scan does not let its silence run out before the SIGSTOP.  (At the
// default tick a ping came every two seconds against two to three of
// silence allowed.)
TEST_F(ScanManagersTest, AStoppedScannerIsKilledOnceItsDeadlineHasPassed) {
  const ShortTick tick;
  StartServer(SupervisionTimes{1, 2});
  Client a;
  ScannerClient s;
  const pid_t p = ConnectWithScanner(a, s);
  ASSERT_GT(p, 0);
  ASSERT_EQ(::kill(p, SIGSTOP), 0);
  EXPECT_TRUE(WaitFor([&] { return ProcState(p) == 0; }, 20)) << "a silent scanner lives on";
  EXPECT_GE(TraceCount(server_, "Scan manager: scanner ping timeout " + std::to_string(p)), 1);
  EXPECT_TRUE(WaitFor([&] { return TraceCount(server_, "scanner removed, pid " + std::to_string(p)) == 1; }, kSoon));
}

// A scanner whose client has gone is in no scan manager's registry any more:
// the server supervises it until it is reaped, and kills it once its last
// ping is older than the allowed silence, as a scan manager kills its own.
// The silence allowed is long enough that the client's departure is seen
// well before it is over, however loaded the machine: the departure is a
// wait for what follows at once, and has as long as the others.
TEST_F(ScanManagersTest, ASilentScannerOfAGoneClientIsKilledOnceItsDeadlineHasPassed) {
  constexpr int kSilence = 20;
  StartServer(SupervisionTimes{1, kSilence});
  Client a;
  ScannerClient s;
  const pid_t p = ConnectWithScanner(a, s);
  ASSERT_GT(p, 0);
  ASSERT_EQ(::kill(p, SIGSTOP), 0);
  a.Disconnect();
  ASSERT_TRUE(WaitFor([&] { return TraceCount(server_, ": id 0 stopped") == 1; }, kSoon));
  const bool killed = WaitFor([&] { return ProcState(p) == 0; }, kSilence + kSoon);
  if (!killed) ::kill(p, SIGKILL);
  EXPECT_TRUE(killed) << "a silent scanner of a gone client lives on";
  EXPECT_EQ(TraceCount(server_, "Scan manager: scanner ping timeout " + std::to_string(p)), 0)
      << "killed by its scan manager, before its client went";
  EXPECT_GE(TraceCount(server_, "Detached manager: left scanner ping timeout " + std::to_string(p)), 1);
  EXPECT_TRUE(WaitFor([&] { return TraceCount(server_, "left scanner removed, pid " + std::to_string(p)) == 1; }, kSoon));
  ExpectServed();
}

// A scanner pings every second tick.  With the tick at a tenth of its
// period, the server forked after the change and its scanners ping every
// 0.2 s, some ten times in the two to three seconds of silence allowed
// (counted in whole seconds): a busy machine that delays a ping by a second
// does not kill the scanner.  (At the default tick a ping came every two
// seconds, a second inside the deadline at most.)
TEST_F(ScanManagersTest, APingingScannerIsNotKilled) {
  const ShortTick tick;
  StartServer(SupervisionTimes{1, 3});
  Client a;
  ScannerClient s;
  const pid_t p = ConnectWithScanner(a, s);
  ASSERT_GT(p, 0);
  s.Idle(6);
  EXPECT_NE(ProcState(p), 0);
  EXPECT_EQ(TraceCount(server_, "Scan manager: scanner ping timeout"), 0);
  EXPECT_NE(s.ScanFile(clean_), 0);
}

// ---- killed peers ---------------------------------------------------------------------------

TEST_F(ScanManagersTest, AKilledServerMakesItsClientsFailCleanly) {
  StartServer();
  Client a;
  ScannerClient s;
  const pid_t scanner = ConnectWithScanner(a, s);
  ASSERT_GT(scanner, 0);
  ASSERT_EQ(::kill(server_, SIGKILL), 0);
  EXPECT_FALSE(a.Reload(basesA_, 10).has_value());
  EXPECT_TRUE(a.loop.Pump([&] { return a.events->errors > 0; }, kSoon)) << "the client never learns";
  // The orphaned scanner ends by itself once its scan manager's channel is
  // gone, and closes its client's channels.
  EXPECT_TRUE(s.WaitClosed(kSoon));
  EXPECT_TRUE(WaitFor(
      [&] {
        char st = ProcState(scanner);
        return st == 0 || st == 'Z';
      },
      kSoon));
  // Stopping the dead server reaps it and throws nothing.
  manager_.reset();
  EXPECT_EQ(ProcState(server_), 0);
}

TEST_F(ScanManagersTest, AKilledClientStopsItsScanManager) {
  StartServer();
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  std::fflush(nullptr);
  const pid_t client = ::fork();
  if (client == 0) {
    ::close(pipefd[0]);
    Client c;
    if (!c.Connect(socket_) || !c.WaitInit()) ::_exit(2);
    ScannerClient s;
    if (!s.Connect(c.ScannerAddress()) || s.ScanFile(clean_) == 0) ::_exit(3);
    std::string line = c.ScannerAddress() + "\n";
    if (::write(pipefd[1], line.data(), line.size()) < 0) ::_exit(4);
    for (;;) c.Idle(1);
  }
  ::close(pipefd[1]);
  std::string address;
  pollfd pfd{pipefd[0], POLLIN, 0};
  char buf[512];
  while (address.find('\n') == std::string::npos && ::poll(&pfd, 1, 20000) == 1) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    address.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  ASSERT_FALSE(address.empty());
  address.pop_back();
  ASSERT_TRUE(IsSocket(address));
  auto scanners = NewScanners({});
  ASSERT_EQ(scanners.size(), 1u);
  ASSERT_EQ(::kill(client, SIGKILL), 0);
  ASSERT_EQ(::waitpid(client, nullptr, 0), client);
  EXPECT_TRUE(WaitFor([&] { return !IsSocket(address); }, kSoon)) << "the scanner socket stays";
  EXPECT_TRUE(WaitFor([&] { return ProcState(scanners[0]) == 0; }, kSoon)) << "its scanner lives on";
  EXPECT_TRUE(WaitFor([&] { return TraceCount(server_, ": id 0 stopped") == 1; }, kSoon));
  // The server still serves others.
  Client other;
  Connect(other);
  EXPECT_TRUE(other.GetInfo().has_value());
}

// ---- descriptors and pipes of the forked processes ------------------------------------------------

// What a process holds besides its standard streams and the test's trace
// file (which every process of the test opens for a moment to write a
// line): the sockets and pipes by their names in /proc ("socket:[inode]",
// "pipe:[inode]") with the number of its descriptors on each, the paths of
// the listening sockets among them, and whatever else.
struct Holdings {
  std::map<std::string, int> sockets, pipes;
  std::set<std::string> listening;
  std::vector<std::string> others;
};

Holdings HoldingsOf(pid_t pid, const std::string& traceFile) {
  Holdings h;
  const std::map<std::string, std::string> listening = ListeningSocketPaths();
  for (const auto& [fd, link] : Descriptors(pid)) {
    if (fd <= 2 || link == traceFile) continue;
    if (link.rfind("socket:", 0) == 0) {
      ++h.sockets[link];
      auto it = listening.find(link);
      if (it != listening.end()) h.listening.insert(it->second);
    } else if (link.rfind("pipe:", 0) == 0) {
      ++h.pipes[link];
    } else {
      h.others.push_back(link);
    }
  }
  return h;
}

// Pipes of which both ends are held, once each.
int WholePipes(const Holdings& h) {
  int n = 0;
  for (const auto& [name, ends] : h.pipes) n += ends == 2;
  return n;
}

// Right after its fork a process of the service keeps only what it owns.
// The client (this process) holds more than it hands over: a listening
// socket and a pipe.  The server holds, besides its standard streams and its
// control channel, only what it made: its listening socket and the scan
// manager's scanner socket, the client's two channels, its two ends of the
// scanner's channels, and the pipes of its loop's wake-up and of its signal
// relay.  The scanner holds its four channels and the pipes of its own
// loops, wake-ups and relays.  Neither holds anything of the client's,
// nor the scanner anything of the server's; the engine stand-in keeps no
// descriptor of its own.
TEST_F(ScanManagersTest, TheServerAndAScannerHoldOnlyTheirOwnDescriptors) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const sockaddr_un addr = UnixAddress(dir_ + "/client.sock");
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  int extra[2];
  ASSERT_EQ(::pipe(extra), 0);

  StartServer();
  Client a;
  ScannerClient s;
  const pid_t scanner = ConnectWithScanner(a, s);
  ASSERT_GT(scanner, 0);

  const std::map<int, std::string> client = Descriptors(::getpid());
  const std::map<int, std::string> server = Descriptors(server_);
  const std::map<int, std::string> scan = Descriptors(scanner);
  for (int fd : {0, 1, 2}) {
    ASSERT_TRUE(client.count(fd)) << fd;
    EXPECT_EQ(server.count(fd) ? server.at(fd) : "", client.at(fd)) << "standard stream " << fd;
    EXPECT_EQ(scan.count(fd) ? scan.at(fd) : "", client.at(fd)) << "standard stream " << fd;
  }
  std::set<std::string> clients, servers;
  for (const auto& [fd, link] : client)
    if (fd > 2 && link != tracePath_) clients.insert(link);
  for (const auto& [fd, link] : server) {
    if (fd <= 2 || link == tracePath_) continue;
    servers.insert(link);
    EXPECT_FALSE(clients.count(link)) << "the server holds the client's " << link << " as " << fd;
  }
  for (const auto& [fd, link] : scan) {
    if (fd <= 2 || link == tracePath_) continue;
    EXPECT_FALSE(clients.count(link)) << "the scanner holds the client's " << link << " as " << fd;
    EXPECT_FALSE(servers.count(link)) << "the scanner holds the server's " << link << " as " << fd;
  }

  const Holdings h = HoldingsOf(server_, tracePath_);
  EXPECT_EQ(h.sockets.size(), 7u);
  EXPECT_EQ(h.listening, (std::set<std::string>{socket_, a.ScannerAddress()}));
  EXPECT_EQ(h.pipes.size(), 2u);
  EXPECT_EQ(WholePipes(h), 2);
  EXPECT_EQ(h.others, std::vector<std::string>{});

  const Holdings k = HoldingsOf(scanner, tracePath_);
  EXPECT_EQ(k.sockets.size(), 4u);
  EXPECT_EQ(k.listening, std::set<std::string>{});
  EXPECT_EQ(k.pipes.size(), 5u);
  EXPECT_EQ(WholePipes(k), 5);
  EXPECT_EQ(k.others, std::vector<std::string>{});
  ::close(listener);
  ::close(extra[0]);
  ::close(extra[1]);
}

// What the engine opened in the server and keeps is the engine's: a scanner
// forked later holds it as well, under the same number.
TEST_F(ScanManagersTest, AScannerKeepsWhatTheEngineHolds) {
  const std::string held = dir_ + "/engine-held";
  StartServer(SupervisionTimes{1, 180}, std::make_shared<TestFactory>(dir_, false, held));
  Client a;
  ScannerClient s;
  const pid_t scanner = ConnectWithScanner(a, s);
  ASSERT_GT(scanner, 0);
  auto numberOf = [&](pid_t pid) {
    for (const auto& [fd, link] : Descriptors(pid))
      if (link == held) return fd;
    return -1;
  };
  const int inServer = numberOf(server_);
  EXPECT_GT(inServer, 2) << "the engine's file is not open in the server";
  EXPECT_EQ(numberOf(scanner), inServer) << "the scanner lost the engine's file";
  EXPECT_NE(s.ScanFile(clean_), 0);
}

// A forked scanner leaves the server's pipes alone, and the server drains
// every wake-up: after five scanner forks (and their ends) no pipe of the
// server holds a byte, and over an idle second its loop turns only for its
// one-second timer (a pass for each tick, and one that may be under way).
TEST_F(ScanManagersTest, AfterFiveScannersTheServersPipesAreEmptyAndItsLoopRests) {
  StartServer();
  Client a;
  Connect(a);
  std::set<pid_t> scanners;
  for (int i = 0; i < 5; ++i) {
    ScannerClient s;
    ASSERT_TRUE(s.Connect(a.ScannerAddress()));
    const pid_t p = ScannerOf(s, scanners);
    ASSERT_GT(p, 0);
    scanners.insert(p);
    s.Disconnect();
  }
  for (pid_t p : scanners) {
    EXPECT_TRUE(WaitFor([&] { return TraceCount(server_, "scanner removed, pid " + std::to_string(p)) == 1; }, kSoon))
        << p;
  }
  auto empty = [&] {
    const std::map<int, int> bytes = PipeBytes(server_);
    return !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [](auto const& b) { return b.second == 0; });
  };
  EXPECT_TRUE(WaitFor(empty, kSoon)) << "a pipe of the server holds bytes";
  const int passesBefore = TraceCount(server_, "Detached manager: loop pass");
  const int ticksBefore = TraceCount(server_, "Detached manager: timer");
  a.Idle(1);
  const int passes = TraceCount(server_, "Detached manager: loop pass") - passesBefore;
  const int ticks = TraceCount(server_, "Detached manager: timer") - ticksBefore;
  std::cout << "server loop over an idle second: " << passes << " passes, " << ticks << " timer ticks\n";
  EXPECT_LE(passes, ticks + 1);
  EXPECT_TRUE(empty());
}

// ---- stop and leftovers ----------------------------------------------------------------------

TEST_F(ScanManagersTest, StopEventsReachTheScannersBeforeTheServerEnds) {
  StartServer(PatientStop());
  Client a;
  Connect(a);
  ScannerClient s1, s2;
  ASSERT_TRUE(s1.Connect(a.ScannerAddress()));
  const pid_t p1 = ScannerOf(s1, {});
  ASSERT_TRUE(s2.Connect(a.ScannerAddress()));
  const pid_t p2 = ScannerOf(s2, {p1});
  ASSERT_GT(p1, 0);
  ASSERT_GT(p2, 0);
  manager_->Stop();
  for (pid_t p : {p1, p2}) {
    EXPECT_TRUE(WaitFor([&] { return TraceCount(p, "Detached scanner: destructed") == 1; }, kSoon));
    EXPECT_EQ(TraceCount(p, "ScanManager to scanner server handlers: receive stop event"), 1) << p;
  }
}

// A stop event that cannot leave at once (the scanner's channel is full of
// bases-updated events while the scanner is held) still reaches the scanner
// once it reads again: the server writes it before its loop ends, and keeps
// its end of the channel open meanwhile, so that the scanner can answer
// every event queued before it and then read the stop event itself.  The
// scanner is held eight more times on its way through the queue, for longer
// in all than the flush time: the server waits as long as answers come.
// The server is given a flush time well above a hold, so that a scanner
// that a busy machine lets answer late after a hold is still waited for.
TEST_F(ScanManagersTest, AQueuedStopEventIsWrittenBeforeTheServerEnds) {
  constexpr int flushLimit = 24;
  SupervisionTimes times{1, 180};
  times.flushSeconds = 5;
  times.flushLimitSeconds = flushLimit;
  static_assert(flushLimit + DetachedScanManagerImpl::kReapSeconds <= AttachedScanManagerImpl::kStopWaitSeconds,
                "the server ends before its client gives it up");
  StartServer(times);
  Client a, b;
  Connect(a);
  Connect(b);
  ScannerClient s;
  ASSERT_TRUE(s.Connect(a.ScannerAddress()));
  const pid_t p = ScannerOf(s, {});
  ASSERT_GT(p, 0);
  ASSERT_EQ(::kill(p, SIGSTOP), 0);
  const int events = 400;
  for (int i = 0; i < events; ++i) {
    auto r = b.Reload(basesA_);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->loaded, 1);
  }
  std::fflush(nullptr);
  constexpr int pauses = 8;
  constexpr double pauseSeconds = 0.8;
  ASSERT_GT(pauses * pauseSeconds, times.flushSeconds + 1) << "the pauses outlast a flush time counted from the stop";
  ASSERT_LT(pauseSeconds, times.flushSeconds) << "each pause is shorter than the time allowed without answers";
  // The scanner goes on as soon as the server has queued its stop events
  // behind the full channel.
  const pid_t waker = ::fork();
  if (waker == 0) {
    WaitFor([&] { return TraceCount(server_, "Detached manager: active scan managers count:") > 0; }, 20);
    ::kill(p, SIGCONT);
    for (int k = 1; k <= pauses; ++k) {
      const std::string received = "ScanManager to scanner server handlers: receive bases updated event";
      if (!WaitFor([&] { return TraceCount(p, received) >= k * events / (pauses + 1); }, 20)) break;
      ::kill(p, SIGSTOP);
      ::usleep(static_cast<useconds_t>(pauseSeconds * 1e6));
      ::kill(p, SIGCONT);
    }
    ::_exit(0);
  }
  manager_->Stop();
  ASSERT_EQ(::waitpid(waker, nullptr, 0), waker);
  ::kill(p, SIGCONT);
  EXPECT_TRUE(WaitFor([&] { return TraceCount(p, "Detached scanner: destructed") == 1; }, 20));
  EXPECT_EQ(TraceCount(p, "ScanManager to scanner server handlers: receive bases updated event"), events);
  EXPECT_EQ(TraceCount(p, "ScanManager to scanner server handlers: error"), 0) << "the channel broke under the scanner";
  EXPECT_EQ(TraceCount(p, "ScanManager to scanner server handlers: receive stop event"), 1);
}

// A scanner that answers nothing does not hold the stop: the server gives
// it up once the flush time has passed without an answer, kills it, reaps
// it and ends.
TEST_F(ScanManagersTest, AScannerThatAnswersNothingIsGivenUp) {
  StartServer();
  Client a;
  ScannerClient s;
  const pid_t p = ConnectWithScanner(a, s);
  ASSERT_GT(p, 0);
  ASSERT_EQ(::kill(p, SIGSTOP), 0);
  manager_->Stop();
  EXPECT_EQ(TraceCount(server_, "Detached manager: shutdown"), 1);
  EXPECT_EQ(TraceCount(p, "ScanManager to scanner server handlers: receive stop event"), 0);
  EXPECT_EQ(TraceCount(server_, "Detached manager: left scanner " + std::to_string(p) + " still runs, killed"), 1);
  EXPECT_EQ(ProcState(p), 0) << "the scanner outlives the server";
  if (ProcState(p) != 0) ::kill(p, SIGKILL);
}

// No process that the server forked outlives its orderly end: once Stop has
// returned and the server has been reaped, none of the processes below the
// test runs, whether its scanners answer or are held by SIGSTOP (one of a
// client that is still there, one of a client that went before).  The test
// adopts orphans, so that a process the server leaves stays in sight and
// is counted here.
TEST_F(ScanManagersTest, NoProcessOfTheServerOutlivesItsStop) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "scanners held by SIGSTOP" : "scanners that answer");
    StartServer();
    std::vector<vxtest::ProcessMark> forked;
    {
      Client a, gone;
      ScannerClient s1, s2, s3;
      const pid_t p1 = ConnectWithScanner(a, s1);
      ASSERT_GT(p1, 0);
      ASSERT_TRUE(s2.Connect(a.ScannerAddress()));
      const pid_t p2 = ScannerOf(s2, {p1});
      ASSERT_GT(p2, 0);
      Connect(gone);
      ASSERT_TRUE(s3.Connect(gone.ScannerAddress()));
      const pid_t p3 = ScannerOf(s3, {p1, p2});
      ASSERT_GT(p3, 0);
      forked = vxtest::DescendantsOf(::getpid());
      ASSERT_EQ(forked.size(), 4u) << "the server and its three scanners";
      ASSERT_EQ(vxtest::RunningCount(forked), 4);
      if (held) {
        ASSERT_EQ(::kill(p1, SIGSTOP), 0);
        ASSERT_EQ(::kill(p3, SIGSTOP), 0);
      }
      gone.Disconnect();
      ASSERT_TRUE(WaitFor([&] { return TraceCount(server_, ": id 1 stopped") == 1; }, 20));
      manager_->Stop();
      EXPECT_EQ(ProcState(server_), 0) << "the server is not reaped";
      EXPECT_EQ(vxtest::RunningCount(forked), 0) << "a process of the server runs on";
      EXPECT_EQ(vxtest::RunningCount(vxtest::DescendantsOf(::getpid())), 0);
    }
    // Whatever was left is ended and reaped here.
    for (const vxtest::ProcessMark& p : forked) {
      if (vxtest::Running(p)) ::kill(p.pid, SIGKILL);
    }
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
  }
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

TEST_F(ScanManagersTest, NothingIsLeftBehind) {
  const int fdsBefore = OpenFdCount();
  {
    StartServer();
    Client a, b;
    Connect(a);
    Connect(b);
    ScannerClient s1, s2, s3;
    ASSERT_TRUE(s1.Connect(a.ScannerAddress()));
    ASSERT_TRUE(s2.Connect(a.ScannerAddress()));
    ASSERT_TRUE(s3.Connect(b.ScannerAddress()));
    EXPECT_NE(s1.ScanFile(eicar_), 0);
    EXPECT_NE(s2.ScanFile(clean_), 0);
    EXPECT_NE(s3.ScanFile(clean_), 0);
    std::vector<pid_t> scanners = ChildrenOf(server_);
    EXPECT_EQ(scanners.size(), 3u);
    // A scanner holds only its own channels and what the engine opened.
    for (pid_t p : scanners) EXPECT_LE(OpenFdCount(p), OpenFdCount(server_)) << p;
    manager_.reset();
    EXPECT_EQ(ProcState(server_), 0) << "the server is not reaped";
    for (pid_t p : scanners) {
      EXPECT_TRUE(WaitFor(
          [&] {
            char st = ProcState(p);
            return st == 0 || st == 'Z';
          },
          kSoon))
          << p;
    }
    s1.Disconnect();
    s2.Disconnect();
    s3.Disconnect();
    a.Disconnect();
    b.Disconnect();
  }
  // The server removes every socket file that it made, its own included.
  EXPECT_EQ(SocketsIn(dir_), std::vector<std::string>{});
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "a child of the tool is left";
  EXPECT_EQ(OpenFdCount(), fdsBefore);
}

TEST_F(ScanManagersTest, StopWaitsForItsOwnServerNotForAnyChild) {
  StartServer();
  std::fflush(nullptr);
  const pid_t other = ::fork();
  if (other == 0) ::_exit(7);
  ASSERT_TRUE(WaitFor([&] { return ProcState(other) == 'Z'; }, kSoon));
  manager_->Stop();
  errno = 0;
  EXPECT_EQ(::waitpid(server_, nullptr, WNOHANG), -1) << "the server was not waited for";
  EXPECT_EQ(errno, ECHILD);
  int status = 0;
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), other) << "another child was reaped in its place";
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(ScanManagersTest, AFailedStartLeavesNoProcessAndNoDescriptor) {
  const int fdsBefore = OpenFdCount();
  StartRefused(std::make_shared<TestFactory>(dir_, true), [&](pid_t pid) {
    ASSERT_GT(pid, 0);
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "the failed server is left unreaped";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(OpenFdCount(), fdsBefore) << "the control channel stays open";
    // The server had bound its socket before its start failed; it takes the
    // file with it, as nobody else removes it here.
    EXPECT_EQ(SocketsIn(dir_), std::vector<std::string>{}) << "the failed server left its socket file";
  });
  EXPECT_EQ(OpenFdCount(), fdsBefore);
}

// SIGTERM stops the server the orderly way: its scanners are told to stop,
// and every socket file that it made goes (its own, the scanner socket, the
// helper sockets of a handshake that a client began and never finished).
TEST_F(ScanManagersTest, SigtermStopsTheServerAndItsSocketFilesGo) {
  StartServer(PatientStop());
  Client a;
  ScannerClient s;
  const pid_t scanner = ConnectWithScanner(a, s);
  ASSERT_GT(scanner, 0);
  // A connection that never answers the server's invitation: the server
  // waits on two helper sockets for it.
  const int half = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(half, 0);
  const sockaddr_un addr = UnixAddress(socket_);
  ASSERT_EQ(::connect(half, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(WaitFor([&] { return SocketsIn(dir_).size() == 4; }, kSoon))
      << "server socket, scanner socket and two helper sockets";
  ASSERT_EQ(::kill(server_, SIGTERM), 0);
  EXPECT_TRUE(WaitFor([&] { return ProcState(server_) == 'Z'; }, kSoon)) << "the server goes on";
  int status = 0;
  ASSERT_EQ(::waitpid(server_, &status, 0), server_);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ended by the signal, not by its stop";
  EXPECT_EQ(SocketsIn(dir_), std::vector<std::string>{});
  EXPECT_TRUE(WaitFor([&] { return TraceCount(scanner, "Detached scanner: destructed") == 1; }, kSoon));
  EXPECT_EQ(TraceCount(scanner, "ScanManager to scanner server handlers: receive stop event"), 1);
  ::close(half);
}

TEST_F(ScanManagersTest, AServerThatCannotListenDoesNotStart) {
  // No such directory: the server process fails before it is ready.
  {
    AttachedScanManager m(std::make_shared<TestFactory>(dir_), (dir_ + "/none/sm.sock").c_str(), dir_.c_str(), "da0");
    EXPECT_ANY_THROW(m.Start());
    EXPECT_FALSE(m.Started());
  }
  // A file of that name that is no socket stays as it is.
  WriteFile(socket_, "keep me");
  {
    AttachedScanManager m(std::make_shared<TestFactory>(dir_), socket_.c_str(), dir_.c_str(), "da0");
    EXPECT_ANY_THROW(m.Start());
    EXPECT_FALSE(m.Started());
  }
  EXPECT_EQ(ReadFile(socket_), "keep me");
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(ScanManagersTest, AStaleSocketIsReplaced) {
  // A socket file left by a server that is gone.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const sockaddr_un addr = UnixAddress(socket_);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(IsSocket(socket_));
  StartServer();
  Client a;
  Connect(a);
}

// A server started on the path of a running one refuses to start, naming
// the path, and takes nothing away from it: the running server keeps its
// socket file and goes on serving.  So does a second server that would fail
// later in its start.
TEST_F(ScanManagersTest, ASecondServerLeavesARunningServersSocketAlone) {
  StartServer();
  struct stat before {};
  ASSERT_EQ(::lstat(socket_.c_str(), &before), 0);
  for (bool failsLater : {false, true}) {
    SCOPED_TRACE(failsLater ? "second server without an engine" : "second server");
    const pid_t second = StartRefused(std::make_shared<TestFactory>(dir_, failsLater));
    ASSERT_GT(second, 0);
    // The error that ends it names the path.
    EXPECT_EQ(TraceCount(second, "a running server listens on " + socket_ + ":Address already in use"), 1);
    struct stat after {};
    ASSERT_EQ(::lstat(socket_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the running server's socket was replaced";
    EXPECT_EQ(after.st_dev, before.st_dev);
  }
  ExpectServed();
}

// A server run in this process (in a forked child, to keep the signal
// dispositions of the test process) runs once.
TEST_F(ScanManagersTest, StartAfterStopThrows) {
  class CallOnce : public Net::Events::Callback {
   public:
    explicit CallOnce(std::function<void()> f) : f_(std::move(f)) {}
    bool Fn(int, void*) override {
      f_();
      return false;
    }

   private:
    std::function<void()> f_;
  };
  const int rc = RunInChild([&] {
    DetachedScanManager server(std::make_shared<TestFactory>(dir_), socket_.c_str(), dir_.c_str(), "da0",
                               SupervisionTimes{1, 180});
    std::weak_ptr<Net::IPoller> poller;
    DetachedScanManagerImpl::GetPoller(*server.Impl(), poller);
    auto loop = std::dynamic_pointer_cast<Net::Manager>(poller.lock());
    if (!loop) return 2;
    loop->GetEvents().lock()->AddEvent(std::make_shared<CallOnce>([&] { server.Stop(); }), 1, nullptr);
    server.Start();
    if (server.Impl()->State() != DetachedScanManagerImpl::kStopped) return 3;
    try {
      server.Start();
    } catch (AvEngine::Error const& e) {
      return e.Reason() == Error::Reason::Undefined ? 0 : 4;
    }
    return 5;
  });
  EXPECT_EQ(rc, 0);
}

int g_exitFd = -1;
void NoteExit() {
  if (g_exitFd >= 0 && ::write(g_exitFd, "exit-handler\n", 13) < 0) g_exitFd = -1;
}

// The server and the scanners are copies of the client's process: the
// client's buffered output and its exit handlers stay the client's own.
TEST_F(ScanManagersTest, TheClientsOutputAndExitHandlersAreItsOwn) {
  const std::string out = dir_ + "/stdout.txt";
  const std::string exits = dir_ + "/exits.txt";
  const int rc = RunInChild([&] {
    g_exitFd = ::open(exits.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (g_exitFd < 0 || std::atexit(NoteExit) != 0) return 6;
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0) return 2;
    ::close(fd);
    std::setvbuf(stdout, nullptr, _IOFBF, 4096);
    std::printf("marker-5e1f");
    AttachedScanManager m(std::make_shared<TestFactory>(dir_), socket_.c_str(), dir_.c_str(), "da0");
    m.Start();
    if (!m.Started()) return 3;
    Client a;
    if (!a.Connect(socket_) || !a.WaitInit()) return 4;
    ScannerClient s;
    if (!s.Connect(a.ScannerAddress()) || s.ScanFile(clean_) == 0) return 5;
    m.Stop();
    std::fflush(nullptr);
    std::exit(0);  // the client's own way out, through its exit handlers
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(CountOf(ReadFile(out), "marker-5e1f"), 1);
  EXPECT_EQ(CountOf(ReadFile(exits), "exit-handler"), 1) << "a server or scanner ran the client's exit handlers";
}

// ---- clients that never finish their handshake ------------------------------------------------

// The server and its scanners run with at most 128 descriptors; the test
// process keeps its own limit.
class LowDescriptorLimit {
 public:
  LowDescriptorLimit() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_max, kLimit);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~LowDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  static constexpr rlim_t kLimit = 128;

 private:
  rlimit saved_{};
};

// The descriptor limit of `pid`, as /proc shows it.
std::string OpenFilesLimit(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/limits"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(14));
      std::string soft;
      fields >> soft;
      return soft;
    }
  }
  return "";
}

// Opens `count` connections to `path` that never say anything.
std::vector<int> HalfOpen(const std::string& path, int count) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) {
    const int s = nettest::ConnectUnix(path);
    if (s < 0) break;
    out.push_back(s);
  }
  return out;
}

constexpr int kHalfOpen = 100;

// 100 connections that never answer the handshake, held open, leave a
// server with 128 descriptors room to serve a client that does answer.
TEST_F(ScanManagersTest, HalfOpenConnectionsLeaveRoomForAClientUnderADescriptorLimit) {
  {
    LowDescriptorLimit limit;
    StartServer();
  }
  ASSERT_EQ(OpenFilesLimit(server_), "128");
  std::vector<int> silent = HalfOpen(socket_, kHalfOpen);
  ASSERT_EQ(silent.size(), static_cast<size_t>(kHalfOpen));
  ExpectServed();
  // The handshakes in progress, and so the helper socket files, stay bounded.
  const size_t helpers = nettest::NamesWithPrefix(dir_, "da1").size() + nettest::NamesWithPrefix(dir_, "da2").size();
  EXPECT_LE(helpers, 2 * AvEngine::Network::kMaxHandshakes);
  for (int fd : silent) ::close(fd);
}

// Connections that never answer their handshake are all closed by the
// server, and their helper socket files go: the oldest give way to newer
// ones, and the last ones, which nothing displaces, go at the deadline.
// The loop counts whole seconds, so a deadline of 20 seconds falls 19 to 20
// seconds after its handshake began: the client at the end, whose
// handshake runs under the same deadline and is not under test, has at
// least 19, which a busy machine does not use up.
TEST_F(ScanManagersTest, TheHandshakeDeadlineClosesHalfOpenConnections) {
  AvEngine::Network::SetHandshakeSeconds(20);
  {
    LowDescriptorLimit limit;
    StartServer();
  }
  AvEngine::Network::SetHandshakeSeconds(AvEngine::Network::kHandshakeSeconds);
  std::vector<int> silent = HalfOpen(socket_, kHalfOpen);
  ASSERT_EQ(silent.size(), static_cast<size_t>(kHalfOpen));
  std::vector<bool> closed(silent.size(), false);
  // The wait only keeps a server that never closes them from hanging the test.
  EXPECT_TRUE(WaitFor(
      [&] {
        bool all = true;
        for (size_t i = 0; i < silent.size(); ++i) {
          if (!closed[i]) closed[i] = nettest::DrainUntilClosed(silent[i]);
          all = all && closed[i];
        }
        return all;
      },
      60))
      << std::count(closed.begin(), closed.end(), false) << " still open";
  EXPECT_TRUE(nettest::NamesWithPrefix(dir_, "da1").empty());
  EXPECT_TRUE(nettest::NamesWithPrefix(dir_, "da2").empty());
  for (int fd : silent) ::close(fd);
  Client a;
  ASSERT_NO_FATAL_FAILURE(Connect(a));
  EXPECT_TRUE(a.GetInfo().has_value());
}

// ---- protocol errors -----------------------------------------------------------------------------

// A client whose command channel carries something that is no request loses
// its scan manager, and with it the event channel, also while the server
// still waits there for the answer to InitManager: the client reads its end.
TEST_F(ScanManagersTest, AProtocolErrorClosesTheClientsEventChannel) {
  StartServer();
  Loop loop;
  TransportPtr events, commands;
  ASSERT_TRUE(DoubleConnect(loop, socket_, events, commands));
  using Range = std::pair<const unsigned char*, const unsigned char*>;
  int frames = 0;
  bool ended = false;
  auto receive = [&] {
    events->AsyncRecv([&](CommonFiles::Transport::Error const& e, Range) {
      if (e.reason == CommonFiles::Transport::ErrorReason::Success) ++frames;
      else ended = true;
    });
  };
  receive();
  ASSERT_TRUE(loop.Pump([&] { return frames > 0 || ended; }, kSoon));
  ASSERT_EQ(frames, 1) << "no InitManager";  // left unanswered
  const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff};
  commands->AsyncSend(Range(garbage, garbage + sizeof garbage), [](CommonFiles::Transport::Error const&) {});
  receive();
  // The wait only keeps a channel that never closes from hanging the test.
  EXPECT_TRUE(loop.Pump([&] { return ended; }, kSoon)) << "the event channel stays open";
  EXPECT_EQ(frames, 1);
  EXPECT_TRUE(WaitFor([&] { return TraceCount(server_, ": id 0 stopped") == 1; }, kSoon));
  // Others are served on.
  Client b;
  ASSERT_NO_FATAL_FAILURE(Connect(b));
  EXPECT_TRUE(b.GetInfo().has_value());
}

// ---- peers of another user ---------------------------------------------------------------------

TEST_F(ScanManagersTest, AConnectionFromAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  passwd* nobody = ::getpwnam("nobody");
  const uid_t other = nobody ? nobody->pw_uid : 65534;
  StartServer();
  Client a;
  Connect(a);
  const std::string scannerAddress = a.ScannerAddress();
  const size_t scannersBefore = ChildrenOf(server_).size();
  // The child connects as another user, with root's file access kept so that
  // only the server's own check can refuse it.
  const int rc = RunInChild([&] {
    if (::setresuid(0, other, 0) != 0) return 2;
    ::setfsuid(0);
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != 0) return 3;
    Client c;
    if (c.Connect(socket_)) {
      if (c.WaitInit(3)) return 10;  // served: the server took it
    }
    ScannerClient s;
    if (s.Connect(scannerAddress)) {
      if (s.ScanFile(clean_, 3) != 0) return 11;  // a scanner served it
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ChildrenOf(server_).size(), scannersBefore);
  EXPECT_EQ(TraceCount(server_, "Detached manager: client refused, uid " + std::to_string(other)), 1);
  EXPECT_EQ(TraceCount(server_, "scanner client refused, uid " + std::to_string(other)), 1);
  // The rightful client is still served.
  ScannerClient s;
  ASSERT_TRUE(s.Connect(scannerAddress));
  EXPECT_NE(s.ScanFile(clean_), 0);
}

// ---- memory a peer can make the server hold --------------------------------------------

// A bare connection to the server's socket, made by the test itself: what a
// hostile client does instead of the handshake.
class RawPeer {
 public:
  explicit RawPeer(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // Waits for the server's first message (the invitation to the helper
  // sockets) and reads what has come of it.
  bool Invited(double seconds) {
    if (!connected_ || !Wait(POLLIN, seconds)) return false;
    char buf[4096];
    return ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0;
  }
  bool Announce(uint32_t length) {
    unsigned char head[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                             static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    return ::send(fd_, head, sizeof head, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof head);
  }
  // Sends up to `bytes` more as the server takes them; the count sent, which
  // stops short when the server closes the connection.
  size_t SendUpTo(size_t bytes, double seconds) {
    const std::string chunk(256 * 1024, 'g');
    size_t sent = 0;
    while (sent < bytes && Wait(POLLOUT, seconds)) {
      const ssize_t w = ::send(fd_, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno != EAGAIN && errno != EINTR) break;
      if (w > 0) sent += static_cast<size_t>(w);
    }
    return sent;
  }
  // Whether the server has closed its end: what it sent is read to the end.
  bool ClosedByServer(double seconds) {
    char buf[4096];
    while (Wait(POLLIN, seconds)) {
      const ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
      if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    return false;
  }
  // Not hung up, as far as can be seen now.
  bool Open() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  bool Wait(short events, double seconds) const {
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, static_cast<int>(seconds * 1000)) > 0;
  }
  int fd_;
  bool connected_ = false;
};

// A peer's word is not the server's memory: twenty connections announce a
// 64 MiB message each and send nothing more, in a server whose address
// space is capped 400 MB above its start (sanitizer builds map their shadow
// before, so the cap is counted from there; otherwise it is 400 MB in all).
// The server's address space hardly grows and another client is served.  A
// connection that really sends past what the server lets its peers make it
// hold (the receive budget, 8 MiB here) is closed, alone.
TEST_F(ScanManagersTest, PeersAnnouncingHugeMessagesAreServedWithinBounds) {
  constexpr size_t kMiB = 1 << 20;
  const uint64_t budget = Net::GetReceiveBudget();
  Net::SetReceiveBudget(8 * kMiB);  // the server forked next has it
  StartServer();
  Net::SetReceiveBudget(budget);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const rlim_t cap = vxtest::VmSizeOf(server_) + 400 * 1000 * 1000;
#else
  const rlim_t cap = 400 * 1000 * 1000;
  ASSERT_LT(vxtest::VmSizeOf(server_), cap / 2);
#endif
  const rlimit limit{cap, cap};
  ASSERT_EQ(::prlimit(server_, RLIMIT_AS, &limit, nullptr), 0);
  {
    Client warm;  // what serving a client maps anyway is mapped before the count
    Connect(warm);
    ASSERT_TRUE(warm.GetInfo());
    warm.Disconnect();
  }
  const size_t before = vxtest::VmSizeOf(server_);
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 20; ++i) {
    peers.push_back(std::make_unique<RawPeer>(socket_));
    ASSERT_TRUE(peers.back()->Invited(kSoon)) << i;
    ASSERT_TRUE(peers.back()->Announce(64 * kMiB)) << i;
  }
  Client other;
  Connect(other);
  ASSERT_TRUE(other.GetInfo());
  const size_t after = vxtest::VmSizeOf(server_);
  EXPECT_LT(after - std::min(after, before), 16 * kMiB) << before << " -> " << after;

  // The peers never finish their handshakes: beyond the handshakes the
  // server keeps in progress, the oldest have given way to newer ones (the
  // other client's among them).
  size_t first = 0;
  while (first < peers.size() && !peers[first]->Open()) ++first;
  ASSERT_EQ(peers.size() - first, AvEngine::Network::kMaxHandshakes - 1);
  const size_t sent = peers[first]->SendUpTo(64 * kMiB, kSoon);
  EXPECT_LT(sent, 32 * kMiB);
  EXPECT_TRUE(peers[first]->ClosedByServer(kSoon));
  for (size_t i = first + 1; i < peers.size(); ++i) EXPECT_TRUE(peers[i]->Open()) << i;
  ASSERT_TRUE(other.GetInfo());
  Client third;
  Connect(third);
  ASSERT_TRUE(third.GetInfo());
  EXPECT_EQ(TraceCount(server_, "Receive budget exhausted: "), 1);
}

// ---- registration failures (a scan manager over a stand-in server) --------------------------------

class ForkingObserver : public IScanManagerObserver {
 public:
  explicit ForkingObserver(bool both) : both_(both) {}
  void OnCreateScanner(int& pid, std::shared_ptr<Net::Fd_IO>, std::shared_ptr<Net::Fd_IO>,
                       std::shared_ptr<Net::Fd_IO>& out1, std::shared_ptr<Net::Fd_IO>& out2) override {
    int sp[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0) return;
    std::fflush(nullptr);
    child = ::fork();
    if (child == 0) {
      ::alarm(30);  // ends by itself should the test not get to kill it
      for (;;) ::pause();
    }
    pid = child;
    out1 = std::make_shared<Net::Fd_IO>(nullptr, -1, -1, sp[0], false);
    if (both_) {
      out2 = std::make_shared<Net::Fd_IO>(nullptr, -1, -1, sp[1], false);
    } else {
      ::close(sp[1]);
    }
  }
  bool OnReloadBases(int, const char*, LoadBasesFailedReason::Type&, BasesInfo&) override { return false; }
  void OnError(int) override {}
  void OnScannerLeft(int, int32_t) override {}
  pid_t child = -1;

 private:
  bool both_;
};

TEST_F(ScanManagersTest, AScannerWithoutOneOfItsChannelsIsKilledAndNotRegistered) {
  for (bool both : {false, true}) {
    SCOPED_TRACE(both ? "both channels" : "one channel");
    ForkingObserver observer(both);
    auto loop = std::make_shared<Net::Manager>();
    auto sm = std::make_shared<ScanManager>(0, observer, std::weak_ptr<Net::IPoller>(loop), BasesInfo(), dir_, "da0");
    sm->CreateScanner(nullptr, nullptr);
    ASSERT_GT(observer.child, 0);
    int status = 0;
    if (!both) {
      EXPECT_EQ(sm->ScannerCount(), 0u);
      const bool reaped = WaitFor([&] { return ::waitpid(observer.child, &status, WNOHANG) == observer.child; }, kSoon);
      if (!reaped) {
        ::kill(observer.child, SIGKILL);
        ::waitpid(observer.child, &status, 0);
      }
      EXPECT_TRUE(reaped) << "the half-made scanner lives on";
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
      EXPECT_EQ(sm->ScannerCount(), 1u);
      sm->Shutdown();
      EXPECT_EQ(::waitpid(observer.child, &status, 0), observer.child);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    sm.reset();
    loop->Shutdown();
  }
}

// ---- load -----------------------------------------------------------------------------------------

// K clients with M scanners each scan N files each, one at a time per
// scanner; halfway through, client 0 reloads the bases.  Every scanner then
// answers its next request as outdated and ends; the client makes a new
// scanner and sends that request again.  Every request gets exactly one
// answer and every file its verdict.  VX_SM_LOAD="K,M,N" scales it.
TEST_F(ScanManagersTest, LoadWithAReloadInTheMiddle) {
  int K = 3, M = 2, N = 8;
  if (const char* env = std::getenv("VX_SM_LOAD")) std::sscanf(env, "%d,%d,%d", &K, &M, &N);
  StartServer();
  std::vector<std::unique_ptr<Client>> clients;
  for (int k = 0; k < K; ++k) {
    clients.push_back(std::make_unique<Client>());
    Connect(*clients.back());
  }
  ASSERT_EQ(clients[0]->Reload(basesA_)->loaded, 1);
  struct Slot {
    std::unique_ptr<ScannerClient> scanner;
    int requests = 0;
    int verdicts = 0;
    int outdated = 0;
  };
  std::vector<Slot> slots(static_cast<size_t>(K * M));
  for (int k = 0; k < K; ++k) {
    for (int m = 0; m < M; ++m) {
      Slot& s = slots[static_cast<size_t>(k * M + m)];
      s.scanner = std::make_unique<ScannerClient>();
      ASSERT_TRUE(s.scanner->Connect(clients[static_cast<size_t>(k)]->ScannerAddress()));
    }
  }
  const auto start = Clock::now();
  double stallTotal = 0;
  int stalls = 0;
  int total = 0;
  for (int n = 0; n < N; ++n) {
    if (n == N / 2) {
      auto r = clients[0]->Reload(basesB_);
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->loaded, 1);
    }
    const bool dirty = n % 2 == 0;
    for (size_t i = 0; i < slots.size(); ++i) {
      Slot& s = slots[i];
      const auto asked = Clock::now();
      for (int attempt = 0; attempt < 2; ++attempt) {
        ++s.requests;
        const size_t before = s.scanner->commands->results.size();
        const int res = s.scanner->ScanFile(dirty ? eicar_ : clean_);
        ASSERT_EQ(s.scanner->commands->results.size(), before + 1) << "request lost";
        if (res == kResultBasesOutdated && attempt == 0) {
          ++s.outdated;
          s.scanner = std::make_unique<ScannerClient>();
          ASSERT_TRUE(s.scanner->Connect(clients[i / static_cast<size_t>(M)]->ScannerAddress()));
          continue;
        }
        if (dirty) {
          EXPECT_TRUE(Infected(res)) << res;
        } else {
          EXPECT_EQ(res, kResultProcessed);
        }
        if (attempt == 1) {
          stallTotal += std::chrono::duration<double>(Clock::now() - asked).count();
          ++stalls;
        }
        ++s.verdicts;
        ++total;
        break;
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (Slot& s : slots) {
    EXPECT_EQ(s.verdicts, N);
    EXPECT_EQ(s.outdated, 1) << "each scanner learns of the reload once";
    EXPECT_EQ(s.requests, N + 1);
    // One request more: its answer comes behind any second answer to the
    // requests before it, on the same channel.
    EXPECT_EQ(s.scanner->ScanFile(clean_), kResultProcessed);
    EXPECT_EQ(s.scanner->commands->results.size(), static_cast<size_t>(N - N / 2 + 1)) << "an answer came twice";
  }
  const std::string status = ReadFile("/proc/" + std::to_string(server_) + "/status");
  const size_t hwm = status.find("VmHWM:");
  rusage children{};
  manager_.reset();
  ::getrusage(RUSAGE_CHILDREN, &children);
  std::cout << "LOAD K=" << K << " M=" << M << " N=" << N << ": " << total << " scans in " << seconds << " s, "
            << total / seconds << " scans/s; reload stall per scanner " << (stalls ? stallTotal / stalls : 0)
            << " s (outdated answer, new scanner, its verdict); server "
            << (hwm == std::string::npos ? std::string("?") : status.substr(hwm, status.find('\n', hwm) - hwm))
            << "; largest child max RSS " << children.ru_maxrss << " KiB\n";
}

}  // namespace
