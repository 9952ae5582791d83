// Kernel start-up failures through broken loader libraries, with the traces
// that report them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "avengine/errors.h"
#include "avs_qxava/avs_bases_manager.h"
#include "cctrace/trace.h"
#include "fakes.h"

namespace {

using namespace AvEngine;
using namespace AvEngine::Server;

using Message = testing_sinks::TraceMessage;
using testing_sinks::CaptureConfigurator;

// Starts AVSBasesManager against loader libraries that fail at different steps, and also against
// the real one, and checks the error reason, the order of loader calls and the traces. The fake
// loaders append their calls to a log file, the capture sinks collect traces in messages_, and
// StartFails turns the constructor's exception into a number. QX_PLUGINS_PATH is set or unset by
// the tests themselves and must be settled before the start.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vx_loader_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/calls.log";
    setenv("VX_FAKE_LOADER_LOG", log_.c_str(), 1);
    cctrace::TraceManager::GetInstance().Init(std::make_shared<CaptureConfigurator>(&messages_));
    cctrace::TraceManager::m_isEnabled = true;
  }
  void TearDown() override {
    cctrace::TraceManager::m_isEnabled = false;
    // The sinks hold a plain pointer to messages_, so they are detached before the fixture and its
    // vector are destroyed.
    cctrace::TraceManager::GetInstance().Init(nullptr);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    // A missing log simply yields an empty list, which is how the no_dllmain row can expect no
    // calls.
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool Traced(const std::string& text, int level) {
    for (const Message& m : messages_)
      if (m.subsystem == "ave_server" && m.text == text && m.level == level) return true;
    return false;
  }
  int StartFails() {
    try {
      AVSBasesManager manager(dir_.c_str());
    } catch (const Error& e) {
      return e.Reason();
    }
    // Returned when the constructor did not throw; the tests expect Error::Reason::Undefined, so a
    // start that succeeds shows up as a mismatch.
    return 1000;
  }
  std::string dir_, log_;
  std::vector<Message> messages_;
};

TEST_F(LoaderTest, BrokenLoadersStopTheStartInOrder) {
  // Clean-up mirrors how far the start got. A refused DllMain gets no closing call; without
  // TesselLoad the unload receives null; a failing TesselLoad has still stored a root, which must
  // be handed to TesselUnload before the final DllMain 0.
  struct Case {
    const char* variant;
    std::vector<std::string> calls;
    const char* trace;
  } cases[] = {
      {"no_dllmain", {}, "AVSBasesManager: can't initialize Tessel, error 0x800001C1"},
      {"dllmain_refuses", {"DllMain 1"}, "AVSBasesManager: can't initialize Tessel, error 0x800001C1"},
      {"no_tesselload",
       {"DllMain 1", "TesselUnload null", "DllMain 0"},
       "AVSBasesManager: can't initialize Tessel, error 0x800001C4"},
      {"load_fails",
       {"DllMain 1", "TesselLoad", "TesselUnload root", "DllMain 0"},
       "AVSBasesManager: can't initialize Tessel, error 0x80000123"},
  };
  for (const Case& c : cases) {
    // The fake loaders append to the log, so calls of the previous variant would otherwise be
    // counted again.
    unlink(log_.c_str());
    messages_.clear();
    setenv("QX_PLUGINS_PATH", (std::string(VX_TEST_FAKE_LOADERS) + "/" + c.variant).c_str(), 1);
    EXPECT_EQ(StartFails(), Error::Reason::Undefined) << c.variant;
    EXPECT_EQ(Calls(), c.calls) << c.variant;
    EXPECT_TRUE(Traced(c.trace, 5)) << c.variant;
    EXPECT_EQ(g_root, nullptr) << c.variant;
  }
}

TEST_F(LoaderTest, UnsetPathFallsBackToTheBareName) {
  unsetenv("QX_PLUGINS_PATH");
  // No "loader.so" on the library search path of the tests.
  EXPECT_EQ(StartFails(), Error::Reason::Undefined);
  EXPECT_TRUE(Traced("AVSBasesManager: can't initialize Tessel, error 0x800001C1", 5));
}

TEST_F(LoaderTest, FailedFunctionTableUnloadsTheKernel) {
  // The real loader, but none of the modules that export the system library.
  std::string only = dir_ + "/kernel-only";
  ASSERT_EQ(system(("mkdir '" + only + "'").c_str()), 0);
  ASSERT_EQ(symlink((std::string(VX_TEST_PLUGIN_DIR) + "/loader.so").c_str(), (only + "/loader.so").c_str()), 0);
  setenv("QX_PLUGINS_PATH", only.c_str(), 1);
  EXPECT_EQ(StartFails(), Error::Reason::Undefined);
  // Proves that the kernel itself started, so the failure below comes from the later function
  // table step.
  EXPECT_TRUE(Traced("[avs_bases_manager:113] AVSBasesManager: Tessel was initialized successful", 1));
  bool importTrace = false;
  for (const Message& m : messages_)
    if (m.text.rfind("AVSBasesManager: can't resolve import table, error 0x", 0) == 0 && m.level == 5)
      importTrace = true;
  EXPECT_TRUE(importTrace);
  EXPECT_EQ(g_root, nullptr);
}

TEST_F(LoaderTest, SuccessfulStartTracesAndInstallsTheKernelTrace) {
  setenv("QX_PLUGINS_PATH", VX_TEST_PLUGIN_DIR, 1);
  {
    AVSBasesManager manager(dir_.c_str());
    EXPECT_NE(g_root, nullptr);
    EXPECT_TRUE(Traced("[avs_bases_manager:123] AVSBasesManager: Resolve import table successful", 1));
    // Drops the start-up traces, so the count below covers only the kernel's message.
    messages_.clear();
    TesselTraceFn(const_cast<char*>("kernel says hello"));
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].subsystem, "engine");
    EXPECT_EQ(messages_[0].text, "kernel says hello");
  }
  // Leaving the block destroyed the manager, and its traces arrived after the clear above.
  EXPECT_TRUE(Traced("[avs_bases_manager:76] AVSBasesManager: destructed", 1));
  EXPECT_TRUE(Traced("[avs_engine:100] ZEDIdazov: destructed", 1));
  EXPECT_EQ(g_root, nullptr);
}

}  // namespace
