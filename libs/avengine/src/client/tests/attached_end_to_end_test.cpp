// The client library against a forked scan-manager server and the engine
// stand-in: verdicts through real sockets, and scanners made and dropped
// many times without leaving descriptors or processes behind.
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "avengine/client/scan_manager_factory.h"
#include "avengine/client/sync.h"

namespace {

std::string const kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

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

class AttachedEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vx-e2eXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/eicar.com", std::ios::binary) << kEicar;
    std::ofstream(dir_ + "/clean.txt", std::ios::binary) << "nothing to see here\n";
    ::setenv("QX_PLUGINS_PATH", VX_TEST_PLUGIN_DIR, 1);
    ::unsetenv("VX_ARCHIVE_PASSWORDS");
    factory_.SetWaitLimit(120);
    manager_ = factory_.CreateAttachedScanManager((dir_ + "/sm.sock").c_str(), dir_.c_str());
    ASSERT_TRUE(manager_);
    manager_->ReloadBases(VX_TEST_SAMPLE_BASES);
  }
  void TearDown() override {
    manager_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<AvEngine::IScanObject> File(char const* name) {
    return std::make_shared<AvEngine::FileScanObject>((dir_ + "/" + name).c_str(), 0, 60,
                                                      AvEngine::HeuristicLevel::Recommended, 8);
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
  // Every cycle forks a scanner that loads every plug-in.  Fifty of them
  // turn a descriptor or thread kept by one cycle in twenty-five into more
  // than the slack of two.
  for (int i = 0; i < 50; ++i) cycle();
  EXPECT_LE(Entries("/proc/self/fd"), fds + 2) << "descriptors grow with scanners made and dropped";
  EXPECT_LE(Entries("/proc/self/task"), tasks + 2) << "threads grow with scanners made and dropped";
}

}  // namespace
