// What the scanning commands say of the directories and the configuration
// they are given before they start the engine or its server: one line that
// names the path and the cause, exit status 2.  vxscan's configuration (-c)
// is the service's, read and its [path] checked as the service does it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vxtest/command.h"
#include "vxtest/engine_script.h"
#include "vxtest/temp_dir.h"
#include "vxtest/test_config.h"

namespace {

using vxtest::quote;

bool HasLine(std::string const& out, std::string const& line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// Runs `cmd` through the shell with standard error joined to standard
// output in `out`; the exit status.  With `withoutOverride`, the command runs
// without the capabilities that let root write where the permissions say no,
// so that a directory of mode 0555 is as unwritable to it as to any user.
int RunCommand(std::string const& cmd, bool withoutOverride, std::string& out) {
  vxtest::TempDir scratch;
  std::string const log = scratch.file("out");
  std::fflush(nullptr);
  pid_t const pid = ::fork();
  if (pid == 0) {
    int const fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(125);
    if (withoutOverride && ::geteuid() == 0 &&
        (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
         ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)) {
      ::_exit(124);
    }
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  out = vxtest::slurp(log);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The sample configuration with the three keys of [path] that vxscan reads,
// and `extra` lines at the end of [path].
std::string Config(std::string const& temp, std::string const& bases, std::string const& plugins,
                   std::string const& extra = "") {
  return vxtest::TestConfig({.temppath = temp, .basespath = bases, .qxpluginspath = plugins, .more = extra});
}

TEST(ScanPaths, EachDirectoryAndConfigurationThatWillNotDoIsNamedWithItsCause) {
  vxtest::TempDir dir;
  std::string const missing = dir.file("missing");
  std::string const empty = dir.file("empty");
  std::string const file = dir.file("file", "not a directory\n");
  std::string const temp = dir.file("temp");
  std::string const locked = dir.file("locked");
  ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
  // Bases whose list names only files that are not there, as a failed
  // update once left them, or no file at all.
  std::string const noBase = dir.file("no-base");
  ASSERT_EQ(::mkdir(noBase.c_str(), 0755), 0);
  dir.file("no-base/qbr_x.set", "daily.avc\nmain.avc\n");
  ASSERT_EQ(::mkdir((noBase + "/main.avc").c_str(), 0755), 0);
  std::string const namesNone = dir.file("names-none");
  ASSERT_EQ(::mkdir(namesNone.c_str(), 0755), 0);
  dir.file("names-none/qbr_x.set", "; nothing\n");
  std::string const unread =
      ": the base files that qbr_x.set names cannot be read: daily.avc: No such file or "
      "directory; main.avc: Is a directory";
  std::string const target = dir.file("clean.txt", "clean\n");
  auto config = [&](std::string const& name, std::string const& text) {
    return dir.file(name, text);
  };
  std::string const noPlugins = config("no-plugins.conf", Config(temp, VX_SAMPLE_BASES, missing));
  std::string const noLoader = config("no-loader.conf", Config(temp, VX_SAMPLE_BASES, empty));
  std::string const noTemp = config("no-temp.conf", Config(missing, VX_SAMPLE_BASES, VX_PLUGIN_DIR));
  std::string const fileTemp = config("file-temp.conf", Config(file, VX_SAMPLE_BASES, VX_PLUGIN_DIR));
  std::string const lockedTemp = config("locked-temp.conf", Config(locked, VX_SAMPLE_BASES, VX_PLUGIN_DIR));
  std::string const noBases = config("no-bases.conf", Config(temp, missing, VX_PLUGIN_DIR));
  std::string const unknownKey =
      config("unknown.conf", Config(temp, VX_SAMPLE_BASES, VX_PLUGIN_DIR, "tempath = " + temp + "\n"));
  std::string const noPath = config("no-path.conf", "[options]\ntemppath = " + temp + "\n");
  // The private directory's sockets must fit a socket address (107 bytes).
  std::string const longTmp = dir.path() + "/" + std::string(80, 'x');

  std::string const vxscan = std::string(VXSCAN) + " -w 120";
  std::string const vxmtool = std::string(VX_VXMTOOL) + " -p " + quote(VX_PLUGIN_DIR) + " scan";
  struct Case {
    std::string command;  // up to the options below
    std::string options;
    std::string line;
    bool withoutOverride = false;
  } const cases[] = {
      {vxscan, "-b " + quote(missing), "vxscan: cannot load the bases in " + missing + ": No such file or directory"},
      {vxscan, "-b " + quote(empty), "vxscan: cannot load the bases in " + empty + ": no list file qbr_x.set"},
      {vxscan, "-b " + quote(file), "vxscan: cannot load the bases in " + file + ": Not a directory"},
      {vxmtool, "-b " + quote(missing), "vxmtool: cannot load the bases in " + missing + ": No such file or directory"},
      {vxmtool, "-b " + quote(empty), "vxmtool: cannot load the bases in " + empty + ": no list file qbr_x.set"},
      {vxmtool, "-b " + quote(file), "vxmtool: cannot load the bases in " + file + ": Not a directory"},
      {vxscan, "-b " + quote(noBase), "vxscan: cannot load the bases in " + noBase + unread},
      {vxmtool, "-b " + quote(noBase), "vxmtool: cannot load the bases in " + noBase + unread},
      {vxscan, "-b " + quote(namesNone),
       "vxscan: cannot load the bases in " + namesNone + ": qbr_x.set names no base file"},
      {vxmtool, "-b " + quote(namesNone),
       "vxmtool: cannot load the bases in " + namesNone + ": qbr_x.set names no base file"},
      {vxscan, "-c " + quote(noPlugins),
       "vxscan: plug-in directory " + missing + " (qxpluginspath in " + noPlugins + "): No such file or directory"},
      {vxscan, "-c " + quote(noLoader),
       "vxscan: plug-in directory " + empty + " (qxpluginspath in " + noLoader + "): no loader.so"},
      {vxscan, "-c " + quote(noTemp),
       "vxscan: temporary directory " + missing + " (temppath in " + noTemp + "): No such file or directory"},
      {vxscan, "-c " + quote(fileTemp),
       "vxscan: temporary directory " + file + " (temppath in " + fileTemp + "): Not a directory"},
      {vxscan, "-c " + quote(lockedTemp),
       "vxscan: temporary directory " + locked + " (temppath in " + lockedTemp + "): Permission denied", true},
      {vxscan, "-c " + quote(noBases),
       "vxscan: cannot load the bases in " + missing + " (basespath in " + noBases + "): No such file or directory"},
      {vxscan, "-c " + quote(missing), "vxscan: configuration " + missing + ": No such file or directory"},
      {vxscan, "-c " + quote(empty), "vxscan: configuration " + empty + ": not a regular file"},
      {vxscan, "-c " + quote(unknownKey),
       "vxscan: configuration " + unknownKey + ": [path] tempath: unknown parameter found"},
      {vxscan, "-c " + quote(noPath), "vxscan: configuration " + noPath + ": [path] temppath: paramater is mandatory"},
      {"TMPDIR=" + quote(longTmp) + " " + vxscan, "",
       "vxscan: temporary directory " + longTmp + " (TMPDIR): too long for the server's sockets (at most 74 bytes)"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.command + " " + c.options);
    std::string out;
    int const status = RunCommand(c.command + " " + c.options + " " + quote(target), c.withoutOverride, out);
    ASSERT_NE(status, 124) << "the capabilities cannot be dropped";
    EXPECT_EQ(status, 2) << out;
    EXPECT_TRUE(HasLine(out, c.line)) << out;
  }
}

// Bases whose engine.script the engine refuses: the scanning commands name
// the file and its line, and the engine itself traces them at level 300
// for the tools that get no more than its failure (vxmtool census,
// defcheck's server).
TEST(ScanPaths, AScriptOfTheBasesThatTheEngineRefusesIsNamedWithItsLine) {
  vxtest::TempDir dir;
  std::string const bases = dir.file("bases");
  std::filesystem::copy(VX_SAMPLE_BASES, bases, std::filesystem::copy_options::recursive);
  std::string const script = dir.file("bases/engine.script", vxtest::kBadBasesScript);
  std::string const target = dir.file("clean.txt", "clean\n");
  std::string const cause =
      std::string(" cannot load the bases in ") + bases + ": engine.script: " + vxtest::kBadBasesScriptError;
  struct Case {
    std::string command;
    std::string line;
  } const cases[] = {
      {std::string(VXSCAN) + " -w 120", "vxscan:" + cause},
      {std::string(VX_VXMTOOL) + " -p " + quote(VX_PLUGIN_DIR) + " scan", "vxmtool:" + cause},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.command);
    std::string out;
    EXPECT_EQ(RunCommand(c.command + " -b " + quote(bases) + " " + quote(target), false, out), 2) << out;
    EXPECT_EQ(out, c.line + "\n");
  }
  std::string out;
  EXPECT_EQ(
      RunCommand("VX_TRACE=300 " + std::string(VX_VXMTOOL) + " -p " + quote(VX_PLUGIN_DIR) + " census " + quote(bases),
                 false, out),
      1)
      << out;
  EXPECT_TRUE(HasLine(out, "[300] engine\t" + script + ": " + vxtest::kBadBasesScriptError)) << out;
}

// Bases whose list names files that are not there beside one that is: the
// engine loads the one that is, and both commands scan with it.
TEST(ScanPaths, BasesOfWhichOneFileIsThereLoadThatOne) {
  vxtest::TempDir dir;
  std::string const bases = dir.file("bases");
  ASSERT_EQ(::mkdir(bases.c_str(), 0755), 0);
  std::filesystem::copy_file(std::string(VX_SAMPLE_BASES) + "/daily.avc", bases + "/daily.avc");
  dir.file("bases/qbr_x.set", "gone.avc\ndaily.avc\nmain.avc\n");
  std::string const eicar =
      dir.file("eicar.com", "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
  for (std::string const& command :
       {std::string(VXSCAN) + " -w 120", std::string(VX_VXMTOOL) + " -p " + quote(VX_PLUGIN_DIR) + " scan"}) {
    SCOPED_TRACE(command);
    std::string out;
    EXPECT_EQ(RunCommand(command + " --no-summary -b " + quote(bases) + " " + quote(eicar), false, out), 1) << out;
    EXPECT_EQ(out, eicar + ": EICAR-Test-File FOUND\n");
  }
}

// A configuration is read as the service reads it: sections and keys in any
// case, values in quotes.  Bases that are not there are named; with bases
// that are, the scan runs in the configured directory, which the server
// leaves as it found it.
TEST(ScanPaths, AConfigurationIsReadAsTheServiceReadsIt) {
  vxtest::TempDir dir;
  std::string const temp = dir.file("temp");
  ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);
  std::string const missing = dir.file("missing");
  auto config = [&](std::string const& name, std::string const& bases) {
    return dir.file(name, "[Path]\nTempPath = \"" + temp + "\"\nBasesPath = \"" + bases +
                              "\"\nQXPluginsPath = " + VX_PLUGIN_DIR + "\n");
  };
  std::string const noBases = config("no-bases.conf", missing);
  std::string const good = config("good.conf", VX_SAMPLE_BASES);
  std::string const target = dir.file("clean.txt", "clean\n");
  std::string out;
  EXPECT_EQ(RunCommand(std::string(VXSCAN) + " -w 120 -c " + quote(noBases) + " " + quote(target), false, out), 2)
      << out;
  EXPECT_TRUE(HasLine(out, "vxscan: cannot load the bases in " + missing + " (basespath in " + noBases +
                               "): No such file or directory"))
      << out;
  EXPECT_EQ(RunCommand(std::string(VXSCAN) + " -w 120 -c " + quote(good) + " " + quote(target), false, out), 0) << out;
  EXPECT_TRUE(HasLine(out, target + ": OK")) << out;
  EXPECT_TRUE(std::filesystem::is_empty(temp));
}

}  // namespace
