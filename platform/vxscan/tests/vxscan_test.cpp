#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scripted_peer.h"
#include "vxscan.h"
#include "vxtest/command.h"

namespace {

using namespace clienttest;

bool Parse(std::vector<std::string> args, vxscan::Options& o, std::string& error) {
  args.insert(args.begin(), "vxscan");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return vxscan::ParseOptions(static_cast<int>(argv.size()), argv.data(), o, error);
}

TEST(VxscanOptions, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  } const cases[] = {
      {{"file"}, true},
      {{"-a", "/run/s", "-r", "-m", "0x84", "-t", "30", "-M", "-j", "4", "-n", "3", "-B", "-w", "0", "a", "b"}, true},
      {{"-p", "one", "-p", "two", "--", "-file"}, true},
      {{}, false},                // nothing to scan
      {{"-j", "0", "f"}, false},  // at least one scanner
      {{"-j", "65", "f"}, false},
      {{"-m", "0x100", "f"}, false},  // only the eight event bits
      {{"-t", "ten", "f"}, false},
      {{"-n", "-1", "f"}, false},
      {{"-x", "f"}, false},
      {{"f", "-a"}, false},  // value missing
      {{"-a", "/s", "-c", "/c", "f"}, false},
  };
  for (auto const& c : cases) {
    std::string joined;
    for (auto const& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    vxscan::Options o;
    std::string error;
    EXPECT_EQ(Parse(c.args, o, error), c.ok) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
    }
  }
  vxscan::Options o;
  std::string error;
  ASSERT_TRUE(
      Parse({"-a", "/run/s", "-m", "0x84", "-j", "4", "-n", "3", "-p", "pw", "-w", "5", "--", "-x", "y"}, o, error));
  EXPECT_EQ(o.address, "/run/s");
  EXPECT_EQ(o.mask, 0x84u);
  EXPECT_EQ(o.parallel, 4);
  EXPECT_EQ(o.repeat, 3);
  EXPECT_EQ(o.waitLimit, 5);
  EXPECT_EQ(o.passwords, std::vector<std::string>{"pw"});
  EXPECT_EQ(o.paths, (std::vector<std::string>{"-x", "y"}));
}

TEST(VxscanOptions, ConfigurationFillsWhatTheCommandLineLeft) {
  TempDir dir;
  std::ofstream(dir / "c.conf") << "[options]\nbasespath = wrong\n[path]\n temppath = /var/tmp/x \n"
                                   "basespath=/b\n# qxpluginspath = commented\nqxpluginspath = /p\n";
  vxscan::Options o;
  o.bases = "/given";
  std::string error;
  ASSERT_TRUE(vxscan::ApplyConfig(dir / "c.conf", o, error));
  EXPECT_EQ(o.tempDir, "/var/tmp/x");
  EXPECT_EQ(o.bases, "/given");
  EXPECT_EQ(o.pluginDir, "/p");
  EXPECT_FALSE(vxscan::ApplyConfig(dir / "missing.conf", o, error));
}

TEST(VxscanReport, LinesAndTotals) {
  std::mutex out;
  vxscan::Totals totals;
  vxscan::Report clean("/d/clean");
  clean.Processed();
  EXPECT_EQ(clean.Lines(), std::vector<std::string>{"/d/clean: OK"});
  vxscan::Report found("/d/a.zip");
  found.Detection("/d/a.zip/eicar.com", "EICAR-Test-File");
  found.Detection("/d/a.zip/eicar.com", "EICAR-Test-File");  // told twice, printed once
  found.Infected();
  EXPECT_EQ(found.Lines(), std::vector<std::string>{"/d/a.zip/eicar.com: EICAR-Test-File FOUND"});
  vxscan::Report bare("/d/b");
  bare.Infected();
  EXPECT_EQ(bare.Lines(), std::vector<std::string>{"/d/b: threat FOUND"});
  vxscan::Report bad("/d/evil\nname\x01");
  bad.Error(AvEngine::ObjectProcessingErrorReason::Corrupted);
  EXPECT_EQ(bad.Lines(), std::vector<std::string>{"/d/evil\\nname\\x01: ERROR corrupted"});
  vxscan::Report lost("/d/c");
  lost.Error(AvEngine::ObjectProcessingErrorReason::SessionProtocolError);
  EXPECT_EQ(lost.Lines(), std::vector<std::string>{"/d/c: ERROR scanner connection failed"});
  for (auto* r : {&clean, &found, &bare, &bad, &lost}) r->Flush(totals, out, true);
  EXPECT_EQ(totals.files, 5u);
  EXPECT_EQ(totals.infected, 2u);
  EXPECT_EQ(totals.detections, 2u);
  EXPECT_EQ(totals.errors, 2u);
  EXPECT_EQ(totals.Status(), 2);
  vxscan::Totals onlyFound;
  onlyFound.infected = 1;
  EXPECT_EQ(onlyFound.Status(), 1);
  EXPECT_EQ(vxscan::Totals().Status(), 0);
}

// ---- the tool against a scripted server ------------------------------------------------------

std::string const kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// What the scripted scanner finds: the file's bytes (or the named memory
// object's) decide.
std::string Content(ScanSeen const& s) {
  if (s.event == 2) {
    std::ifstream in(s.name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  int const id = ::shmget(static_cast<key_t>(s.key), 0, 0);
  if (id < 0) return "";
  void* at = ::shmat(id, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void*>(-1)) return "";
  std::string out(static_cast<char const*>(at), static_cast<std::size_t>(s.size));
  ::shmdt(at);
  return out;
}

std::vector<Step> Verdict(ScanSeen const& s) {
  std::string const bytes = Content(s);
  if (bytes.find("EICAR-STANDARD") != std::string::npos) return {Step{1, 0}, Step{13, 0}};
  if (bytes.find("hostile") != std::string::npos) return {Step{12, 2}};
  if (bytes.find("locked") != std::string::npos) return {Step{10, 2}};
  return {Step{3, 0}, Step{9, 0}};
}

struct Served {
  TempDir dir;
  std::string socket;
  std::unique_ptr<PeerThread> peer;
  Served() {
    peer = std::make_unique<PeerThread>([this](std::shared_ptr<Net::Manager> const& loop) {
      struct Peers {
        std::shared_ptr<ScriptedManager> manager;
        std::shared_ptr<ScriptedScanner> scanner;
      };
      auto p = std::make_shared<Peers>();
      p->manager = std::make_shared<ScriptedManager>(loop, dir.path(), ManagerConfig());
      p->scanner = std::make_shared<ScriptedScanner>(loop, p->manager->scannerAddress(), Verdict);
      socket = p->manager->path();
      return std::shared_ptr<void>(p);
    });
  }
};

class VxscanTool : public ::testing::Test {
 protected:
  Served server;
  TempDir files;
  void SetUp() override {
    std::filesystem::create_directories(files / "sub");
    std::ofstream(files / "clean.txt") << "nothing here";
    std::ofstream(files / "sub/eicar.com") << kEicar;
    std::ofstream(files / "sub/bad.zip") << "hostile bytes";
  }
  vxtest::Outcome Run(std::string const& args) {
    return vxtest::run(std::string(VXSCAN) + " -w 20 -a " + vxtest::quote(server.socket) + " " + args);
  }
};

TEST_F(VxscanTool, PrintsOneLinePerObjectAndExitsWithTheWorstOutcome) {
  auto r = Run("-r " + vxtest::quote(files.path()));
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find(files / "clean.txt" + ": OK\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(files / "sub/eicar.com" + ": EICAR-Test-File FOUND\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(files / "sub/bad.zip" + ": ERROR corrupted\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Scanned files: 3\nInfected files: 1\nDetections: 1\nErrors: 1\n"), std::string::npos) << r.out;
  auto found = Run(vxtest::quote(files / "sub/eicar.com") + " " + vxtest::quote(files / "clean.txt"));
  EXPECT_EQ(found.status, 1) << found.out;
  auto clean = Run(vxtest::quote(files / "clean.txt"));
  EXPECT_EQ(clean.status, 0) << clean.out;
  // A directory without -r is one object, which the scanner cannot read.
  auto dir = Run(vxtest::quote(files / "sub"));
  EXPECT_NE(dir.out.find("Scanned files: 1\n"), std::string::npos) << dir.out;
}

TEST_F(VxscanTool, MemoryObjectsParallelScannersRepetitionAndBenchmark) {
  auto mem = Run("-M " + vxtest::quote(files / "sub/eicar.com"));
  EXPECT_EQ(mem.status, 1) << mem.out;
  EXPECT_NE(mem.out.find(": EICAR-Test-File FOUND"), std::string::npos) << mem.out;
  auto many =
      Run("-j 4 -n 5 -m 0x4 " + vxtest::quote(files / "clean.txt") + " " + vxtest::quote(files / "sub/eicar.com"));
  EXPECT_EQ(many.status, 1) << many.out;
  EXPECT_NE(many.out.find("Scanned files: 10\nInfected files: 5\nDetections: 5\nErrors: 0\nEvents: 5\n"),
            std::string::npos)
      << many.out;
  auto bench = Run("-B -n 20 " + vxtest::quote(files / "clean.txt"));
  EXPECT_EQ(bench.status, 0) << bench.out;
  EXPECT_NE(bench.out.find("scans: 20  scanners: 1"), std::string::npos) << bench.out;
  EXPECT_NE(bench.out.find("round trip ms: p50 "), std::string::npos) << bench.out;
  EXPECT_EQ(bench.out.find(": OK"), std::string::npos) << bench.out;  // no per-object lines
}

TEST_F(VxscanTool, UnreachableServerAndBadCommandLinesExitTwo) {
  auto gone = vxtest::run(std::string(VXSCAN) + " -w 5 -a " + vxtest::quote(files / "nobody") + " " +
                          vxtest::quote(files / "clean.txt"));
  EXPECT_EQ(gone.status, 2);
  EXPECT_NE(gone.out.find("vxscan: Create manager error"), std::string::npos) << gone.out;
  auto bad = vxtest::run(std::string(VXSCAN) + " -j 0 x");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.out.find("usage: vxscan"), std::string::npos) << bad.out;
}

}  // namespace
