// The scanner process over the real engine binding: the test process loads
// the kernel with every plug-in of the build and the sample bases, as the
// scan manager does; each forked child makes its engine scanner from the
// scanner factory and serves the parent, which plays client and scan
// manager.  The engine stand-in's scripted mode gives every event and result
// the binding can report; real files, corpus archives and memory objects give
// real detections.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "avs_qxava/avs_bases_manager.h"
#include "scanner_harness.h"
#include "vxtest/corpus.h"
#include "vxtest/engine_script.h"

namespace {

using namespace AvEngine;
using namespace scannerharness;
using Ids = std::vector<uint64_t>;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

const std::string kMagic = "#!vxengine-script\n";

// The test string of the sample bases, assembled so this file carries no
// complete copy of it.
std::string TestString() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

struct LoadResult : IReloadBasesCallback {
  int succeeded = 0;
  void LoadBasesSucceeded() override { ++succeeded; }
  void LoadBasesFailed(LoadBasesFailedReason::Type) override {}
};

class ScannerEngine : public ::testing::Test {
 protected:
  // The scan manager's part: the kernel and the bases, loaded once before
  // any scanner is forked.
  static void SetUpTestSuite() {
    setenv("QX_PLUGINS_PATH", VX_TEST_PLUGIN_DIR, 1);
    char tmpl[] = "/tmp/vx_scanner_engine_XXXXXX";
    if (char* p = mkdtemp(tmpl)) tmp_ = new std::string(p);
    factory_ = new Server::AVSScannerFactory(tmp_ ? tmp_->c_str() : "/tmp");
    bases_ = new std::shared_ptr<Server::IBasesManager>(factory_->CreateBasesManager());
    LoadResult lr;
    (*bases_)->LoadBases(VX_TEST_SAMPLE_BASES, lr);
    loaded_ = lr.succeeded == 1;
  }
  static void TearDownTestSuite() {
    delete bases_;
    bases_ = nullptr;
    delete factory_;
    factory_ = nullptr;
    if (tmp_) fs::remove_all(*tmp_);
    delete tmp_;
    tmp_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(tmp_);
    ASSERT_TRUE(loaded_);
    descriptors_ = OpenDescriptors();
  }

  // The scan manager's child: a scanner from the factory over its bases.
  static ScannerChild::MakeScanner Real() {
    return [] {
      return factory_->CreateScanner(*bases_);
    };
  }

  static std::string File(const std::string& name, const std::string& content) {
    const std::string path = *tmp_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string Script(const std::string& name, const std::string& directives) {
    return File(name, kMagic + directives);
  }

  // Sends one file request and turns the loop until its status has come.
  static size_t ScanAndWait(ScannerChild& child, const std::string& path, uint64_t mask, int32_t timeout = 0) {
    const size_t r = child.ScanFile(path, mask, timeout);
    EXPECT_TRUE(child.RunUntil([&] { return child.Status(r) != -1; }, kPrompt)) << path;
    return r;
  }

  // Stops an idle scanner and checks that the child ended by itself, cleanly,
  // and that the parent has no child and no descriptor more than before.
  void StopAndCheck(ScannerChild& child) {
    child.SendStop();
    ChildEnd end = child.Finish(kPrompt);
    EXPECT_TRUE(end.Clean()) << end.Dump() << "\n" << child.Dump();
    EXPECT_TRUE(end.Reported("returned")) << end.Dump();
  }
  void ExpectNothingLeft(pid_t pid) {
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the child is gone, not a zombie";
    EXPECT_TRUE(ChildProcesses().empty());
    EXPECT_EQ(OpenDescriptors(), descriptors_);
  }

  static std::string* tmp_;
  static Server::AVSScannerFactory* factory_;
  static std::shared_ptr<Server::IBasesManager>* bases_;
  static bool loaded_;
  std::set<std::string> descriptors_;
};

std::string* ScannerEngine::tmp_ = nullptr;
Server::AVSScannerFactory* ScannerEngine::factory_ = nullptr;
std::shared_ptr<Server::IBasesManager>* ScannerEngine::bases_ = nullptr;
bool ScannerEngine::loaded_ = false;

// The commands of the n-th scan: everything after the (n-1)-th result up to
// and including the n-th.
std::vector<Command> ScanCommands(const std::vector<Command>& all, size_t n, bool withQueries = false) {
  std::vector<Command> out;
  size_t results = 0;
  for (auto const& c : all) {
    if (results == n && (withQueries || c.id < Cmd::ScanObjectCanceled)) out.push_back(c);
    if (Cmd::IsResult(c.id) && ++results > n) break;
  }
  return out;
}

Ids IdsOf(const std::vector<Command>& cs) {
  Ids out;
  for (auto const& c : cs) out.push_back(c.id);
  return out;
}

TEST_F(ScannerEngine, EveryEventKindOfTheEngineReachesTheClientAsTheMaskAllows) {
  const std::string path = Script("all-events.txt", vxtest::kEveryEventKind);
  struct Case {
    uint64_t mask;
    Ids ids;
  };
  const std::vector<Case> cases = {
      {0xFF, {3, 2, 3, 4, 5, 6, 7, 8, 1, 13}},
      {0x00, {13}},
      {0x01, {1, 13}},
      {0x04, {3, 3, 13}},
      {0x30, {5, 6, 13}},
      {0x81, {8, 1, 13}},
      {0x7E, {3, 2, 3, 4, 5, 6, 7, 13}},
  };
  pid_t pid = 0;
  {
    ScannerChild child(Real());
    pid = child.pid();
    for (auto const& c : cases) EXPECT_EQ(child.Status(ScanAndWait(child, path, c.mask)), 0);
    SCOPED_TRACE(child.Dump());
    for (size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ(IdsOf(ScanCommands(child.commands, i)), cases[i].ids) << "mask " << cases[i].mask;
    // What each event carries, from the scan that let all of them through.
    const std::vector<Command> expected = {
        {3, path, std::to_string(kMagic.size() + std::strlen(vxtest::kEveryEventKind))},
        {2, path, "UPX,1"},
        {3, path + "/inner", std::to_string(kMagic.size() + std::strlen(vxtest::kEveryEventKind))},
        {4, path + "/inner", "3"},
        {5, path + "/locked", "1"},
        {6, path + "/broken", "2"},
        {7, path + "/cured", "Cured.Test,1,1"},
        {8, path + "/gone", ""},
        {1, path + "/bad", "Trojan.Test,1,1,1"},
        {13, path, "1,1,1,{1,1}"},
    };
    const std::vector<Command> seen = ScanCommands(child.commands, 0);
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].id, expected[i].id) << i;
      EXPECT_EQ(seen[i].name, expected[i].name) << i;
      EXPECT_EQ(seen[i].detail, expected[i].detail) << i;
    }
    StopAndCheck(child);
  }
  ExpectNothingLeft(pid);
}

TEST_F(ScannerEngine, EveryResultOfTheEngineReachesTheClient) {
  const std::string infected = "status INFECTED detect=V type=1 danger=1\n";
  struct Case {
    std::string script;
    uint64_t mask;
    Answer threat;     // the client's answer to a threat event
    Answer processed;  // and to a processed event
    Command result;    // '#' in the name stands for the fixture's path
  };
  Answer disinfect;
  disinfect.actions = 0x2;
  Answer remove;
  remove.actions = 0x4;
  Answer cancel;
  cancel.canceled = 1;
  const std::vector<Case> cases = {
      {"status OK\n", 0, {}, {}, {9, "#", "3"}},
      {"mask 0\nstatus ENCRYPTED\n", 0, {}, {}, {10, "#", "1"}},
      {infected + "mask 0x211\n", 0, {}, {}, {11, "#", "3,1,1,1,{1,1}"}},
      {"status CORRUPTED\n", 0, {}, {}, {12, "#", "2"}},
      {"fail 0x80000045\n", 0, {}, {}, {12, "#", "3"}},
      {infected, 0, {}, {}, {13, "#", "1,1,1,{1,1}"}},
      {infected + "ask disinfect\n", 0x1, disinfect, {}, {14, "#", ""}},
      {infected + "ask disinfect\n", 0x1, remove, {}, {15, "#", ""}},
      // The client's answer to an event cancels the scan.
      {"status OK entry=a level=1\nstatus OK entry=b level=1\n", 0x8, {}, cancel, {10, "#", "3"}},
  };
  pid_t pid = 0;
  {
    ScannerChild child(Real());
    pid = child.pid();
    const Case* current = nullptr;
    child.answer = [&](Command const& c) {
      if (c.id == Cmd::ThreatDetected) return current->threat;
      if (c.id == Cmd::ObjectProcessed) return current->processed;
      return Answer{};
    };
    for (size_t i = 0; i < cases.size(); ++i) {
      current = &cases[i];
      const std::string path = Script("result" + std::to_string(i) + ".txt", cases[i].script);
      EXPECT_EQ(child.Status(ScanAndWait(child, path, cases[i].mask)), 0) << cases[i].script;
      const std::vector<Command> seen = ScanCommands(child.commands, i);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back().id, cases[i].result.id) << cases[i].script << child.Dump();
      EXPECT_EQ(seen.back().name, path);
      EXPECT_EQ(seen.back().detail, cases[i].result.detail) << cases[i].script;
    }
    // The canceling answer came at the first of the two processed events.
    EXPECT_EQ(IdsOf(ScanCommands(child.commands, cases.size() - 1)), (Ids{4, 10}));
    StopAndCheck(child);
  }
  ExpectNothingLeft(pid);
}

// The scanner's tick runs at a fifth of its period, and so do the script's
// pauses: a time-out of 2 (ticks) against 1000 pauses of a twentieth of a
// tick, as 2 seconds against 50.  A scan of 20 pauses, a tick of them, has a
// time-out of 50 ticks, which a busy machine does not let it reach.
TEST_F(ScannerEngine, SlowTicksRunIntoTheScanTimeOut) {
  const ShortTick tick(200);
  struct Case {
    std::string script;
    int32_t timeout;
    Command result;
  };
  const std::string pause = "sleep=" + std::to_string(tick.Ticks(0.05).count());
  const std::vector<Case> cases = {
      {"tick 1000 " + pause + "\nstatus OK\n", 2, {10, "#", "4"}},
      {"status INFECTED detect=V type=1 danger=1\ntick 1000 " + pause + "\n", 2, {11, "#", "4,1,1,1,{1,1}"}},
      // No time-out, or one longer than the scan: the scan ends by itself.
      {"tick 50 " + pause + "\n", 0, {9, "#", "3"}},
      {"tick 20 " + pause + "\n", 50, {9, "#", "3"}},
  };
  pid_t pid = 0;
  {
    ScannerChild child(Real());
    pid = child.pid();
    for (size_t i = 0; i < cases.size(); ++i) {
      const std::string path = Script("slow" + std::to_string(i) + ".txt", cases[i].script);
      const auto start = Clock::now();
      EXPECT_EQ(child.Status(ScanAndWait(child, path, 0, cases[i].timeout)), 0);
      const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      const std::vector<Command> seen = ScanCommands(child.commands, i);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back().id, cases[i].result.id) << cases[i].script << child.Dump();
      EXPECT_EQ(seen.back().detail, cases[i].result.detail) << cases[i].script;
      // A time-out cancels before the script's 50 ticks of pauses have
      // passed, which no busy machine makes shorter.
      if (cases[i].timeout == 2) {
        EXPECT_LT(took, tick.Ticks(50));
      }
      EXPECT_EQ(seen.back().name, path);
    }
    StopAndCheck(child);
  }
  ExpectNothingLeft(pid);
}

TEST_F(ScannerEngine, TimeSpentWaitingForTheClientIsNoScanTime) {
  // Three events, each answered 1.5 seconds late: the scan takes well over
  // its two seconds of time-out, nearly all of it waiting for the client.
  // The tick keeps its own pace: the scan's own work must fit in the
  // time-out however slow the machine.
  const std::string path = Script("waits.txt",
                                  "status OK entry=a level=1\n"
                                  "status OK entry=b level=1\n"
                                  "status OK entry=c level=1\n");
  pid_t pid = 0;
  {
    ScannerChild child(Real());
    pid = child.pid();
    child.answer = [](Command const& c) {
      Answer a;
      if (c.id == Cmd::ObjectProcessed) a.delay = milliseconds(1500);
      return a;
    };
    const auto start = Clock::now();
    EXPECT_EQ(child.Status(ScanAndWait(child, path, Events::Flags::ObjectProcessed, 2)), 0);
    EXPECT_GE(Clock::now() - start, milliseconds(4500));
    const std::vector<Command> seen = ScanCommands(child.commands, 0);
    EXPECT_EQ(IdsOf(seen), (Ids{4, 4, 4, 9})) << child.Dump();
    EXPECT_EQ(seen.back().detail, "3");
    StopAndCheck(child);
  }
  ExpectNothingLeft(pid);
}

TEST_F(ScannerEngine, RealFilesAndArchivesWithTheTestStringAnswerInfected) {
  const std::string eicar = File("eicar.com", TestString());
  const std::string clean = File("clean.txt", "nothing to see here\n");
  std::vector<std::string> archives;
  for (auto const& e : vxtest::corpus_entries("zip/"))
    if (e.entry == "EICAR.COM" && e.password.empty() && e.peer == "ok")
      archives.push_back((vxtest::corpus_dir() / e.archive).string());
  ASSERT_GE(archives.size(), 2u);
  pid_t pid = 0;
  {
    ScannerChild child(Real());
    pid = child.pid();
    size_t n = 0;
    EXPECT_EQ(child.Status(ScanAndWait(child, clean, 0xFF)), 0);
    EXPECT_EQ(ScanCommands(child.commands, n).back().id, Cmd::ResultObjectProcessed);
    ++n;
    EXPECT_EQ(child.Status(ScanAndWait(child, eicar, 0xFF)), 0);
    {
      const std::vector<Command> seen = ScanCommands(child.commands, n++);
      EXPECT_EQ(IdsOf(seen), (Ids{3, 1, 13})) << child.Dump();
      EXPECT_EQ(seen[1].name, eicar);
      EXPECT_EQ(seen[1].detail, "EICAR-Test-File,1,1,1");
      EXPECT_EQ(seen.back().name, eicar);
    }
    for (auto const& archive : archives) {
      EXPECT_EQ(child.Status(ScanAndWait(child, archive, 0xFF)), 0) << archive;
      const std::vector<Command> seen = ScanCommands(child.commands, n++);
      SCOPED_TRACE(archive + "\n" + child.Dump());
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back().id, Cmd::ResultObjectInfected);
      EXPECT_EQ(seen.back().name, archive);
      bool threat = false;
      for (auto const& c : seen)
        threat |=
            c.id == Cmd::ThreatDetected && c.name == archive + "/EICAR.COM" && c.detail == "EICAR-Test-File,1,1,1";
      EXPECT_TRUE(threat);
    }
    // With the mask 0 only the results go to the client.
    const size_t before = child.commands.size();
    EXPECT_EQ(child.Status(ScanAndWait(child, archives.front(), 0)), 0);
    std::vector<Command> seen(child.commands.begin() + static_cast<long>(before), child.commands.end());
    EXPECT_EQ(IdsOf(ScanCommands(seen, 0)), Ids{13});
    StopAndCheck(child);
  }
  ExpectNothingLeft(pid);
}

// A named memory object, made and removed by the test.
class SharedMemory {
 public:
  SharedMemory(const std::string& name, const std::string& content) : name_("/" + name) {
    const int fd = ::shm_open(name_.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ok_ = fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    if (fd >= 0) ::close(fd);
  }
  ~SharedMemory() { ::shm_unlink(name_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string name_;
  bool ok_ = false;
};

TEST_F(ScannerEngine, MemoryObjectsAreScannedByName) {
  const std::string base = "vx_scanner_engine_" + std::to_string(::getpid());
  const std::string infectedText = "head" + TestString();
  SharedMemory infected(base + "_infected", infectedText);
  SharedMemory clean(base + "_clean", "harmless");
  ASSERT_TRUE(infected.ok());
  ASSERT_TRUE(clean.ok());
  struct Case {
    std::string name;
    int64_t size;
    Command result;
  };
  const std::vector<Case> cases = {
      {base + "_infected", static_cast<int64_t>(infectedText.size()), {13, "", "1,1,1,{0,1}"}},
      {base + "_clean", 8, {9, "", "3"}},
      {base + "_absent", 0, {12, "", "1"}},
  };
  pid_t pid = 0;
  {
    ScannerChild child(Real());
    pid = child.pid();
    for (size_t i = 0; i < cases.size(); ++i) {
      const size_t r = child.ScanShm(cases[i].name, cases[i].size, 0xFF);
      ASSERT_TRUE(child.RunUntil([&] { return child.Status(r) != -1; }, kPrompt));
      EXPECT_EQ(child.Status(r), 0);
      const std::vector<Command> seen = ScanCommands(child.commands, i);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back().id, cases[i].result.id) << cases[i].name << child.Dump();
      EXPECT_EQ(seen.back().name, cases[i].name);
      EXPECT_EQ(seen.back().detail, cases[i].result.detail) << cases[i].name;
    }
    StopAndCheck(child);
  }
  ExpectNothingLeft(pid);
}

TEST_F(ScannerEngine, APingAnsweredAfterSeveralTicksKeepsTheScannerRunning) {
  // The ping blocks the scanner while the scan manager takes its time; the
  // ticks interrupt that wait at every tick and must not end it.  The tick
  // runs at a tenth of its period.
  const ShortTick tick(100);
  const std::string clean = File("clean-after-ping.txt", "plain text\n");
  pid_t pid = 0;
  {
    ScannerChild child(Real());
    pid = child.pid();
    child.ping_delay = tick.Ticks(2.5);
    ASSERT_TRUE(child.RunUntil([&] { return child.pings >= 2; }, kPrompt)) << child.Dump();
    EXPECT_EQ(child.Status(ScanAndWait(child, clean, 0)), 0);
    EXPECT_EQ(child.Ids(), Ids{Cmd::ResultObjectProcessed}) << child.Dump();
    StopAndCheck(child);
  }
  ExpectNothingLeft(pid);
}

}  // namespace
