#pragma once
// The client library against a forked scan-manager server and the engine
// stand-in: the fixture (a server forked per test, the sample bases loaded)
// and what the tests look at (results and events as lines, the processes
// below the test, bounded waits).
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
#include "avs_qxava/archive_passwords.h"
#include "recorders.h"
#include "vxtest/processes.h"

namespace attachedtest {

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

inline std::size_t Entries(char const* dir) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Every process below this one, with its parent: the scan-manager server and
// the scanner processes that it forks.  Zombies count.
using vxtest::Descendants;

// The scanner processes: the descendants that the server forked.
inline std::set<pid_t> Scanners() {
  std::set<pid_t> out;
  for (auto const& [pid, ppid] : Descendants())
    if (ppid != ::getpid()) out.insert(pid);
  return out;
}

inline std::string Dump(std::map<pid_t, pid_t> const& tree) { return vxtest::Describe(tree); }
inline std::string Dump(std::set<pid_t> const& pids) {
  std::string out;
  for (pid_t p : pids) out += std::to_string(p) + " ";
  return out;
}

// Polls a condition every 20 ms for at most a minute.
using vxtest::Eventually;

class AttachedEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vx-e2eXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Write("eicar.com", kEicar);
    Write("clean.txt", "nothing to see here\n");
    ::setenv("QX_PLUGINS_PATH", VX_TEST_PLUGIN_DIR, 1);
    AvEngine::Server::SetArchivePasswords({});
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

}  // namespace attachedtest
