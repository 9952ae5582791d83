// vxmtool against the built plug-ins: every .vxm loads and exports DllMain
// alone; hash agrees with md5sum.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "vxtest/command.h"
#include "vxtest/corpus.h"

namespace {

namespace fs = std::filesystem;
using vxtest::have;
using vxtest::Outcome;
using vxtest::quote;
using vxtest::run;

std::vector<fs::path> plugins() {
  std::vector<fs::path> v;
  for (auto& e : fs::directory_iterator(VX_PLUGIN_DIR))
    if (e.path().extension() == ".vxm") v.push_back(e.path());
  return v;
}

TEST(Vxmtool, EveryPluginLoadsAndRegisters) {
  Outcome r = run(std::string(VX_VXMTOOL) + " plugins");
  EXPECT_EQ(r.status, 0) << r.out;
  for (const auto& p : plugins()) {
    EXPECT_NE(r.out.find(p.string() + ": ok"), std::string::npos) << p << "\n" << r.out;
  }
  EXPECT_NE(r.out.find("interface 58004 plug-in 58004"), std::string::npos) << r.out;
}

TEST(Vxmtool, PluginsOfAnEmptyOrBrokenDirectoryFail) {
  char tmpl[] = "/tmp/vxmtoolXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  EXPECT_EQ(run(std::string(VX_VXMTOOL) + " plugins " + dir).status, 1);
  std::ofstream(dir + "/junk.vxm") << "not a shared object";
  Outcome r = run(std::string(VX_VXMTOOL) + " plugins " + dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("FAILED to load"), std::string::npos) << r.out;
  fs::remove_all(dir);
}

TEST(Vxmtool, EachPluginExportsDllMainAlone) {
  if (!have("nm")) GTEST_SKIP() << "nm is not installed";
  auto list = plugins();
  ASSERT_FALSE(list.empty());
  for (const auto& p : list) {
    Outcome r = run("nm -D --defined-only " + quote(p.string()) + " | awk '{print $3}'");
    ASSERT_EQ(r.status, 0) << p;
    EXPECT_EQ(r.out, "DllMain\n") << p;
  }
}

TEST(Vxmtool, HashMatchesMd5sumOnTheCorpus) {
  if (!have("md5sum")) GTEST_SKIP() << "md5sum is not installed";
  std::vector<std::string> files;
  for (auto& e : fs::recursive_directory_iterator(vxtest::corpus_dir()))
    if (e.is_regular_file()) files.push_back(e.path().string());
  // A name md5sum escapes, an empty file and one crossing a chunk boundary.
  char tmpl[] = "/tmp/vxmhashXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::ofstream(dir + "/empty");
  {
    std::ofstream big(dir + "/back\\slash", std::ios::binary);
    for (int i = 0; i < (1 << 20) + 77; ++i) big.put(static_cast<char>(i * 131 + (i >> 9)));
  }
  files.push_back(dir + "/empty");
  files.push_back(dir + "/back\\slash");
  std::string args;
  for (auto& f : files) args += " " + quote(f);
  Outcome ours = run(std::string(VX_VXMTOOL) + " hash" + args);
  Outcome theirs = run("md5sum" + args);
  EXPECT_EQ(ours.status, 0) << ours.out;
  ASSERT_EQ(theirs.status, 0);
  EXPECT_EQ(ours.out, theirs.out);
  Outcome missing = run(std::string(VX_VXMTOOL) + " hash " + dir + "/absent");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("RC_OPEN_FAILED"), std::string::npos) << missing.out;
  fs::remove_all(dir);
}

}  // namespace
