// Every tool that loads the plug-ins (vxmtool's commands, vxscan's server,
// defcheck's server) over a plug-in directory that holds, beside the
// plug-ins, something named x.vxm that is no plug-in: a FIFO, a directory, a
// link to nothing.  The kernel leaves it out, so each tool prints and
// answers what it does without it.  Every run is killed after a bound that
// is generous for these runs of a second or two and shorter than the 30
// seconds after which a server's start gives up: a tool that waits on the
// FIFO fails the case instead of hanging the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "vxtest/command.h"
#include "vxtest/corpus.h"
#include "vxtest/nonregular_files.h"
#include "vxtest/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vxtest::quote;

constexpr int kKillAfterSeconds = 25;

vxtest::Outcome Bounded(std::string const& cmd) {
  return vxtest::run("timeout -s KILL " + std::to_string(kKillAfterSeconds) + " " + cmd);
}

// The sample configuration with the test's plug-in, temporary and bases
// directories.
std::string Config(std::string const& plugins, std::string const& temp) {
  std::ifstream in(VX_SAMPLE_CONFIG);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("temppath", 0) == 0) line = "temppath = " + temp;
    if (line.rfind("qxpluginspath", 0) == 0) line = "qxpluginspath = " + plugins;
    if (line.rfind("basespath", 0) == 0) line = std::string("basespath = ") + VX_SAMPLE_BASES;
    out += line + "\n";
  }
  return out;
}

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
  std::string const config = dir.file("vxscan.conf", Config(plugins, temp));
  std::string const archive = (vxtest::corpus_dir() / "zip/gen-1-store.zip").string();
  std::string const vxmtool = std::string(VX_VXMTOOL) + " -p " + quote(plugins);
  int extracts = 0;

  struct Command {
    char const* name;
    std::function<std::string()> line;  // a new line for each run
    int status;                         // the status without x.vxm
  };
  std::vector<Command> const commands = {
      {"vxmtool list", [&] { return vxmtool + " list " + quote(archive); }, 0},
      {"vxmtool extract",
       [&] { return vxmtool + " extract " + quote(archive) + " " + quote(dir.file("out" + std::to_string(extracts++))); },
       0},
      {"vxmtool plugins", [&] { return vxmtool + " plugins"; }, 0},
      {"vxmtool scan", [&] { return vxmtool + " scan --no-summary -b " + quote(VX_SAMPLE_BASES) + " " + quote(archive); },
       1},
      {"vxscan", [&] { return std::string(VXSCAN) + " --no-summary -c " + quote(config) + " " + quote(archive); }, 1},
      {"defcheck", [&] { return std::string(VX_DEFCHECK) + " -b " + quote(VX_SAMPLE_BASES) + " -c " + quote(config); },
       0},
  };
  std::vector<vxtest::Outcome> alone;
  for (Command const& c : commands) {
    alone.push_back(Bounded(c.line()));
    EXPECT_EQ(alone.back().status, c.status) << c.name << "\n" << alone.back().out;
    EXPECT_FALSE(alone.back().out.empty()) << c.name;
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
      vxtest::Outcome const r = Bounded(commands[i].line());
      EXPECT_EQ(r.status, alone[i].status) << r.out;
      EXPECT_EQ(r.out, alone[i].out);
      // Nothing of a server is left in its directory.
      EXPECT_TRUE(fs::is_empty(temp));
    }
    fs::remove(odd);
  }
}

}  // namespace
