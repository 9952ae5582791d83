// The state of a scan over an engine made in our own kernel: whatever way a
// scan ends, a sink's exception included, the engine is idle afterwards, the
// kernel objects of the scan are closed and nothing points at the scan's
// records any more.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "avengine/scan_object.h"
#include "avs_qxava/avs_engine.h"
#include "fakes.h"
#include "vxkernel/kernel.h"

namespace {

using namespace AvEngine;
using namespace AvEngine::Server;
using namespace testing_sinks;
using Calls = std::vector<std::string>;

// Drives one engine through scans whose sinks throw or cancel, then compares it with the state
// before the scan: not busy, no current protection, no object name and the same number of live
// kernel objects. SetUp loads the engine module, publishes the kernel's root in g_root, builds the
// engine and loads the sample bases; TearDown releases the engine before the kernel. Some tests go
// through ScanObject, which needs no preparation. The others call MsgReceive or ProcessNTFSStream
// directly and bracket them with BeginScanState and EndScanState. The sinks record their calls as
// strings, which the tests compare whole.
class ScanStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StringFunctions::Forget();
    auto report = kernel_.load_module(std::string(VX_TEST_PLUGIN_DIR) + "/engine.vxm");
    ASSERT_TRUE(report.ok()) << report.error;
    g_root = kernel_.root();
    // Under the working directory (the build tree), whose file system keeps
    // user attributes for the named streams.
    char tmpl[] = "vx_scanstate_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // mkdtemp gave a relative name, which would stop resolving once the working directory changes,
    // so the absolute form is kept. realpath allocates its result, hence the free after the copy.
    char* absolute = realpath(tmpl, nullptr);
    ASSERT_NE(absolute, nullptr);
    dir_ = absolute;
    free(absolute);
    engine_ = std::make_unique<ZEDIdazovImpl>(dir_.c_str());
    ReloadResult r;
    ASSERT_TRUE(engine_->LoadAVBases(VX_TEST_SAMPLE_BASES, r));
  }
  void TearDown() override {
    // The engine goes first because it was built on this kernel's root. TearDown also runs after a
    // failed SetUp, when engine_ may still be null and reset does nothing.
    engine_.reset();
    kernel_.shutdown();
    g_root = nullptr;
    StringFunctions::Forget();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string File(const std::string& name, const std::string& content) {
    std::string f = dir_ + "/" + name;
    std::ofstream(f, std::ios::binary) << content;
    return f;
  }
  std::shared_ptr<IScanObject> Object(const std::string& path) {
    return std::make_shared<FileScanObject>(path.c_str(), 0, 0, HeuristicLevel::Recommended, 2);
  }
  void ExpectIdle(const char* what) {
    EXPECT_FALSE(engine_->IsEngineBusy()) << what;
    EXPECT_EQ(engine_->CurrentProtection(), nullptr) << what;
    EXPECT_TRUE(engine_->ObjectName().empty()) << what;
  }

  vxk::Kernel kernel_;
  std::string dir_;
  std::unique_ptr<ZEDIdazovImpl> engine_;
};

// Every callback of a scan that reaches an owner's sink, made to throw.
TEST_F(ScanStateTest, ASinkThatThrowsLeavesAnIdleEngine) {
  std::string infected = File("eicar.com", TestString());
  std::string clean = File("clean.txt", "nothing here");
  struct Case {
    const char* what;
    std::string path;
    bool inThreat, inHeartbeat;
    bool inResult;
  } cases[] = {
      {"threat event", infected, true, false, false},
      {"heartbeat", clean, false, true, false},
      {"result", clean, false, false, true},
  };
  for (const Case& c : cases) {
    // The kernel may hold objects that outlive a scan, so the count is compared with this baseline
    // and not with zero.
    const size_t objects = kernel_.live_objects();
    RecordingEvents ev;
    if (c.inThreat)
      ev.onThreat = [] {
        throw std::runtime_error("sink broke");
      };
    if (c.inHeartbeat)
      ev.onHeartbeat = [] {
        throw std::runtime_error("sink broke");
      };
    // Throws without recording, so res.calls stays empty in this case too, and a different result
    // sent after the exception would show up in it.
    struct ThrowingResults : RecordingResults {
      void ObjectProcessed(const char*, ObjectProcessedReason::Type) override { throw std::runtime_error("no"); }
    } throwing;
    RecordingResults plain;
    RecordingResults& res = c.inResult ? static_cast<RecordingResults&>(throwing) : plain;
    EXPECT_THROW(engine_->ScanObject(Object(c.path), ev, res), std::runtime_error) << c.what;
    EXPECT_TRUE(res.calls.empty()) << c.what << ": no result for an object whose sink broke";
    ExpectIdle(c.what);
    EXPECT_EQ(kernel_.live_objects(), objects) << c.what << ": the scan's kernel objects are closed";

    // The next scan runs as usual.
    RecordingEvents ev2;
    RecordingResults res2;
    // The same engine is used again, with the clean file in every row, so a detection left over
    // from the threat row would change the single result expected here.
    engine_->ScanObject(Object(clean), ev2, res2);
    EXPECT_EQ(res2.calls, Calls{"ObjectProcessed(" + clean + ",3)"}) << c.what;
    ExpectIdle(c.what);
  }
}

// The object-begin call comes from the engine session itself, before the
// engine runs.
TEST_F(ScanStateTest, ASinkThatThrowsAtTheBeginningLeavesAnIdleEngine) {
  std::string clean = File("clean.txt", "nothing here");
  struct ThrowingBegin : RecordingEvents {
    uint64_t EventObjectProcessBegin(const char*, uint64_t) override { throw std::runtime_error("sink broke"); }
  } ev;
  RecordingResults res;
  const size_t objects = kernel_.live_objects();
  EXPECT_THROW(engine_->ScanObject(Object(clean), ev, res), std::runtime_error);
  EXPECT_TRUE(res.calls.empty());
  ExpectIdle("object begin");
  EXPECT_EQ(kernel_.live_objects(), objects);
  RecordingEvents ev2;
  RecordingResults res2;
  engine_->ScanObject(Object(clean), ev2, res2);
  EXPECT_EQ(res2.calls, Calls{"ObjectProcessed(" + clean + ",3)"});
}

TEST_F(ScanStateTest, AThrowingSinkStopsTheEngineAtOnce) {
  std::string big = File("big.bin", std::string(300000, 'b'));
  RecordingEvents ev;
  ev.onHeartbeat = [] {
    throw std::runtime_error("sink broke");
  };
  RecordingResults res;
  EXPECT_THROW(engine_->ScanObject(Object(big), ev, res), std::runtime_error);
  // The sink counts a heartbeat even though its hook throws, so 1 means that the engine reported
  // once and did not call again.
  EXPECT_EQ(ev.heartbeats, 1) << "no callback after the one that threw";
}

TEST_F(ScanStateTest, AThrowingSinkOnALongPathRestoresTheWorkingDirectory) {
  CurrentDirStorage saved;
  ASSERT_TRUE(saved.SaveCurrentDir());
  const std::string path = DeepTestFile(dir_, "long.com");
  // 4096 is PATH_MAX on Linux, terminating null included, so no system call takes this path in one
  // piece and the file has to be reached by changing directories.
  ASSERT_GT(path.size(), 4096u);
  RecordingEvents ev;
  ev.onThreat = [] {
    throw std::runtime_error("sink broke");
  };
  RecordingResults res;
  EXPECT_THROW(engine_->ScanObject(Object(path), ev, res), std::runtime_error);
  CurrentDirStorage now;
  ASSERT_TRUE(now.SaveCurrentDir());
  EXPECT_EQ(now(), dir_) << "the working directory is the saved one again";
  ExpectIdle("long path");
  // The process is in dir_ now, which TearDown removes. The next SetUp makes its directory
  // relative to the working directory, so the original one is put back first.
  ASSERT_TRUE(PathUtils::ChangeDir(saved()));
}

// A status message shorter than an object context reaches no callback.
TEST_F(ScanStateTest, ShortStatusMessagesAreNotRead) {
  RecordingEvents ev;
  RecordingResults res;
  engine_->BeginScanState(&ev, &res, 0);
  CObjectContext ctx;
  ctx.info.m_objectStatus = vx::OBJSTATUS_OK;
  const uint32_t whole = sizeof ctx;
  struct Case {
    uint32_t size;
    bool read;
  } cases[] = {{0, false}, {4, false}, {whole - 1, false}, {whole, true}, {whole + 16, true}};
  for (const Case& c : cases) {
    ev.calls.clear();
    uint32_t size = c.size;
    // An ignored message still answers RC_OK, so only the recorded call tells the two kinds of row
    // apart.
    EXPECT_EQ(engine_->MsgReceive(vx::MSG_CLASS_STATUS_B, 0, nullptr, nullptr, nullptr, &ctx, &size), vx::RC_OK);
    EXPECT_EQ(ev.calls.size(), c.read ? 1u : 0u) << c.size;
  }
  ev.calls.clear();
  EXPECT_EQ(engine_->MsgReceive(vx::MSG_CLASS_STATUS_C, 0, nullptr, nullptr, nullptr, &ctx, nullptr), vx::RC_OK);
  EXPECT_TRUE(ev.calls.empty()) << "no size, no context";
  engine_->EndScanState();
}

// ------------------------------------------------------------ named streams
class NamedStreamsTest : public ScanStateTest {
 protected:
  void SetUp() override {
    ScanStateTest::SetUp();
    // A fatal assertion leaves only the function it is in, so a failed base SetUp returns here
    // normally and has to be checked.
    if (HasFatalFailure()) return;
    path_ = File("with-streams.bin", "the file's own content is clean");
    if (setxattr(path_.c_str(), "user.probe", "x", 1, 0) != 0) {
      if (errno == ENOTSUP) GTEST_SKIP() << "the file system of the build tree refuses user attributes";
      FAIL() << "setxattr: " << std::strerror(errno);
    }
    // The probe would be enumerated as a stream itself, and the test without streams needs the
    // file to have none.
    ASSERT_EQ(removexattr(path_.c_str(), "user.probe"), 0);
    ASSERT_EQ(kernel_.open_file(nullptr, path_, 1, 1, &file_), vx::RC_OK);
  }
  void Stream(const std::string& name, const std::string& value) {
    // Attribute user.eicar becomes the stream eicar, reported as the file's path, a colon and
    // eicar.
    ASSERT_EQ(setxattr(path_.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0), 0) << name;
  }
  // Names of the streams that reached the engine, in order.
  static std::vector<std::string> Scanned(const RecordingEvents& ev) {
    std::vector<std::string> out;
    for (const std::string& c : ev.calls) {
      size_t open = c.find('(');
      size_t colon = c.find(':', open);
      size_t end = c.find(',', colon);
      // Cuts clean out of Processed(/dir/with-streams.bin:clean,3). The first colon after the
      // parenthesis is taken, so the path must hold none; a call without a colon is skipped.
      if (colon != std::string::npos && end != std::string::npos) out.push_back(c.substr(colon + 1, end - colon - 1));
    }
    return out;
  }
  std::string path_;
  vx::hOBJ file_ = nullptr;
};

TEST_F(NamedStreamsTest, EveryStreamButOursIsScannedUnderItsName) {
  Stream("clean", "nothing to see");
  Stream("eicar", TestString());
  Stream("VZQICHS", TestString());  // ours: never handed to the engine
  RecordingEvents ev;
  RecordingResults res;
  engine_->BeginScanState(&ev, &res, 0);
  cScanProcessInfo process;
  cProtectionSettings protection;
  const size_t objects = kernel_.live_objects();
  EXPECT_EQ(engine_->ProcessNTFSStream(file_, process, protection), vx::RC_END_OF_LIST);
  engine_->EndScanState();
  // The whole list is compared: our own stream carries the test string too, so handing it over
  // would add a second threat entry.
  EXPECT_EQ(ev.calls,
            (Calls{"Processed(" + path_ + ":clean,3)", "ThreatDetected(" + path_ + ":eicar,EICAR-Test-File,1,1,1)"}));
  EXPECT_NE(process.m_processStatus & vx::PROCESS_DETECTED, 0u) << "the given process info is filled";
  EXPECT_TRUE(res.calls.empty()) << "the streams have no result of their own";
  EXPECT_EQ(kernel_.live_objects(), objects) << "the enumerator and its streams are closed";
  EXPECT_EQ(engine_->CurrentProtection(), nullptr);
}

TEST_F(NamedStreamsTest, ACancelStopsTheWalk) {
  Stream("a", "first");
  Stream("b", "second");
  Stream("c", "third");
  RecordingEvents ev;
  ev.onHeartbeat = [&] {
    engine_->CancelScan();
  };
  RecordingResults res;
  engine_->BeginScanState(&ev, &res, 0);
  cScanProcessInfo process;
  cProtectionSettings protection;
  // RC_OK and not RC_END_OF_LIST shows that the walk ended before the enumerator ran out of
  // streams.
  EXPECT_EQ(engine_->ProcessNTFSStream(file_, process, protection), vx::RC_OK)
      << "the result of the last stream, which the engine ended early";
  engine_->EndScanState();
  EXPECT_EQ(ev.heartbeats, 1) << "no stream after the cancel";
  EXPECT_NE(process.m_processStatus & vx::PROCESS_CANCELED, 0u);
  EXPECT_TRUE(Scanned(ev).empty());
}

TEST_F(NamedStreamsTest, NoStreamsEndsWithTheEnumeratorsEndCode) {
  RecordingEvents ev;
  RecordingResults res;
  engine_->BeginScanState(&ev, &res, 0);
  cScanProcessInfo process;
  cProtectionSettings protection;
  EXPECT_EQ(engine_->ProcessNTFSStream(file_, process, protection), vx::RC_END_OF_LIST);
  engine_->EndScanState();
  EXPECT_TRUE(ev.calls.empty());
  // Without streams there is nothing to run the engine on: the file's own content is not part of
  // this walk.
  EXPECT_EQ(ev.heartbeats, 0);
}

TEST_F(NamedStreamsTest, WithoutAnEnumeratorNothingIsScanned) {
  Stream("eicar", TestString());
  RecordingEvents ev;
  RecordingResults res;
  engine_->BeginScanState(&ev, &res, 0);
  cScanProcessInfo process;
  cProtectionSettings protection;
  const size_t objects = kernel_.live_objects();
  // The root is no file: its stream enumerator cannot be made.
  EXPECT_TRUE(vx::failed(engine_->ProcessNTFSStream(kernel_.root(), process, protection)));
  EXPECT_EQ(engine_->ProcessNTFSStream(nullptr, process, protection), vx::RC_BAD_ARGUMENT);
  engine_->EndScanState();
  EXPECT_EQ(ev.heartbeats, 0);
  EXPECT_TRUE(ev.calls.empty());
  // A walk that cannot start leaves the given process info untouched.
  EXPECT_EQ(process.m_processStatus, 0u);
  EXPECT_EQ(kernel_.live_objects(), objects);
}

}  // namespace
