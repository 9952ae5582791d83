// Every tool that loads the plug-ins (vxmtool's commands, vxscan's server,
// defcheck's server) over a plug-in directory that holds, beside the
// plug-ins, something named x.vxm that is no plug-in: a FIFO, a directory, a
// link to nothing.  The kernel leaves it out, so each tool prints and
// answers what it does without it.  Every run is killed after a minute, a
// bound that these runs of a second or two do not reach on a busy machine
// (a server's start among them): a tool that waits on the FIFO fails the
// case instead of hanging the test, and a server that waits on it gives up
// its start after 30 s, which its tool's status and lines show.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vxtest/corpus.h"
#include "vxtest/nonregular_files.h"
#include "vxtest/spawn.h"
#include "vxtest/temp_dir.h"
#include "vxtest/test_config.h"

namespace {

namespace fs = std::filesystem;

constexpr int kKillAfterSeconds = 60;

struct Odd {
  char const* kind;
  bool (*make)(std::string const& path);
};

TEST(PluginDirectory, WhatIsNoPluginBesideThePluginsChangesNoTool) {
  vxtest::TempDir dir;
  std::string const plugins = dir.file("plugins");
  std::string const temp = dir.file("tmp");
  ASSERT_TRUE(fs::create_directory(plugins));
  ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
  for (auto const& e : fs::directory_iterator(VX_PLUGIN_DIR)) fs::create_symlink(e.path(), plugins / e.path().filename());
  std::string const config = dir.file(
      "vxscan.conf", vxtest::TestConfig({.temppath = temp, .basespath = VX_SAMPLE_BASES, .qxpluginspath = plugins}));
  std::string const archive = (vxtest::corpus_dir() / "zip/gen-1-store.zip").string();
  std::string const vxmtool = VX_VXMTOOL;

  struct Command {
    char const* name;
    std::vector<std::string> argv;
    bool into;   // a new directory for each run follows argv (extract's)
    int status;  // the exit status without x.vxm
  };
  std::vector<Command> const commands = {
      {"vxmtool list", {vxmtool, "-p", plugins, "list", archive}, false, 0},
      {"vxmtool extract", {vxmtool, "-p", plugins, "extract", archive}, true, 0},
      {"vxmtool plugins", {vxmtool, "-p", plugins, "plugins"}, false, 0},
      {"vxmtool scan", {vxmtool, "-p", plugins, "scan", "--no-summary", "-b", VX_SAMPLE_BASES, archive}, false, 1},
      {"vxscan", {VXSCAN, "--no-summary", "-c", config, archive}, false, 1},
      {"defcheck", {VX_DEFCHECK, "-b", VX_SAMPLE_BASES, "-c", config}, false, 0},
  };
  int runs = 0;
  auto bounded = [&](Command const& c) {
    std::string const n = std::to_string(runs++);
    std::vector<std::string> argv = c.argv;
    if (c.into) argv.push_back(dir.file("out" + n));
    vxtest::Run const r = vxtest::RunBounded(argv, dir.file("stdout" + n), dir.file("stderr" + n), kKillAfterSeconds);
    EXPECT_TRUE(r.started) << c.name;
    EXPECT_FALSE(r.ended.killed) << c.name << ": still running after " << kKillAfterSeconds << " s\n" << r.err;
    return r;
  };
  std::vector<vxtest::Run> alone;
  for (Command const& c : commands) {
    alone.push_back(bounded(c));
    EXPECT_EQ(vxtest::DescribeStatus(alone.back().ended.status), "exit status " + std::to_string(c.status))
        << c.name << "\n"
        << alone.back().out << alone.back().err;
    EXPECT_FALSE(alone.back().out.empty() && alone.back().err.empty()) << c.name;
  }

  Odd const odds[] = {
      {"fifo", [](std::string const& p) { return vxtest::MakeNonRegularFile(vxtest::NonRegularFile::kFifo, p); }},
      {"directory",
       [](std::string const& p) { return vxtest::MakeNonRegularFile(vxtest::NonRegularFile::kDirectory, p); }},
      {"link to nothing", [](std::string const& p) { return ::symlink("gone.vxm", p.c_str()) == 0; }},
  };
  std::string const odd = plugins + "/x.vxm";
  for (Odd const& o : odds) {
    ASSERT_TRUE(o.make(odd)) << o.kind;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      SCOPED_TRACE(std::string(o.kind) + ": " + commands[i].name);
      vxtest::Run const r = bounded(commands[i]);
      EXPECT_EQ(vxtest::DescribeStatus(r.ended.status), vxtest::DescribeStatus(alone[i].ended.status))
          << r.out << r.err;
      EXPECT_EQ(r.out, alone[i].out);
      EXPECT_EQ(r.err, alone[i].err);
      // Nothing of a server is left in its directory.
      EXPECT_TRUE(fs::is_empty(temp));
    }
    fs::remove(odd);
  }
}

}  // namespace
