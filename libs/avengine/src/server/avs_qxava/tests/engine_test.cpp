// The binding end to end: the kernel loaded through loader.so from
// QX_PLUGINS_PATH, bases written by the bases tool, scans of real files and
// memory objects through the scanner factory, and the failure paths.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "avengine/errors.h"
#include "avs_qxava/avs_bases_manager.h"
#include "avs_qxava/profile_records.h"
#include "fakes.h"

namespace {

using namespace AvEngine;
using namespace AvEngine::Server;
using namespace testing_sinks;
using Calls = std::vector<std::string>;

// Runs the binding against a real kernel and compares what the recording sinks wrote, as text,
// with expected call lists. The usual path is a scratch directory, bases written from a
// description, a factory that makes a bases manager and then a scanner from it, and a scan whose
// events and results are read as soon as ScanObject returns. The kernel handle sits in the
// process-wide g_root, which is set while a bases manager exists and null after the last one is
// gone, so the order in which managers and scanners are released matters. QX_PLUGINS_PATH has to
// be set before a manager is made.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/vx_binding_XXXXXX";
    char* p = mkdtemp(tmpl);
    if (p) path_ = p;
  }
  ~TempDir() {
    // path_ stays empty when mkdtemp failed, and then there is nothing to remove.
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name, const std::string& content) const {
    std::string f = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is returned.
    std::ofstream(f, std::ios::binary) << content;
    return f;
  }

 private:
  std::string path_;
};

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test writes to paths built
    // on an empty directory name.
    ASSERT_FALSE(tmp_.path().empty());
    // Set again for every test, which also undoes the change that MissingLoaderThrowsUndefined
    // makes to the same variable.
    setenv("QX_PLUGINS_PATH", VX_TEST_PLUGIN_DIR, 1);
  }
  // Writes bases from a description with the bases tool.
  std::string MakeBases(const std::string& description, const std::string& name = "bases") {
    std::string desc = tmp_.file(name + ".txt", description);
    std::string dir = tmp_.path() + "/" + name;
    std::string cmd = std::string("'") + VX_TEST_MKBASES + "' '" + desc + "' '" + dir + "' >/dev/null 2>&1";
    // ASSERT macros need a function returning void, so a failed tool run is only recorded here and
    // the caller goes on with the directory name.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return dir;
  }
  // Returns a manager that already holds bases. LoadBases answers through the callback before it
  // returns, so rr can be read on the next line.
  std::shared_ptr<IBasesManager> LoadedManager(AVSScannerFactory& factory, const std::string& bases) {
    auto bm = factory.CreateBasesManager();
    ReloadResult rr;
    bm->LoadBases(bases.c_str(), rr);
    EXPECT_EQ(rr.succeeded, 1);
    return bm;
  }
  TempDir tmp_;
};

// Two bases with 1200 + 13 = 1213 records, two detections and two dates; the tests rely on these
// sums. The adjacent literals of the first detection join without a space into one hex pattern.
// The eight bytes of Split-Marker are the ones ScansFilesWithAndWithoutDetection writes into
// split.bin.
const char* kTwoBases =
    "base daily.avc\n"
    "date 2012-06-19 12:00:00\n"
    "records 1200\n"
    "detect EICAR-Test-File 58354f2150254041505b345c505a58353428505e2937434329377d2445494341522d5354414e444152442d41"
    "4e544956495255532d544553542d46494c452124482b482a\n"
    "detect Split-Marker 0102030405060708\n"
    "base main.avc\n"
    "date 2011-01-02 03:04:05\n"
    "records 13\n";

TEST_F(BindingTest, LoadsBasesAndReportsTheirInformation) {
  // A known zone set beforehand lets the test check both the conversion to UTC and that loading
  // leaves TZ as it was.
  setenv("TZ", "UTC", 1);
  tzset();
  AVSScannerFactory factory(tmp_.path().c_str());
  auto bm = factory.CreateBasesManager();
  BasesInfo before = bm->GetBasesInfo();
  // Before the first load both counts are -1, which tells "no bases" apart from bases with zero
  // records.
  EXPECT_EQ(before.RecordCount(), -1);
  EXPECT_EQ(before.VirusCount(), -1);
  EXPECT_EQ(std::string(before.Name()), "");

  std::string dir = MakeBases(kTwoBases);
  ReloadResult rr;
  bm->LoadBases(dir.c_str(), rr);
  ASSERT_EQ(rr.succeeded, 1);
  EXPECT_TRUE(std::dynamic_pointer_cast<AVSBasesManager>(bm)->BasesLoaded());
  BasesInfo info = bm->GetBasesInfo();
  EXPECT_EQ(std::string(info.Name()), dir);
  EXPECT_EQ(info.RecordCount(), 1213);
  EXPECT_EQ(info.VirusCount(), 2);
  // The newer of the two dates counts: that of daily.avc, not the 2011 date of main.avc.
  LatestUpdate u = info.LatestUpdate();
  // 12:00 Moscow time on 2012-06-19 is 08:00 UTC.
  EXPECT_EQ(u.year, 2012);
  EXPECT_EQ(u.month, 6);
  EXPECT_EQ(u.day, 19);
  EXPECT_EQ(u.hour, 8);
  EXPECT_EQ(u.minute, 0);
  EXPECT_STREQ(getenv("TZ"), "UTC") << "TZ is restored";

  // A second load updates the engine in place.
  ReloadResult again;
  // The count stays 1213 instead of growing to 2426, so a reload replaces the loaded records and
  // does not add to them.
  bm->LoadBases(dir.c_str(), again);
  EXPECT_EQ(again.succeeded, 1);
  EXPECT_EQ(bm->GetBasesInfo().RecordCount(), 1213);
}

TEST_F(BindingTest, SampleBasesOfTheBuild) {
  // The factory also accepts a null directory.
  AVSScannerFactory factory(nullptr);
  auto bm = factory.CreateBasesManager();
  ReloadResult rr;
  bm->LoadBases(VX_TEST_SAMPLE_BASES, rr);
  ASSERT_EQ(rr.succeeded, 1);
  BasesInfo info = bm->GetBasesInfo();
  // These figures describe the sample bases made by the build and must change together with them.
  EXPECT_EQ(info.RecordCount(), 3213);
  EXPECT_EQ(info.LatestUpdate().year, 2026);
  EXPECT_EQ(info.LatestUpdate().month, 12);
  EXPECT_EQ(info.LatestUpdate().day, 10);
}

TEST_F(BindingTest, BasesFailures) {
  AVSScannerFactory factory(tmp_.path().c_str());
  auto bm = factory.CreateBasesManager();
  auto avs = std::dynamic_pointer_cast<AVSBasesManager>(bm);
  std::string good = MakeBases(kTwoBases);

  // A base whose detection block points past the end of the file.
  std::string damaged = MakeBases(kTwoBases, "damaged");
  {
    // Opening for both input and output keeps the existing content; output alone would truncate
    // the base before the patch.
    std::string f = damaged + "/daily.avc";
    std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
    // Byte 202 depends on the layout the tool gives this very description, so changing the
    // daily.avc part of kTwoBases can move the field to be damaged.
    io.seekp(198 + 4);
    const char far[4] = {'\xff', '\xff', '\x00', '\x00'};
    io.write(far, 4);
  }
  // The order of the rows matters because one manager runs through them all. Good bases come
  // before the damaged ones and again at the end, so the table shows both that a failed load drops
  // what was loaded and that a later good load recovers.
  struct Case {
    std::string dir;
    bool ok;
    int reason;
  } cases[] = {
      {tmp_.path() + "/missing", false, LoadBasesFailedReason::UnknownError},
      {good, true, 0},
      {damaged, false, LoadBasesFailedReason::CorruptedAvBases},
      {tmp_.path(), false, LoadBasesFailedReason::UnknownError},  // a directory without a list file
      {good, true, 0},
  };
  for (const Case& c : cases) {
    ReloadResult rr;
    bm->LoadBases(c.dir.c_str(), rr);
    EXPECT_EQ(rr.succeeded, c.ok ? 1 : 0) << c.dir;
    if (!c.ok) {
      // Comparing the whole vector also checks that the failure was reported exactly once.
      EXPECT_EQ(rr.failed, std::vector<int>{c.reason}) << c.dir;
    }
    EXPECT_EQ(avs->BasesLoaded(), c.ok) << c.dir;
  }
}

TEST_F(BindingTest, ScansFilesWithAndWithoutDetection) {
  AVSScannerFactory factory(tmp_.path().c_str());
  auto bm = LoadedManager(factory, MakeBases(kTwoBases));
  auto scanner = factory.CreateScanner(bm);
  ASSERT_TRUE(scanner);

  // The marker straddles the engine's 64 KiB read chunks.
  std::string split(65536 - 3, 'a');
  // The 65533 filler bytes put the first three marker bytes at offsets 65533 to 65535 and the
  // other five from 65536 on, so a search that looked at each chunk alone would miss it.
  split += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + "tail";
  // In the expected results '#' stands for the path, known only once the file is written.
  // ObjectInfected lists threat type, danger level and certainty, then the summary as
  // {threat,cured}.
  struct Case {
    std::string name, content;
    uint64_t flags;
    Calls results;
  } cases[] = {
      {"clean.txt", "nothing to see here", 0, {"ObjectProcessed(#,3)"}},
      // The client's answer 0 leaves the threat alone: no threat remains to act on.
      {"eicar.com", TestString(), 0, {"ObjectInfected(#,1,1,1,{0,1})"}},
      {"prefixed.bin", std::string(1000, 'z') + TestString(), 0, {"ObjectInfected(#,1,1,1,{0,1})"}},
      {"split.bin", split, 0, {"ObjectInfected(#,1,1,1,{0,1})"}},
      {"empty", "", 0, {"ObjectProcessed(#,3)"}},
  };
  for (const Case& c : cases) {
    std::string path = tmp_.file(c.name, c.content);
    RecordingEvents ev;
    RecordingResults res;
    scanner->ScanObject(std::make_shared<FileScanObject>(path.c_str(), c.flags, 0, HeuristicLevel::Recommended, 2), ev,
                        res);
    Calls expected;
    // r is a copy, so the table keeps its placeholder. Each entry needs a '#', because replace
    // throws when find returns npos.
    for (std::string r : c.results) expected.push_back(r.replace(r.find('#'), 1, path));
    EXPECT_EQ(res.calls, expected) << c.name;
    ASSERT_FALSE(ev.calls.empty()) << c.name;
    // The begin event comes first and carries the file size, which is 0 for the empty file.
    EXPECT_EQ(ev.calls.front(), "ProcessBegin(" + path + "," + std::to_string(c.content.size()) + ")") << c.name;
    // Even the empty file gives at least one heartbeat, which is the chance for a client to
    // cancel.
    EXPECT_GE(ev.heartbeats, 1) << c.name;
  }
}

TEST_F(BindingTest, ThreatEventCarriesNameAndSkipAnswerSkipsTheObject) {
  AVSScannerFactory factory(tmp_.path().c_str());
  auto bm = LoadedManager(factory, MakeBases(kTwoBases));
  auto scanner = factory.CreateScanner(bm);
  std::string path = tmp_.file("eicar.com", TestString());

  RecordingEvents ev;
  ev.threatAnswer = ScanActionSkip;
  RecordingResults res;
  scanner->ScanObject(std::make_shared<FileScanObject>(path.c_str(), 0, 0, HeuristicLevel::Recommended, 2), ev, res);
  // The whole list is compared, so an extra event after the threat would fail the test. Heartbeats
  // are only counted by the sink and do not show up here.
  EXPECT_EQ(ev.calls, (Calls{"ProcessBegin(" + path + "," + std::to_string(TestString().size()) + ")",
                             "ThreatDetected(" + path + ",EICAR-Test-File,1,1,1)"}));
  // The client chose to leave the threat: no threat remains to report.
  EXPECT_EQ(res.calls, Calls{"ObjectInfected(" + path + ",1,1,1,{0,1})"});

  // Skipping the object at its beginning: never processed, clean.
  RecordingEvents skip;
  skip.beginAnswer = ProcessActionSkip;
  RecordingResults skipped;
  scanner->ScanObject(std::make_shared<FileScanObject>(path.c_str(), 0, 0, HeuristicLevel::Recommended, 2), skip,
                      skipped);
  // Only ProcessBegin was recorded: the file holds the test string, yet no threat event follows
  // once the object is skipped.
  EXPECT_EQ(skip.calls.size(), 1u);
  EXPECT_EQ(skipped.calls, Calls{"ObjectProcessed(" + path + ",3)"});
}

TEST_F(BindingTest, CancelInsideAnEvent) {
  AVSScannerFactory factory(tmp_.path().c_str());
  auto bm = LoadedManager(factory, MakeBases(kTwoBases));
  auto scanner = factory.CreateScanner(bm);
  std::string infected = tmp_.file("eicar.com", TestString());
  // 200000 bytes reach into a fourth 64 KiB chunk, so the scan still has data left when the first
  // heartbeat cancels it.
  std::string clean = tmp_.file("clean.bin", std::string(200000, 'c'));

  RecordingEvents ev;
  // The hook runs inside EventThreatDetected, so the cancel arrives from within the scan it stops,
  // and the scanner has to accept it there.
  ev.onThreat = [&] {
    scanner->ScanObjectCancel(true);
  };
  RecordingResults res;
  scanner->ScanObject(std::make_shared<FileScanObject>(infected.c_str(), 0, 0, HeuristicLevel::Recommended, 2), ev,
                      res);
  // Cancelling with true gives reason 4, while false gives reason 3 below. The threat had already
  // been found, so the result is the infected variant, with the threat still counted in {1,1}.
  EXPECT_EQ(res.calls, Calls{"ObjectNotProcessedInfected(" + infected + ",4,1,1,1,{1,1})"});

  RecordingEvents ev2;
  ev2.onHeartbeat = [&] {
    scanner->ScanObjectCancel(false);
  };
  RecordingResults res2;
  scanner->ScanObject(std::make_shared<FileScanObject>(clean.c_str(), 0, 0, HeuristicLevel::Recommended, 2), ev2, res2);
  EXPECT_EQ(ev2.heartbeats, 1) << "the engine stops at the first answer";
  EXPECT_EQ(res2.calls, Calls{"ObjectNotProcessed(" + clean + ",3)"});
  EXPECT_EQ(ev2.calls.back(), "NotProcessed(" + clean + ",3)");

  // A cancel before a scan is forgotten.
  scanner->ScanObjectCancel(true);
  RecordingEvents ev3;
  RecordingResults res3;
  scanner->ScanObject(std::make_shared<FileScanObject>(clean.c_str(), 0, 0, HeuristicLevel::Recommended, 2), ev3, res3);
  EXPECT_EQ(res3.calls, Calls{"ObjectProcessed(" + clean + ",3)"});
}

TEST_F(BindingTest, BusyEngineAndMissingBasesAreRefused) {
  AVSScannerFactory factory(tmp_.path().c_str());
  auto bm = factory.CreateBasesManager();
  auto scanner = factory.CreateScanner(bm);
  std::string path = tmp_.file("eicar.com", TestString());
  auto object = std::make_shared<FileScanObject>(path.c_str(), 0, 0, HeuristicLevel::Recommended, 2);

  RecordingEvents ev;
  RecordingResults res;
  // The scanner was made before any bases were loaded. The scan is refused with error 7 and
  // without an event; after LoadBases the same scanner works, so it looks at the manager's state
  // at scan time.
  scanner->ScanObject(object, ev, res);
  EXPECT_EQ(res.calls, Calls{"ObjectError(" + path + ",7)"});
  EXPECT_TRUE(ev.calls.empty());

  ReloadResult rr;
  bm->LoadBases(MakeBases(kTwoBases).c_str(), rr);
  ASSERT_EQ(rr.succeeded, 1);
  // Stays 0 if the hook never runs or the inner scan does not throw, and is compared after the
  // outer scan has ended.
  int busyReason = 0;
  RecordingEvents nested;
  // Starts a second scan on the same scanner from inside the first. The Error is caught within the
  // hook, because letting it out would end the outer scan as well.
  nested.onThreat = [&] {
    RecordingEvents e2;
    RecordingResults r2;
    try {
      scanner->ScanObject(object, e2, r2);
    } catch (const Error& e) {
      busyReason = e.Reason();
      EXPECT_EQ(std::string(e.Description()), "Scanner busy");
      EXPECT_TRUE(r2.calls.empty());
    }
  };
  RecordingResults outer;
  scanner->ScanObject(object, nested, outer);
  EXPECT_EQ(busyReason, Error::Reason::ScannerBusy);
  // The refused inner scan does not disturb the outer one, which still delivers its single result.
  EXPECT_EQ(outer.calls.size(), 1u);
}

TEST_F(BindingTest, UnreadableAndOddObjects) {
  AVSScannerFactory factory(tmp_.path().c_str());
  auto bm = LoadedManager(factory, MakeBases(kTwoBases));
  auto scanner = factory.CreateScanner(bm);
  std::string missing = tmp_.path() + "/no-such-file";
  std::string dir = tmp_.path();
  struct Case {
    std::string path;
    Calls results;
  } cases[] = {
      {missing, {"ObjectError(" + missing + ",0)"}},
      {dir, {"ObjectError(" + dir + ",1)"}},
  };
  for (const Case& c : cases) {
    RecordingEvents ev;
    RecordingResults res;
    scanner->ScanObject(std::make_shared<FileScanObject>(c.path.c_str(), 0, 0, HeuristicLevel::Recommended, 2), ev,
                        res);
    ASSERT_EQ(res.calls.size(), 1u) << c.path;
    EXPECT_EQ(res.calls[0].rfind("ObjectError(" + c.path + ",", 0), 0u) << res.calls[0];
  }

  // A scan object of a third kind never reaches the engine.
  struct OtherObject : FileScanObjectImpl, IScanObject {
    const char* GetName() const override { return "other"; }
    int64_t GetSize() const override { return 0; }
    int GetScanTimeout() const override { return 0; }
    unsigned int GetMaxNestingLevel() const override { return 0; }
    uint32_t GetScanFlags() const override { return 0; }
    HeuristicLevel::Type GetHeuristicLevel() const override { return HeuristicLevel::Recommended; }
    void SetName(const char*) override {}
    void SetFlags(unsigned long long) override {}
    void SetTimeout(int) override {}
    void SetMaxNestingLevel(unsigned int) override {}
    void SetHeuristicLevel(HeuristicLevel::Type) override {}
  };
  RecordingEvents ev;
  RecordingResults res;
  scanner->ScanObject(std::make_shared<OtherObject>(), ev, res);
  // The name in the error comes from GetName() of the object, and the scan ends before any event
  // is sent.
  EXPECT_EQ(res.calls, Calls{"ObjectError(other,1)"});
  EXPECT_TRUE(ev.calls.empty());
}

TEST_F(BindingTest, ScansNamedMemoryObjects) {
  AVSScannerFactory factory(tmp_.path().c_str());
  auto bm = LoadedManager(factory, MakeBases(kTwoBases));
  auto scanner = factory.CreateScanner(bm);
  // The process id keeps the names of parallel test runs apart, since shared memory names are
  // visible system-wide.
  std::string base = "vx_binding_" + std::to_string(getpid());
  struct Case {
    std::string name, content;
    bool create;
    std::string result;
  } cases[] = {
      {base + "_infected", "head" + TestString(), true, "ObjectInfected(#,1,1,1,{0,1})"},
      {base + "_clean", "harmless", true, "ObjectProcessed(#,3)"},
      {base + "_absent", "", false, "ObjectError(#,1)"},
  };
  for (const Case& c : cases) {
    // shm_open wants a leading slash, whereas the scan object is given the name without it and
    // results report it that way too.
    std::string shmName = "/" + c.name;
    if (c.create) {
      // O_EXCL makes the call fail if the name already exists, so an object left by another run is
      // never scanned by mistake.
      int fd = shm_open(shmName.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, c.content.data(), c.content.size()), static_cast<ssize_t>(c.content.size()));
      close(fd);
    }
    RecordingEvents ev;
    RecordingResults res;
    scanner->ScanObject(std::make_shared<ShmScanObject>(c.name.c_str(), 1, static_cast<long long>(c.content.size()), 0,
                                                        0, HeuristicLevel::Recommended, 2),
                        ev, res);
    std::string expected = c.result;
    expected.replace(expected.find('#'), 1, c.name);
    EXPECT_EQ(res.calls, Calls{expected}) << c.name;
    // A shared memory object outlives its descriptors and stays until its name is unlinked.
    if (c.create) shm_unlink(shmName.c_str());
  }
}

TEST_F(BindingTest, LongPathsAreScannedFromTheirDirectory) {
  AVSScannerFactory factory(tmp_.path().c_str());
  auto bm = LoadedManager(factory, MakeBases(kTwoBases));
  auto scanner = factory.CreateScanner(bm);
  // DeepTestFile changes the working directory, so the original one is remembered first.
  CurrentDirStorage saved;
  ASSERT_TRUE(saved.SaveCurrentDir());
  // The scratch path has 22 characters and each level adds 201. After 20 levels it is 4042, still
  // below 4200, so a 21st makes 4243, and "/long.com" brings the path to 4252.
  std::string path = DeepTestFile(tmp_.path(), "long.com");
  ASSERT_GT(path.size(), 4096u);
  RecordingEvents ev;
  ev.threatAnswer = ScanActionDelete;  // asked, but the engine never changes an object
  RecordingResults res;
  scanner->ScanObject(std::make_shared<FileScanObject>(path.c_str(), 0, 0, HeuristicLevel::Recommended, 2), ev, res);
  // The object is reported by its bare file name, not by the long path. The summary is {1,1}, not
  // the {0,1} seen for answer 0, because deletion was asked for and the threat is still there.
  EXPECT_EQ(res.calls, Calls{"ObjectInfected(long.com,1,1,1,{1,1})"});
  CurrentDirStorage now;
  ASSERT_TRUE(now.SaveCurrentDir());
  // The directory to return to is the scratch one, where DeepTestFile ended, not the one saved at
  // the start of the test.
  EXPECT_EQ(now(), tmp_.path()) << "the working directory is the saved one again";
  // Leaves the scratch directory before it is deleted, so later tests do not run in a working
  // directory that no longer exists.
  ASSERT_TRUE(PathUtils::ChangeDir(saved()));
  std::system(("rm -rf '" + tmp_.path() + "/" + kDeepComponent + "'").c_str());
}

// ------------------------------------------------------------ kernel loading
TEST_F(BindingTest, MissingLoaderThrowsUndefined) {
  TempDir empty;
  // The directory exists but holds no loader.so, so the start fails while loading the library.
  setenv("QX_PLUGINS_PATH", empty.path().c_str(), 1);
  AVSScannerFactory factory(tmp_.path().c_str());
  try {
    factory.CreateBasesManager();
    FAIL() << "no exception";
  } catch (const Error& e) {
    EXPECT_EQ(e.Reason(), Error::Reason::Undefined);
    EXPECT_EQ(std::string(e.Subsystem()), "AvEngine::Server");
    // A fixed line number: edits that move the place where the error is raised need this value
    // updated.
    EXPECT_EQ(e.Line(), 59u);
  }
  EXPECT_EQ(g_root, nullptr);
}

TEST_F(BindingTest, FactoryAndScannerOwnership) {
  AVSScannerFactory factory(tmp_.path().c_str());
  auto a = factory.CreateBasesManager();
  // Making the manager is enough to start the kernel; no bases are needed.
  EXPECT_NE(g_root, nullptr);
  EXPECT_EQ(factory.CreateScanner(nullptr), nullptr);
  // A valid implementation of the interface that is not the binding's own manager. CreateScanner
  // answers null for it, just as for a null pointer.
  struct OtherManager : IBasesManager {
    void LoadBases(const char*, IReloadBasesCallback&) override {}
    BasesInfo GetBasesInfo() override { return BasesInfo(); }
  };
  EXPECT_EQ(factory.CreateScanner(std::make_shared<OtherManager>()), nullptr);
  auto scanner = factory.CreateScanner(a);
  ASSERT_TRUE(scanner);
  // A weak pointer watches the manager's lifetime without extending it.
  std::weak_ptr<IBasesManager> weak = a;
  a.reset();
  EXPECT_FALSE(weak.expired()) << "the scanner keeps its bases manager";
  scanner.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(g_root, nullptr) << "the kernel is unloaded with the last bases manager";
  // Without a kernel the trace forwarder returns an error code instead of calling through a null
  // root. The cast is needed because the constant does not fit a signed 32-bit integer.
  EXPECT_EQ(trace_func(nullptr, 1, "%s", "x"), static_cast<int32_t>(0x80000040));
}

// Two bases managers of one process share the loader's kernel: releasing
// the first leaves the second a working kernel, and g_root to it.
TEST_F(BindingTest, TwoBasesManagersOfOneProcess) {
  AVSScannerFactory factory(tmp_.path().c_str());
  std::string bases = MakeBases(kTwoBases);
  auto first = LoadedManager(factory, bases);
  auto second = LoadedManager(factory, bases);
  ASSERT_NE(first, second) << "two distinct bases managers";
  ASSERT_NE(g_root, nullptr);
  // Kept for comparison: an unchanged value later shows that the same kernel is still in use, not
  // merely that some kernel exists.
  const vx::hOBJ root = g_root;
  std::string infected = tmp_.file("eicar.com", TestString());
  auto object = std::make_shared<FileScanObject>(infected.c_str(), 0, 0, HeuristicLevel::Recommended, 2);
  const Calls expected{"ObjectInfected(" + infected + ",1,1,1,{0,1})"};

  auto scanner = factory.CreateScanner(second);
  // No scanner was made from the first manager, so this releases its last owner and really
  // destroys it.
  first.reset();
  EXPECT_EQ(g_root, root) << "the second manager still holds the kernel";
  RecordingEvents ev;
  RecordingResults res;
  scanner->ScanObject(object, ev, res);
  EXPECT_EQ(res.calls, expected);
  EXPECT_EQ(second->GetBasesInfo().RecordCount(), 1213);
  ReloadResult again;
  second->LoadBases(bases.c_str(), again);
  EXPECT_EQ(again.succeeded, 1);

  // And the other way round: the newer manager goes first.
  auto third = LoadedManager(factory, bases);
  third.reset();
  EXPECT_EQ(g_root, root);
  RecordingEvents ev2;
  RecordingResults res2;
  scanner->ScanObject(object, ev2, res2);
  EXPECT_EQ(res2.calls, expected);

  // The scanner also owns the second manager, so both references have to go before the kernel can
  // be unloaded.
  scanner.reset();
  second.reset();
  EXPECT_EQ(g_root, nullptr) << "the last manager unloads the kernel";
  // A full unload must not prevent a new start within the same process.
  auto fresh = LoadedManager(factory, bases);
  RecordingEvents ev3;
  RecordingResults res3;
  factory.CreateScanner(fresh)->ScanObject(object, ev3, res3);
  EXPECT_EQ(res3.calls, expected);
}

// A sink that throws out of a scan leaves the scanner ready for the next one.
TEST_F(BindingTest, ASinkThatThrowsDoesNotWedgeTheScanner) {
  AVSScannerFactory factory(tmp_.path().c_str());
  auto bm = LoadedManager(factory, MakeBases(kTwoBases));
  auto scanner = factory.CreateScanner(bm);
  std::string infected = tmp_.file("eicar.com", TestString());
  std::string clean = tmp_.file("clean.txt", "clean");
  // Three rounds on one scanner show that nothing left over from a thrown scan builds up.
  for (int round = 0; round < 3; ++round) {
    RecordingEvents ev;
    // The exception leaves the event, passes through the scan and must reach the caller with its
    // type unchanged.
    ev.onThreat = [] {
      throw std::runtime_error("client gone");
    };
    RecordingResults res;
    EXPECT_THROW(scanner->ScanObject(
                     std::make_shared<FileScanObject>(infected.c_str(), 0, 0, HeuristicLevel::Recommended, 2), ev, res),
                 std::runtime_error);
    EXPECT_TRUE(res.calls.empty());
    RecordingEvents ev2;
    RecordingResults res2;
    // If the throwing scan had left the scanner marked as busy, this call would throw "Scanner
    // busy", as in BusyEngineAndMissingBasesAreRefused.
    EXPECT_NO_THROW(scanner->ScanObject(
        std::make_shared<FileScanObject>(clean.c_str(), 0, 0, HeuristicLevel::Recommended, 2), ev2, res2))
        << "round " << round;
    EXPECT_EQ(res2.calls, Calls{"ObjectProcessed(" + clean + ",3)"}) << "round " << round;
  }
}

// The kernel that loader.so starts knows our record types.
TEST_F(BindingTest, TheLoadedKernelMakesAndResetsRecords) {
  AVSScannerFactory factory(tmp_.path().c_str());
  // Not used by name below, but it has to stay in scope: the kernel is unloaded together with the
  // last manager.
  auto bm = factory.CreateBasesManager();
  cSerializable* made = nullptr;
  ASSERT_EQ(vxrec::CreateRecord(vx::ser::DETECT_OBJECT_INFO, &made), vx::RC_OK);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->getIID(), vx::ser::DETECT_OBJECT_INFO);
  cCfg a, b;
  a.m_cfgRecord.ptr = made;
  // Copying must give b a record of its own. With a shared pointer, a change through one
  // configuration would show in the other.
  b = a;
  ASSERT_NE(b.m_cfgRecord.ptr, nullptr);
  EXPECT_NE(b.m_cfgRecord.ptr, made);
  cDetectObjectInfo d;
  d.m_detectType = 3;
  EXPECT_EQ(d.clearEx(), vx::RC_OK);
  EXPECT_EQ(d.m_detectType, 0u);
}

TEST_F(BindingTest, TraceForwarderReachesTheKernel) {
  AVSScannerFactory factory(tmp_.path().c_str());
  auto bm = factory.CreateBasesManager();
  // Failure codes have the top bit set and are negative as int32_t, so any value from 0 up means
  // the kernel took the message.
  EXPECT_GE(trace_func(g_root, 500, "value %d", 5), 0);
  int filled = 0;
  // The table ends with a row whose slot is null. Each slot holds the address of a function
  // pointer, so it is dereferenced once to see whether that pointer was filled.
  for (int i = 0; import_table[i].slot; ++i) {
    if (*static_cast<void**>(import_table[i].slot)) ++filled;
  }
  // The number of rows is fixed here and has to follow any row added to or removed from
  // import_table.
  EXPECT_EQ(filled, 54) << "every row of the function table is filled";
}

}  // namespace
