// The engine's scripted mode through the binding: each directive of a test
// fixture gives its sequence of events and its result; the script of a
// bases folder makes the loads fail where it says; a script never hides
// what the patterns find.
#include <filesystem>

#include "engine_scan_support.h"
#include "vxtest/corpus.h"

namespace {

using namespace enginetest;
namespace fs = std::filesystem;

const std::string kMagic = "#!vxengine-script\n";

// The log without the binding's own notice of the top-level object.
Log Without(const Log& log, const std::string& path) {
  Log out;
  for (const std::string& l : log)
    if (l.rfind("Begin(" + path + ",", 0) != 0) out.push_back(l);
  return out;
}

Log Expand(const Log& in, const std::string& path) {
  Log out;
  for (std::string l : in) {
    for (size_t at = l.find('#'); at != std::string::npos; at = l.find('#', at + path.size())) l.replace(at, 1, path);
    out.push_back(l);
  }
  return out;
}

using ScriptScan = EngineScan;

TEST_F(ScriptScan, EachDirectiveGivesItsEvents) {
  struct Case {
    std::string script;
    uint64_t threatAnswer;
    unsigned maxNesting;
    Log expected;  // events and "=" result; '#' is the fixture's path
  } cases[] = {
      {"status OK\n", 0, 8, {"Processed(#,3)", "=ObjectProcessed(#,3)"}},
      {"status INFECTED entry=x.exe level=1 detect=Trojan.Test type=1 danger=1\n",
       0,
       8,
       {"Threat(#/x.exe,Trojan.Test,1,1,1)", "=ObjectInfected(#,1,1,1,{1,1})"}},
      {"status SUSPICION detect=Heur.Test type=3 danger=2 certainty=2\n",
       0,
       8,
       {"Threat(#,Heur.Test,3,2,2)", "=ObjectInfected(#,3,2,2,{1,1})"}},
      {"status SUSPICION detect=Heur.Test type=20 danger=8 certainty=1\n",
       0,
       8,
       {"Threat(#,Heur.Test,7,4,3)", "=ObjectInfected(#,7,4,3,{1,1})"}},
      {"status ARCHIVE detect=ZIP\nstatus OK entry=a level=1\n",
       0,
       8,
       {"Packed(#,ZIP,2)", "Processed(#/a,3)", "=ObjectProcessed(#,3)"}},
      {"status PACKED detect=UPX\n", 0, 8, {"Packed(#,UPX,1)", "=ObjectProcessed(#,3)"}},
      {"status ENCRYPTED entry=a level=1\n", 0, 8, {"NotProcessed(#/a,1)", "=ObjectNotProcessed(#,1)"}},
      {"status PASSWORD_PROTECTED entry=a level=1\n", 0, 8, {"NotProcessed(#/a,2)", "=ObjectNotProcessed(#,2)"}},
      {"status CORRUPTED\n", 0, 8, {"Error(#,2)", "=ObjectError(#,2)"}},
      {"status DENIED\n", 0, 8, {"Error(#,3)", "=ObjectError(#,3)"}},
      {"status PROCESSING_ERROR\n", 0, 8, {"Error(#,0)", "=ObjectError(#,0)"}},
      {"status NOTPROCESSED reason=7 level=3 entry=deep\n", 0, 3, {"NotProcessed(#/deep,5)", "=ObjectProcessed(#,3)"}},
      {"status NOTPROCESSED reason=7 level=2 entry=deep\n", 0, 3, {"NotProcessed(#/deep,0)", "=ObjectProcessed(#,3)"}},
      {"status NOTPROCESSED reason=1 entry=big level=1\n", 0, 8, {"NotProcessed(#/big,0)", "=ObjectProcessed(#,3)"}},
      {"status NOTPROCESSED reason=0\n", 0, 8, {"=ObjectProcessed(#,3)"}},
      {"status DELETED entry=a level=1\n", 0, 8, {"Deleted(#/a)", "=ObjectProcessed(#,3)"}},
      {"status CURED entry=a level=1 detect=V type=1 danger=1\n",
       0,
       8,
       {"Disinfected(#/a,V,1,1)", "=ObjectProcessed(#,3)"}},
      {"status INFECTED detect=V type=1 danger=1\nstatus CANTBEDELETED\n",
       0,
       8,
       {"Threat(#,V,1,1,1)", "Error(#,8)", "=ObjectError(#,8)"}},
      {"status 3\nstatus DISINFECTED\nstatus NOTDISINFECTED\n", 0, 8, {"=ObjectProcessed(#,3)"}},
      // Simulated answers to the disinfection request: nothing is written.
      {"status INFECTED detect=V type=1 danger=1\nask disinfect\n",
       0x2,
       8,
       {"Threat(#,V,1,1,1)", "=ObjectDisinfected(#)"}},
      {"status INFECTED detect=V type=1 danger=1\nask disinfect\n",
       0x4,
       8,
       {"Threat(#,V,1,1,1)", "Deleted(#)", "=ObjectDeleted(#)"}},
      {"status INFECTED detect=V type=1 danger=1\nask disinfect offer=0x400\n",
       0x4,
       8,
       {"Threat(#,V,1,1,1)", "=ObjectInfected(#,1,1,1,{1,1})"}},
      {"status INFECTED detect=V type=1 danger=1\nask disinfect\nstatus OK entry=later level=1\n",
       0x1,
       8,
       {"Threat(#,V,1,1,1)", "=ObjectInfected(#,1,1,1,{0,1})"}},
      {"begin entry=inner.exe\nstatus OK entry=inner.exe level=1\n",
       0,
       8,
       {"Begin(#/inner.exe,@)", "Processed(#/inner.exe,3)", "=ObjectProcessed(#,3)"}},
      {"ask qb\nask qb id=0xf0c01\n", 0, 8, {"=ObjectProcessed(#,3)"}},
      {"tick 3\n", 0, 8, {"=ObjectProcessed(#,3)"}},
      {"mask 0x2\n", 0, 8, {"Error(#,0)", "=ObjectError(#,0)"}},
      {"mask 0\nstatus ENCRYPTED\n", 0, 8, {"NotProcessed(#,1)", "=ObjectNotProcessed(#,1)"}},
      {"status OK\nfail 0x800000C5\nstatus CORRUPTED\n", 0, 8, {"Processed(#,3)", "=ObjectError(#,1)"}},
      {"fail 0x800000D8\n", 0, 8, {"=ObjectError(#,2)"}},
      {"fail 0x80000045\n", 0, 8, {"=ObjectError(#,3)"}},
      // A fixture that is no valid script is an error and scanned as it is.
      {"status NOSUCH\n", 0, 8, {"Error(#,0)", "=ObjectError(#,0)"}},
      {"bogus\n", 0, 8, {"Error(#,0)", "=ObjectError(#,0)"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string text = kMagic + c.script;
    const std::string path = tmp_.file("fixture" + std::to_string(n++) + ".txt", text);
    Recorder rec;
    rec.threatAnswer = c.threatAnswer;
    Recorder r = Scan(path, {}, c.maxNesting, 0, rec);
    Log expected = Expand(c.expected, path);
    for (std::string& l : expected) {
      size_t at = l.find('@');
      if (at != std::string::npos) l.replace(at, 1, std::to_string(text.size()));
    }
    EXPECT_EQ(Without(r.log, path), expected) << c.script << r.Dump();
  }
}

TEST_F(ScriptScan, SlowTicksLetTheScannerCancelOnItsTimeOut) {
  const std::string path = tmp_.file("slow.txt", kMagic + "tick 1000 sleep=5\nstatus OK\n");
  Recorder rec;
  int seen = 0;
  rec.onHeartbeat = [&] {
    if (++seen == 5) scanner_->ScanObjectCancel(true);  // what the scanner process does on its time-out
  };
  Recorder r = Scan(path, {}, 8, 0, rec);
  EXPECT_EQ(r.heartbeats, 5) << "the engine stops at the first answer after the cancel";
  EXPECT_EQ(Without(r.log, path), Expand({"NotProcessed(#,4)", "=ObjectNotProcessed(#,4)"}, path)) << r.Dump();
}

// A wait holds the scan, ticking, until the file it names is there beside
// the script: made at its third tick here, the scan goes on after it, with
// the ticks of the same script without the wait.
TEST_F(ScriptScan, AWaitTicksUntilItsFileIsThere) {
  const int plain = Scan(tmp_.file("plain.txt", kMagic + "status OK\n")).heartbeats;
  const std::string path = tmp_.file("held.txt", kMagic + "wait go\nstatus OK\n");
  Recorder rec;
  int seen = 0;
  rec.onHeartbeat = [&] {
    if (++seen == 3) tmp_.file("go", "");
  };
  Recorder r = Scan(path, {}, 8, 0, rec);
  EXPECT_EQ(r.heartbeats, plain + 3);
  EXPECT_EQ(Without(r.log, path), Expand({"Processed(#,3)", "=ObjectProcessed(#,3)"}, path)) << r.Dump();
}

TEST_F(ScriptScan, AScriptNeverHidesWhatThePatternsFind) {
  const std::string path = tmp_.file("hiding.txt", kMagic + "status OK\nmask 0x10\n# " + TestString() + "\n");
  Recorder r = Scan(path);
  EXPECT_EQ(Without(r.log, path),
            Expand({"Processed(#,3)", "Threat(#,EICAR-Test-File,1,1,1)", "=ObjectInfected(#,1,1,1,{0,1})"}, path))
      << r.Dump();
}

TEST_F(ScriptScan, AMagicLineAfterTheStartIsOrdinaryData) {
  const std::string path = tmp_.file("late.txt", "\n" + kMagic + "status CORRUPTED\n");
  Recorder r = Scan(path);
  EXPECT_EQ(Without(r.log, path), Expand({"Processed(#,3)", "=ObjectProcessed(#,3)"}, path)) << r.Dump();
}

// ------------------------------------------------- scripts of bases folders
class BasesScript : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    setenv("QX_PLUGINS_PATH", VX_TEST_PLUGIN_DIR, 1);
  }
  // A copy of the sample bases with a script beside them.
  std::string Bases(const std::string& name, const std::string& script) {
    fs::path dir = fs::path(tmp_.path()) / name;
    fs::create_directories(dir);
    for (const auto& f : fs::directory_iterator(VX_TEST_SAMPLE_BASES))
      fs::copy_file(f.path(), dir / f.path().filename(), fs::copy_options::overwrite_existing);
    if (!script.empty()) std::ofstream(dir / "engine.script", std::ios::binary) << script;
    return dir.string();
  }
  // Scans `path` with the bases `name` and their `script`.
  Recorder ScanWith(const std::string& name, const std::string& script, const std::string& path) {
    const std::string dir = Bases(name, script);
    AVSScannerFactory factory(tmp_.path().c_str());
    auto bm = factory.CreateBasesManager();
    LoadResult lr;
    bm->LoadBases(dir.c_str(), lr);
    EXPECT_EQ(lr.succeeded, 1);
    auto scanner = factory.CreateScanner(bm);
    Recorder r;
    scanner->ScanObject(std::make_shared<FileScanObject>(path.c_str(), 0, 0, HeuristicLevel::Recommended, 8), r, r);
    return r;
  }
  TempDir tmp_;
};

TEST_F(BasesScript, LoadsFailWhereTheScriptSays) {
  struct Case {
    std::string script;
    bool failsFirst;   // the first load of an engine (creates the scan session)
    bool failsSecond;  // a later load (updates the engine)
    int reason;
  } cases[] = {
      {"", false, false, 0},
      {kMagic + "fail SetSettings 0x80000040\n", true, true, LoadBasesFailedReason::UnknownError},
      // The next load updates the engine and then tries to create the session again.
      {kMagic + "fail CreateSession 0x80000069\n", true, true, LoadBasesFailedReason::CorruptedAvBases},
      {kMagic + "fail SetState 0x80000040\n", true, true, LoadBasesFailedReason::UnknownError},
      {kMagic + "fail Update 0x80000069 type=4\n", false, true, LoadBasesFailedReason::CorruptedAvBases},
      {kMagic + "fail Update 0x80000040 type=8\n", false, true, LoadBasesFailedReason::UnknownError},
      {kMagic + "fail Update 0x80000040\n", false, true, LoadBasesFailedReason::UnknownError},
      {kMagic + "fail SetSettings\n", true, true, LoadBasesFailedReason::UnknownError},  // no valid script
      {"no magic line: fail SetSettings 0x80000040\n", false, false, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = Bases("b" + std::to_string(n++), c.script);
    AVSScannerFactory factory(tmp_.path().c_str());
    auto bm = factory.CreateBasesManager();
    auto avs = std::dynamic_pointer_cast<AVSBasesManager>(bm);
    LoadResult first;
    bm->LoadBases(dir.c_str(), first);
    EXPECT_EQ(first.succeeded, c.failsFirst ? 0 : 1) << c.script;
    if (c.failsFirst) {
      EXPECT_EQ(first.failed, std::vector<int>{c.reason}) << c.script;
    }
    EXPECT_EQ(avs->BasesLoaded(), !c.failsFirst) << c.script;
    LoadResult second;
    bm->LoadBases(dir.c_str(), second);
    EXPECT_EQ(second.succeeded, c.failsSecond ? 0 : 1) << c.script;
    if (c.failsSecond) {
      EXPECT_EQ(second.failed, std::vector<int>{c.reason}) << c.script;
    }
  }
}

TEST_F(BasesScript, LimitsOfTheScriptBoundTheScan) {
  // An LZH of the corpus holds eight entries, most larger than 10 bytes.
  const std::string path = (vxtest::corpus_dir() / "lzh/gen-1-h1-lh5.lzh").string();
  Recorder r = ScanWith("limited", kMagic + "limit total=10 objects=2\n", path);
  size_t notProcessed = 0, processed = 0;
  for (const std::string& l : r.log) {
    if (l.rfind("NotProcessed(" + path + "/", 0) == 0) ++notProcessed;
    if (l.rfind("Processed(" + path + "/", 0) == 0) ++processed;
  }
  EXPECT_GE(notProcessed, 1u) << r.Dump();
  EXPECT_LE(processed, 1u) << r.Dump();
  EXPECT_TRUE(r.Has("NotProcessed(" + path + ",0)")) << "the object limit stops the archive\n" << r.Dump();
}

// The script's depth is the nesting limit the scan is told of: an archive at
// that depth is reported at the nesting limit, not as any other object left
// out.
TEST_F(BasesScript, TheDepthOfTheScriptIsReportedAsTheNestingLimit) {
  // A cabinet of the corpus that holds a cabinet.
  const std::string path = (vxtest::corpus_dir() / "cab/cabextract/large-files-cab.cab").string();
  Recorder r = ScanWith("shallow", kMagic + "limit depth=1\n", path);
  EXPECT_TRUE(r.Has("NotProcessed(" + path + "/large-files.cab,5)")) << r.Dump();
}

}  // namespace
